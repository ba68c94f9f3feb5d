#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/adapter.hpp"
#include "common/parallel.hpp"
#include "core/config.hpp"
#include "tool/report/adapter_view.hpp"
#include "tool/report/diff_view.hpp"
#include "tool/report/highlight.hpp"
#include "tool/report/model.hpp"
#include "tool/report/test_view.hpp"

/// The index page ("index.html") and the writing and opening of the HTML report.
namespace tolvex::report {

namespace stdfs = std::filesystem;

/// Takes the text of a page, one piece after another.
using PageSink = std::function<void(std::string_view)>;

/// Writes the report pages: creates the directory of `html_path` ("create {}"), writes
/// "phases.html" there with the covered sources below `root` (its error returned unchanged,
/// and then no index page), then writes to `html_path` ("write {}") what `write_index` hands
/// its sink for the phases page's definitions. The page is written in pieces to a temp file
/// and renamed over `html_path` at the end, so a failure (of the file, or one `write_index`
/// throws, which passes unchanged) leaves the old page, or none. Returns one warning per item
/// the phases page left out.
std::vector<std::string> write_html_pages(
    const stdfs::path& html_path, const stdfs::path& root,
    const std::function<void(const JumpIndex&, const PageSink&)>& write_index);

/// Writes the run's report: "phases.html" and then the index page at the snapshot's
/// `html_path`, with the errors and warnings of `write_html_pages`.
std::vector<std::string> write_html_report(const ReportSnapshot& snapshot);

/// The phases page of `write_html_pages`, made on a thread of its own while the caller goes on
/// (it needs nothing of the snapshot), and put in place only by `write_html_report`. A page that
/// is never used is dropped with its temp file, so a run that ends before its report leaves
/// none. Dropping a started page waits for its thread, which also frees a used page.
class PhasesPage {
 public:
  PhasesPage();
  PhasesPage(const PhasesPage&) = delete;
  PhasesPage& operator=(const PhasesPage&) = delete;
  ~PhasesPage();

  /// From now on, makes the coverage of each adapter run that `run_saved` names ready as it is
  /// saved, so that the page finds it parsed.
  void read_ahead();
  /// Names the response of an adapter run just saved, with what the run's import found of its
  /// coverage files when it has that; without it, the files are read.
  void run_saved(const common::AdapterResponse& response,
                 std::optional<adapter_view::ImportedCoverage> imported = std::nullopt);

  /// Begins the phases page of the index page `html_path`, with the covered sources below
  /// `root`.
  void start(const stdfs::path& html_path, const stdfs::path& root);
  /// Returns once the page begun is made, or has failed: its error is raised when its turn
  /// comes in `write_html_report`.
  void wait() const;

 private:
  friend std::vector<std::string> write_html_report(const ReportSnapshot&, PhasesPage&);
  struct Made;
  std::unique_ptr<adapter_view::CoverageAhead> ahead_;
  std::unique_ptr<Made> made_;
  common::parallel::Background thread_;
};

/// `write_html_report` with the phases page begun by `phases`, when it was begun for the
/// snapshot's `html_path` and `root` (else it is made here): the same pages, warnings and
/// errors, each error raised when the page's turn comes.
std::vector<std::string> write_html_report(const ReportSnapshot& snapshot, PhasesPage& phases);

/// The index page: the status header, then the projects table, the tests section and the
/// changes section. Everything taken from the run is escaped.
std::string render_report(const ReportSnapshot& snapshot, const JumpIndex& index);

/// `render_report` handed to `sink` in pieces of about a megabyte, never held whole.
void write_report(const ReportSnapshot& snapshot, const JumpIndex& index, const PageSink& sink);

/// One test case element: closed `details` with its status, duration, order and tags as data
/// attributes, and reason, request and source snippet where they apply. `flat` marks the
/// case of the flat list, whose title carries its project and suite.
std::string render_test_case(const TestCaseView& test_case, uint64_t order, bool flat,
                             const JumpIndex& index);

/// The line coverage of an optional summary: "-" when absent, else "{:.1}%" (0.0% when no
/// line was found).
std::string status_pct_opt(const std::optional<CoverageSummary>& summary);

/// "{run} run · {ok} ok · {fail} · {skip}" with the failure and skip counts coloured when not
/// 0, and the durations when something ran.
std::string timing_stats_html(const TimingStats& stats);

/// " <span class=\"test-meta\">· scope {} · target {}</span>" with both values escaped.
std::string test_case_scope_target_html(const TestCaseView& test_case);

/// True when the variable marks a CI environment: set, valid text, not empty, and neither
/// "0" nor "false" in any letter case.
bool ci_env_set(const std::string& name);

/// True when the report is to be opened: no CI variable ("CI", "GITHUB_ACTIONS",
/// "GITLAB_CI", "BUILD_ID") is set, the no-open flag is off, `TOLVEX_TEST_NO_OPEN` is neither
/// "1" nor "true" in any letter case, and the configuration's `open_report` is on.
bool should_open_report(bool no_open, const core::Defaults& defaults);

/// Shows the page in the default browser with `xdg-open` and waits for it. Errors: "html
/// report not found at {}" for a missing page, the start failure under "open {}", and "open
/// {} failed" when the opener ends without success.
void open_html_report(const stdfs::path& html_path);

/// "<span class=\"{}\">{}</span>" with the class and the escaped text.
std::string span_accent(std::string_view text, std::string_view css_class);

/// "{count} {label}", wrapped in a span of `css_class` when the count is not 0.
std::string count_token(uint64_t count, std::string_view label, std::string_view css_class);

/// The covered and uncovered percentages of a changed-files level as "{:.0}%" ("-" when not a
/// number) in spans of class "covered" and "uncovered": "{} covered / {} uncovered".
std::string diff_coverage_stats_html(double covered_pct, double uncovered_pct);

}  // namespace tolvex::report
