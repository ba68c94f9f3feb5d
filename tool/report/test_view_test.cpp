/*
 * Checks the test views: the statistics of status and duration pairs and their text line, the
 * sorting of the project, suite and case tree with its statistics and tags, and the snippets cut
 * around a declaration. The helper builds rows whose full name joins project, suite and test with
 * slashes and whose tags come from derive_tags, so each test sets only the fields it changes.
 */
#include "tool/report/test_view.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "tests/support/test_support.hpp"
#include "tool/report/model.hpp"

namespace tolvex::report {
namespace {

IntegrationRow row(std::string project, std::string suite, std::string test, std::string status,
                   uint64_t ms) {
  IntegrationRow r;
  r.project = std::move(project);
  r.suite = std::move(suite);
  r.test = std::move(test);
  r.full_name = r.project + "/" + r.suite + "/" + r.test;
  r.status = std::move(status);
  r.elapsed_ms = ms;
  // Scope is never set here, so every row tags its empty scope, which is the "" in the report's
  // tags.
  r.tags = derive_tags(r.project, r.suite, r.scope, r.test);
  return r;
}

TEST(TestViews, TimingStatsAndLine) {
  // Only the non-zero durations 40 and 10 count: 50 total, 50 / 2 = 25 avg, 10 fastest, 40
  // slowest; the 0 ms case still counts as run.
  TimingStats s = timing_stats({{"FAIL", 40}, {"ok", 10}, {"ok", 0}});
  EXPECT_EQ(format_timing_stats(s),
            "3 run \u00b7 2 ok \u00b7 1 fail \u00b7 0 skip \u00b7 50ms total \u00b7 25ms avg "
            "\u00b7 10ms fastest \u00b7 40ms slowest");
  // A status that is neither a pass nor a skip counts as a failure.
  s = timing_stats({{"ok", 0}, {"fail", 0}, {"500", 0}, {"weird", 0}, {"OK", 0}});
  EXPECT_EQ(s.ok, 2u);
  // Every duration is 0, yet five cases ran, so the timing part is still printed, all zeros.
  EXPECT_EQ(format_timing_stats(s),
            "5 run \u00b7 2 ok \u00b7 3 fail \u00b7 0 skip \u00b7 0ms total \u00b7 0ms avg "
            "\u00b7 0ms fastest \u00b7 0ms slowest");
  // A skipped case is not run, so its 5 ms are left out and the line stops after the counts.
  s = timing_stats({{"skipped", 5}});
  EXPECT_EQ(format_timing_stats(s), "0 run \u00b7 0 ok \u00b7 0 fail \u00b7 1 skip");
  EXPECT_EQ(compute_stats({}), TimingStats{});
  s = timing_stats({{"ok", 3}, {"ok", 4}});
  // 7 ms over two durations: 7 / 2 gives 3, remainder dropped.
  EXPECT_EQ(s.avg_ms, 3u);
}

TEST(TestViews, TreeSortedByteWiseWithStableCases) {
  auto first = row("shop", "api", "b", "ok", 1);
  auto second = row("shop", "api", "a", "FAIL", 2);
  auto dup1 = row("shop", "api", "a", "ok", 3);
  dup1.full_name = "dup1";
  auto other = row("Zed", "ui", "x", "skipped", 0);
  TestsReport report = build_tests_report({first, second, dup1, other}, {}, "/");
  ASSERT_EQ(report.projects.size(), 2u);
  // Byte order puts uppercase first, so "Zed" sorts ahead of "shop".
  EXPECT_EQ(report.projects[0].name, "Zed");
  const auto& cases = report.projects[1].suites[0].cases;
  ASSERT_EQ(cases.size(), 3u);
  // Both "a" cases precede "b" and keep their row order, `second` before dup1.
  EXPECT_EQ(cases[0].full_name, second.full_name);
  EXPECT_EQ(cases[1].full_name, "dup1");
  EXPECT_EQ(cases[2].test, "b");
  EXPECT_EQ(report.projects[1].stats.fail, 1u);
  // 1 + 2 + 3 ms of the three shop cases.
  EXPECT_EQ(report.projects[1].stats.total_ms, 6u);
  // The test names add "a", "b" and "x" to the project and suite names; "a" is kept once though
  // two rows have it.
  EXPECT_EQ(report.tags, (std::vector<std::string>{"", "Zed", "a", "api", "b", "shop", "ui", "x"}));
  EXPECT_TRUE(build_tests_report({}, {}, "/").projects.empty());
}

// Cases of many rows, each test name twice and far apart, come in byte order of their names
// with each pair in row order.
TEST(TestViews, ManyCasesComeInTestNameOrderWithTiesInRowOrder) {
  std::vector<IntegrationRow> rows;
  for (uint64_t i = 0; i < 24; ++i) {
    // Name tk goes to rows i = 5k mod 12 and i + 12, e.g. t1 to rows 5 and 17, so each name
    // appears twice, twelve rows apart.
    rows.push_back(row("p", "s", fmt::format("t{}", i * 5 % 12), "ok", i));
    rows.back().full_name = fmt::format("f{}", i);
  }
  TestsReport report = build_tests_report(rows, {}, "/");
  ASSERT_EQ(report.projects.size(), 1u);
  ASSERT_EQ(report.projects[0].suites.size(), 1u);
  std::vector<std::string> got;
  for (const auto& c : report.projects[0].suites[0].cases) got.push_back(c.full_name);
  std::vector<std::string> names;
  for (int k = 0; k < 12; ++k) names.push_back(fmt::format("t{}", k));
  std::sort(names.begin(), names.end());
  std::vector<std::string> expected;
  for (const std::string& name : names) {
    const uint64_t first = std::stoull(name.substr(1)) * 5 % 12;  // 5 * 5 is 1 modulo 12
    expected.push_back(fmt::format("f{}", first));
    expected.push_back(fmt::format("f{}", first + 12));
  }
  EXPECT_EQ(got, expected);
  // The sum of 0 to 23 ms; the first row's 0 ms adds nothing.
  EXPECT_EQ(report.projects[0].stats.total_ms, 276u);
}

TEST(TestViews, SnippetsAroundTheDeclaration) {
  testing::TempDir dir;
  std::string text;
  for (int i = 1; i <= 100; ++i) text += "line " + std::to_string(i) + "\r\n";
  dir.write("tests/api.rs", text);
  // Bytes that are not valid UTF-8, so this file gives no snippet.
  dir.write("bad.rs", std::string("\xff\xfe\n", 3));
  auto r = row("shop", "api", "t", "ok", 0);
  struct Case {
    stdfs::path file;
    uint64_t line;
    uint64_t first, last;
  } cases[] = {{"tests/api.rs", 1, 1, 21},   {"tests/api.rs", 100, 80, 100},
               {"tests/api.rs", 50, 30, 70}, {"tests/api.rs", 101, 0, 0},
               {"tests/api.rs", 0, 0, 0},    {dir.path() / "tests/api.rs", 2, 1, 22},
               {"bad.rs", 1, 0, 0},          {"missing.rs", 1, 0, 0}};
  for (const auto& c : cases) {
    std::unordered_map<std::string, TestLocation> locations{{r.full_name, {c.file, c.line}}};
    auto report = build_tests_report({r}, locations, dir.path());
    const auto& snippet = report.projects[0].suites[0].cases[0].snippet;
    if (c.first == 0) {
      EXPECT_TRUE(snippet.empty()) << c.file << ":" << c.line;
      continue;
    }
    ASSERT_EQ(snippet.size(), c.last - c.first + 1) << c.file << ":" << c.line;
    EXPECT_EQ(snippet.front().line, c.first);
    EXPECT_EQ(snippet.back().text, "line " + std::to_string(c.last));
    // Only the declaration's own line is highlighted.
    for (const auto& l : snippet) EXPECT_EQ(l.highlight, l.line == c.line);
  }
}

}  // namespace
}  // namespace tolvex::report
