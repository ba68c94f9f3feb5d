/*
 * Tests the report model: how one integration record in JSON becomes an IntegrationRow (status,
 * HTTP text, reason, target, tags and cleaned texts), how rows with the same full name merge and
 * in what order they come out, how adapter records read the same as their JSON form, and how the
 * status line is cut to a width. A second group builds a git repository with a feature branch,
 * LCOV files and a run directory, then checks the counts, changed-file coverage, diff sections and
 * warnings from build_report_snapshot. The snapshot tests skip when git is not on the PATH, and
 * each writes its integration records through the fixture before building.
 */
#include "tool/report/model.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "common/error.hpp"
#include "core/config.hpp"
#include "tests/support/test_support.hpp"
#include "tool/adapters/adapters.hpp"
#include "tool/discover.hpp"
#include "tool/preflight.hpp"
#include "tool/report/terminal.hpp"
#include "tool/run_dir.hpp"
#include "tool/runner.hpp"

namespace tolvex::report {
namespace {

using nlohmann::json;

// Parses a row and reports a failed parse together with the row's JSON. It then returns a default
// row, so the caller's checks still run and fail on their own values instead of stopping the test.
IntegrationRow read(const json& row) {
  auto out = integration_row_from_json(row);
  EXPECT_TRUE(out.has_value()) << row.dump();
  return out.value_or(IntegrationRow{});
}

// These are the three string fields a row needs: without "test", or with a number for it,
// integration_row_from_json gives no row, as the last checks of FieldsTargetAndTags show.
json base() { return json{{"project", "shop"}, {"suite", "api"}, {"test", "checkout_adds_item"}}; }

// Each case lists the extra fields, then the expected status, HTTP text and reason. A numeric
// status reads as "ok" unless "passed" says otherwise, and "passed" wins over the code (500 with
// passed true is "ok"). A missing or negative code shows as "ERR". A failure without a reason gets
// one built from the code and the trimmed body. A string status is kept as given. A skip shows its
// reason in the HTTP column, and an empty reason counts as no reason.
TEST(ReportRows, StatusHttpAndReason) {
  struct Case {
    json extra;
    std::string status, http;
    std::optional<std::string> reason;
  } cases[] = {
      {{{"status", 204}}, "ok", "204", std::nullopt},
      {{{"status", 500}, {"passed", true}}, "ok", "500", std::nullopt},
      {{{"status", 200}, {"passed", false}}, "FAIL", "200", "HTTP 200"},
      {json::object(), "FAIL", "ERR", "HTTP ERR"},
      {{{"response_body", "  boom \n"}}, "FAIL", "ERR", "HTTP ERR: boom"},
      {{{"status", 404}, {"reason", "gone"}}, "FAIL", "404", "gone"},
      {{{"status", -1}, {"passed", true}}, "ok", "ERR", std::nullopt},
      {{{"status", "500"}}, "500", "500", std::nullopt},
      {{{"status", "ok"}, {"reason", ""}}, "ok", "ok", std::nullopt},
      {{{"status", "skipped"}, {"reason", "no docker"}}, "skipped", "no docker", "no docker"},
      {{{"status", "skipped"}, {"reason", ""}}, "skipped", "", std::nullopt},
  };
  for (const auto& c : cases) {
    json row = base();
    // update overwrites the base fields with the case's fields, so a case can replace any of them.
    row.update(c.extra);
    IntegrationRow r = read(row);
    EXPECT_EQ(r.status, c.status) << row.dump();
    EXPECT_EQ(r.http, c.http) << row.dump();
    EXPECT_EQ(r.reason, c.reason) << row.dump();
  }
}

TEST(ReportRows, FieldsTargetAndTags) {
  json row = base();
  row["target_project"] = "shop";
  row["elapsed_ms"] = 12.5;
  IntegrationRow r = read(row);
  // A target project without a service still gets the dot: project "shop" with no service gives
  // "shop.".
  EXPECT_EQ(r.target, "shop.");
  // A fractional 12.5 is not taken as a time, and neither is the -3 below; both give 0.
  EXPECT_EQ(r.elapsed_ms, 0u);
  // With no full name given, it is built from the project, suite and test, joined by the markers
  // _project_ and _suite_ and ended by _test.
  EXPECT_EQ(r.full_name, "shop_project_api_suite_checkout_adds_item_test");
  // Tags come out sorted, and the empty tag is one of them.
  EXPECT_EQ(r.tags, (std::vector<std::string>{"", "adds", "api", "checkout", "item", "shop"}));
  row["target_service"] = "web";
  row["elapsed_ms"] = -3;
  row["full_name"] = "";
  r = read(row);
  EXPECT_EQ(r.target, "shop.web");
  EXPECT_EQ(r.elapsed_ms, 0u);
  // An empty full name gives the generated one, and the row is never merged by it.
  EXPECT_EQ(r.full_name, "shop_project_api_suite_checkout_adds_item_test");
  EXPECT_FALSE(r.mergeable);
  row["target_project"] = "";
  // An empty target project shows as "-" even though a service is set.
  EXPECT_EQ(read(row).target, "-");

  EXPECT_FALSE(integration_row_from_json(json{{"project", "a"}, {"suite", "b"}}));
  EXPECT_FALSE(integration_row_from_json(json{{"project", "a"}, {"suite", "b"}, {"test", 3}}));
  // Repeated pieces, such as "p" given as the project and again inside the last name, appear once,
  // and only one empty tag is kept.
  EXPECT_EQ(derive_tags("p", "s", "", "__a__p_b_"),
            (std::vector<std::string>{"", "a", "b", "p", "s"}));
}

TEST(ReportRows, FailureReasonCutsBodyTo500Characters) {
  std::string body;
  for (int i = 0; i < 600; ++i) body += "\u00e9";
  json row = base();
  row["response_body"] = " " + body;
  std::string reason = generated_failure_reason(row, 503);
  std::string expected = "HTTP 503: ";
  for (int i = 0; i < 500; ++i) expected += "\u00e9";
  EXPECT_EQ(reason, expected);
  // A body that is only whitespace adds nothing, and code 0 shows as "ERR".
  row["response_body"] = " \n ";
  EXPECT_EQ(generated_failure_reason(row, 0), "HTTP ERR");
}

// Builds a row directly, with the HTTP text copied from the status so that a merge shows which
// row's HTTP text survives; mergeable keeps its default.
IntegrationRow row(std::string name, std::string status, uint64_t ms,
                   std::optional<std::string> reason = std::nullopt, std::string method = "") {
  IntegrationRow r;
  r.full_name = std::move(name);
  r.status = std::move(status);
  r.http = r.status;
  r.elapsed_ms = ms;
  r.reason = std::move(reason);
  r.method = std::move(method);
  return r;
}

TEST(ReportRows, MergeByFullName) {
  // A later "FAIL" takes over the status and reason, and the times add up (120 + 30 = 150). The
  // HTTP text stays the first row's.
  auto merged = merge_integration_rows({row("t", "ok", 120), row("t", "FAIL", 30, "bad")});
  ASSERT_EQ(merged.size(), 1u);
  EXPECT_EQ(merged[0].status, "FAIL");
  EXPECT_EQ(merged[0].reason, "bad");
  EXPECT_EQ(merged[0].elapsed_ms, 150u);
  EXPECT_EQ(merged[0].http, "ok");

  // "skipped" does not replace an earlier failure, and the sum 1 + UINT64_MAX stops at UINT64_MAX
  // instead of wrapping to 0.
  merged = merge_integration_rows(
      {row("t", "FAIL", 1, "first"), row("t", "skipped", UINT64_MAX, "later")});
  EXPECT_EQ(merged[0].status, "FAIL");
  EXPECT_EQ(merged[0].reason, "first");
  EXPECT_EQ(merged[0].elapsed_ms, UINT64_MAX);

  // A later "ok" does not replace an earlier skip.
  merged = merge_integration_rows({row("t", "skipped", 0, "why"), row("t", "ok", 0)});
  EXPECT_EQ(merged[0].status, "skipped");
  // The later failure's reason replaces the earlier one even when it has none.
  merged = merge_integration_rows({row("t", "FAIL", 0, "why"), row("t", "FAIL", 0)});
  EXPECT_EQ(merged[0].reason, std::nullopt);

  // Methods are joined by newlines in first-seen order, with repeats and empty methods dropped.
  merged = merge_integration_rows({row("t", "ok", 0, {}, "GET"), row("t", "ok", 0, {}, "POST"),
                                   row("t", "ok", 0, {}, "GET"), row("t", "ok", 0, {}, "")});
  EXPECT_EQ(merged[0].method, "GET\nPOST");

  // A later row that failed under a status of its own takes over like "FAIL".
  merged = merge_integration_rows({row("t", "ok", 1), row("t", "500", 1, "server error")});
  EXPECT_EQ(merged[0].status, "500");
  EXPECT_EQ(merged[0].reason, "server error");

  // Names sort by bytes, so the uppercase "Zeta" comes before "alpha".
  merged = merge_integration_rows({row("alpha", "ok", 0), row("Zeta", "ok", 0)});
  ASSERT_EQ(merged.size(), 2u);
  EXPECT_EQ(merged[0].full_name, "Zeta");
  EXPECT_EQ(merged[1].full_name, "alpha");
}

// Many rows, each name twice and far apart, come out merged and in byte order of their names;
// rows that never merge keep their order among rows of the same name.
TEST(ReportRows, MergedRowsComeInNameOrderWithTiesInRowOrder) {
  std::vector<IntegrationRow> rows;
  // Row i is named n(i*7 mod 20). Since 7*20 is 0 modulo 20, rows i and i+20 share a name, so 20
  // names each appear twice, 20 rows apart.
  for (uint64_t i = 0; i < 40; ++i) rows.push_back(row(fmt::format("n{}", i * 7 % 20), "ok", i));
  auto merged = merge_integration_rows(rows);
  std::vector<std::string> names;
  for (int k = 0; k < 20; ++k) names.push_back(fmt::format("n{}", k));
  // As strings, "n10" sorts before "n2", which matches the byte order the merge uses.
  std::sort(names.begin(), names.end());
  ASSERT_EQ(merged.size(), names.size());
  for (size_t j = 0; j < names.size(); ++j) {
    const uint64_t k = std::stoull(names[j].substr(1));
    const uint64_t first = k * 3 % 20;  // 7 * 3 is 1 modulo 20
    EXPECT_EQ(merged[j].full_name, names[j]);
    // The first row of name nk is i = k*3 mod 20, its second is 20 later, and each row's time is
    // its index: n1 has rows 3 and 23 and sums to 26.
    EXPECT_EQ(merged[j].elapsed_ms, first + first + 20) << names[j];
  }

  // The second "a" merges into the first, so every row after it moves up a place.
  std::vector<IntegrationRow> ties = {
      row("b", "ok", 1),      row("a", "ok", 2), row("a", "ok", 7), row("b", "FAIL", 3),
      row("a", "skipped", 4), row("c", "ok", 5), row("a", "500", 6)};
  // Rows 0, 3, 4 and 6 may not merge. Only the two mergeable "a" rows join (2 + 7 = 9), and the
  // unmergeable "a" rows 4 and 6 follow in their original order, then "b" and "c".
  for (size_t i : {0, 3, 4, 6}) ties[i].mergeable = false;
  merged = merge_integration_rows(ties);
  std::vector<std::pair<std::string, uint64_t>> order;
  for (const auto& r : merged) order.emplace_back(r.full_name, r.elapsed_ms);
  EXPECT_EQ(order, (std::vector<std::pair<std::string, uint64_t>>{
                       {"a", 9}, {"a", 4}, {"a", 6}, {"b", 1}, {"b", 3}, {"c", 5}}));

  // The rows handed over in pieces (empty ones among them) merge as the same rows joined.
  for (const std::vector<IntegrationRow>& all : {rows, ties}) {
    // Cut 0 puts an empty piece first, and a cut equal to the size adds no piece. A new piece also
    // starts before rows 4, 9, 14 and so on, and the piece added after the loop is always empty.
    for (size_t cut : {size_t{0}, size_t{1}, size_t{3}, all.size()}) {
      std::vector<std::vector<IntegrationRow>> pieces(1);
      for (size_t i = 0; i < all.size(); ++i) {
        if (i == cut) pieces.emplace_back();
        if (i % 5 == 4) pieces.emplace_back();
        pieces.back().push_back(all[i]);
      }
      pieces.emplace_back();
      // The overload that takes pieces must give the same rows, merged across piece borders, as
      // one call on the flat list.
      EXPECT_EQ(merge_integration_rows(std::move(pieces)), merge_integration_rows(all))
          << all.size() << " rows cut at " << cut;
    }
  }
}

// Rows that came without a full name of their own are never merged: both tests stay.
TEST(ReportRows, EmptyFullNamesNeverMerge) {
  json first = base();
  first["full_name"] = "";
  first["status"] = 200;
  json second = first;
  second["status"] = 500;
  json named = base();  // no full_name: the generated one, merged as usual
  named["status"] = 200;
  // Four rows go in and three come out: the two empty-name rows stay apart, then the two named
  // copies merge. All of them share one full name, so their order is the row order.
  auto merged = merge_integration_rows({read(first), read(second), read(named), read(named)});
  ASSERT_EQ(merged.size(), 3u);
  EXPECT_EQ(merged[0].status, "ok");
  EXPECT_EQ(merged[1].status, "FAIL");
  EXPECT_EQ(merged[2].status, "ok");
  for (const auto& r : merged) {
    EXPECT_EQ(r.full_name, "shop_project_api_suite_checkout_adds_item_test");
  }
}

// Terminal controls in a row never reach the reports; tags come from the cleaned names.
TEST(ReportRows, ControlsAreRemovedFromShownTexts) {
  json row = base();
  // The CSI colour code is removed, and so is the OSC title sequence up to its BEL, leaving
  // "red_name".
  row["test"] = "red\x1b[31m_name\x1b]0;title\x07";
  row["status"] = "FAIL";
  // The \x01 and the \r are dropped, while the \n is kept.
  row["reason"] = "line\x01 one\r\nline two";
  row["scope"] = "\x1b[2J";
  IntegrationRow r = read(row);
  EXPECT_EQ(r.test, "red_name");
  EXPECT_EQ(r.reason, "line one\nline two");
  EXPECT_EQ(r.scope, "");
  // Tags are split from the cleaned test name, so "red" and "name" appear and nothing from the
  // escape codes does.
  EXPECT_EQ(r.tags, (std::vector<std::string>{"", "api", "name", "red", "shop"}));
}

// The snapshot turns the adapters' saved rows into report rows without their JSON form; each
// row reads as its JSON form would.
TEST(ReportRows, AnAdapterRowReadsAsItsJsonForm) {
  using common::TestStatus;
  // Each case is one adapter result saved under its project, package and phase. The JSON reading
  // and the direct reading must then agree row for row.
  struct Case {
    std::string project, package, phase;
    common::TestResult test;
  } cases[] = {
      {"a", "svc", "unit", {"plain", TestStatus::Passed, 12}},
      {"a", "@org/web", "unit", {"red\x1b[31m_name", TestStatus::Failed, 3, "boom\x1b[0m"}},
      {"a", "svc", "unit", {"quiet", TestStatus::Skipped, 0, ""}},
      {"b", "svc", "integration", {"tests::shop_project_api_suite_login_test", TestStatus::Passed}},
      {"b",
       "svc",
       "integration",
       {"shop_project_api_suite_pay_test", TestStatus::Skipped, 0, "later"}},
      {"b", "svc", "integration", {"mod::", TestStatus::Failed, 0, ""}},
      {"b", "svc", "integration", {"x::_project_a_suite_b_test", TestStatus::Skipped}},
      {"b", "svc", "integration", {"slow", TestStatus::Passed, UINT64_MAX}},
      {"c", "svc", "e2e", {"flow", TestStatus::Failed, 7, "line\x01 one\r\nline two"}},
  };
  testing::TempDir tmp;
  for (const Case& c : cases) {
    common::AdapterRequest request;
    request.project = c.project;
    request.package = c.package;
    request.phase = c.phase;
    request.root = "/repo";
    request.manifest = "/repo/Cargo.toml";
    request.cwd = "/repo";
    request.output = "/repo/out";
    // One record per case: a package of its own in its project and phase.
    request.package += "-" + std::to_string(&c - cases);
    adapters::save(request, common::AdapterResponse{1, true, {c.test}}, tmp.path());
  }
  // A record that does not read stands as one failed row.
  tmp.write("adapters/d/svc/unit/request.json", "{}");
  // The request is an empty object and the result is not JSON.
  tmp.write("adapters/d/svc/unit/result.json", "not json");

  std::vector<IntegrationRow> from_json;
  // Each row comes back as JSON and goes through read, which also checks that every row parses.
  for (const json& row : adapters::read_rows(tmp.path())) from_json.push_back(read(row));
  std::vector<std::vector<IntegrationRow>> pieces;
  // The first callback gives the number of records before any rows arrive, so pieces can be sized.
  // Each batch is then stored at its place, which keeps record order whatever order the batches
  // come in.
  adapters::read_rows_each(
      tmp.path(), nullptr, [&](size_t count) { pieces.resize(count); },
      [&](size_t place, std::vector<adapters::AdapterRow>&& rows) {
        for (const adapters::AdapterRow& row : rows) {
          pieces[place].push_back(integration_row_of(row));
        }
      });
  std::vector<IntegrationRow> direct;
  for (const auto& piece : pieces) direct.insert(direct.end(), piece.begin(), piece.end());
  // One row per case, plus the one failed row for the broken record.
  ASSERT_EQ(from_json.size(), std::size(cases) + 1);
  EXPECT_EQ(direct, from_json);
}

TEST(ReportRows, StatusLineCut) {
  ReportSnapshot s;
  s.ok = true;
  s.run_id = "20260101-000000-abcdef";
  s.html_path = "/r/index.html";
  // At width 200 the line is the whole status row.
  std::string line = format_status_line(s, 200);
  EXPECT_EQ(line, format_status_row(s)) << "fits";
  // At width 10 the line keeps 7 characters and ends in "...", filling exactly 10; at width 2 only
  // dots fit.
  EXPECT_EQ(format_status_line(s, 10), "tolvex-...");
  EXPECT_EQ(format_status_line(s, 2), "..");
}

}  // namespace
}  // namespace tolvex::report

namespace tolvex::report {
namespace {

namespace snapshot_fixture {

// Runs git in `dir`; a failure fails the test.
void git_in(const stdfs::path& dir, const std::vector<std::string>& args) {
  // The identity and signing settings are given on the command line, so commits work without any
  // git configuration on the machine.
  std::vector<std::string> argv{"git",         "-c", "user.email=t@example.com", "-c",
                                "user.name=T", "-c", "commit.gpgsign=false"};
  argv.insert(argv.end(), args.begin(), args.end());
  testing::RunOptions options;
  options.cwd = dir;
  testing::Ran ran = testing::run_program(argv, options);
  // An ASSERT in a void helper returns only from the helper; the failure still marks the test.
  ASSERT_EQ(ran.status, 0) << ran.err;
}

/// A repository with one project "shop" (package "api") whose branch changed src/lib.rs,
/// and a run directory beside it.
struct Fixture {
  // repo holds the git repository, and runs holds the run directory named by run.id.
  testing::TempDir repo;
  testing::TempDir runs;
  core::VemTarConfig config;
  RunDir run;
  std::vector<ProjectGroup> groups;

  void SetUp() {
    const stdfs::path& root = repo.path();
    repo.write("shop/api/Cargo.toml", "[package]\nname = \"api\"\n");
    repo.write("shop/api/src/lib.rs", "fn a() {}\nfn b() {}\n");
    repo.write("shop/api/src/other.rs", "fn c() {}\n");
    git_in(root, {"init", "-q", "-b", "main"});
    git_in(root, {"add", "-A"});
    git_in(root, {"commit", "-q", "-m", "base"});
    git_in(root, {"checkout", "-q", "-b", "feature"});
    repo.write("shop/api/src/lib.rs", "fn a() {}\nfn b2() {}\nfn new() {}\n");
    git_in(root, {"add", "-A"});
    git_in(root, {"commit", "-q", "-m", "work"});

    // The config points at the repository root and declares project shop at path shop, with
    // package api.
    config.root = root;
    config.config_path = root / "tolvex-test.yaml";
    config.projects["shop"].path = "shop";
    config.projects["shop"].packages["api"] = {};
    groups = {ProjectGroup{"shop", {WorkspaceMember{"api", "shop/api/Cargo.toml", "shop"}}}};

    // Run paths lie under the runs directory; only the reports directory is made here.
    run.id = "20260101-000000-abcdef";
    run.dir = runs.path() / run.id;
    run.reports = run.dir / "reports";
    run.coverage = run.dir / "coverage";
    stdfs::create_directories(run.reports);
    // lib.rs: line 2 covered, line 3 not; other.rs measured but unchanged.
    runs.write((stdfs::path(run.id) / "coverage/shop/api.lcov").string(),
               "SF:shop/api/src/lib.rs\nDA:1,1\nDA:2,1\nDA:3,0\nLH:2\nLF:3\nFNH:1\nFNF:2\n"
               "end_of_record\nSF:shop/api/src/other.rs\nDA:1,0\nLH:0\nLF:1\nend_of_record\n");
    runs.write((stdfs::path(run.id) / "coverage/shop/api-unit.lcov").string(),
               "SF:shop/api/src/lib.rs\nDA:1,1\nDA:2,0\nDA:3,0\nLH:1\nLF:3\nend_of_record\n");
  }

  // Each call writes the run's one integration record file, so a later call replaces the earlier
  // rows.
  void rows(const std::string& jsonl) {
    runs.write((stdfs::path(run.id) / "reports/integration/run.jsonl").string(), jsonl);
  }
};

}  // namespace snapshot_fixture

class ReportSnapshotTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The git check comes before the fixture's SetUp, because SetUp runs git.
    if (!testing::on_path("git")) GTEST_SKIP() << "git is not installed";
    f.SetUp();
  }
  snapshot_fixture::Fixture f;
};

TEST_F(ReportSnapshotTest, RowsCoverageDiffAndCounts) {
  // Five records: t2 fails by "passed", t1 passes, and t3 is skipped. t4 ("weird") and t5 ("500")
  // fail because their status is neither a pass nor a skip.
  f.rows(
      "{\"project\":\"shop\",\"suite\":\"b\",\"test\":\"t2\",\"status\":500,\"passed\":false}\n"
      "{\"project\":\"shop\",\"suite\":\"a\",\"test\":\"t1\",\"status\":200}\n"
      "{\"project\":\"shop\",\"suite\":\"a\",\"test\":\"t3\",\"status\":\"skipped\","
      "\"reason\":\"no docker\"}\n"
      "{\"project\":\"shop\",\"suite\":\"a\",\"test\":\"t4\",\"status\":\"weird\"}\n"
      "{\"project\":\"shop\",\"suite\":\"a\",\"test\":\"t5\",\"status\":\"500\"}\n");
  RunOutcome outcome;
  PackageCoverage own;
  own.merged = CoverageSummary{7, 8, 0, 0};
  outcome.results.push_back({"shop", "api", true, own});
  outcome.failed = true;
  PackageCoverage totals;
  totals.merged = CoverageSummary{5, 9, 1, 2};
  PreflightPlan preflight;
  // These 4 preflight skips would be the skip count if there were no rows.
  preflight.skipped.resize(4);

  ReportSnapshot s = build_report_snapshot(f.repo.path(), f.run, f.groups, outcome, preflight,
                                           totals, f.config, true);

  EXPECT_EQ(s.run_id, "20260101-000000-abcdef");
  EXPECT_EQ(s.html_path, f.run.reports / "index.html");
  EXPECT_FALSE(s.ok) << "ok follows the outcome, not the rows";
  EXPECT_TRUE(s.coverage_enabled);
  EXPECT_EQ(s.coverage, totals);
  ASSERT_EQ(s.integration_rows.size(), 5u);
  EXPECT_TRUE(
      std::is_sorted(s.integration_rows.begin(), s.integration_rows.end(),
                     [](const auto& a, const auto& b) { return a.full_name < b.full_name; }));
  // Skipped rows are not counted as run: 5 rows less 1 skip gives 4.
  EXPECT_EQ(s.tests_run, 4u);
  EXPECT_EQ(s.tests_failed, 3u) << "a status that is neither a pass nor a skip failed";
  EXPECT_EQ(s.tests_skipped, 1u) << "rows exist, so the preflight count is not used";
  EXPECT_EQ(s.packages_total, 1u);
  EXPECT_EQ(s.packages_passed, 1u);
  EXPECT_EQ(s.packages_failed, 0u);

  ASSERT_EQ(s.projects.size(), 1u);
  const ProjectReport& p = s.projects[0];
  EXPECT_EQ(p.coverage, own) << "copied from the result";
  // Changed coverage is that of the whole changed file lib.rs, matching its LH 2, LF 3, FNH 1 and
  // FNF 2 in api.lcov. other.rs is measured but unchanged, so only lib.rs is listed.
  EXPECT_EQ(p.changed_coverage.merged, (CoverageSummary{2, 3, 1, 2}));
  EXPECT_EQ(p.changed_coverage.unit, (CoverageSummary{1, 3, 0, 0}));
  EXPECT_EQ(p.changed_coverage.integration, CoverageSummary{}) << "present though no file";
  ASSERT_EQ(p.files.size(), 1u);
  EXPECT_EQ(p.files[0].path, "shop/api/src/lib.rs");
  EXPECT_EQ(s.changed_coverage, p.changed_coverage);

  ASSERT_EQ(s.diff_sections.size(), 1u);
  EXPECT_EQ(s.diff_sections[0].project, "shop");
  ASSERT_EQ(s.diff_sections[0].modules.size(), 1u);
  ASSERT_EQ(s.diff_sections[0].modules[0].files.size(), 1u);
  const FileDiffSection& file = s.diff_sections[0].modules[0].files[0];
  EXPECT_EQ(file.path, "shop/api/src/lib.rs");
  EXPECT_EQ(file.added, 2u);
  EXPECT_EQ(file.removed, 1u);

  ASSERT_EQ(s.tests.projects.size(), 1u);
  // The five rows form suites "a" and "b".
  EXPECT_EQ(s.tests.projects[0].suites.size(), 2u);
}

TEST_F(ReportSnapshotTest, TargetedProjectTakesInMeasuredSourcesAndCoverageOffListsPaths) {
  RunOutcome outcome;
  // The package failed but outcome.failed stays false, so the snapshot is still ok while
  // packages_failed counts 1.
  outcome.results.push_back({"shop", "api", false});
  PreflightPlan preflight;
  preflight.skipped.resize(3);

  // With coverage off, files list only their paths, with no coverage numbers.
  ReportSnapshot off = build_report_snapshot(f.repo.path(), f.run, f.groups, outcome, preflight,
                                             PackageCoverage{}, f.config, false);
  EXPECT_TRUE(off.ok);
  EXPECT_EQ(off.tests_run, 0u);
  EXPECT_EQ(off.tests_failed, 0u);
  EXPECT_EQ(off.tests_skipped, 3u) << "without rows, the tests skipped before the run";
  EXPECT_EQ(off.packages_failed, 1u);
  ASSERT_EQ(off.projects[0].files.size(), 1u);
  EXPECT_EQ(off.projects[0].files[0],
            (ChangedFileCoverage{std::nullopt, std::nullopt, "shop/api/src/lib.rs", {}}));
  EXPECT_EQ(off.projects[0].changed_coverage.merged, (CoverageSummary{2, 3, 1, 2}))
      << "changed coverage still comes from the LCOV files";

  // A project's own tests aimed at itself keep it to what git lists.
  f.rows(
      "{\"project\":\"shop\",\"suite\":\"s\",\"test\":\"own\",\"status\":200,"
      "\"target_project\":\"shop\",\"target_service\":\"api\"}\n");
  // A row of project shop aimed at shop.api adds no measured files.
  ReportSnapshot own = build_report_snapshot(f.repo.path(), f.run, f.groups, outcome, preflight,
                                             PackageCoverage{}, f.config, true);
  ASSERT_EQ(own.projects[0].files.size(), 1u);
  EXPECT_EQ(own.projects[0].changed_coverage.merged, (CoverageSummary{2, 3, 1, 2}));

  f.rows(
      "{\"project\":\"e2e\",\"suite\":\"s\",\"test\":\"t\",\"status\":200,"
      "\"target_project\":\"shop\",\"target_service\":\"api\"}\n");
  // A row from another project aimed at shop.api brings in other.rs, which api.lcov measures; its
  // LF 1 gives {2, 4, 1, 2}. The row also means the preflight skips are no longer used.
  ReportSnapshot on = build_report_snapshot(f.repo.path(), f.run, f.groups, outcome, preflight,
                                            PackageCoverage{}, f.config, true);
  EXPECT_EQ(on.tests_skipped, 0u);
  EXPECT_EQ(on.projects[0].changed_coverage.merged, (CoverageSummary{2, 4, 1, 2}))
      << "other.rs is measured under the prefix and joins the changed files";
  ASSERT_EQ(on.projects[0].files.size(), 2u);
  EXPECT_EQ(on.projects[0].files[1].path, "shop/api/src/other.rs");
}

TEST_F(ReportSnapshotTest, NoChangesAndUnknownProject) {
  RunOutcome outcome;
  outcome.results.push_back({"shop", "api", true});
  // Against its own branch the diff is empty, so there is no file, no changed coverage and no diff
  // section.
  f.config.projects["shop"].diff_base = "feature";  // nothing changed against itself
  ReportSnapshot s = build_report_snapshot(f.repo.path(), f.run, f.groups, outcome, PreflightPlan{},
                                           PackageCoverage{}, f.config, true);
  EXPECT_EQ(s.projects[0].changed_coverage, PackageCoverage{});
  EXPECT_TRUE(s.projects[0].files.empty());
  EXPECT_TRUE(s.diff_sections.empty());

  // A result for a project that is not in the config throws common::Error instead of producing a
  // snapshot.
  outcome.results.push_back({"ghost", "x", true});
  try {
    build_report_snapshot(f.repo.path(), f.run, f.groups, outcome, PreflightPlan{},
                          PackageCoverage{}, f.config, true);
    ADD_FAILURE() << "expected an error";
  } catch (const common::Error& e) {
    EXPECT_EQ(e.joined(), "unknown project ghost");
  }
}

}  // namespace
}  // namespace tolvex::report

namespace tolvex::report {
namespace {

// A package LCOV file that cannot be read, or a record file that does not parse, costs only
// its own coverage or rows: the snapshot is built, with one warning naming the file.
TEST_F(ReportSnapshotTest, UnreadableInputsAreWarningsNamingTheirFile) {
  stdfs::path unit = f.run.coverage / "shop" / "api-unit.lcov";
  // The unit LCOV file is replaced by one that does not read, and the second record line is not
  // JSON.
  f.runs.write((stdfs::path(f.run.id) / "coverage/shop/api-unit.lcov").string(), "SF:\xff\xfe\n");
  f.rows("{\"project\":\"shop\",\"suite\":\"a\",\"test\":\"t1\",\"status\":200}\n{broken\n");
  RunOutcome outcome;
  outcome.results.push_back({"shop", "api", true});
  ReportSnapshot s = build_report_snapshot(f.repo.path(), f.run, f.groups, outcome, PreflightPlan{},
                                           PackageCoverage{}, f.config, true);
  // There are two warnings, in this order: the integration records first, then the coverage file.
  ASSERT_EQ(s.warnings.size(), 2u);
  EXPECT_NE(
      s.warnings[0].find("integration records in " + (f.run.reports / "integration").string()),
      std::string::npos)
      << s.warnings[0];
  EXPECT_NE(s.warnings[1].find("report skips coverage file " + unit.string()), std::string::npos)
      << s.warnings[1];
  // The unreadable unit file counts as zeros, not as absent, while the merged coverage still comes
  // from api.lcov.
  EXPECT_EQ(s.projects[0].changed_coverage.unit, CoverageSummary{}) << "as if it were empty";
  EXPECT_EQ(s.projects[0].changed_coverage.merged, (CoverageSummary{2, 3, 1, 2}));
  ASSERT_EQ(s.diff_sections.size(), 1u) << "the changes are still shown";
}

}  // namespace
}  // namespace tolvex::report
