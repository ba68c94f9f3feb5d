/*
 * Formats the terminal summary of a run: table cells that may hold UTF-8 text and ANSI colour
 * sequences, the status row, the package and integration tables, and the grouped and verbose test
 * listings. Every cell goes through `append_cell`. That function pads plain ASCII directly and
 * otherwise calls `truncate_visible`, which splits text with `piece_at` into escape sequences and
 * characters and measures them with `char_columns` via ICU properties. The grouped listing builds
 * its header lines in order and fills the case rows on several threads into slots reserved for
 * them. The table headers and rows must use the same column widths.
 */
#include "tool/report/terminal.hpp"

#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>

#include "common/fs.hpp"
#include "common/parallel.hpp"
#include "common/unicode.hpp"
#include "tool/report/coverage_cell.hpp"

namespace tolvex::report {

namespace {

// One column wide; `truncate_visible` keeps one column free for it.
constexpr std::string_view kEllipsis = "\u2026";
constexpr std::string_view kToolName = "tolvex-test";

// UTF-8 continuation bytes have the form 10xxxxxx. Every other byte starts a scalar, so skipping
// these counts scalars.
bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

/// Fail when some case failed, else Skip when some was skipped, else Ok.
Tone stats_tone(const TimingStats& stats) {
  // Failure outranks skip, so a suite with both is painted as failed.
  if (stats.fail != 0) return Tone::Fail;
  if (stats.skip != 0) return Tone::Skip;
  return Tone::Ok;
}

// Without colour, an absent phase and a phase with no lines found both read "-", so zero measured
// lines never show as 0%.
std::string lines_cell(const std::optional<CoverageSummary>& summary, bool color) {
  if (color) return format_lines_cell_colored(summary);
  if (!summary || summary->lines_found == 0) return "-";
  return format_lines_summary(*summary);
}

std::string fn_cell(const std::optional<CoverageSummary>& summary, bool color) {
  return color ? format_fn_cell_colored(summary) : format_fn_cell(summary);
}

/// The coverage columns 3 to 7 of the package table.
void coverage_cols(std::vector<Col>& cols, const PackageCoverage& coverage, bool color) {
  cols.push_back({lines_cell(coverage.unit, color), 38, true});
  cols.push_back({fn_cell(coverage.unit, color), 22, true});
  cols.push_back({lines_cell(coverage.integration, color), 38, true});
  cols.push_back({fn_cell(coverage.integration, color), 22, true});
  cols.push_back({lines_cell(coverage.merged, color), 38, true});
}

}  // namespace

// Counts the lead and ASCII bytes. Stray continuation bytes in invalid text add nothing.
size_t scalar_count(std::string_view text) {
  size_t count = 0;
  for (char c : text) {
    if (!is_continuation(c)) ++count;
  }
  return count;
}

// Returns the byte offset at which scalar number `count` (from 0) starts, or the size when the
// text has no more scalars. For example, in "aéb" with count 2 the loop passes 'a' and the two
// bytes of 'é' and returns 3.
size_t scalar_prefix_bytes(std::string_view text, size_t count) {
  size_t pos = 0;
  size_t seen = 0;
  while (pos < text.size()) {
    if (!is_continuation(text[pos])) {
      if (seen == count) return pos;
      ++seen;
    }
    ++pos;
  }
  return pos;
}

size_t char_columns(char32_t c) {
  auto cp = static_cast<UChar32>(c);
  // C0 and C1 control characters take no columns.
  if (cp < 0x20 || (cp >= 0x7f && cp < 0xa0)) return 0;
  if (cp < 0x7f) return 1;  // printable ASCII, most of what tables hold, needs no lookup
  int8_t type = u_charType(cp);
  // Combining marks and format characters draw on the previous character.
  if (type == U_NON_SPACING_MARK || type == U_ENCLOSING_MARK || type == U_FORMAT_CHAR) return 0;
  if (cp >= 0x1160 && cp <= 0x11ff) return 0;  // Hangul vowels and finals join the syllable
  int east_asian = u_getIntPropertyValue(cp, UCHAR_EAST_ASIAN_WIDTH);
  // East Asian wide and fullwidth characters, and emoji shown as pictures by default, take two
  // columns.
  if (east_asian == U_EA_WIDE || east_asian == U_EA_FULLWIDTH) return 2;
  if (u_hasBinaryProperty(cp, UCHAR_EMOJI_PRESENTATION)) return 2;
  return 1;
}

namespace {

/// One piece of cell text: a colour sequence (no columns) or one character with its columns.
struct Piece {
  size_t bytes = 0;
  size_t columns = 0;
  bool escape = false;
};

/// The piece at `at`. A colour sequence runs from ESC through the next "m"; an emoji that is
/// shown as text by default takes two columns when the variation selector U+FE0F follows it.
Piece piece_at(std::string_view text, size_t at) {
  // An escape sequence runs through the first 'm' inclusive. Without an 'm' it takes the rest of
  // the text, so nothing after it is counted.
  if (text[at] == '\x1b') {
    size_t end = text.find('m', at);
    return {end == std::string_view::npos ? text.size() - at : end + 1 - at, 0, true};
  }
  int32_t offset = static_cast<int32_t>(at);
  UChar32 c = 0;
  // U8_NEXT moves `offset` past one scalar. On a malformed sequence `c` is negative and the
  // skipped bytes count as one column.
  U8_NEXT(text.data(), offset, static_cast<int32_t>(text.size()), c);
  Piece piece{static_cast<size_t>(offset) - at, c < 0 ? 1 : char_columns(c), false};
  // U+FE0F is three bytes in UTF-8. Folding it into the emoji's piece makes the pair two columns
  // and keeps a cut from separating them.
  if (c >= 0 && piece.columns == 1 && text.substr(offset).starts_with("\uFE0F") &&
      u_hasBinaryProperty(c, UCHAR_EMOJI)) {
    piece.bytes += 3;
    piece.columns = 2;
  }
  return piece;
}

/// The text on one line: line feeds, carriage returns and tabs become blanks.
std::string one_line(std::string_view text) {
  // Swapping a byte for a blank keeps the byte length, so offsets stay valid and the cell stays on
  // one terminal row.
  std::string out(text);
  for (char& c : out) {
    if (c == '\n' || c == '\r' || c == '\t') c = ' ';
  }
  return out;
}

}  // namespace

size_t visible_width(std::string_view text) {
  size_t width = 0;
  for (size_t at = 0; at < text.size();) {
    Piece piece = piece_at(text, at);
    // Tab, line feed and carriage return get no columns from `char_columns`, but `one_line` turns
    // them into blanks, so each is counted as one column here.
    if (!piece.escape && text[at] != '\t' && text[at] != '\n' && text[at] != '\r') {
      width += piece.columns;
    } else if (!piece.escape) {
      width += 1;  // shown as a blank
    }
    at += piece.bytes;
  }
  return width;
}

// Returns the flattened text whole when it fits. Otherwise it keeps pieces while they fit in
// `width - 1` columns and appends the ellipsis. For width 5, "abcdefg" becomes "abcd…". A
// two-column character that would cross the limit is dropped whole.
std::string truncate_visible(std::string_view text, size_t width) {
  if (width == 0) return "";
  std::string flat = one_line(text);
  if (visible_width(flat) <= width) return flat;
  std::string out;
  size_t used = 0;
  bool open = false;  // a colour is on at the cut
  for (size_t at = 0; at < flat.size();) {
    Piece piece = piece_at(flat, at);
    if (piece.escape) {
      out.append(flat, at, piece.bytes);
      // A later reset sequence clears the flag, so only a colour still on at the cut gets a reset.
      open = flat.substr(at, piece.bytes) != kResetSequence;
    } else {
      // `width - 1` cannot wrap, because width 0 returned early. Escapes after the cut are dropped
      // along with the text.
      if (used + piece.columns > width - 1) break;
      out.append(flat, at, piece.bytes);
      used += piece.columns;
    }
    at += piece.bytes;
  }
  out += kEllipsis;
  // A colour cut off before its end would run on into the next cell.
  if (open) out += kResetSequence;
  return out;
}

namespace {

/// Appends `pad_cell(text, width, align_right)` to `out`.
void append_cell(std::string& out, std::string_view text, size_t width, bool align_right) {
  // Printable ASCII that fits, most of what tables hold, takes a column a byte and is not cut.
  if (text.size() <= width &&
      std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x20 && c < 0x7f; })) {
    // Here the byte length equals the column count, so the fill is exact.
    if (align_right) out.append(width - text.size(), ' ');
    out.append(text);
    if (!align_right) out.append(width - text.size(), ' ');
    return;
  }
  std::string cut = truncate_visible(text, width);
  size_t visible = visible_width(cut);
  // Clamped so a cut that measures wider than the column adds no padding.
  size_t fill = visible >= width ? 0 : width - visible;
  if (align_right) out.append(fill, ' ');
  out += cut;
  if (!align_right) out.append(fill, ' ');
}

}  // namespace

std::string pad_cell(std::string_view text, size_t width, bool align_right) {
  std::string out;
  // Reserves the column count. Multibyte or coloured text can still grow past it.
  out.reserve(width);
  append_cell(out, text, width, align_right);
  return out;
}

std::string format_row(const std::vector<Col>& cols) {
  std::string out;
  for (size_t i = 0; i < cols.size(); ++i) {
    // Columns are joined by one blank, so a row is the sum of the widths plus one less than the
    // column count.
    if (i != 0) out += ' ';
    out += pad_cell(cols[i].text, cols[i].width, cols[i].align_right);
  }
  return out;
}

std::string painted_label(std::string_view text, size_t width, Tone tone, bool color) {
  std::string cut = truncate_visible(text, width);
  size_t visible = visible_width(cut);
  // Painting happens before padding, so the colour never covers the fill blanks. The fill is
  // computed from the unpainted cut.
  std::string out = paint_when(color, cut, tone);
  if (visible < width) out.append(width - visible, ' ');
  return out;
}

std::string strip_package_prefix(std::string_view name) {
  // Drops everything up to the first ": ". For example, "pkg: mod::t" becomes "mod::t". Text
  // without it is kept whole.
  size_t at = name.find(": ");
  return std::string(at == std::string_view::npos ? name : name.substr(at + 2));
}

std::string pct_opt(const std::optional<CoverageSummary>& summary) {
  if (!summary) return "-";
  return percent_text(line_percent(*summary));
}

std::string format_status_row(const ReportSnapshot& s) {
  std::string head = fmt::format("{} {}", kToolName, s.ok ? "OK" : "FAIL");
  std::string run = fmt::format("run:{}", s.run_id);
  std::string pkg = s.packages_failed == 0
                        ? fmt::format("pkg {}/{}", s.packages_passed, s.packages_total)
                        : fmt::format("pkg {}/{} fail:{}", s.packages_passed, s.packages_total,
                                      s.packages_failed);
  std::string tests = fmt::format("tests run:{} skip:{} fail:{} ok:{}", s.tests_run,
                                  s.tests_skipped, s.tests_failed,
                                  pass_rate_text(s.tests_run, s.tests_failed));
  // Without coverage the cell is "cov:-". With coverage it gives merged, unit, integration and
  // changed-line percentages, where an absent phase reads "-".
  std::string cov = "cov:-";
  if (s.coverage_enabled) {
    cov = fmt::format("all:{} unit:{} it:{} diff:{}", percent_text(line_percent(s.coverage.merged)),
                      pct_opt(s.coverage.unit), pct_opt(s.coverage.integration),
                      // No changed line measured is no figure, not 0.0%.
                      s.changed_coverage.merged.lines_found == 0
                          ? std::string("-")
                          : percent_text(line_percent(s.changed_coverage.merged)));
  }
  // A cell whose figures are wider than its column (the failure forms of the head and the
  // package cell, counts of thousands of tests) stays whole and pushes the next ones right:
  // a cut figure reads as another number. The report path has a line of its own.
  auto keep_whole = [](const std::string& text, size_t width) {
    // A column is at least as wide as its text, so `pad_cell` only pads here and never cuts. For
    // example, "tolvex-test FAIL" is 16 columns, so the first column grows from 15 to 16.
    return std::max(visible_width(text), width);
  };
  // The last cell's padding is trimmed after formatting, so the row never ends in blanks.
  std::string row = format_row({{head, keep_whole(head, 15)},
                                {run, keep_whole(run, 28)},
                                {pkg, keep_whole(pkg, 10)},
                                {tests, keep_whole(tests, 34)},
                                {cov, keep_whole(cov, 58)}});
  while (row.ends_with(' ')) row.pop_back();
  return row;
}

// The path text goes through `strip_terminal_controls` before it is printed.
std::string format_report_path_line(const stdfs::path& html_path) {
  return fmt::format("report: {}",
                     common::strip_terminal_controls(common::fs::path_text(html_path)));
}

// These widths and their right alignment must match `format_project_row`, `coverage_cols` and
// `format_projects_footer`.
std::string format_projects_header() {
  return format_row({{"project", 10},
                     {"package", 14},
                     {"unit", 38, true},
                     {"unit_fn", 22, true},
                     {"it", 38, true},
                     {"it_fn", 22, true},
                     {"merged", 38, true},
                     {"status", 11}});
}

// The row shows the package's changed-file coverage, not its whole coverage. Status colour also
// needs `terminal_color_enabled()`, so a true `color` alone does not paint it.
std::string format_project_row(const ProjectReport& project, bool color) {
  std::vector<Col> cols{{project.project, 10}, {project.package, 14}};
  coverage_cols(cols, project.changed_coverage, color);
  std::string status = project.passed ? "ok" : "FAIL";
  if (color) status = paint_when(terminal_color_enabled(), status, status_accent(status));
  cols.push_back({status, 11});
  return format_row(cols);
}

std::string format_projects_footer(const ReportSnapshot& snapshot, bool color) {
  // The footer sums changed-file coverage over the whole run.
  std::vector<Col> cols{{"ALL", 10}, {"(changed)", 14}};
  coverage_cols(cols, snapshot.changed_coverage, color);
  std::string all = "ALL";
  if (color && terminal_color_enabled()) all = paint_when(true, all, Tone::Neutral);
  cols.push_back({all, 11});
  return format_row(cols);
}

// These widths must match `format_integration_row`.
std::string format_integration_header() {
  return format_row({{"project", 10},
                     {"suite", 12},
                     {"test", 84},
                     {"scope", 29},
                     {"target", 34},
                     {"ms", 8, true},
                     {"status", 8, true},
                     {"http", 8, true}});
}

std::string format_integration_row(const IntegrationRow& row, bool color) {
  std::string status = row.status;
  if (color) status = paint_when(terminal_color_enabled(), status, status_accent(status));
  return format_row({{row.project, 10},
                     {row.suite, 12},
                     {row.test, 84},
                     {row.scope, 29},
                     {row.target, 34},
                     {std::to_string(row.elapsed_ms), 8, true},
                     {status, 8, true},
                     {row.http, 8, true}});
}

// Each project line and each suite line carries the name painted in the tone of its stats and then
// its timing figures. Case rows are indented four blanks and hold test, scope, target,
// milliseconds, status and http.
std::vector<std::string> format_grouped_test_lines(const std::vector<ProjectTestView>& projects,
                                                   bool color) {
  // The header lines are made in order; the case rows, which are most of the lines, are made
  // on several threads into their places.
  std::vector<std::string> lines;
  std::vector<std::pair<size_t, const TestCaseView*>> rows;
  for (const ProjectTestView& project : projects) {
    lines.push_back(fmt::format("{}  {}",
                                painted_label(project.name, 10, stats_tone(project.stats), color),
                                format_timing_stats(project.stats)));
    for (const SuiteTestView& suite : project.suites) {
      lines.push_back(fmt::format("  {}  {}",
                                  painted_label(suite.name, 12, stats_tone(suite.stats), color),
                                  format_timing_stats(suite.stats)));
      for (const TestCaseView& c : suite.cases) {
        // The slot's index is recorded before the empty line is pushed. The vector is not resized
        // during the parallel step, so each worker writes only its own slot.
        rows.emplace_back(lines.size(), &c);
        lines.emplace_back();
      }
    }
  }
  common::parallel::in_parallel(rows.size(), [&](size_t i) {
    const TestCaseView& c = *rows[i].second;
    std::string& line = lines[rows[i].first];
    // 4 indent bytes, 72 + 24 + 28 + 3 × 8 column bytes and 5 separators: 157 bytes when the cells
    // are ASCII.
    line.reserve(4 + 72 + 24 + 28 + 3 * 8 + 5);
    line = "    ";
    append_cell(line, c.test, 72, false);
    line += ' ';
    append_cell(line, c.scope, 24, false);
    line += ' ';
    append_cell(line, c.target, 28, false);
    line += ' ';
    append_cell(line, std::to_string(c.elapsed_ms), 8, true);
    line += ' ';
    std::string painted;
    if (color) painted = paint_when(true, c.status, status_accent(c.status));
    // A painted status holds escape bytes, so it takes the slow path, whose width measure skips
    // them and keeps the column aligned.
    append_cell(line, color ? std::string_view(painted) : std::string_view(c.status), 8, true);
    line += ' ';
    append_cell(line, c.http, 8, true);
  });
  return lines;
}

std::vector<std::string> format_vorn_report_lines(const std::vector<ProjectTestView>& projects,
                                                  bool color) {
  std::vector<std::string> lines;
  std::vector<std::pair<std::string, uint64_t>> all;
  for (const ProjectTestView& project : projects) {
    for (const SuiteTestView& suite : project.suites) {
      lines.push_back(fmt::format("  {}  {}",
                                  painted_label(suite.name, 14, stats_tone(suite.stats), color),
                                  format_timing_stats(suite.stats)));
      // Every case of every suite feeds the one "all" line; projects get no line of their own.
      for (const TestCaseView& c : suite.cases) all.emplace_back(c.status, c.elapsed_ms);
    }
  }
  // With no suites there is no "all" line, and the section is empty.
  if (!lines.empty()) {
    TimingStats stats = timing_stats(std::move(all));
    lines.push_back(fmt::format("  {}  {}", painted_label("all", 14, stats_tone(stats), color),
                                format_timing_stats(stats)));
  }
  return lines;
}

std::string format_verbose_report_path(const stdfs::path& html_path) {
  return fmt::format("report  {}",
                     common::strip_terminal_controls(common::fs::path_text(html_path)));
}

namespace {

bool is_kind_name(std::string_view name) {
  return name == "unit" || name == "integration" || name == "functional" || name == "ui" ||
         name == "visual";
}

std::string service_key(const TestCaseView& c) {
  size_t dot = c.target.find('.');
  // A target without a dot, or ending in one, falls back to the project name.
  if (dot == std::string::npos || dot + 1 == c.target.size()) return c.project;
  std::string after = c.target.substr(dot + 1);
  // For example, target "x.api" in project "shop" gives "shop-rs-api", and "x.web" gives "web".
  if (after == "api") return fmt::format("{}-rs-api", c.project);
  return after;
}

std::string kind_key(std::string_view suite, const TestCaseView& c) {
  // A suite named after a kind wins. Otherwise a case with no scope, or scope "none", counts as
  // unit and any other scope as integration.
  if (is_kind_name(suite)) return std::string(suite);
  return c.scope.empty() || c.scope == "none" ? "unit" : "integration";
}

/// The pieces of `text` between "::" separators.
std::vector<std::string_view> split_path(std::string_view text) {
  // Empty pieces are kept: "a::::b" gives "a", "" and "b". Text without "::" gives one piece.
  std::vector<std::string_view> pieces;
  size_t start = 0;
  while (true) {
    size_t at = text.find("::", start);
    if (at == std::string_view::npos) {
      pieces.push_back(text.substr(start));
      return pieces;
    }
    pieces.push_back(text.substr(start, at - start));
    start = at + 2;
  }
}

// The label is the innermost module of the test path, or the module around a "tests" module. For
// example, "pkg: m::tests::t" gives module "m::tests", pieces ["m", "tests"], and label "m". A
// name without "::" is matched by its prefix and otherwise gets the last fallback label.
std::string label_from_name(std::string_view test) {
  std::string name = strip_package_prefix(test);
  size_t last = name.rfind("::");
  if (last != std::string::npos) {
    std::string_view module = std::string_view(name).substr(0, last);
    if (module.find("::") == std::string_view::npos) return std::string(module);
    std::vector<std::string_view> pieces = split_path(module);
    // The module holds "::" here, so there are at least two pieces and `size() - 2` does not wrap.
    if (pieces.back() == "tests") return std::string(pieces[pieces.size() - 2]);
    return std::string(pieces.back());
  }
  std::string_view n = name;
  if (n == "Shop" || n.starts_with("Shop ")) return "Shop";
  if (n.starts_with("mount")) return "mount";
  if (n.starts_with("shop API") || n.starts_with("shop api")) return "api";
  return "cart";
}

std::string group_label(std::string_view suite, const TestCaseView& c) {
  if (suite == "functional") return "storefront";
  if (suite == "visual") return "screen";
  // Unit, integration and ui suites are grouped by module; other suites use their own name.
  if (suite == "unit" || suite == "integration" || suite == "ui") return label_from_name(c.test);
  return std::string(suite);
}

/// The lines of a message, without the empty ones at its end.
std::vector<std::string_view> message_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  // `<=` gives text ending in a line feed a last empty piece, which the trim below drops. Empty
  // text yields one empty line.
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  while (lines.size() > 1 && common::trim_unicode(lines.back()).empty()) lines.pop_back();
  return lines;
}

std::string case_name(std::string_view test) {
  std::string name = strip_package_prefix(test);
  size_t last = name.rfind("::");
  // The part after the last "::", after the package prefix is dropped.
  return last == std::string::npos ? name : name.substr(last + 2);
}

std::string_view mark_for(Tone tone) {
  switch (tone) {
    case Tone::Skip:
      return "-";
    case Tone::Fail:
      return "\u2717";
    default:
      return "\u2713";
  }
}

}  // namespace

// Consecutive cases with the same project, service, kind and label form one group. The same key
// met again after a different one starts a new group, so the order of the views decides the
// grouping. Stats are computed once every case is placed.
std::vector<VerboseGroup> verbose_groups(const std::vector<ProjectTestView>& projects) {
  std::vector<VerboseGroup> groups;
  for (const ProjectTestView& project : projects) {
    for (const SuiteTestView& suite : project.suites) {
      for (const TestCaseView& c : suite.cases) {
        std::string service = service_key(c);
        std::string kind = kind_key(suite.name, c);
        std::string label = group_label(suite.name, c);
        if (groups.empty() || groups.back().project != c.project ||
            groups.back().service != service || groups.back().kind != kind ||
            groups.back().label != label) {
          groups.push_back(VerboseGroup{c.project, std::move(service), std::move(kind),
                                        std::move(label), {}, {}});
        }
        groups.back().cases.push_back(c);
      }
    }
  }
  for (VerboseGroup& group : groups) group.stats = timing_stats(group.cases);
  return groups;
}

std::vector<std::string> format_verbose_lines(const std::vector<ProjectTestView>& projects,
                                              bool color) {
  std::vector<std::string> lines;
  std::string previous;
  bool first_header = true;
  for (const VerboseGroup& group : verbose_groups(projects)) {
    std::string key = fmt::format("{}/{}/{}", group.project, group.service, group.kind);
    // A header is written only when project, service or kind changes, so several labels can share
    // one header. A blank line separates header blocks.
    if (key != previous) {
      if (!first_header) lines.emplace_back();
      first_header = false;
      // The header is cut to 100 columns before painting, so the reset is never cut off.
      std::string header = truncate_visible(fmt::format("==> {}", key), 100);
      if (color) {
        header = fmt::format("{}{}{}", ansi_sequence(Tone::Covered), header, kResetSequence);
      }
      lines.push_back(std::move(header));
      previous = key;
    }
    Tone label_tone = group.stats.fail != 0   ? Tone::Fail
                      : group.stats.skip != 0 ? Tone::Skip
                                              : Tone::Ok;
    lines.push_back(
        fmt::format("  {}", paint_when(color, truncate_visible(group.label, 98), label_tone)));
    for (const TestCaseView& c : group.cases) {
      Tone tone = status_accent(c.status);
      std::string mark = paint_when(color, mark_for(tone), tone);
      lines.push_back(fmt::format("    {} {} {}", mark, pad_cell(case_name(c.test), 86, false),
                                  pad_cell(fmt::format("{}ms", c.elapsed_ms), 7, true)));
      // Only failed cases with a non-empty reason get message lines.
      if (tone == Tone::Fail && c.reason && !c.reason->empty()) {
        // Every line of the message stands under the first one's text, painted on its own so
        // a colour never spans a line break.
        std::vector<std::string_view> pieces = message_lines(*c.reason);
        for (size_t i = 0; i < pieces.size(); ++i) {
          // Continuation lines start with a blank where the first has "!", so the text lines up.
          // Each line is cut to 92 columns.
          std::string text =
              truncate_visible(fmt::format("{} {}", i == 0 ? "!" : " ", pieces[i]), 92);
          if (color) {
            text = fmt::format("{}{}{}", ansi_sequence(Tone::Fail), text, kResetSequence);
          }
          lines.push_back(fmt::format("      {}", text));
        }
      }
    }
  }
  // A blank line separates the listing from the totals line, except when the listing is empty.
  if (!lines.empty()) lines.emplace_back();
  TimingStats total;
  // The totals come from the projects' own stats, not from the verbose groups.
  for (const ProjectTestView& project : projects) {
    total.run += project.stats.run;
    total.ok += project.stats.ok;
    total.fail += project.stats.fail;
    total.skip += project.stats.skip;
  }
  bool failed = total.fail != 0;
  std::string head = paint_when(color, fmt::format("{} {}", kToolName, failed ? "FAIL" : "OK"),
                                failed ? Tone::Fail : Tone::Ok);
  // The totals line is cut to 100 columns. A colour in the head that is cut open gets its reset
  // from `truncate_visible`.
  lines.push_back(truncate_visible(
      fmt::format("{}  {} run \u00b7 {} ok \u00b7 {} fail \u00b7 {} skip", head, total.run,
                  total.ok, total.fail, total.skip),
      100));
  return lines;
}

}  // namespace tolvex::report
