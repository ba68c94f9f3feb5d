/*
 * Tests the terminal formatting of the report: first the cell helpers that measure, cut and pad
 * text by terminal columns, then the status row, the package and integration tables, the grouped
 * and per-suite timing lines, the report path lines and the verbose listing. Two fixtures,
 * `snapshot` and `views`, build small reports whose figures the expectations trace. Colour is
 * checked twice: asked for without a terminal, where the text stays plain, and under
 * `testing::StdoutOnTerminal`, where the escape sequences appear. Expected rows are spelled out
 * with `sp` so every column's width can be counted.
 */
#include "tool/report/terminal.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tests/support/tty_support.hpp"

namespace tolvex::report {
namespace {

std::string sp(size_t n) { return std::string(n, ' '); }

TEST(TerminalCells, WidthsAndCutting) {
  // Colour sequences take no columns, so only "ok" counts.
  EXPECT_EQ(visible_width("\x1b[32mok\x1b[0m"), 2u);
  // A sequence cut off before its "m" still takes no columns.
  EXPECT_EQ(visible_width("ab\x1b[32"), 2u);
  // "…" and "·" are several bytes each in UTF-8 but one column each.
  EXPECT_EQ(visible_width("\u2026\u00b7"), 2u);
  struct Case {
    size_t width;
    std::string out;
  } cases[] = {{4, "abc\u2026"}, {1, "\u2026"}, {0, ""}, {6, "abcdef"}, {9, "abcdef"}};
  for (const auto& c : cases) EXPECT_EQ(truncate_visible("abcdef", c.width), c.out);
  EXPECT_EQ(pad_cell("ab", 5, false), "ab   ");
  EXPECT_EQ(pad_cell("ab", 5, true), "   ab");
  // The cut already fills all 5 columns, so right alignment adds no space.
  EXPECT_EQ(pad_cell("abcdef", 5, true), "abcd\u2026");
  // Only the 2 visible characters count, so 2 spaces go before the coloured text.
  EXPECT_EQ(pad_cell("\x1b[31mab\x1b[0m", 4, true), "  \x1b[31mab\x1b[0m");
  // Every text pads to the cell its cut and its width give, plain ASCII that fits included.
  for (std::string text : {"", "a", "abcde", "a b~", "tab\there", "\x7f", "caf\u00e9", " \x1b[1m"}) {
    for (size_t width = 0; width < 8; ++width) {
      for (bool right : {false, true}) {
        std::string cut = truncate_visible(text, width);
        // `std::min` keeps the subtraction from wrapping when the cut is wider than the width.
        std::string fill(width - std::min(width, visible_width(cut)), ' ');
        EXPECT_EQ(pad_cell(text, width, right), right ? fill + cut : cut + fill)
            << text << " " << width;
      }
    }
  }
  // The cut comes first and the colour wraps it, so "…" is painted too.
  EXPECT_EQ(painted_label("abcdef", 4, Tone::Ok, true), "\x1b[32mabc\u2026\x1b[0m");
  // The fill goes after the reset, so the padding spaces are not painted.
  EXPECT_EQ(painted_label("ab", 4, Tone::Ok, true), "\x1b[32mab\x1b[0m  ");
  EXPECT_EQ(strip_package_prefix("api: orders::tests::x"), "orders::tests::x");
  EXPECT_EQ(strip_package_prefix("plain"), "plain");
  EXPECT_EQ(pct_opt(std::nullopt), "-");
  // A summary without lines gives 0.0% rather than "-".
  EXPECT_EQ(pct_opt(CoverageSummary{}), "0.0%");
}

// Widths are terminal columns: wide East Asian characters and emoji take two, combining marks
// none; a cut never splits a character and never leaves a colour on.
TEST(TerminalCells, ColumnsOfWideAndCombiningText) {
  struct Width {
    std::string text;
    size_t columns;
  } widths[] = {{"abc", 3},
                {"\u65e5\u672c\u8a9e", 6},  // 日本語
                {"\ud55c\uad6d", 4},        // 한국
                {"e\u0301", 1},             // e + combining acute
                {"\U0001F44D", 2},          // thumbs up
                {"\u2600", 1},              // sun, text by default
                {"\u2600\uFE0F", 2},        // sun shown as emoji
                {"1\uFE0F#\uFE0F", 4},      // ASCII keycap bases shown as emoji
                {"a\uFE0F", 1},             // a letter is no emoji: the selector takes none
                {"a\x01\x7f", 1},           // controls take none
                {"\uFF21", 2},              // fullwidth A
                {"\x1b[31m\u65e5\x1b[0m", 2}};
  // Each text is streamed after a failure so the failing row can be seen.
  for (const auto& w : widths) EXPECT_EQ(visible_width(w.text), w.columns) << w.text;

  struct Cut {
    std::string text;
    size_t width;
    std::string out;
  } cuts[] = {{"\u65e5\u672c\u8a9e\u30c6\u30ad", 6, "\u65e5\u672c\u2026"},
              {"\u65e5\u672c\u8a9e", 6, "\u65e5\u672c\u8a9e"},
              {"a\u65e5\u672c", 4, "a\u65e5\u2026"},
              {"\U0001F44D\U0001F44D\U0001F44D", 5, "\U0001F44D\U0001F44D\u2026"},
              {"\x1b[31mabcdef\x1b[0m", 4, "\x1b[31mabc\u2026\x1b[0m"},
              {"line one\nline\ttwo", 40, "line one line two"}};
  // The red colour was still on where the cut fell, so a reset follows the "…".
  for (const auto& c : cuts) EXPECT_EQ(truncate_visible(c.text, c.width), c.out) << c.text;
  // A cell filled after a cut that stopped short of a wide character keeps its width.
  EXPECT_EQ(pad_cell("\u65e5\u672c\u8a9e\u30c6", 6, false), "\u65e5\u672c\u2026 ");
  // "日本…" is 5 columns, so one space goes before it to reach 6.
  EXPECT_EQ(visible_width(pad_cell("\u65e5\u672c\u8a9e\u30c6", 6, true)), 6u);
  // The line break becomes one blank: "a b" is 3 columns, plus one space of fill.
  EXPECT_EQ(pad_cell("a\nb", 4, false), "a b ");
}

// Two of two packages passed and 1 of 4 tests failed; coverage of changed lines has no lines.
ReportSnapshot snapshot() {
  ReportSnapshot s;
  s.ok = true;
  s.run_id = "20260101-120000-abcdef";
  s.html_path = "/repo/target/tolvex-test/runs/20260101-120000-abcdef/reports/index.html";
  s.packages_passed = 2;
  s.packages_total = 2;
  s.tests_run = 4;
  s.tests_failed = 1;
  s.coverage_enabled = true;
  s.coverage.merged = {45, 100, 0, 0};
  s.coverage.integration = {8, 10, 0, 0};
  s.changed_coverage.merged = {0, 0, 0, 0};
  return s;
}

TEST(TerminalTables, StatusRow) {
  ReportSnapshot s = snapshot();
  std::string row = format_status_row(s);
  // The row's cells start at columns 0, 16, 45, 56 and 91.
  EXPECT_EQ(row.substr(0, 16), "tolvex-test OK  ");
  EXPECT_EQ(row.substr(16, 29), "run:20260101-120000-abcdef   ");
  EXPECT_EQ(row.substr(45, 11), "pkg 2/2    ");
  // 3 of 4 run tests passed, so the pass rate is 75%.
  EXPECT_EQ(row.substr(56, 35), "tests run:4 skip:0 fail:1 ok:75%   ");
  // 45 of 100 gives all:45.0% and 8 of 10 gives it:80.0%; changed coverage with no lines shows
  // "-".
  EXPECT_EQ(row.substr(91), "all:45.0% unit:- it:80.0% diff:-") << "no changed line measured";
  s.changed_coverage.merged = {0, 4, 0, 0};
  // Changed coverage with lines, even none covered, gives a percentage.
  EXPECT_EQ(format_status_row(s).substr(91), "all:45.0% unit:- it:80.0% diff:0.0%");
  s.changed_coverage.merged = {0, 0, 0, 0};

  s.ok = false;
  s.packages_passed = 1;
  s.packages_failed = 1;
  s.tests_run = 0;
  s.coverage_enabled = false;
  row = format_status_row(s);
  EXPECT_EQ(row.substr(0, 17), "tolvex-test FAIL ");
  // With no test run the pass rate is "-"; a failed package adds "fail:1" after "pkg".
  EXPECT_NE(row.find(" pkg 1/2 fail:1 tests run:0 skip:0 fail:1 ok:-"), std::string::npos);
  // With coverage off the coverage cells collapse to "cov:-".
  EXPECT_TRUE(row.ends_with(" cov:-"));

  // Figures wider than their columns stay whole and push the next cells right.
  s.tests_run = 12345;
  s.tests_skipped = 1000;
  s.tests_failed = 1;
  row = format_status_row(s);
  // 12344 of 12345 passed shows as 99%, not rounded up to 100% while a case failed.
  EXPECT_NE(row.find(" tests run:12345 skip:1000 fail:1 ok:99% cov:-"), std::string::npos) << row;
  EXPECT_EQ(row.find("\u2026"), std::string::npos) << row;
}

TEST(TerminalTables, PackageTable) {
  EXPECT_EQ(format_projects_header(),
            "project    package        " + sp(34) + "unit " + sp(15) + "unit_fn " + sp(36) +
                "it " + sp(17) + "it_fn " + sp(32) + "merged status     ");
  ProjectReport p;
  p.project = "shop";
  p.package = "shop-api";
  p.passed = true;
  p.changed_coverage.unit = CoverageSummary{80, 100, 3, 4};
  p.changed_coverage.merged = CoverageSummary{0, 0, 0, 0};
  std::string unit = "80/100\u00b780c\u00b720u\u00b780.0%";
  // The unit cell (20 columns) is right-aligned in 38 and the unit_fn cell (9) in 22; merged
  // coverage without lines shows "-" like the empty it cells; the status "ok" fills 11 columns.
  std::string expected = "shop       shop-api       " + sp(38 - 20) + unit + " " + sp(22 - 9) +
                         "3/4\u00b775.0% " + sp(37) + "- " + sp(21) + "- " + sp(37) + "- ok" +
                         sp(9);
  EXPECT_EQ(format_project_row(p, false), expected);
  EXPECT_EQ(format_projects_header().size(), 200u);
  // Asked for colour without a terminal: the same text.
  EXPECT_EQ(format_project_row(p, true), expected);

  testing::StdoutOnTerminal tty;
  std::string colored = format_project_row(p, true);
  // Colour sequences leave the row at 200 visible columns.
  EXPECT_EQ(visible_width(colored), 200u);
  // The 80.0% line coverage is painted green.
  EXPECT_NE(colored.find("\x1b[32m80.0%\x1b[0m"), std::string::npos);
  EXPECT_TRUE(colored.ends_with("\x1b[32mok\x1b[0m" + sp(9)));
  ReportSnapshot s = snapshot();
  std::string footer = format_projects_footer(s, true);
  EXPECT_TRUE(footer.starts_with("ALL        (changed)      "));
  // The status cell of the total holds "ALL" painted, then 8 spaces of fill.
  EXPECT_TRUE(footer.ends_with("ALL\x1b[0m" + sp(8)));
  EXPECT_TRUE(format_projects_footer(s, false).ends_with("ALL" + sp(8)));
}

TEST(TerminalTables, IntegrationTable) {
  EXPECT_EQ(format_integration_header().size(), 200u);
  IntegrationRow r;
  r.project = "shop";
  r.suite = "api";
  r.test = "orders";
  r.scope = "global";
  r.target = "shop.api";
  r.elapsed_ms = 1234;
  r.status = "FAIL";
  r.http = "500";
  std::string expected = "shop       api          orders" + sp(79) + "global" + sp(24) +
                         "shop.api" + sp(27) + "    1234     FAIL      500";
  EXPECT_EQ(format_integration_row(r, false), expected);
  testing::StdoutOnTerminal tty;
  // With a terminal the status "FAIL" is painted red.
  EXPECT_NE(format_integration_row(r, true).find("    \x1b[31mFAIL\x1b[0m "), std::string::npos);
}

std::vector<ProjectTestView> views() {
  TestCaseView a;
  a.project = "shop";
  a.suite = "integration";
  a.test = "api: orders::tests::creates_order";
  a.target = "shop.api";
  a.scope = "global";
  a.status = "FAIL";
  a.http = "500";
  a.reason = "HTTP 500";
  // The one slow case, whose duration also overflows the verbose duration cell.
  a.elapsed_ms = 1234567;
  TestCaseView b = a;
  b.test = "checkout::adds_item";
  b.status = "ok";
  b.reason.reset();
  b.elapsed_ms = 5;
  TestCaseView c = b;
  c.test = "tests::adds_item";
  c.status = "fail";
  c.target = "-";
  // Case c has target "-", which the verbose listing turns into a different service.
  SuiteTestView suite{"integration", {a, b, c}, {}};
  suite.stats = compute_stats(suite.cases);
  TestCaseView d = b;
  d.suite = "checkout_flow_long_name";
  d.scope = "";
  d.test = "pays";
  d.status = "skipped";
  SuiteTestView other{"checkout_flow_long_name", {d}, {}};
  other.stats = compute_stats(other.cases);
  // The long-named suite comes first, so its lines come first too.
  ProjectTestView project{"shop", {other, suite}, {}};
  project.stats = compute_stats({a, b, c, d});
  return {project};
}

TEST(TerminalTables, GroupedAndVornLines) {
  auto lines = format_grouped_test_lines(views(), false);
  // One project line, two suite lines and four case lines.
  ASSERT_EQ(lines.size(), 7u);
  // Three run (the skipped case is counted as skip only), "FAIL" and "fail" both count as
  // failures, 1234567 + 5 + 5 = 1234577ms, and 1234577 / 3 = 411525ms with integer division.
  EXPECT_EQ(lines[0],
            "shop        3 run \u00b7 1 ok \u00b7 2 fail \u00b7 1 skip \u00b7 1234577ms total "
            "\u00b7 411525ms avg \u00b7 5ms fastest \u00b7 1234567ms slowest");
  // A suite with no run case shows counts only, without timings; its name is cut with "…".
  EXPECT_EQ(lines[1], "  checkout_fl\u2026  0 run \u00b7 0 ok \u00b7 0 fail \u00b7 1 skip");
  EXPECT_EQ(lines[2], "    pays" + sp(68) + " " + sp(24) + " shop.api" + sp(20) + " " + sp(7) +
                          "5  skipped " + sp(5) + "500");
  // The grouped lines keep the package prefix of the test name.
  EXPECT_EQ(lines[4].substr(0, 77), "    api: orders::tests::creates_order" + sp(39) + " ");
  auto colored = format_grouped_test_lines(views(), true);
  // The project has failures, so its name is painted red.
  EXPECT_TRUE(colored[0].starts_with("\x1b[31mshop\x1b[0m      "));
  EXPECT_NE(colored[6].find("    \x1b[31mfail\x1b[0m "), std::string::npos);

  auto vorn = format_vorn_report_lines(views(), false);
  // One line per suite, then the "all" line.
  ASSERT_EQ(vorn.size(), 3u);
  // This label column is wider than the one in the grouped lines, so more of the name survives.
  EXPECT_TRUE(vorn[0].starts_with("  checkout_flow\u2026  0 run"));
  EXPECT_TRUE(
      vorn[2].starts_with("  all" + sp(13) + "3 run \u00b7 1 ok \u00b7 2 fail \u00b7 1 skip"));
  EXPECT_TRUE(format_vorn_report_lines({}, false).empty());
}

// The case rows are made on several threads: each still stands under its own suite, in
// order, as one case alone gives it.
TEST(TerminalTables, ManyCaseRowsKeepTheirPlaces) {
  ProjectTestView project{"shop", {}, {}};
  for (int k = 0; k < 3; ++k) {
    SuiteTestView suite{fmt::format("suite{}", k), {}, {}};
    for (int i = 0; i < 1500; ++i) {
      TestCaseView c;
      c.project = "shop";
      c.suite = suite.name;
      c.test = fmt::format("case {} of suite{}", i, k);
      c.status = i % 5 == 0 ? "FAIL" : "ok";
      c.elapsed_ms = static_cast<uint64_t>(i * 7 + k);
      suite.cases.push_back(c);
    }
    suite.stats = compute_stats(suite.cases);
    project.suites.push_back(suite);
  }
  std::vector<std::string> lines = format_grouped_test_lines({project}, true);
  // One project line, then per suite one header and 1500 case lines.
  ASSERT_EQ(lines.size(), 1u + 3u * 1501u);
  size_t at = 1;
  for (const SuiteTestView& suite : project.suites) {
    // Case 0 of every suite fails, so every suite header is red.
    EXPECT_TRUE(lines[at++].starts_with("  \x1b[31m" + suite.name)) << suite.name;
    for (const TestCaseView& c : suite.cases) {
      SuiteTestView alone{suite.name, {c}, suite.stats};
      ProjectTestView one{"shop", {alone}, project.stats};
      // Index 2 is the case line of the one-case report: project line, suite line, then the case.
      ASSERT_EQ(lines[at++], format_grouped_test_lines({one}, true)[2]) << c.test;
    }
  }
}

// The report path is printed whole, however long, without terminal controls.
TEST(TerminalTables, ReportPathLine) {
  std::string longer = "/target/tolvex-test/" + std::string(220, 'a') + "/index.html";
  // A path of over 220 characters is neither cut nor given "…".
  EXPECT_EQ(format_verbose_report_path(longer), "report  " + longer);
  EXPECT_EQ(format_report_path_line(longer), "report: " + longer);
  // The escape sequence from ESC to BEL is dropped from the path.
  EXPECT_EQ(format_report_path_line("/tmp/\x1b]0;t\x07r/index.html"), "report: /tmp/r/index.html");
}

TEST(VerboseListing, GroupsAndLines) {
  auto groups = verbose_groups(views());
  // The short suite's case, then one group per label in the integration suite.
  ASSERT_EQ(groups.size(), 4u);
  // The suite "checkout_flow_long_name" gives kind "unit", its case's label the suite name.
  EXPECT_EQ(groups[0].kind, "unit");
  EXPECT_EQ(groups[0].label, "checkout_flow_long_name");
  EXPECT_EQ(groups[0].service, "shop-rs-api");
  EXPECT_EQ(groups[1].label, "orders");
  EXPECT_EQ(groups[1].kind, "integration");
  EXPECT_EQ(groups[2].label, "checkout");
  EXPECT_EQ(groups[3].label, "tests");
  // Case c, whose target is "-", gets the project name as service instead of "shop-rs-api".
  EXPECT_EQ(groups[3].service, "shop");

  auto lines = format_verbose_lines(views(), false);
  std::vector<std::string> expected = {
      "==> shop/shop-rs-api/unit",
      "  checkout_flow_long_name",
      "    - pays" + sp(82) + "     5ms",
      "",
      "==> shop/shop-rs-api/integration",
      "  orders",
      "    \u2717 creates_order" + sp(73) + " 123456\u2026",
      "      ! HTTP 500",
      "  checkout",
      "    \u2713 adds_item" + sp(77) + "     5ms",
      "",
      "==> shop/shop/integration",
      "  tests",
      "    \u2717 adds_item" + sp(77) + "     5ms",
      "",
      "tolvex-test FAIL  3 run \u00b7 1 ok \u00b7 2 fail \u00b7 1 skip",
  };
  EXPECT_EQ(lines, expected);
  auto colored = format_verbose_lines(views(), true);
  // Project headers are painted bright blue and labels yellow.
  EXPECT_EQ(colored[0], "\x1b[94m==> shop/shop-rs-api/unit\x1b[0m");
  EXPECT_EQ(colored[1], "  \x1b[33mcheckout_flow_long_name\x1b[0m");
  // The failure reason is painted red after its indentation.
  EXPECT_EQ(colored[7], "      \x1b[31m! HTTP 500\x1b[0m");
  EXPECT_TRUE(colored.back().starts_with("\x1b[31mtolvex-test FAIL\x1b[0m  3 run"));
}

// Every line of a multi-line failure message stands under the first line's text.
TEST(VerboseListing, MultiLineMessagesKeepTheirIndentation) {
  TestCaseView c;
  c.project = "shop";
  c.suite = "unit";
  c.test = "api: parses";
  c.target = "-";
  c.status = "FAIL";
  c.reason = "assertion failed\n  left: 1\n right: 2\n\n";
  ProjectTestView p{"shop", {SuiteTestView{"unit", {c}, {}}}, {}};
  auto lines = format_verbose_lines({p}, false);
  ASSERT_GE(lines.size(), 6u);
  // "      ! " puts the message's text 8 columns in.
  EXPECT_EQ(lines[3], "      ! assertion failed");
  // Later lines get those 8 columns before their own leading spaces, which are kept.
  EXPECT_EQ(lines[4], "          left: 1");
  EXPECT_EQ(lines[5], "         right: 2");
  EXPECT_EQ(lines[6], "");
  auto colored = format_verbose_lines({p}, true);
  // Only the 6 columns before the mark stay outside the colour; the 4 that stand for "! " and the
  // line's own spaces are painted.
  EXPECT_EQ(colored[4], "      \x1b[31m    left: 1\x1b[0m");
}

TEST(VerboseListing, UiLabels) {
  struct Case {
    std::string test, label;
  } cases[] = {{"Shop", "Shop"},         {"Shop home page", "Shop"}, {"mount dialog", "mount"},
               {"shop API health", "api"}, {"footer links", "cart"},   {"Shopping", "cart"}};
  for (const auto& c : cases) {
    TestCaseView v;
    v.project = "web";
    v.test = c.test;
    v.target = "-";
    v.status = "ok";
    ProjectTestView p{"web", {SuiteTestView{"ui", {v}, {}}}, {}};
    auto groups = verbose_groups({p});
    ASSERT_EQ(groups.size(), 1u);
    EXPECT_EQ(groups[0].label, c.label) << c.test;
    // Every case of the suite "ui" has kind "ui".
    EXPECT_EQ(groups[0].kind, "ui");
  }
  TestCaseView f;
  f.project = "web";
  // A target ending in "." still gives the service "web".
  f.target = "web.";
  ProjectTestView p{"web", {SuiteTestView{"functional", {f}, {}}, SuiteTestView{"visual", {f}, {}}},
                    {}};
  auto groups = verbose_groups({p});
  ASSERT_EQ(groups.size(), 2u);
  // The suites "functional" and "visual" give fixed labels.
  EXPECT_EQ(groups[0].label, "storefront");
  EXPECT_EQ(groups[0].service, "web");
  EXPECT_EQ(groups[1].label, "screen");
}

}  // namespace
}  // namespace tolvex::report
