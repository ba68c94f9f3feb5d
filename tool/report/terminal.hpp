#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tool/coverage.hpp"
#include "tool/report/model.hpp"
#include "tool/report/test_view.hpp"
#include "tool/report/theme.hpp"

namespace tolvex::report {

/// One cell of a fixed-width row.
struct Col {
  /// The content, possibly with colour sequences.
  std::string text;
  /// The column width in visible characters.
  size_t width = 0;
  /// Filling spaces go before the text instead of after it.
  bool align_right = false;
};

/// Consecutive test cases of the verbose listing that share project, service, kind and label.
struct VerboseGroup {
  std::string project;
  std::string service;
  std::string kind;
  std::string label;
  std::vector<TestCaseView> cases;
  TimingStats stats;
};

/// The number of Unicode scalar values of UTF-8 text, every character counted.
size_t scalar_count(std::string_view text);
/// The byte length of the first `count` scalar values of UTF-8 text (all of it when shorter).
size_t scalar_prefix_bytes(std::string_view text, size_t count);

/// The terminal columns of one character: 0 for controls, combining marks and zero-width
/// format characters, 2 for East Asian wide and fullwidth characters and for emoji shown as
/// emoji, 1 otherwise.
size_t char_columns(char32_t c);
/// The terminal columns of a text: colour sequences (ESC through the next "m") take none, a
/// line break or tab one (cells show it as a blank), an emoji followed by U+FE0F two.
size_t visible_width(std::string_view text);
/// The text on one line (line breaks and tabs as blanks) when it fits in `width` columns;
/// otherwise as many whole characters as fit in `width` − 1 columns, then "…", so a wide
/// character is never split. Colour sequences are kept, and a colour still on at the cut is
/// reset after the "…". Width 0 gives the empty text.
std::string truncate_visible(std::string_view text, size_t width);
/// The text cut to `width` columns, then filled with spaces up to it (before it when
/// right-aligned).
std::string pad_cell(std::string_view text, size_t width, bool align_right);
/// The cells padded or cut to their widths, joined by one space.
std::string format_row(const std::vector<Col>& cols);
/// The text cut to `width`, painted in `tone` when `color`, then filled after to `width`.
std::string painted_label(std::string_view text, size_t width, Tone tone, bool color);
/// The test name after the first ": " (the package prefix), or the whole name.
std::string strip_package_prefix(std::string_view name);
/// "-" for no summary, else its line percentage with one decimal ("0.0%" without lines).
std::string pct_opt(const std::optional<CoverageSummary>& summary);

/// The one-line status row: head, run id, package counts, test counts with pass rate and
/// coverage, in columns up to 150 wide, without trailing blanks.
std::string format_status_row(const ReportSnapshot& snapshot);
/// "report: {path}": the index page's whole path on a line of its own, so it can be copied
/// or clicked however long it is.
std::string format_report_path_line(const stdfs::path& html_path);
/// The header row of the package table.
std::string format_projects_header();
/// One package row of the package table: its coverage over the changed files and its status.
std::string format_project_row(const ProjectReport& project, bool color);
/// The total row of the package table over the changed files of all packages.
std::string format_projects_footer(const ReportSnapshot& snapshot, bool color);
/// The header row of the integration table.
std::string format_integration_header();
/// One row of the integration table.
std::string format_integration_row(const IntegrationRow& row, bool color);
/// Per project, per suite and per case, the test lines with their timing statistics.
std::vector<std::string> format_grouped_test_lines(const std::vector<ProjectTestView>& projects,
                                                   bool color);
/// One timing line per suite of every project, then an "all" line over every case; nothing
/// when there is no suite.
std::vector<std::string> format_vorn_report_lines(const std::vector<ProjectTestView>& projects,
                                                  bool color);
/// "report  {path}" with the index page's whole path.
std::string format_verbose_report_path(const stdfs::path& html_path);

/// The cases of the views in listing order, grouped by project, service, kind and label.
std::vector<VerboseGroup> verbose_groups(const std::vector<ProjectTestView>& projects);
/// The verbose listing: a header per change of project/service/kind, a label line per group,
/// one line per case with mark, name and duration, failure reasons, and a closing total.
std::vector<std::string> format_verbose_lines(const std::vector<ProjectTestView>& projects,
                                              bool color);

}  // namespace tolvex::report
