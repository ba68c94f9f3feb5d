#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "tool/coverage.hpp"
#include "tool/report/diff_view.hpp"
#include "tool/report/report.hpp"
#include "tool/report/test_view.hpp"

namespace tolvex::adapters {
struct AdapterRow;
class SavedRows;
}  // namespace tolvex::adapters

namespace tolvex {
struct RunDir;
struct ProjectGroup;
struct PreflightPlan;
struct RunOutcome;
}  // namespace tolvex

namespace tolvex::core {
struct VemTarConfig;
}  // namespace tolvex::core

namespace tolvex::report {

namespace stdfs = std::filesystem;

/// One test of a run as the reports show it, read from a report row (an integration record, a
/// Vitest unit row or an adapter result row).
struct IntegrationRow {
  std::string project;
  std::string suite;
  /// The case name.
  std::string test;
  /// The key by which rows of the same test are merged and snippets are found.
  std::string full_name;
  /// Empty when the row has none.
  std::string scope;
  /// "{target project}.{target service}", or "-".
  std::string target;
  /// "ok", "FAIL", "skipped" or the status text the row carried.
  std::string status;
  /// The HTTP column: the status code, "ERR", the status text, or a skipped row's reason.
  std::string http;
  /// Why the test failed or was skipped; never empty.
  std::optional<std::string> reason;
  /// The request methods, one per line; empty when none.
  std::string method;
  /// The request URLs, one per line; empty when none.
  std::string url;
  /// `derive_tags` of project, suite, scope and test.
  std::vector<std::string> tags;
  uint64_t elapsed_ms = 0;
  /// False for a row that carried an empty full name: it has the generated name and is never
  /// merged with another row (rows without a name of their own are not known to be one test).
  bool mergeable = true;
  bool operator==(const IntegrationRow&) const = default;
};

/// One package of a run as the reports show it.
struct ProjectReport {
  std::string project;
  std::string package;
  /// Every phase of the package passed.
  bool passed = false;
  /// The package's own coverage, as the phase loop computed it.
  PackageCoverage coverage;
  /// The package's coverage counted over the project's changed files only.
  PackageCoverage changed_coverage;
  /// One row per changed file of the project with this package's coverage of it.
  std::vector<ChangedFileCoverage> files;
  bool operator==(const ProjectReport&) const = default;
};

/// Everything the terminal summary and the HTML report show for one run. Built once after
/// the phases and not changed afterwards; it owns copies of all it holds.
struct ReportSnapshot {
  std::string run_id;
  /// The configuration root: the only tree the report reads sources from.
  stdfs::path root;
  /// The run's coverage totals, as the run passed them in.
  PackageCoverage coverage;
  /// The sums of the packages' `changed_coverage`.
  PackageCoverage changed_coverage;
  /// One per package result, in the order of the run outcome.
  std::vector<ProjectReport> projects;
  /// The changed files with their diffs, per project.
  std::vector<ProjectDiffSection> diff_sections;
  /// The merged rows, in byte order of `full_name`.
  std::vector<IntegrationRow> integration_rows;
  /// The test views built from `integration_rows`.
  TestsReport tests;
  /// The run's reports directory joined with "index.html"; emptied once the run wrote no
  /// report, so that the summary names none.
  stdfs::path html_path;
  uint64_t packages_passed = 0;
  uint64_t packages_total = 0;
  uint64_t packages_failed = 0;
  /// Rows whose status is not "skipped".
  uint64_t tests_run = 0;
  /// Rows whose status is "skipped"; without any row, the tests skipped before the run.
  uint64_t tests_skipped = 0;
  /// Rows whose status is "FAIL".
  uint64_t tests_failed = 0;
  /// The run did not fail (from the run outcome, not from the rows).
  bool ok = false;
  /// Coverage was measured in this run.
  bool coverage_enabled = false;
  /// One line per input left out of the report (an unreadable coverage file, ...), naming
  /// its file; the run prints them as warnings.
  std::vector<std::string> warnings;
};

/// The reports' reading of one report row, or nothing for a row without a text "project",
/// "suite" or "test". Members of another JSON type than expected count as absent. Never fails.
std::optional<IntegrationRow> integration_row_from_json(const nlohmann::json& row);
/// `integration_row_from_json` of the JSON form of an adapter's row, made without it.
IntegrationRow integration_row_of(const adapters::AdapterRow& row);

/// The failure reason made up for a failed row without a "reason": "HTTP {code}" ("HTTP ERR"
/// for 0), followed by ": " and the first 500 characters of the trimmed "response_body" when
/// that is a text that is not blank.
std::string generated_failure_reason(const nlohmann::json& row, uint64_t code);

/// The rows merged by `full_name`, in byte order of it: durations add up (saturating), a later
/// failed row (or a skipped one over a row that has not failed) takes over status and reason,
/// new methods and URLs are appended as lines, and every other field stays that of the first
/// row. Rows that are not `mergeable` stay rows of their own, in reading order among equal
/// names.
std::vector<IntegrationRow> merge_integration_rows(std::vector<IntegrationRow> rows);
/// `merge_integration_rows` of the pieces' rows joined in order, each row moved once, into
/// its place in name order.
std::vector<IntegrationRow> merge_integration_rows(std::vector<std::vector<IntegrationRow>> pieces);

/// What the snapshot asks of git about the branch's changes (the changed files, then what the
/// diffs of their projects ask before any file), asked from when it is made on threads of its
/// own, which the snapshot then uses for the rest of its work too. Made once the phases have
/// run, so that what the tests left in the work tree is listed, while the run's coverage is
/// merged; the work tree must not change after (the tool writes only below its own
/// directories, whose files are not the branch's). `root`, `groups` and `config` must outlive
/// it.
struct ChangesAhead;
/// Waits for what a `ChangesAhead` asked, then lets it go.
struct EndChangesAhead {
  void operator()(ChangesAhead* ahead) const;
};
using ChangesAskedAhead = std::unique_ptr<ChangesAhead, EndChangesAhead>;
/// Starts asking, as `ChangesAhead` says.
ChangesAskedAhead ask_changes_ahead(const stdfs::path& root,
                                    const std::vector<ProjectGroup>& groups,
                                    const core::VemTarConfig& config);

/// The snapshot of one configuration root's run after its phases: the merged report rows of
/// the reports directory, every package's coverage over its project's changed files, the diff
/// sections and the test views, and the counts. `coverage` is the run's totals as measured
/// (no unit or integration and zero merged when coverage is off). The first error of git,
/// the row readers, an existing LCOV file or the diff view ends the build; a package whose
/// project has no group is "unknown project {}".
ReportSnapshot build_report_snapshot(const stdfs::path& root, const RunDir& run,
                                     const std::vector<ProjectGroup>& groups,
                                     const RunOutcome& outcome, const PreflightPlan& preflight,
                                     const PackageCoverage& coverage,
                                     const core::VemTarConfig& config, bool coverage_enabled);
/// `build_report_snapshot` reading the run's LCOV files through `cache`, so that each is read
/// and parsed once for the whole run, and taking the rows of the result records that
/// `saved_rows` holds unchanged from there.
ReportSnapshot build_report_snapshot(const stdfs::path& root, const RunDir& run,
                                     const std::vector<ProjectGroup>& groups,
                                     const RunOutcome& outcome, const PreflightPlan& preflight,
                                     const PackageCoverage& coverage,
                                     const core::VemTarConfig& config, bool coverage_enabled,
                                     LcovCache& cache, adapters::SavedRows* saved_rows = nullptr,
                                     ChangesAhead* ahead = nullptr);

/// The status row of the snapshot cut to `max_chars` characters, ending in "..." when cut.
std::string format_status_line(const ReportSnapshot& snapshot, size_t max_chars);

}  // namespace tolvex::report
