#pragma once

#include <exception>
#include <filesystem>
#include <map>
#include <optional>
#include <vector>

#include "tool/adapters/lcov.hpp"
#include "tool/coverage.hpp"
#include "tool/run_dir.hpp"
#include "tool/test_kind.hpp"

namespace tolvex {

namespace stdfs = std::filesystem;

/// One merge of the run's LCOV files, done while the run writes its inputs: the records of
/// each input are added in the order the run writes them, so that the merge never reads a
/// file back.
struct PendingMerge {
  /// The inputs added so far, in order.
  std::vector<stdfs::path> inputs;
  /// Their merged records.
  adapters::lcov::Records records;
  /// The first addition that failed (a counter beyond 64 bits); the merge then fails with it.
  std::exception_ptr error;
};

/// The LCOV files of one run: the parsed files that the reports ask questions of, and the
/// merges under way, by output path.
struct RunLcov {
  LcovCache cache;
  std::map<stdfs::path, PendingMerge> pending;
};

/// The run's merged LCOV file, "merged.lcov" in the run's coverage directory.
stdfs::path run_merged_lcov_file(const RunDir& run);
/// The run's LCOV file of one kind, "{kind}.lcov" in the run directory.
stdfs::path run_kind_lcov_file(const RunDir& run, TestKind kind);

/// Adds the records of `input`, a file the run has just written with exactly these records,
/// to the merge into `output`.
void feed_merge(RunLcov& lcov, const stdfs::path& output, const stdfs::path& input,
                adapters::lcov::Records records);

/// Merges `inputs` into `output` as `adapters::lcov::merge` does, hands the result to the
/// cache (with line data when `with_lines`) and returns its records. When the merge into
/// `output` was fed exactly `inputs`, it is written from memory; otherwise the inputs are read.
/// The errors are those of `adapters::lcov::merge`.
adapters::lcov::Records merge_run_lcov(RunLcov& lcov, const std::vector<stdfs::path>& inputs,
                                       const stdfs::path& output, bool with_lines);

}  // namespace tolvex
