#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tolvex::report {

namespace stdfs = std::filesystem;

struct IntegrationRow;

/// Counts and durations of a set of test cases, by `status_outcome` (only "ok"/"OK" pass,
/// only "skipped" is skipped, every other status failed); the duration figures are over the
/// non-zero durations of the cases that ran, all 0 when there is none.
struct TimingStats {
  uint64_t run = 0;
  uint64_t ok = 0;
  uint64_t fail = 0;
  uint64_t skip = 0;
  uint64_t total_ms = 0;
  /// `total_ms` ÷ number of those durations, remainder dropped.
  uint64_t avg_ms = 0;
  uint64_t fastest_ms = 0;
  uint64_t slowest_ms = 0;
  bool operator==(const TimingStats&) const = default;
};

/// One line of source shown around the line that declares a test.
struct SnippetLine {
  /// The line without its line ending, not escaped.
  std::string text;
  /// 1-based line number in the file.
  uint64_t line = 0;
  /// The line that declares the test.
  bool highlight = false;
  bool operator==(const SnippetLine&) const = default;
};

/// One test case as the reports show it: a copy of its report row and its source snippet.
struct TestCaseView {
  std::string project;
  std::string suite;
  std::string test;
  /// The key by which the snippet is found.
  std::string full_name;
  std::string scope;
  std::string target;
  /// "ok", "FAIL", "skipped" or another status text of the row.
  std::string status;
  std::string http;
  std::optional<std::string> reason;
  std::string method;
  std::string url;
  std::vector<std::string> tags;
  /// Empty when the case has no snippet.
  std::vector<SnippetLine> snippet;
  uint64_t elapsed_ms = 0;
  bool operator==(const TestCaseView&) const = default;
};

/// The cases of one suite of a project, sorted by test name (stable), with their statistics.
struct SuiteTestView {
  std::string name;
  std::vector<TestCaseView> cases;
  TimingStats stats;
  bool operator==(const SuiteTestView&) const = default;
};

/// The suites of one project in name order, with statistics over all their cases.
struct ProjectTestView {
  std::string name;
  std::vector<SuiteTestView> suites;
  TimingStats stats;
  bool operator==(const ProjectTestView&) const = default;
};

/// The tests of a run as projects, suites and cases (all in byte order of their names), and
/// every tag of every case, sorted, each once.
struct TestsReport {
  std::vector<ProjectTestView> projects;
  std::vector<std::string> tags;
  bool operator==(const TestsReport&) const = default;
};

/// Where a test found before the run is declared: its source file (relative to the root, or
/// absolute) and the 1-based line of the declaration.
struct TestLocation {
  stdfs::path file;
  uint64_t line = 0;
};

/// The test views of the rows, in row order within each suite before sorting. A row whose
/// full name is in `locations` gets up to 20 lines of source on either side of its
/// declaration; a file that cannot be read as UTF-8, or a line outside it, gives no snippet.
/// Never fails.
TestsReport build_tests_report(const std::vector<IntegrationRow>& rows,
                               const std::unordered_map<std::string, TestLocation>& locations,
                               const stdfs::path& root);

/// The statistics of (status, milliseconds) pairs.
TimingStats timing_stats(std::vector<std::pair<std::string, uint64_t>> cases);
/// The statistics of a run of consecutive cases.
TimingStats timing_stats(std::span<const TestCaseView> cases);
/// The statistics of a list of cases.
TimingStats compute_stats(const std::vector<TestCaseView>& cases);

/// "{run} run · {ok} ok · {fail} fail · {skip} skip", followed, when some case ran, by
/// " · {total}ms total · {avg}ms avg · {fastest}ms fastest · {slowest}ms slowest".
std::string format_timing_stats(const TimingStats& stats);

/// The tags of a row: project, suite and scope as they are (empty ones included) and every
/// non-empty underscore-separated piece of the test name, sorted in byte order, each once.
std::vector<std::string> derive_tags(std::string_view project, std::string_view suite,
                                     std::string_view scope, std::string_view test);

}  // namespace tolvex::report
