// Real Maven and Gradle builds through the built tool: the repository under
// tests/fixtures/jvm holds two small builds set up as a user sets them up (the build-directory
// property, failsafe or an integration-test task, JaCoCo, failures that leave their reports),
// a module that does not pass the build directory on, and one that does not compile. One run
// of all of them, then one warm run of the Maven module, carry every check: the builds are
// what costs time.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <pugixml.hpp>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/test_support.hpp"

namespace tolvex {
namespace {

using testing::slurp;

namespace stdfs = std::filesystem;
using testing::built_program;
using testing::Ran;
using testing::RunOptions;
using testing::TempDir;

Ran tolvex(const stdfs::path& root, std::vector<std::string> args) {
  args.insert(args.begin(), "--no-open");
  return testing::tolvex(args, testing::coverage_tool_env(root));
}

stdfs::path newest_run(const stdfs::path& root) {
  stdfs::path newest;
  for (const auto& entry : stdfs::directory_iterator(root / "target/tolvex-test/runs")) {
    if (newest.empty() || entry.path().filename() > newest.filename()) newest = entry.path();
  }
  return newest;
}

struct Counts {
  size_t passed = 0;
  size_t failed = 0;
  size_t skipped = 0;
  bool operator==(const Counts&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Counts& c) {
  return os << c.passed << " passed, " << c.failed << " failed, " << c.skipped << " skipped";
}

// What the build tool's own reports say: the testsuite counters of every "TEST-*.xml".
Counts report_counts(const stdfs::path& dir) {
  Counts c;
  for (const auto& entry : stdfs::directory_iterator(dir)) {
    std::string name = entry.path().filename().string();
    if (!name.starts_with("TEST-") || entry.path().extension() != ".xml") continue;
    pugi::xml_document doc;
    EXPECT_TRUE(doc.load_file(entry.path().c_str())) << entry.path();
    pugi::xml_node suite = doc.child("testsuite");
    size_t tests = suite.attribute("tests").as_ullong();
    size_t failed = suite.attribute("failures").as_ullong() + suite.attribute("errors").as_ullong();
    size_t skipped = suite.attribute("skipped").as_ullong();
    c.failed += failed;
    c.skipped += skipped;
    c.passed += tests - failed - skipped;
  }
  return c;
}

nlohmann::json result_of(const stdfs::path& run, const std::string& package,
                         const std::string& phase) {
  stdfs::path file = run / "reports/adapters/calc" / package / phase / "result.json";
  nlohmann::json record = nlohmann::json::parse(slurp(file), nullptr, false);
  bool ok = record.is_object() && record.contains("result") && record["result"].contains("tests");
  EXPECT_TRUE(ok) << file;
  if (!ok) return {{"tests", nlohmann::json::array()}};
  return record["result"];
}

Counts result_counts(const nlohmann::json& result) {
  Counts c;
  for (const auto& t : result["tests"]) {
    std::string status = t["status"];
    if (status == "passed") ++c.passed;
    if (status == "failed") ++c.failed;
    if (status == "skipped") ++c.skipped;
  }
  return c;
}

std::set<std::string> names_of(const nlohmann::json& result) {
  std::set<std::string> names;
  for (const auto& t : result["tests"]) names.insert(t["name"].get<std::string>());
  return names;
}

// Lines found and hit in JaCoCo's own XML report, summed over its source files except those
// named in `left_out`.
std::pair<uint64_t, uint64_t> jacoco_lines(const stdfs::path& xml,
                                           const std::set<std::string>& left_out = {}) {
  pugi::xml_document doc;
  // JaCoCo writes a document type declaration; the reader here only skips it.
  EXPECT_TRUE(doc.load_file(xml.c_str(), pugi::parse_default | pugi::parse_doctype)) << xml;
  uint64_t found = 0;
  uint64_t hit = 0;
  for (pugi::xml_node package : doc.child("report").children("package")) {
    for (pugi::xml_node source : package.children("sourcefile")) {
      if (left_out.count(source.attribute("name").value())) continue;
      for (pugi::xml_node counter : source.children("counter")) {
        if (std::string(counter.attribute("type").value()) != "LINE") continue;
        hit += counter.attribute("covered").as_ullong();
        found += counter.attribute("missed").as_ullong() + counter.attribute("covered").as_ullong();
      }
    }
  }
  return {found, hit};
}

// Lines found and hit in an LCOV file (its LF and LH records).
std::pair<uint64_t, uint64_t> lcov_lines(const stdfs::path& lcov) {
  std::istringstream in(slurp(lcov));
  std::string line;
  uint64_t found = 0;
  uint64_t hit = 0;
  while (std::getline(in, line)) {
    if (line.starts_with("LF:")) found += std::stoull(line.substr(3));
    if (line.starts_with("LH:")) hit += std::stoull(line.substr(3));
  }
  return {found, hit};
}

TEST(JvmE2e, RealMavenAndGradleBuildsThenAWarmMavenRun) {
  TempDir dir;
  stdfs::path root = dir.path() / "repo";
  stdfs::copy(testing::source_dir() / "tests/fixtures/jvm", root, stdfs::copy_options::recursive);
  stdfs::path build = root / "target/tolvex-test/build/calc";

  Ran first = tolvex(root, {});
  EXPECT_EQ(first.status, 1) << first.out << first.err;
  stdfs::path run = newest_run(root);
  // The phases page took each run's coverage (JaCoCo's, converted) from its import, and shows
  // what reading the files shows.
  const std::string page = slurp(run / "reports/phases.html");
  EXPECT_NE(page.find("covered files"), std::string::npos);
  EXPECT_EQ(testing::phases_page_made_again(run / "reports", root), page);
  std::string logs = (run / "reports/adapters/calc").string();

  // Counts per status are those of surefire's, failsafe's and Gradle's own reports.
  struct Phase {
    std::string package;
    std::string phase;
    stdfs::path reports;
    Counts expected;
  };
  const Phase phases[] = {
      {"maven", "unit", build / "maven/unit/surefire-reports", {4, 1, 1}},
      {"maven", "integration", build / "maven/integration/failsafe-reports", {1, 0, 0}},
      {"gradle", "unit", build / "gradle/unit/test-results/test", {3, 1, 1}},
      {"gradle",
       "integration",
       build / "gradle/integration/test-results/integrationTest",
       {1, 0, 0}},
  };
  for (const auto& p : phases) {
    SCOPED_TRACE(p.package + "/" + p.phase);
    Counts reported = report_counts(p.reports);
    EXPECT_EQ(reported, p.expected);
    EXPECT_EQ(result_counts(result_of(run, p.package, p.phase)), reported);
  }

  // Repeated names keep every result: the real class where the display name repeats, " #2"
  // where even that repeats; each repeated name is one warning in the package's line.
  nlohmann::json maven_unit = result_of(run, "maven", "unit");
  EXPECT_EQ(names_of(maven_unit),
            (std::set<std::string>{"org.example.calc.CalculatorTest::adds",
                                   "org.example.calc.CalculatorEdgeTest::adds",
                                   "org.example.calc.CalculatorTest::addsZero(int) same",
                                   "org.example.calc.CalculatorTest::addsZero(int) same #2",
                                   "Calculator::dividesWrongly", "Calculator::negates"}));
  EXPECT_EQ(names_of(result_of(run, "gradle", "unit")),
            (std::set<std::string>{"org.example.calc.AddsZeroTest::addsZero[same]",
                                   "org.example.calc.AddsZeroTest::addsZero[same] #2",
                                   "org.example.calc.CalculatorTest::adds",
                                   "org.example.calc.CalculatorTest::dividesWrongly",
                                   "org.example.calc.CalculatorTest::negates"}));
  for (const auto& t : maven_unit["tests"]) {
    if (t["name"] == "Calculator::negates") EXPECT_EQ(t["message"], "negation is not ready\n");
    if (t["name"] == "Calculator::dividesWrongly") {
      EXPECT_TRUE(t["message"].get<std::string>().starts_with(
          "seven halves ==> expected: <4> but was: <3>\n"));
    }
  }
  EXPECT_NE(first.err.find("test name `Calculator::adds` is used by 2 tests; told apart by their "
                           "class"),
            std::string::npos)
      << first.err;

  // A failing test fails the package although the build ignored it, and the failure line
  // says so with the log; a build failure gives its exit status and log.
  EXPECT_NE(
      first.err.find("  failed: 1 of 6 tests failed; see " + logs + "/maven/unit/tests.stdout"),
      std::string::npos)
      << first.err;
  EXPECT_NE(first.err.find("  failed: /"), std::string::npos) << first.err;
  EXPECT_NE(
      first.err.find("Broken.java:[5,12] incompatible types: java.lang.String cannot be "
                     "converted to int; mvn exited with status 1; see " +
                     logs + "/broken/unit/tests.stdout and " + logs + "/broken/unit/tests.stderr"),
      std::string::npos)
      << first.err;
  EXPECT_EQ(first.err.find("failed: \n"), std::string::npos) << first.err;

  // A build that keeps its own target directory is not a clean pass with 0 tests.
  EXPECT_NE(first.err.find("  warning: no test report in " +
                           (build / "legacy/unit/surefire-reports").string() +
                           ": set `<directory>${vemtar.buildDirectory}</directory>` in the "
                           "<build> of pom.xml"),
            std::string::npos)
      << first.err;

  // Coverage survives the failing tests; line totals are JaCoCo's own, less the one source
  // that does not resolve, which is named once and costs nothing else.
  std::pair<uint64_t, uint64_t> maven_unit_lines =
      jacoco_lines(build / "maven/unit/site/jacoco/jacoco.xml", {"BuildInfo.java"});
  EXPECT_GT(maven_unit_lines.second, 0u);
  EXPECT_EQ(lcov_lines(run / "coverage/calc/maven-unit.lcov"), maven_unit_lines);
  EXPECT_EQ(lcov_lines(run / "coverage/calc/maven-integration.lcov"),
            jacoco_lines(build / "maven/integration/site/jacoco/jacoco.xml", {"BuildInfo.java"}));
  EXPECT_EQ(lcov_lines(run / "coverage/calc/gradle-unit.lcov"),
            jacoco_lines(build / "gradle/unit/reports/jacoco/test/jacocoTestReport.xml"));
  EXPECT_EQ(lcov_lines(run / "coverage/calc/gradle-integration.lcov"),
            jacoco_lines(build / "gradle/integration/reports/jacoco/jacocoIntegrationTestReport/"
                                 "jacocoIntegrationTestReport.xml"));
  EXPECT_NE(first.err.find("  warning: coverage of JaCoCo source org/example/calc/BuildInfo.java "
                           "left out"),
            std::string::npos)
      << first.err;
  EXPECT_TRUE(result_of(run, "maven", "integration")["success"].get<bool>());

  // The warm run recompiles nothing, reads only its own reports and measures afresh.
  Ran warm = tolvex(root, {"maven", "--kinds", "unit"});
  EXPECT_EQ(warm.status, 1) << warm.out << warm.err;
  stdfs::path again = newest_run(root);
  ASSERT_NE(again, run);
  std::string log = slurp(again / "reports/adapters/calc/maven/unit/tests.stdout");
  EXPECT_NE(log.find("Nothing to compile - all classes are up to date"), std::string::npos) << log;
  EXPECT_EQ(result_counts(result_of(again, "maven", "unit")), (Counts{4, 1, 1}));
  EXPECT_EQ(lcov_lines(again / "coverage/calc/maven-unit.lcov"), maven_unit_lines);
  EXPECT_FALSE(stdfs::exists(again / "reports/adapters/calc/maven/unit/build"));
}

}  // namespace
}  // namespace tolvex
