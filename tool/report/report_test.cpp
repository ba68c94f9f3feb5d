/*
 * Tests the package coverage reader and the terminal summary of a run. FromPaths writes LCOV files
 * into a temporary directory step by step and checks which phases appear and what they sum to. The
 * AggregateReport tests start from a one-package snapshot and compare `aggregate_report_lines`
 * with lines built by the formatters of terminal.hpp, so they check the order and framing of the
 * summary rather than cell contents. The last test captures standard output of
 * `print_aggregate_report`.
 */
#include "tool/report/report.hpp"

#include <gtest/gtest.h>

#include "tests/support/test_support.hpp"
#include "tool/report/model.hpp"
#include "tool/report/terminal.hpp"

namespace tolvex::report {
namespace {

// Two records: src/a.rs with 4 of 10 lines and 1 of 2 functions hit, and gen/b.rs fully hit with 5
// lines and 1 function. Summed they give 9 of 15 lines and 2 of 3 functions, the figures the
// integration check expects.
const char* kLcov = "SF:src/a.rs\nFNF:2\nFNH:1\nLF:10\nLH:4\nend_of_record\n"
                    "SF:gen/b.rs\nFNF:1\nFNH:1\nLF:5\nLH:5\nend_of_record\n";

TEST(PackageCoverage, FromPaths) {
  testing::TempDir dir;
  CoveragePaths paths{dir.path() / "targets", dir.path() / "cov"};
  // Ignoring gen/b.rs leaves only the src/a.rs record, which is why the merged figures below are
  // {4, 10, 1, 2}.
  CoverageIgnore ignore{{"gen/b.rs"}};
  // No file is written yet, so both phases are absent and merged is all zeros.
  PackageCoverage none = package_coverage_from_paths(paths, "pkg", ignore);
  EXPECT_FALSE(none.unit);
  EXPECT_FALSE(none.integration);
  EXPECT_EQ(none.merged, CoverageSummary{});

  dir.write("cov/pkg.lcov", kLcov);
  PackageCoverage merged_only = package_coverage_from_paths(paths, "pkg", ignore);
  EXPECT_FALSE(merged_only.unit);
  EXPECT_EQ(merged_only.merged, (CoverageSummary{4, 10, 1, 2}));

  // A unit file that does not read as UTF-8 counts as zeros but is present.
  dir.write("cov/pkg-unit.lcov", std::string("SF:\xff\n", 5));
  // With an empty ignore list this file counts both records of `kLcov`.
  dir.write("cov/pkg-integration.lcov", kLcov);
  PackageCoverage all = package_coverage_from_paths(paths, "pkg", CoverageIgnore{});
  ASSERT_TRUE(all.unit);
  EXPECT_EQ(*all.unit, CoverageSummary{});
  EXPECT_EQ(all.integration, (CoverageSummary{9, 15, 2, 3}));
}

// One passing package with no tests and coverage off; each test changes only the fields it needs.
ReportSnapshot snapshot() {
  ReportSnapshot s;
  s.ok = true;
  s.run_id = "r1";
  s.html_path = "/x/target/tolvex-test/runs/r1/reports/index.html";
  s.packages_passed = 1;
  s.packages_total = 1;
  ProjectReport p;
  p.project = "shop";
  p.package = "api";
  p.passed = true;
  s.projects.push_back(p);
  return s;
}

TEST(AggregateReport, PlainSummaryWithoutTests) {
  ReportSnapshot s = snapshot();
  std::string rule(200, '-');
  std::vector<std::string> expected = {"",
                                       format_status_line(s, 200),
                                       "report: " + s.html_path.string(),
                                       "",
                                       "projects",
                                       rule,
                                       format_projects_header(),
                                       rule,
                                       format_project_row(s.projects[0], false),
                                       ""};
  EXPECT_EQ(aggregate_report_lines(s, false, false), expected);
  // Coverage is off in the base snapshot, so the status row's last cell is "cov:-".
  EXPECT_TRUE(expected[1].ends_with(" cov:-")) << expected[1];
  // Verbose without test views prints the ordinary summary.
  EXPECT_EQ(aggregate_report_lines(s, false, true), expected);

  // Turning coverage on adds the footer row under the package table. An integration row without
  // test views adds the tests table, and verbose still falls back to the plain layout, giving 18
  // lines.
  s.coverage_enabled = true;
  IntegrationRow r;
  r.project = "shop";
  r.status = "ok";
  s.integration_rows.push_back(r);
  auto lines = aggregate_report_lines(s, false, true);
  ASSERT_EQ(lines.size(), 18u);
  EXPECT_EQ(lines[9], rule);
  EXPECT_EQ(lines[10], format_projects_footer(s, false));
  EXPECT_EQ(lines[12], "tests");
  EXPECT_EQ(lines[14], format_integration_header());
  EXPECT_EQ(lines[16], format_integration_row(r, false));
  EXPECT_EQ(lines.back(), "");
}

TEST(AggregateReport, ViewsAndVerbose) {
  ReportSnapshot s = snapshot();
  IntegrationRow r;
  r.project = "shop";
  r.suite = "api";
  r.test = "t";
  r.full_name = "t";
  r.status = "ok";
  r.target = "-";
  s.integration_rows.push_back(r);
  // With test views the plain summary ends with the grouped tests and the "vorn" section, and
  // verbose switches to the grouped listing.
  s.tests = build_tests_report(s.integration_rows, {}, "/");
  auto lines = aggregate_report_lines(s, false, false);
  std::vector<std::string> tail(lines.end() - 10, lines.end());
  EXPECT_EQ(tail[0], "");
  EXPECT_EQ(tail[1], "tests");
  EXPECT_EQ(tail[5], "");
  EXPECT_EQ(tail[6], "vorn");
  EXPECT_TRUE(tail[8].starts_with("  all "));
  EXPECT_EQ(tail[9], "");

  auto verbose = aggregate_report_lines(s, false, true);
  // The target "-" has no dot, so the service is the project "shop". Suite "api" is not a kind
  // name and the scope is empty, so the kind is "unit". The case name "t" is padded to 86 columns,
  // then a separator and "0ms" right-aligned in 7 columns.
  std::vector<std::string> expected = {
      "",
      "==> shop/shop/unit",
      "  api",
      "    \u2713 t" + std::string(85, ' ') + "     0ms",
      "",
      "tolvex-test OK  1 run \u00b7 1 ok \u00b7 0 fail \u00b7 0 skip",
      "report  /x/target/tolvex-test/runs/r1/reports/index.html",
      ""};
  EXPECT_EQ(verbose, expected);
}

TEST(AggregateReport, PrintsWithoutColourWhenRedirected) {
  ReportSnapshot s = snapshot();
  // A failed run with colour allowed: captured standard output is not a terminal, so no escape
  // byte may appear and the head reads FAIL.
  s.ok = false;
  ::testing::internal::CaptureStdout();
  print_aggregate_report(s, true, false);
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(out.find('\x1b'), std::string::npos);
  EXPECT_TRUE(out.starts_with("\ntolvex-test FAIL "));
  EXPECT_TRUE(out.ends_with("\n\n"));
}

}  // namespace
}  // namespace tolvex::report
