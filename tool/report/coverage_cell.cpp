/*
 * Turns coverage counts into report cells: percentages, test pass rates, compact terminal strings
 * with optional colour, and HTML spans. Each cell derives its percentage with percent_of and
 * formats it once with percent_text. The coloured and HTML forms reuse that same text, so the
 * painted part always matches the plain cell.
 */
#include "tool/report/coverage_cell.hpp"

#include <fmt/format.h>

namespace tolvex::report {

// A hit count above found is not clamped, so 5 of 3 gives about 166.7. Zero found gives 0 instead
// of dividing by zero.
double percent_of(uint64_t hit, uint64_t found) {
  if (found == 0) return 0.0;
  return static_cast<double>(hit) / static_cast<double>(found) * 100.0;
}

double line_percent(const CoverageSummary& summary) {
  return percent_of(summary.lines_hit, summary.lines_found);
}

std::string percent_text(double percent) {
  // fmt rounds the exact binary value, an exact half to the even digit.
  return fmt::format("{:.1f}%", percent);
}

std::string pass_rate_text(uint64_t tests_run, uint64_t tests_failed) {
  if (tests_run == 0) return "-";
  // More failures than runs count as zero passed, so the unsigned subtraction cannot wrap.
  uint64_t passed = tests_failed > tests_run ? 0 : tests_run - tests_failed;
  // Whole numbers throughout: 999 of 1,000 is 99%, never a rounded 100%.
  return fmt::format("{}%", passed * 100 / tests_run);
}

namespace {

// Clamped the same way: 5 hit of 3 found counts 0 uncovered instead of wrapping round.
uint64_t uncovered_lines(const CoverageSummary& summary) {
  return summary.lines_hit > summary.lines_found ? 0 : summary.lines_found - summary.lines_hit;
}

double function_percent(const CoverageSummary& summary) {
  return percent_of(summary.functions_hit, summary.functions_found);
}

}  // namespace

// The hit count appears twice, as the fraction's numerator and as the covered count. There is no
// "-" case here, so a summary without lines yields a 0/0 cell.
std::string format_lines_summary(const CoverageSummary& summary) {
  // "·" is U+00B7.
  return fmt::format("{}/{}\u00b7{}c\u00b7{}u\u00b7{}", summary.lines_hit, summary.lines_found,
                     summary.lines_hit, uncovered_lines(summary),
                     percent_text(line_percent(summary)));
}

// An absent summary or zero functions found gives "-" where the lines summary would give a 0/0
// cell.
std::string format_fn_cell(const std::optional<CoverageSummary>& summary) {
  if (!summary || summary->functions_found == 0) return "-";
  return fmt::format("{}/{}\u00b7{}", summary->functions_hit, summary->functions_found,
                     percent_text(function_percent(*summary)));
}

std::string format_lines_cell_colored(const std::optional<CoverageSummary>& summary) {
  if (!summary || summary->lines_found == 0) return "-";
  std::string cell = format_lines_summary(*summary);
  double percent = line_percent(*summary);
  std::string text = percent_text(percent);
  // The percentage text ends format_lines_summary, so cutting its length keeps the cell through
  // the last separator. For example "…·80.0%" loses 5 bytes before the painted text is appended.
  cell.resize(cell.size() - text.size());
  cell += paint_when(terminal_color_enabled(), text, coverage_tone(percent));
  return cell;
}

std::string format_fn_cell_colored(const std::optional<CoverageSummary>& summary) {
  std::string cell = format_fn_cell(summary);
  // The "-" test catches format_fn_cell's no-function case before function_percent is computed on
  // a zero denominator.
  if (!summary || cell == "-") return cell;
  double percent = function_percent(*summary);
  std::string text = percent_text(percent);
  std::string painted = paint_when(terminal_color_enabled(), text, coverage_tone(percent));
  std::string out;
  size_t pos = 0;
  // Replaces every occurrence of the percentage text, not just the last, and copies the gaps
  // between them unchanged.
  while (true) {
    size_t hit = cell.find(text, pos);
    if (hit == std::string::npos) break;
    out.append(cell, pos, hit - pos);
    out += painted;
    pos = hit + text.size();
  }
  out.append(cell, pos, std::string::npos);
  return out;
}

std::string span_accent(std::string_view text, Tone tone) {
  return fmt::format("<span class=\"{}\">{}</span>", html_class(tone), html_escape(text));
}

std::string lines_cell_html(const std::optional<CoverageSummary>& summary) {
  if (!summary || summary->lines_found == 0) return html_escape("-");
  double percent = line_percent(*summary);
  // Unlike the terminal cell, the uncovered count always carries the "low" class. Only the
  // percentage takes its class from coverage_tone.
  return fmt::format(
      "<span class=\"sub\">{}</span> \u00b7 {} cov \u00b7 <span class=\"low\">{} unc</span> "
      "\u00b7 {}",
      html_escape(fmt::format("{}/{}", summary->lines_hit, summary->lines_found)),
      summary->lines_hit, uncovered_lines(*summary),
      span_accent(percent_text(percent), coverage_tone(percent)));
}

std::string fn_cell_html(const std::optional<CoverageSummary>& summary) {
  if (!summary || summary->functions_found == 0) return html_escape("-");
  double percent = function_percent(*summary);
  return fmt::format(
      "<span class=\"sub\">{}</span> \u00b7 {}",
      html_escape(fmt::format("{}/{}", summary->functions_hit, summary->functions_found)),
      span_accent(percent_text(percent), coverage_tone(percent)));
}

}  // namespace tolvex::report
