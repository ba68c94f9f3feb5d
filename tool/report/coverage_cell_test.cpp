/*
 * Checks the coverage cell formatters: plain terminal cells, one-decimal percentage rounding,
 * ANSI-coloured cells with stdout made to look like a terminal, and the HTML cells with their
 * escaping.
 */
#include "tool/report/coverage_cell.hpp"

#include <gtest/gtest.h>

#include "tests/support/tty_support.hpp"

namespace tolvex::report {
namespace {

// The fields go in positional order: lines hit, lines found, functions hit, functions found. The
// format_fn_cell cases below confirm that order.
CoverageSummary lines(uint64_t hit, uint64_t found, uint64_t fh = 0, uint64_t ff = 0) {
  return CoverageSummary{hit, found, fh, ff};
}

TEST(CoverageCell, PlainCells) {
  EXPECT_EQ(format_lines_summary(lines(80, 100)), "80/100\u00b780c\u00b720u\u00b780.0%");
  EXPECT_EQ(format_lines_summary(lines(0, 0)), "0/0\u00b70c\u00b70u\u00b70.0%");
  // Hit above found: the percentage passes 100 while the uncovered count clamps to 0.
  EXPECT_EQ(format_lines_summary(lines(5, 3)), "5/3\u00b75c\u00b70u\u00b7166.7%");
  EXPECT_EQ(format_fn_cell(lines(0, 0, 3, 4)), "3/4\u00b775.0%");
  // Lines present but no functions found still gives "-" for the functions cell.
  EXPECT_EQ(format_fn_cell(lines(1, 1, 0, 0)), "-");
  EXPECT_EQ(format_fn_cell(std::nullopt), "-");
  EXPECT_EQ(format_lines_cell_colored(lines(0, 0)), "-");
  EXPECT_EQ(format_lines_cell_colored(std::nullopt), "-");
  // Without a terminal the coloured forms are the plain ones.
  EXPECT_EQ(format_lines_cell_colored(lines(80, 100)), format_lines_summary(lines(80, 100)));
}

TEST(CoverageCell, PercentRoundsHalfToEven) {
  // 80.25 and 80.75 are exact in binary, so they test the tie rule: each keeps the even last
  // digit, 80.2 and 80.8.
  EXPECT_EQ(percent_text(80.25), "80.2%");
  EXPECT_EQ(percent_text(80.75), "80.8%");
  EXPECT_EQ(percent_text(percent_of(2, 3)), "66.7%");
  EXPECT_EQ(percent_text(percent_of(1, 8)), "12.5%");
}

TEST(CoverageCell, ColouredCellsOnTerminal) {
  // The coloured expectations below depend on this object making stdout count as a terminal.
  testing::StdoutOnTerminal tty;
  // 40% is painted with the yellow escape (33) and 100% below with green (32), each closed by the
  // reset (0).
  EXPECT_EQ(format_lines_cell_colored(lines(40, 100)),
            "40/100\u00b740c\u00b760u\u00b7\x1b[33m40.0%\x1b[0m");
  // Every occurrence of the percentage text is painted.
  EXPECT_EQ(format_fn_cell_colored(lines(0, 0, 1, 1)), "1/1\u00b7\x1b[32m100.0%\x1b[0m");
  EXPECT_EQ(format_fn_cell_colored(lines(1, 1, 0, 0)), "-");
}

TEST(CoverageCell, HtmlCells) {
  // An existing entity is escaped again, so "&amp;" becomes "&amp;amp;", and the single quote
  // passes through unchanged.
  EXPECT_EQ(html_escape("a&b<c>\"d'&amp;"), "a&amp;b&lt;c&gt;&quot;d'&amp;amp;");
  EXPECT_EQ(span_accent("<x>", Tone::Fail), "<span class=\"fail\">&lt;x&gt;</span>");
  EXPECT_EQ(lines_cell_html(lines(80, 100)),
            "<span class=\"sub\">80/100</span> \u00b7 80 cov \u00b7 <span class=\"low\">20 "
            "unc</span> \u00b7 <span class=\"ok\">80.0%</span>");
  EXPECT_EQ(lines_cell_html(lines(0, 0)), "-");
  EXPECT_EQ(fn_cell_html(lines(0, 0, 1, 4)),
            "<span class=\"sub\">1/4</span> \u00b7 <span class=\"low\">25.0%</span>");
  EXPECT_EQ(fn_cell_html(std::nullopt), "-");
}

}  // namespace
}  // namespace tolvex::report
