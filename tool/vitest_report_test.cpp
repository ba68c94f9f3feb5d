/*
 * Checks the Vitest report conversion: parse_vitest_json against hand-written reports, compared
 * with rows built by the row helper, and read_unit_rows against temporary directories for file
 * selection and error text.
 */
#include "tool/vitest_report.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "tests/support/test_support.hpp"

namespace tolvex {
namespace {

using nlohmann::json;
using testing::TempDir;

// Builds an expected row with the same fields parse_vitest_json fills, full_name following the
// "{project}_project_unit_suite_{test}_test" pattern.
json row(const std::string& project, const std::string& test, const std::string& status,
         json reason, uint64_t elapsed) {
  return json{{"project", project},
              {"suite", "unit"},
              {"test", test},
              {"full_name", project + "_project_unit_suite_" + test + "_test"},
              {"scope", "none"},
              {"target_project", ""},
              {"target_service", ""},
              {"elapsed_ms", elapsed},
              {"method", ""},
              {"url", ""},
              {"status", status},
              {"reason", reason}};
}

TEST(VitestReport, RowsFollowTheIntegrationNaming) {
  const char* report = R"({"testResults": [
    {"name": "a.test.ts", "assertionResults": [
      {"title": "Adds 2 items (fast)!", "fullName": "cart Adds", "status": "passed",
       "duration": 12.5},
      {"title": "?!", "status": "pending", "duration": 12.4},
      {"status": "failed", "failureMessages": ["\u001b[31mfirst\u001b[39m", "second"],
       "duration": -3},
      {"title": "__Ünïcode-title__", "status": "failed", "failureMessages": [], "duration": 7},
      {"title": "no status", "failureMessages": [5, "x"], "duration": -2.5},
      {"title": "todo", "status": "todo", "duration": "9"}]},
    {"assertionResults": []},
    {"name": "b.test.ts"},
    {"assertionResults": [{"title": "later file", "status": "skipped"}]}]})";
  // Traced: 12.5 rounds to 13 and 12.4 to 12; "?!" and a missing title give "unnamed"; the colour
  // codes around "first" are stripped and -3 clamps to 0; the non-ASCII bytes of "Ünïcode" give
  // "n_code_title"; a missing status fails, and [5, "x"] has a non-string first message, so the
  // reason stays null; -2.5 and the string "9" give 0; files without assertions add nothing.
  std::vector<json> expected = {
      row("web", "adds_2_items_fast", "ok", nullptr, 13),
      row("web", "unnamed", "skipped", "skipped", 12),
      row("web", "unnamed", "FAIL", "first", 0),
      row("web", "n_code_title", "FAIL", nullptr, 7),
      row("web", "no_status", "FAIL", nullptr, 0),
      row("web", "todo", "skipped", "skipped", 0),
      row("web", "later_file", "skipped", "skipped", 0),
  };
  EXPECT_EQ(parse_vitest_json(report, "web-unit"), expected);
}

TEST(VitestReport, ProjectComesFromTheStem) {
  const char* report =
      R"({"testResults":[{"assertionResults":[{"title":"t","status":"passed"}]}]})";
  EXPECT_EQ(parse_vitest_json(report, "api")[0]["project"], "api");
  // Only the text before the first "-" counts, so "web-unit-2" gives "web".
  EXPECT_EQ(parse_vitest_json(report, "web-unit-2")[0]["project"], "web");
  // A leading "-" leaves an empty project, and full_name still begins with its separator.
  json bare = parse_vitest_json(report, "-x")[0];
  EXPECT_EQ(bare["project"], "");
  EXPECT_EQ(bare["full_name"], "_project_unit_suite_t_test");
}

TEST(VitestReport, MissingPartsGiveNoRowsButBadJsonFails) {
  // A non-object root, a non-array testResults and a non-object file entry each end in no rows.
  for (const char* text : {"{}", "[]", R"({"testResults": {}})", R"({"testResults": [1]})"}) {
    EXPECT_TRUE(parse_vitest_json(text, "web").empty()) << text;
  }
  try {
    parse_vitest_json("{", "web");
    ADD_FAILURE() << "no error";
  } catch (const common::Error& e) {
    // One link: parse_vitest_json adds no context to the parser's error.
    EXPECT_EQ(e.chain().size(), 1u);
  }
}

TEST(VitestReport, ReadsJsonFilesOfTheUnitDirectory) {
  TempDir dir;
  EXPECT_TRUE(read_unit_rows(dir.path()).empty());  // no "unit" directory
  const char* one = R"({"testResults":[{"assertionResults":[{"title":"one","status":"passed"}]}]})";
  const char* two = R"({"testResults":[{"assertionResults":[{"title":"two","status":"failed"}]}]})";
  dir.write("unit/web-unit.json", one);
  dir.write("unit/api.json", two);
  // Skipped: extension matching is case-sensitive, a file named ".json" has an empty extension,
  // and "notes.txt" is not ".json".
  dir.write("unit/upper.JSON", one);
  dir.write("unit/.json", "not json");
  dir.write("unit/notes.txt", "not json");
  std::vector<json> rows = read_unit_rows(dir.path());
  ASSERT_EQ(rows.size(), 2u);
  std::vector<std::string> names;
  for (const auto& r : rows) names.push_back(r["full_name"]);
  // Sorted because directory iteration order is unspecified.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"api_project_unit_suite_two_test",
                                             "web_project_unit_suite_one_test"}));
}

TEST(VitestReport, UnreadableReportsAreErrors) {
  TempDir dir;
  // Truncated JSON fails the whole read.
  dir.write("unit/bad.json", "{\"testResults\": [");
  EXPECT_THROW(read_unit_rows(dir.path()), common::Error);

  TempDir other;
  // A lone 0xE9 byte is not valid UTF-8, so the read fails and with_context prefixes "read" and
  // the path.
  other.write("unit/latin1.json", std::string("{\"x\": \"\xe9\"}"));
  try {
    read_unit_rows(other.path());
    ADD_FAILURE() << "no error";
  } catch (const common::Error& e) {
    EXPECT_EQ(e.joined(), "read " + (other.path() / "unit/latin1.json").string() +
                              ": stream did not contain valid UTF-8");
  }
}

}  // namespace
}  // namespace tolvex
