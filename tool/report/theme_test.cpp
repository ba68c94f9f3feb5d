/*
 * Checks how statuses and percentages map to outcomes and tones, how paint_when wraps text, when
 * terminal colour is on, and how coverage segments and the status line are painted. Tests that
 * need colour hold a StdoutOnTerminal, under which terminal_color_enabled returns true.
 */
#include "tool/report/theme.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "common/env.hpp"
#include "tests/support/tty_support.hpp"
#include "tool/report/model.hpp"

namespace tolvex::report {
namespace {

TEST(Theme, StatusAndCoverageTones) {
  // A status that is neither a pass nor a skip is a failure, whatever a runner called it.
  struct Case {
    std::string status;
    Outcome outcome;
    Tone tone;
  } cases[] = {{"ok", Outcome::Passed, Tone::Ok},         {"OK", Outcome::Passed, Tone::Ok},
               {"skipped", Outcome::Skipped, Tone::Skip}, {"FAIL", Outcome::Failed, Tone::Fail},
               {"fail", Outcome::Failed, Tone::Fail},     {"Fail", Outcome::Failed, Tone::Fail},
               {"500", Outcome::Failed, Tone::Fail},      {"weird", Outcome::Failed, Tone::Fail},
               {"Ok ", Outcome::Failed, Tone::Fail},      {"", Outcome::Failed, Tone::Fail}};
  for (const auto& c : cases) {
    EXPECT_EQ(status_outcome(c.status), c.outcome) << c.status;
    EXPECT_EQ(status_accent(c.status), c.tone) << c.status;
  }
  // 50 is the boundary: just below is Low, 50 itself is Ok.
  EXPECT_EQ(coverage_tone(49.99), Tone::Low);
  EXPECT_EQ(coverage_tone(50.0), Tone::Ok);
  EXPECT_EQ(coverage_tone(std::nan("")), Tone::Neutral);
  EXPECT_EQ(html_class(Tone::Uncovered), "uncovered");
  EXPECT_EQ(ansi_sequence(Tone::Low), ansi_sequence(Tone::Skip));
}

TEST(Theme, PaintWhen) {
  EXPECT_EQ(paint_when(false, "ok", Tone::Ok), "ok");
  EXPECT_EQ(paint_when(true, "ok", Tone::Ok), "\x1b[32mok\x1b[0m");
  // Neutral has no sequence, so only the reset is added.
  EXPECT_EQ(paint_when(true, "x", Tone::Neutral), "x\x1b[0m");
  EXPECT_EQ(paint_when(true, "x", Tone::Covered), "\x1b[94mx\x1b[0m");
}

TEST(Theme, ColourNeedsTerminalAndNoNoColor) {
  // The test runner's standard output is a pipe or a file.
  EXPECT_FALSE(terminal_color_enabled());
  testing::StdoutOnTerminal tty;
  EXPECT_TRUE(terminal_color_enabled());
  // An empty value still counts as set and turns colour off.
  common::env::set("NO_COLOR", "");
  EXPECT_FALSE(terminal_color_enabled());
  // Unset again so the variable does not carry over into the tests that follow.
  common::env::unset("NO_COLOR");
}

TEST(Theme, CoverageSegmentPaintsOneValue) {
  testing::StdoutOnTerminal tty;
  std::string line = "all:45.0% unit:- it:80.0% diff:0.0% report: x";
  // 45 is below 50 and turns yellow; unit holds "-" and stays plain; 80 turns green; diff 0.0
  // turns yellow; "report: x" matches no label.
  std::string out = colorize_cov_segment(line, "all:", 45.0);
  out = colorize_cov_segment(out, " unit:", 0.0);
  out = colorize_cov_segment(out, " it:", 80.0);
  out = colorize_cov_segment(out, " diff:", 0.0);
  EXPECT_EQ(out,
            "all:\x1b[33m45.0%\x1b[0m unit:- it:\x1b[32m80.0%\x1b[0m diff:\x1b[33m0.0%\x1b[0m "
            "report: x");
  // The label is not in the line, so it comes back unchanged.
  EXPECT_EQ(colorize_cov_segment("cov:-", "all:", 1.0), "cov:-");
}

TEST(Theme, StatusLineColours) {
  ReportSnapshot s;
  s.ok = false;
  s.packages_passed = 1;
  s.packages_total = 2;
  s.packages_failed = 1;
  s.tests_skipped = 3;
  s.tests_failed = 2;
  std::string line = "tolvex-test FAIL pkg 1/2 fail:1 tests run:5 skip:3 fail:2 ok:60%";
  EXPECT_EQ(colorize_status_line(line, s), line);  // no terminal
  testing::StdoutOnTerminal tty;
  // Head, package fail count and test fail count are red, the skip count yellow; "ok:60%" carries
  // no coverage label and stays plain.
  EXPECT_EQ(colorize_status_line(line, s),
            "\x1b[31mtolvex-test FAIL\x1b[0m pkg 1/2 \x1b[31mfail:1\x1b[0m tests run:5 "
            "\x1b[33mskip:3\x1b[0m \x1b[31mfail:2\x1b[0m ok:60%");
}

}  // namespace
}  // namespace tolvex::report
