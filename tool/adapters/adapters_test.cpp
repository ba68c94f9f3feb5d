/*
 * Tests the adapter layer against real files in temporary directories, covering four areas:
 * checking an adapter's response against its request's workspace and output directory, LCOV
 * validation, saving result records under percent-escaped directory names and reading them back as
 * report rows, and discovery of manifest files. Each test builds requests and responses by hand,
 * calls the functions, and compares either the exact error text caught by error_of or the fields
 * of the rows that come back. Several tests pair save with a SavedRows object, or read through
 * read_rows_each, whose callbacks first size a vector and then fill it by record position.
 */
#include "tool/adapters/adapters.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>

#include "common/error.hpp"
#include "common/fs.hpp"
#include "tests/support/test_support.hpp"

namespace tolvex::adapters {
namespace {

using common::AdapterRequest;
using common::AdapterResponse;
using common::Attachment;
using common::TestResult;
using common::TestStatus;
using testing::error_of;
using testing::TempDir;

// One source record with two DA lines closed by end_of_record: the smallest complete measured
// record, used both as good coverage and as a passing LCOV case.
const std::string kLcov = "TN:\nSF:src/a.rs\nDA:1,1\nDA:2,0\nend_of_record\n";

// A workspace root with an output directory, a sibling with a similar name, a file outside
// and a symbolic link that leaves the output directory.
struct Fixture {
  TempDir tmp;
  AdapterRequest request;
  Fixture() {
    tmp.write("repo/src/lib.rs", "");
    tmp.write("repo/out/shot.png", "png");
    tmp.write("repo/out/cov.lcov", kLcov);
    tmp.write("repo/out/sub/keep.txt", "");
    // out-2 starts with the same characters as out, so a plain string-prefix comparison would
    // wrongly count it as inside the output directory.
    tmp.write("repo/out-2/shot.png", "png");
    tmp.write("outside.rs", "");
    // link.png sits inside out/ by name but points at a file outside the workspace; the symlink
    // case expects it to be rejected.
    stdfs::create_symlink(tmp.path() / "outside.rs", tmp.path() / "repo/out/link.png");
    // root and cwd are the same directory, so relative paths in responses resolve to the same
    // place whichever of the two is used.
    request.root = tmp.path() / "repo";
    request.cwd = tmp.path() / "repo";
    request.output = tmp.path() / "repo/out";
  }
  // Absolute path of a file under the temporary directory.
  stdfs::path at(const std::string& rel) const { return tmp.path() / rel; }
};

// Each response is built to trip exactly one rejection, and the whole message returned by error_of
// is compared.
TEST(Validate, RejectionsInOrder) {
  Fixture fx;
  // Protocol 1, success true, and one passing test whose single attachment has the given path.
  auto with_attachment = [&](const std::string& path) {
    AdapterResponse r{1, true};
    r.tests.push_back({"t", TestStatus::Passed, 0, {}, {}, {}, {{"a", path, "image/png"}}});
    return r;
  };
  // The coverage file is written under repo first, so only its content can cause the failure.
  auto with_coverage = [&](const std::string& path, const std::string& content) {
    fx.tmp.write("repo/" + path, content);
    AdapterResponse r{1, true};
    r.tests.push_back({"t", TestStatus::Passed});
    r.coverage.push_back(path);
    return r;
  };
  struct Case {
    std::string label;
    AdapterResponse response;
    std::string message;
  };
  std::vector<Case> cases;
  // Protocol 2 against the expected 1.
  cases.push_back({"protocol", AdapterResponse{2, true}, "adapter protocol version mismatch"});
  {
    AdapterResponse r{1, true};
    r.tests = {{"a", TestStatus::Passed}, {"a", TestStatus::Passed}};
    cases.push_back({"duplicate", r, "empty or duplicate adapter test name"});
    // A whitespace-only name gets the same message as an empty one.
    r.tests = {{" \t", TestStatus::Passed}};
    cases.push_back({"blank", r, "empty or duplicate adapter test name"});
    // An absolute source path outside the workspace root.
    r.tests = {{"a", TestStatus::Passed, 0, {}, fx.at("outside.rs")}};
    cases.push_back({"source outside", r, "test source escapes workspace"});
  }
  // The path names out/ textually but leaves it through "..".
  cases.push_back({"dotdot", with_attachment("out/../out-2/shot.png"),
                   "artifact escapes adapter output directory"});
  cases.push_back({"sibling", with_attachment(fx.at("repo/out-2/shot.png").string()),
                   "artifact escapes adapter output directory"});
  cases.push_back(
      {"symlink", with_attachment("out/link.png"), "artifact escapes adapter output directory"});
  cases.push_back({"directory", with_attachment("out/sub"), "artifact is not a file"});
  cases.push_back(
      {"missing", with_attachment("out/none.png"), "No such file or directory (os error 2)"});
  cases.push_back({"lcov open", with_coverage("out/c.lcov", "SF:a\nDA:1,1\n"),
                   "coverage contains no complete measured source records"});
  // The byte after "SF:" is not valid UTF-8.
  cases.push_back({"lcov utf8", with_coverage("out/d.lcov", "SF:\xff\n"),
                   "stream did not contain valid UTF-8"});
  // All cases share one fixture; none of them changes the files the other cases depend on.
  for (auto& c : cases) {
    EXPECT_EQ(error_of([&] { validate(fx.request, c.response); }), c.message) << c.label;
  }
}

TEST(Validate, FoldsRewritesAndStrictFindings) {
  Fixture fx;
  AdapterResponse r{1, true};
  // The /workspace prefix is mapped onto the mount root, which the next comment shows is repo
  // itself.
  r.tests.push_back({"a", TestStatus::Passed, 0, {}, "/workspace/src/lib.rs"});
  // "a " differs from "a" only by its trailing space and is accepted, so the duplicate check
  // compares names as given. The source file here does not exist.
  r.tests.push_back({"a ",
                     TestStatus::Skipped,
                     0,
                     {},
                     "src/missing.rs",
                     {},
                     {{"shot", "out/shot.png", "image/png"}}});
  r.coverage.push_back("out/cov.lcov");
  validate(fx.request, r);
  EXPECT_TRUE(r.success);  // skipped only fails under strict
  // No ".git" above the root: the mount root is the root itself.
  EXPECT_EQ(r.tests[0].source, fx.at("repo") / "src/lib.rs");
  // A missing source file is not an error; unlike attachments it is only resolved under the root.
  EXPECT_EQ(r.tests[1].source, fx.at("repo") / "src/missing.rs");
  EXPECT_EQ(r.tests[1].attachments[0].path, fx.at("repo") / "out/shot.png");
  EXPECT_EQ(r.coverage[0], fx.at("repo") / "out/cov.lcov");

  // A failed test clears success without adding any diagnostic of its own.
  AdapterResponse failed{1, true};
  failed.tests.push_back({"f", TestStatus::Failed});
  validate(fx.request, failed);
  EXPECT_FALSE(failed.success);
  EXPECT_TRUE(failed.diagnostics.empty());

  // With strict and coverage both set, an empty response gets two findings appended after the
  // adapter's own diagnostic, in this order: zero tests, then missing coverage.
  AdapterRequest strict = fx.request;
  strict.strict = true;
  strict.coverage = true;
  AdapterResponse empty{1, true, {}, {}, {"adapter said"}};
  validate(strict, empty);
  EXPECT_FALSE(empty.success);
  EXPECT_EQ(empty.diagnostics,
            (std::vector<std::string>{"adapter said", "required phase produced zero tests",
                                      "required coverage artifact missing"}));

  // Under strict a skipped test clears success; with a test present and coverage given, no finding
  // is added.
  AdapterResponse covered{1, true, {{"s", TestStatus::Skipped}}, {"out/cov.lcov"}};
  validate(strict, covered);
  EXPECT_FALSE(covered.success);
  EXPECT_TRUE(covered.diagnostics.empty());
}

TEST(Validate, LcovRules) {
  struct Case {
    std::string text;
    std::string message;
  };
  const Case cases[] = {
      {kLcov, "no error"},
      {"SF:a\r\nDA:+1,+0,extra\r\n\r\nend_of_record\r\n", "no error"},
      {"SF:a\nend_of_record\nSF:b\nDA:1,1\nend_of_record\n", "no error"},
      {"SF:a\nDA:1,1\n", "coverage contains no complete measured source records"},
      {"SF:a\nDA:1,1\nend_of_record \n", "coverage contains no complete measured source records"},
      {"SF:a\nend_of_record\n", "coverage contains no complete measured source records"},
      {"", "coverage contains no complete measured source records"},
      {"SF:a\nSF:b\n", "invalid LCOV source record"},
      {"SF: \n", "invalid LCOV source record"},
      {"DA:1,1\n", "LCOV line outside source record"},
      {"end_of_record\n", "LCOV record has no source"},
      {"SF:a\nDA:0,1\n", "LCOV line numbers start at one"},
      {"SF:a\nDA:1\n", "LCOV hit count missing"},
      {"SF:a\nDA:1,-1\n", "invalid digit found in string"},
      {"SF:a\nDA:,1\n", "cannot parse integer from empty string"},
      {"SF:a\nDA:99999999999999999999,1\n", "number too large to fit in target type"},
      // Plain data lines are checked on a shorter way; these lie at its edges.
      {"SF:a\nDA:007,0000000000000000000000001\nend_of_record\n", "no error"},
      {"SF:a\nDA:1,1234567890123456789\nDA:2,3,checksum\nend_of_record\n", "no error"},
      {"SF:a\nDA:00,1\n", "LCOV line numbers start at one"},
      {"SF:a\nDA:1,1x\n", "invalid digit found in string"},
      {"SF:a\nDA:1,\n", "cannot parse integer from empty string"},
      {"SF:a\nDA:1,18446744073709551616\n", "number too large to fit in target type"},
      {"SF:a\nend_of_record\nDA:1,1\n", "LCOV line outside source record"},
  };
  // Each case alone, as the whole text.
  for (const auto& c : cases) {
    EXPECT_EQ(error_of([&] { check_lcov(c.text); }), c.message) << c.text;
  }
  // Several MB of good records before or after, so that the text is checked in parts: the
  // answer is the first error in the text, as checked in one piece. Before good records, a
  // record left open ends at their first "SF:" line; after them, a text without a record of its
  // own is complete.
  std::string good;
  for (int i = 0; i < 40000; ++i)
    good += "SF:src/f" + std::to_string(i) + ".rs\nDA:1,1\nend_of_record\n";
  ASSERT_GT(good.size(), 1'000'000u);
  // Good records alone, in two large copies, must pass.
  EXPECT_EQ(error_of([&] { check_lcov(good + good); }), "no error");
  for (const auto& c : cases) {
    std::string before = c.message;
    std::string after = c.message;
    // Only the incompleteness cases change with position. Placed before good records, an open
    // record with a DA line meets the next SF line and becomes an invalid source record; any other
    // incomplete text there is made whole by the good records. Placed after them, an empty text or
    // a record without DA is fine, but an open record at the end still fails. Every other error
    // keeps its message wherever it sits.
    if (c.message == "coverage contains no complete measured source records") {
      before = c.text.starts_with("SF:a\nDA:1,1\n") && !c.text.ends_with("end_of_record\n")
                   ? "invalid LCOV source record"
                   : "no error";
      after = c.text.empty() || c.text == "SF:a\nend_of_record\n" ? "no error" : c.message;
    }
    EXPECT_EQ(error_of([&] { check_lcov(c.text + good + good); }), before) << c.text;
    EXPECT_EQ(error_of([&] { check_lcov(good + c.text + good); }), before) << c.text;
    EXPECT_EQ(error_of([&] { check_lcov(good + good + c.text); }), after) << c.text;
  }
  // The last line of a text needs no line feed, alone or at the end of a large text.
  for (const std::string& before : {std::string(), good + good}) {
    EXPECT_EQ(error_of([&] { check_lcov(before + "SF:a\nDA:1,1\nend_of_record"); }), "no error");
    // Without end_of_record the final record stays open, even though its last line is otherwise
    // accepted.
    EXPECT_EQ(error_of([&] { check_lcov(before + "SF:a\nDA:1,1"); }),
              "coverage contains no complete measured source records");
  }
  // UTF-8 is checked in the same parts: a byte that is no UTF-8 far behind an LCOV error
  // is still the answer, and a character at the start of a part is whole.
  const std::string not_utf8 = "SF:\xff\nDA:1,1\nend_of_record\n";
  // The LCOV error sits at the very start and the bad byte near the end, yet the UTF-8 error is
  // reported.
  EXPECT_EQ(error_of([&] { check_lcov("SF:a\nSF:b\n" + good + good + not_utf8); }),
            "stream did not contain valid UTF-8");
  EXPECT_EQ(error_of([&] { check_lcov("SF:a\nSF:b\n" + good + good); }),
            "invalid LCOV source record");
  // Multibyte characters between two large blocks must not be reported as invalid where the text
  // is split into parts.
  EXPECT_EQ(
      error_of([&] { check_lcov(good + "SF:\u00e9\u4e16.rs\nDA:1,1\nend_of_record\n" + good); }),
      "no error");
}

TEST(ResultRecords, DirectoryNamesStayInside) {
  // Only the slash is escaped here; '@' stays as it is.
  EXPECT_EQ(dir_name("@org/pkg", "package"), "@org%2Fpkg");
  // Names made only of dots are escaped completely, so they can never become the "." or ".." path
  // components.
  EXPECT_EQ(dir_name("..", "project"), "%2E%2E");
  EXPECT_EQ(dir_name(".", "project"), "%2E");
  EXPECT_EQ(dir_name("/etc", "project"), "%2Fetc");
  // '%' itself is escaped as %25, which keeps decoding unambiguous; see
  // DirectoryNamesDecodeToTheNames.
  EXPECT_EQ(dir_name("a%2Fb", "project"), "a%252Fb");
  EXPECT_EQ(dir_name(std::string("a\0b", 3), "phase"), "a%00b");
  EXPECT_EQ(dir_name("api", "project"), "api");
  // The second argument names the kind of name in the error message.
  EXPECT_EQ(error_of([] { dir_name("", "package"); }),
            "empty package name cannot name a directory");
  // Layout is root/adapters/project/package/phase, with each part escaped.
  EXPECT_EQ(output_dir("/r", "..", "@org/pkg", "unit"),
            stdfs::path("/r/adapters/%2E%2E/@org%2Fpkg/unit"));
}

// Builds a request with fixed paths that need not exist; save and read_rows use only the names and
// the request's JSON.
AdapterRequest request_for(const std::string& project, const std::string& package,
                           const std::string& phase) {
  AdapterRequest q;
  q.project = project;
  q.package = package;
  q.phase = phase;
  q.root = "/repo";
  q.manifest = "/repo/Cargo.toml";
  q.cwd = "/repo";
  q.output = "/repo/out";
  return q;
}

TEST(ResultRecords, SaveAddsRunnerAndWritesSortedPrettyRecord) {
  TempDir tmp;
  // A response with success false and no failed test gets a runner row appended: status Failed,
  // elapsed 0, and the diagnostics joined by newlines as its message.
  AdapterResponse failed{1, false, {{"ok", TestStatus::Passed, 3}}, {}, {"exit 1", "see log"}};
  AdapterResponse saved = save(request_for("b", "@org/web", "unit"), failed, tmp.path());
  ASSERT_EQ(saved.tests.size(), 2u);
  EXPECT_EQ(saved.tests[1], (TestResult{"runner", TestStatus::Failed, 0, "exit 1\nsee log"}));
  // The record path uses the escaped package name, while the JSON keeps the raw one.
  std::string text = common::fs::read_bytes(tmp.path() / "adapters/b/@org%2Fweb/unit/result.json");
  // Keys come out sorted with a two-space indent, and the file has no final newline.
  const std::string head =
      "{\n  \"package\": \"@org/web\",\n  \"phase\": \"unit\",\n  \"project\": \"b\",\n  "
      "\"result\": {\n    \"coverage\": [],";
  EXPECT_EQ(text.substr(0, head.size()), head);
  EXPECT_NE(text.back(), '\n');
  EXPECT_TRUE(common::fs::exists(tmp.path() / "adapters/b/@org%2Fweb/unit/request.json"));

  // No runner row is added when a test has already failed.
  AdapterResponse has_failed{1, false, {{"x", TestStatus::Failed}}};
  EXPECT_EQ(save(request_for("a", "k", "integration"), has_failed, tmp.path()).tests.size(), 1u);
  // Only a skipped test, success false and no diagnostics: a runner row is added with an empty
  // message.
  AdapterResponse strict_skip{1, false, {{"s", TestStatus::Skipped}}};
  EXPECT_EQ(save(request_for("a", "k", "unit"), strict_skip, tmp.path()).tests[1].message, "");
}

TEST(ResultRecords, RowsInPathOrderWithIntegrationNames) {
  TempDir tmp;
  AdapterResponse r{1, true};
  // Under integration this name splits into project, suite and test; under unit it stays whole.
  r.tests.push_back({"tests::shop_project_api_suite_login_test", TestStatus::Passed, 12});
  r.tests.push_back({"plain", TestStatus::Skipped, 0, "later"});
  // b is saved before a, yet its rows come second, so rows follow path order rather than save
  // order.
  save(request_for("b", "svc", "integration"), r, tmp.path());
  save(request_for("a", "svc", "unit"), AdapterResponse{1, true, {r.tests[0]}}, tmp.path());
  // A record with no tests and success true adds no rows, which leaves three rows in total.
  save(request_for("a", "empty", "unit"), AdapterResponse{1, true}, tmp.path());
  // A foreign result.json without request.json beside it, and another JSON file.
  tmp.write("reports-unused", "");
  // A result.json without a request.json beside it, and other JSON files, are ignored.
  tmp.write("adapters/a/svc/unit/target/result.json", "not json");
  tmp.write("adapters/a/svc/unit/other.json", "{}");

  auto rows = read_rows(tmp.path());
  ASSERT_EQ(rows.size(), 3u);
  // Passed maps to "ok", reason is null, and test is prefixed with the package name.
  EXPECT_EQ(
      rows[0].dump(),
      R"({"elapsed_ms":12,"full_name":"a/svc/unit/tests::shop_project_api_suite_login_test",)"
      R"("project":"a","reason":null,"scope":"none","status":"ok","suite":"unit",)"
      R"("target_project":"a","target_service":"svc","test":"svc: tests::shop_project_api_suite_login_test"})");
  EXPECT_EQ(rows[1]["project"], "shop");
  EXPECT_EQ(rows[1]["suite"], "api");
  EXPECT_EQ(rows[1]["test"], "login");
  // For a split name, full_name is the part after "tests::".
  EXPECT_EQ(rows[1]["full_name"], "shop_project_api_suite_login_test");
  EXPECT_EQ(rows[1]["target_project"], "b");
  EXPECT_EQ(rows[1]["target_service"], "svc");
  EXPECT_EQ(rows[2]["status"], "skipped");
  EXPECT_EQ(rows[2]["reason"], "later");
  // A name that does not split keeps the project/package/phase/name form.
  EXPECT_EQ(rows[2]["full_name"], "b/svc/integration/plain");

  // A pair deeper than the phase directory is no record of the tool, whatever it holds.
  tmp.write("adapters/a/svc/unit/target/request.json", "{}");
  tmp.write("adapters/a/svc/unit/target/x/result.json", "nope");
  tmp.write("adapters/a/svc/unit/target/x/request.json", "{}");
  EXPECT_EQ(read_rows(tmp.path()).size(), 3u);
  // A missing reports directory gives no rows rather than an error.
  EXPECT_TRUE(read_rows(tmp.path() / "none").empty());
}

TEST(ResultRecords, ABadRecordFailsItsOwnRowAndTheOthersStay) {
  struct Case {
    std::string name;
    std::function<void(const stdfs::path&)> plant;  // given the record's path
    std::string reason;                             // after "{file}: "
  };
  auto text = [](std::string body) {
    return [body](const stdfs::path& p) { common::fs::write_file(p, body); };
  };
  // Each case plants a bad result.json for c/k. The good record still gives its row, while the bad
  // one becomes a FAIL row named "<package>: record" whose reason is the path and the error; the
  // same text, with a prefix, is reported as a warning.
  std::vector<Case> cases = {
      {"phase of another type", text(R"({"project":"c","package":"k","phase":1})"), "result phase"},
      {"cut short", text("{\"project\":"), "EOF while parsing a value at line 1 column 11"},
      {"not json", text("nope"), "expected ident at line 1 column 2"},
      {"no result", text(R"({"project":"c","package":"k","phase":"unit"})"),
       "invalid type: null, expected struct AdapterResponse"},
      {"another package's names",
       text(R"({"project":"c","package":"other","phase":"unit","result":)"
            R"({"protocol":1,"success":true,"tests":[{"name":"t","status":"passed"}]}})"),
       "record names another package than its directory"},
      {"a FIFO", [](const stdfs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
       "not a regular file"},
      {"a link", [](const stdfs::path& p) { stdfs::create_symlink("/dev/zero", p); },
       "is a symbolic link, not a regular file"},
  };
  for (const Case& c : cases) {
    // Each case gets a fresh directory, so only its own record is bad.
    TempDir tmp;
    save(request_for("a", "svc", "unit"), AdapterResponse{1, true, {{"good", TestStatus::Passed}}},
         tmp.path());
    // c/k has no tests, so its only row can come from the planted record.
    save(request_for("c", "k", "unit"), AdapterResponse{1, true}, tmp.path());
    stdfs::path record = tmp.path() / "adapters/c/k/unit/result.json";
    // The name must be free for mkfifo and create_symlink.
    stdfs::remove(record);
    c.plant(record);
    std::vector<std::string> warnings;
    auto rows = read_rows(tmp.path(), &warnings);
    ASSERT_EQ(rows.size(), 2u) << c.name;
    EXPECT_EQ(rows[0]["test"], "svc: good");
    EXPECT_EQ(rows[1]["status"], "FAIL") << c.name;
    EXPECT_EQ(rows[1]["test"], "k: record");
    EXPECT_EQ(rows[1]["target_project"], "c");
    EXPECT_EQ(rows[1]["reason"], record.string() + ": " + c.reason) << c.name;
    EXPECT_EQ(warnings, std::vector<std::string>{"report skips result record " + record.string() +
                                                 ": " + c.reason});
  }
}

// 24 records of three tests each, with records 3 and 17 corrupted after saving.
TEST(ResultRecords, ManyRecordsKeepDirectoryOrderWithTheirWarnings) {
  // Enough records to be read on several threads; two bad ones among them.
  TempDir tmp;
  std::vector<std::string> expected_rows;
  std::vector<std::string> expected_warnings;
  for (int i = 0; i < 24; ++i) {
    // Zero-padding makes directory order match numeric order.
    std::string package = fmt::format("p{:02}", i);
    AdapterResponse response{1, true};
    for (int t = 0; t < 3; ++t)
      response.tests.push_back({fmt::format("t{}", t), TestStatus::Passed});
    save(request_for("a", package, "unit"), response, tmp.path());
    if (i == 3 || i == 17) {
      stdfs::path record = tmp.path() / "adapters/a" / package / "unit/result.json";
      common::fs::write_file(record, "nope");
      std::string reason = record.string() + ": expected ident at line 1 column 2";
      expected_rows.push_back(package + ": record");
      expected_warnings.push_back("report skips result record " + reason);
      continue;
    }
    // Each corrupted record takes exactly one row, and one warning, at its own place in the order.
    for (int t = 0; t < 3; ++t) expected_rows.push_back(fmt::format("{}: t{}", package, t));
  }
  std::vector<std::string> warnings;
  std::vector<std::string> tests;
  for (const auto& row : read_rows(tmp.path(), &warnings)) tests.push_back(row["test"]);
  EXPECT_EQ(tests, expected_rows);
  EXPECT_EQ(warnings, expected_warnings);
}

// The rows of every record as `read_rows_each` gives them, each as "test status reason",
// and its warnings.
std::pair<std::vector<std::string>, std::vector<std::string>> rows_each(const stdfs::path& reports,
                                                                        SavedRows* saved) {
  std::vector<std::vector<AdapterRow>> records;
  std::vector<std::string> warnings;
  read_rows_each(
      reports, &warnings, [&](size_t count) { records.resize(count); },
      [&](size_t place, std::vector<AdapterRow>&& rows) { records[place] = std::move(rows); },
      saved);
  std::vector<std::string> out;
  for (const auto& record : records) {
    for (const AdapterRow& row : record) {
      out.push_back(row.project + "/" + row.suite + " " + row.test + " " + row.status + " " +
                    row.reason.value_or("-") + " " + std::to_string(row.elapsed_ms));
    }
  }
  return {out, warnings};
}

// Rows read as records are saved stand for their files only while the files stay as saved:
// whatever happens to a record afterwards, the rows are those its file gives then.
TEST(ResultRecords, RowsReadAsSavedAreThoseOfTheFilesAsTheyAreLater) {
  struct Case {
    std::string name;
    std::function<void(const stdfs::path&)> after;  // given the reports directory
  };
  // Escaped directory of the package @org/web.
  const stdfs::path web = "adapters/b/@org%2Fweb/unit";
  // A valid record text for the same names, holding one failed test with the given name.
  auto other_record = [](std::string test) {
    return R"({"package":"@org/web","phase":"unit","project":"b","result":{"protocol":1,)"
           R"("success":true,"tests":[{"name":")" +
           test + R"(","status":"failed","message":"changed"}]}})";
  };
  std::vector<Case> cases = {
      {"left as saved", [](const stdfs::path&) {}},
      {"rewritten in place",
       [&](const stdfs::path& reports) {
         // Rewrites the same file through "r+" and then truncates it to the new length, unlike
         // write_file_replaced, which puts a new file under the name.
         std::FILE* f = std::fopen((reports / web / "result.json").c_str(), "r+");
         ASSERT_NE(f, nullptr);
         std::string text = other_record("t");
         std::fwrite(text.data(), 1, text.size(), f);
         std::fclose(f);
         ::truncate((reports / web / "result.json").c_str(), static_cast<off_t>(text.size()));
       }},
      {"replaced by a new file",
       [&](const stdfs::path& reports) {
         common::fs::write_file_replaced(reports / web / "result.json", other_record("u"));
       }},
      {"replaced by text that does not parse",
       [&](const stdfs::path& reports) {
         common::fs::write_file_replaced(reports / web / "result.json", "nope");
       }},
      {"replaced by a link",
       [&](const stdfs::path& reports) {
         // The link replaces the saved file under the same name.
         stdfs::remove(reports / web / "result.json");
         stdfs::create_symlink("/dev/zero", reports / web / "result.json");
       }},
      {"no longer a record",
       [&](const stdfs::path& reports) { stdfs::remove(reports / web / "request.json"); }},
      {"saved again",
       [](const stdfs::path& reports) {
         // Saving again changes the contents, and passes no SavedRows.
         save(request_for("b", "@org/web", "unit"),
              AdapterResponse{1, true, {{"again", TestStatus::Skipped, 4, "later"}}}, reports);
       }},
  };
  for (const Case& c : cases) {
    TempDir tmp;
    SavedRows saved;
    AdapterResponse web_response{1, true};
    web_response.tests.push_back(
        {"tests::shop_project_api_suite_login_test", TestStatus::Passed, 12});
    // An invalid UTF-8 byte in the name and control characters in the message: rows taken from the
    // cache must match how the file reads back even for such text.
    web_response.tests.push_back({"caf\xff", TestStatus::Failed, 3, "boom\n\x1b[31mred"});
    // Both saves record their rows in the same SavedRows.
    save(request_for("b", "@org/web", "unit"), web_response, tmp.path(), &saved);
    save(request_for("a", "svc", "integration"), AdapterResponse{1, false, {}, {}, {"exit 2"}},
         tmp.path(), &saved);
    c.after(tmp.path());
    // The rows as read from the files alone, with no cache.
    auto expected = rows_each(tmp.path(), nullptr);
    EXPECT_EQ(rows_each(tmp.path(), &saved), expected) << c.name;
    // Taken once: a second reading reads the files.
    EXPECT_EQ(rows_each(tmp.path(), &saved), expected) << c.name;
  }
}

// The adapter could plant a link and a FIFO under the record names. Saving must neither write
// through the link nor block on the FIFO, and it leaves regular files with the expected contents.
TEST(ResultRecords, SaveReplacesWhatTheAdapterPlantedUnderItsNames) {
  TempDir tmp;
  TempDir elsewhere;
  stdfs::path victim = elsewhere.write("victim", "keep me");
  AdapterRequest request = request_for("a", "svc", "unit");
  stdfs::path dir = output_dir(tmp.path(), "a", "svc", "unit");
  stdfs::create_directories(dir);
  stdfs::create_symlink(victim, dir / "result.json");
  ASSERT_EQ(::mkfifo((dir / "request.json").c_str(), 0600), 0);
  save(request, AdapterResponse{1, true, {{"t", TestStatus::Passed}}}, tmp.path());
  // The link target is unchanged.
  EXPECT_EQ(common::fs::read_bytes(victim), "keep me");
  auto rows = read_rows(tmp.path());
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["test"], "svc: t");
  // read_regular succeeds, so request.json is now a regular file holding exactly the request's
  // JSON.
  EXPECT_EQ(common::fs::read_regular(dir / "request.json"), common::request_to_json_text(request));
}

TEST(ResultRecords, DirectoryNamesDecodeToTheNames) {
  // Each name must survive the round trip through escaping, including names that look like escapes
  // or paths.
  for (std::string name : {"@org/web", ".", "..", "%2E", "a%2Fb", "x/../y", "plain"}) {
    EXPECT_EQ(name_of_dir(dir_name(name, "package")), name);
  }
}

TEST(Discover, DepthOrderAndSkippedDirectories) {
  TempDir tmp;
  tmp.write("build.gradle", "");
  tmp.write("build.gradle.kts", "");
  // Manifests six directories down are found; the one seven down is not.
  tmp.write("a/b/c/d/e/f/Cargo.toml", "");
  tmp.write("a/b/c/d/e/f/g/Cargo.toml", "");
  // These directory names are never searched.
  for (const char* skipped : {".git", "node_modules", "target", "build", "dist"}) {
    tmp.write(std::string(skipped) + "/Cargo.toml", "");
  }
  tmp.write("real/Cargo.toml", "");
  // The symlinked directory is not followed, so real/Cargo.toml is found only once.
  stdfs::create_directory_symlink(tmp.path() / "real", tmp.path() / "link");
  std::vector<std::string> found;
  discover(tmp.path(), tmp.path(), {"build.gradle", "build.gradle.kts"}, 0, found);
  // Both root-level names are found, in the order the list gives them.
  EXPECT_EQ(found, (std::vector<std::string>{"build.gradle", "build.gradle.kts"}));
  found.clear();
  discover(tmp.path(), tmp.path(), {"Cargo.toml"}, 0, found);
  // Sorted before comparing, so the check does not depend on traversal order.
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found, (std::vector<std::string>{"a/b/c/d/e/f/Cargo.toml", "real/Cargo.toml"}));
}

}  // namespace
}  // namespace tolvex::adapters
