#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/config.hpp"
// The preflight's records (`PreflightPlan`, `DiscoveredTest`, `SkippedTest`) live with the
// other plan records.
#include "tool/discover.hpp"

namespace tolvex {

/// Finds the tests of the selected groups before anything runs: the #[tolvex_test] tests under
/// the "tests" directory of every member with the integration kind, then the unit tests of
/// node members with the unit kind. When some test's scope needs Docker, probes Docker once;
/// without an answer those tests are skipped with the reason "no docker" and, unless `quiet`,
/// listed on standard error. Errors of walking a test directory or reading a source file (as
/// UTF-8) end the call unchanged.
PreflightPlan build_preflight_plan(const stdfs::path& root, const std::vector<ProjectGroup>& groups,
                                   const core::VemTarConfig& config, bool quiet);

/// Every ".rs" file at or below `dir`, in the order the directories list their entries;
/// symbolic links are followed, but a directory already entered (by device and inode) is not
/// entered again, so links to an ancestor or several links to one directory list it once.
/// A path that is not a directory gives no files. Listing errors are thrown.
std::vector<stdfs::path> walk_rs_files(const stdfs::path& dir);

/// The value of `key` in a marker attribute's text: after the last `key = "`, up to the next
/// double quote. None when the key is not written exactly so or its quote is not closed.
std::optional<std::string> parse_string_attr(std::string_view attr, std::string_view key);

/// One marked test found in a source text, before its name is checked.
struct MarkedTest {
  /// The function name after "async fn ", up to "(".
  std::string name;
  std::optional<std::string> scope;
  std::optional<std::string> auth;
  /// The 1-based line of the "async fn " declaration.
  uint64_t line = 0;

  bool operator==(const MarkedTest&) const = default;
};

/// The marked tests of one source text in order: each attribute line starting with
/// "#[tolvex_test" (joined with following lines up to the first "]") and the next line that
/// starts with "async fn ", unless a line starting with "#[" comes first.
std::vector<MarkedTest> scan_marked_tests(std::string_view source);

}  // namespace tolvex
