#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvex::adapters::lcov {

namespace stdfs = std::filesystem;

/// Everything known about one source file while LCOV inputs are merged. Ordered maps, so the
/// output comes out sorted without a separate sort.
struct Record {
  /// Line number (at least 1) to summed hit count, from "DA:" lines.
  std::map<uint64_t, uint64_t> lines;
  /// Function name to the text after "FN:" of the last such line read for it.
  std::map<std::string, std::string, std::less<>> functions;
  /// Function name to summed execution count, from "FNDA:" lines.
  std::map<std::string, uint64_t, std::less<>> function_hits;
  /// Branch key (the text before the last comma of "BRDA:") to summed taken count; nothing
  /// stands for "-", a branch that was never executed.
  std::map<std::string, std::optional<uint64_t>, std::less<>> branches;
};

/// The merged records of several inputs by source path, compared byte by byte.
using Records = std::map<std::string, Record, std::less<>>;

/// Adds the records of one LCOV text to `records`, strictly: the first malformed line ends
/// the call with its error ("invalid LCOV source record", "LCOV count", "invalid LCOV line
/// zero", "LCOV function definition", "LCOV function count", "LCOV branch count", "coverage
/// counter overflow", a number's own message), and an input that ends inside a record fails
/// with "truncated LCOV record in {}" naming `source`. Unrecognised lines are ignored. On an
/// error `records` may hold part of the text; callers drop it.
void read_into(Records& records, std::string_view text, const stdfs::path& source);

/// The normalised LCOV text of `records`: one record per source in path order, functions,
/// lines and branches in key order, all counters computed afresh.
std::string write(const Records& records);

/// Merges LCOV files into one normalised file at `output`. Every input is read whole and
/// merged before anything is written, so `output` may be one of the inputs; a file listed
/// twice counts twice. The text goes to a temporary file beside `output` that is renamed
/// over it, so a failed write leaves the old file (which may be an input) intact. An
/// unreadable input fails with "read coverage {}" over the system's error. Returns the text
/// written, so that a caller never needs to read it back.
std::string merge(const std::vector<stdfs::path>& inputs, const stdfs::path& output);

}  // namespace tolvex::adapters::lcov
