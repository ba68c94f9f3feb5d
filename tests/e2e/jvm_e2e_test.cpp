// Real Maven and Gradle builds through the built tool: the repository under
// tests/fixtures/jvm holds two small builds wired the way the adapters once needed (the
// build-directory property, failsafe or an integration-test task, JaCoCo, failures that leave
// their reports), a module that does not pass the build directory on, and one that does not
// compile. Those under tests/fixtures/jvm-stock are builds as they come, with nothing for this
// tool: a Maven module without JaCoCo, one whose surefire argLine drops JaCoCo's agent, a
// reactor of three modules and a Gradle build. One run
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

nlohmann::json result_of(const stdfs::path& run, const std::string& project,
                         const std::string& package, const std::string& phase) {
  stdfs::path file = run / "reports/adapters" / project / package / phase / "result.json";
  nlohmann::json record = nlohmann::json::parse(slurp(file), nullptr, false);
  bool ok = record.is_object() && record.contains("result") && record["result"].contains("tests");
  EXPECT_TRUE(ok) << file;
  if (!ok) return {{"tests", nlohmann::json::array()}};
  return record["result"];
}

nlohmann::json result_of(const stdfs::path& run, const std::string& package,
                         const std::string& phase) {
  return result_of(run, "calc", package, phase);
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
    if (t["name"] == "Calculator::negates") {
      EXPECT_EQ(t["message"], "negation is not ready\n");
    }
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
  EXPECT_NE(first.err.find("  failed: 1 of 6 tests failed (first: "), std::string::npos)
      << first.err;
  EXPECT_NE(first.err.find("); see " + logs + "/maven/unit/tests.stdout"), std::string::npos)
      << first.err;
  EXPECT_NE(first.err.find("  failed: /"), std::string::npos) << first.err;
  EXPECT_NE(
      first.err.find("Broken.java:[5,12] incompatible types: java.lang.String cannot be "
                     "converted to int; mvn exited with status 1; see " +
                     logs + "/broken/unit/tests.stdout and " + logs + "/broken/unit/tests.stderr"),
      std::string::npos)
      << first.err;
  EXPECT_EQ(first.err.find("failed: \n"), std::string::npos) << first.err;

  // A build that keeps its own target directory is read there: its tests and its coverage.
  EXPECT_EQ(result_counts(result_of(run, "legacy", "unit")),
            report_counts(root / "legacy/target/surefire-reports"));
  EXPECT_EQ(result_counts(result_of(run, "legacy", "unit")), (Counts{1, 0, 0}));
  EXPECT_EQ(lcov_lines(run / "coverage/calc/legacy-unit.lcov"),
            jacoco_lines(root / "legacy/target/site/jacoco/jacoco.xml"));
  EXPECT_EQ(first.err.find("no test report"), std::string::npos) << first.err;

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

// A repository made of the stock builds named, copied as they are; `top` puts the only one at
// the repository's root instead of in a directory of its own.
stdfs::path stock_repo(const TempDir& dir, const std::vector<std::string>& builds,
                       bool top = false) {
  stdfs::path root = dir.path() / "repo";
  stdfs::path stock = testing::source_dir() / "tests/fixtures/jvm-stock";
  if (!top) stdfs::create_directories(root);
  for (const auto& build : builds) {
    stdfs::copy(stock / build, top ? root : root / build, stdfs::copy_options::recursive);
  }
  return root;
}

// The tests of a result whose names begin with "{module}::", and those of no module when
// `module` is empty.
nlohmann::json module_tests(const nlohmann::json& result, const std::string& module,
                            const std::vector<std::string>& modules) {
  nlohmann::json tests = nlohmann::json::array();
  for (const auto& t : result["tests"]) {
    std::string name = t["name"];
    bool any = false;
    for (const auto& m : modules) any = any || name.starts_with(m + "::");
    if (module.empty() ? !any : name.starts_with(module + "::")) tests.push_back(t);
  }
  return {{"tests", tests}};
}

// The SF lines of an LCOV file.
std::set<std::string> lcov_sources(const stdfs::path& lcov) {
  std::istringstream in(slurp(lcov));
  std::set<std::string> sources;
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("SF:")) sources.insert(line.substr(3));
  }
  return sources;
}

size_t occurrences(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Maven modules with nothing for this tool: JUnit 5, no JaCoCo plugin, no build-directory
// property; the configuration is generated on the first run. Their tests are read where
// surefire wrote them, coverage comes from the JaCoCo the adapter brings, a failing test keeps
// it, and a surefire argLine that drops JaCoCo's agent is named with its fix.
TEST(JvmE2e, UnmodifiedMavenModulesOnTheirFirstRun) {
  TempDir dir;
  stdfs::path root = stock_repo(dir, {"textkit", "forked"});
  std::string pom = slurp(root / "textkit/pom.xml");

  Ran first = tolvex(root, {});
  EXPECT_EQ(first.status, 1) << first.out << first.err;
  EXPECT_NE(first.out.find("created"), std::string::npos) << first.out;
  stdfs::path run = newest_run(root);

  Counts surefire = report_counts(root / "textkit/target/surefire-reports");
  EXPECT_EQ(surefire, (Counts{6, 1, 1}));
  nlohmann::json textkit = result_of(run, "textkit", "textkit", "unit");
  EXPECT_EQ(result_counts(textkit), surefire);
  EXPECT_FALSE(textkit["success"].get<bool>());
  EXPECT_NE(first.err.find("  failed: 1 of 8 tests failed (first: "
                           "org.textkit.StringsTest::abbreviatesWithAnEllipsis); see "),
            std::string::npos)
      << first.err;
  EXPECT_EQ(first.err.find("No plugin found"), std::string::npos) << first.err;
  // The failing test kept the coverage, and its line totals are JaCoCo's own.
  std::pair<uint64_t, uint64_t> lines =
      jacoco_lines(root / "textkit/target/site/jacoco/jacoco.xml");
  EXPECT_GT(lines.second, 0u);
  EXPECT_EQ(lcov_lines(run / "coverage/textkit/textkit-unit.lcov"), lines);
  EXPECT_EQ(slurp(root / "textkit/pom.xml"), pom);

  // The argLine module passes its tests; its missing coverage is one warning with the fix.
  nlohmann::json forked = result_of(run, "forked", "forked", "unit");
  EXPECT_EQ(result_counts(forked), report_counts(root / "forked/target/surefire-reports"));
  EXPECT_EQ(result_counts(forked), (Counts{2, 0, 0}));
  EXPECT_TRUE(forked["success"].get<bool>());
  EXPECT_EQ(occurrences(first.err, "coverage not measured"), 1u) << first.err;
  EXPECT_NE(first.err.find("coverage not measured: the surefire or failsafe <argLine> of " +
                           (root / "forked/pom.xml").string() +
                           " replaces the one that carries JaCoCo's agent; begin it with "
                           "@{argLine}"),
            std::string::npos)
      << first.err;
}

// A reactor of three modules, one depending on another, is one package whose build runs the
// reactor once; each module's tests and coverage are read from that module.
TEST(JvmE2e, MavenReactorIsOnePackageReadModuleByModule) {
  TempDir dir;
  stdfs::path root = stock_repo(dir, {"ledger"}, true);

  Ran first = tolvex(root, {});
  EXPECT_EQ(first.status, 1) << first.out << first.err;
  EXPECT_NE(first.out.find("(1 projects, 1 packages)"), std::string::npos) << first.out;
  stdfs::path run = newest_run(root);
  stdfs::path adapter = run / "reports/adapters/ledger/ledger-parent/unit";
  EXPECT_EQ(occurrences(slurp(adapter / "tests.stdout"), "Reactor Summary"), 1u);

  const std::vector<std::string> modules = {"ledger-core", "ledger-books", "ledger-cli"};
  const Counts expected[] = {{4, 0, 0}, {3, 1, 0}, {2, 0, 1}};
  nlohmann::json result = result_of(run, "ledger", "ledger-parent", "unit");
  EXPECT_FALSE(result["success"].get<bool>());
  std::pair<uint64_t, uint64_t> jacoco_total = {0, 0};
  for (size_t i = 0; i < modules.size(); ++i) {
    SCOPED_TRACE(modules[i]);
    Counts surefire = report_counts(root / modules[i] / "target/surefire-reports");
    EXPECT_EQ(surefire, expected[i]);
    EXPECT_EQ(result_counts(module_tests(result, modules[i], modules)), surefire);
    std::pair<uint64_t, uint64_t> lines =
        jacoco_lines(root / modules[i] / "target/site/jacoco/jacoco.xml");
    EXPECT_GT(lines.second, 0u);
    jacoco_total.first += lines.first;
    jacoco_total.second += lines.second;
  }
  EXPECT_EQ(result_counts(module_tests(result, "", modules)), (Counts{}));
  // One class name in two modules stays two tests.
  std::set<std::string> names = names_of(result);
  EXPECT_TRUE(names.count("ledger-core::org.ledger.SmokeTest::loads")) << result.dump();
  EXPECT_TRUE(names.count("ledger-books::org.ledger.SmokeTest::loads")) << result.dump();

  // Every module's sources, below that module's own source roots.
  stdfs::path lcov = run / "coverage/ledger/ledger-parent-unit.lcov";
  EXPECT_EQ(lcov_lines(lcov), jacoco_total);
  EXPECT_EQ(lcov_sources(lcov),
            (std::set<std::string>{"ledger-books/src/main/java/org/ledger/books/Book.java",
                                   "ledger-cli/src/main/java/org/ledger/cli/Args.java",
                                   "ledger-core/src/main/java/org/ledger/core/Money.java"}));
  EXPECT_EQ(first.err.find("coverage not measured"), std::string::npos) << first.err;
  EXPECT_EQ(first.err.find("left out"), std::string::npos) << first.err;
}

// A Gradle build of two projects with nothing for this tool: the adapter's init script sets
// the build directories, turns JaCoCo and its XML report on and keeps the build going past failing
// tests. A build script that does not evaluate says why in its failure line.
TEST(JvmE2e, UnmodifiedGradleBuild) {
  TempDir dir;
  stdfs::path root = stock_repo(dir, {"metrics"});
  dir.write("repo/reports-app/settings.gradle", "rootProject.name = 'reports-app'\n");
  dir.write("repo/reports-app/build.gradle",
            "plugins {\n    id 'java'\n}\n\ndependencies {\n    testImplementation "
            "junit('4.13.2')\n}\n");
  std::string script = slurp(root / "metrics/build.gradle");

  Ran first = tolvex(root, {});
  EXPECT_EQ(first.status, 1) << first.out << first.err;
  stdfs::path run = newest_run(root);
  stdfs::path build = root / "target/tolvex-test/build/metrics/metrics/unit";

  // Each project of the build is read from its own build directory, its tests named after it.
  const std::vector<std::string> projects = {"metrics-export"};
  nlohmann::json result = result_of(run, "metrics", "metrics", "unit");
  EXPECT_FALSE(result["success"].get<bool>());
  struct Project {
    std::string name;
    stdfs::path build;
    Counts expected;
  };
  const Project built[] = {{"", build, {2, 1, 1}},
                           {"metrics-export", build / "projects/metrics-export", {1, 0, 0}}};
  std::pair<uint64_t, uint64_t> lines = {0, 0};
  for (const Project& p : built) {
    SCOPED_TRACE(p.name);
    Counts gradle = report_counts(p.build / "test-results/test");
    EXPECT_EQ(gradle, p.expected);
    EXPECT_EQ(result_counts(module_tests(result, p.name, projects)), gradle);
    std::pair<uint64_t, uint64_t> own =
        jacoco_lines(p.build / "reports/jacoco/test/jacocoTestReport.xml");
    EXPECT_GT(own.second, 0u);
    lines.first += own.first;
    lines.second += own.second;
  }
  stdfs::path lcov = run / "coverage/metrics/metrics-unit.lcov";
  EXPECT_EQ(lcov_lines(lcov), lines);
  EXPECT_EQ(
      lcov_sources(lcov),
      (std::set<std::string>{"metrics/src/main/java/org/metrics/Histogram.java",
                             "metrics/metrics-export/src/main/java/org/metrics/export/Csv.java"}));
  EXPECT_EQ(slurp(root / "metrics/build.gradle"), script);
  EXPECT_FALSE(stdfs::exists(root / "metrics/build"));
  EXPECT_FALSE(stdfs::exists(root / "metrics/metrics-export/build"));

  // Gradle's heading and, after it, the cause.
  EXPECT_NE(first.err.find("A problem occurred evaluating root project 'reports-app'. > Could "
                           "not find method junit()"),
            std::string::npos)
      << first.err;
}

// A build that checks licence headers (Apache RAT, as Apache projects run it) refuses the
// configuration file the first run writes: the run says how to exclude it when it writes the
// file, and the failure line says what the log shows.
TEST(JvmE2e, LicenceCheckRefusingTheGeneratedConfiguration) {
  TempDir dir;
  stdfs::path root = stock_repo(dir, {"licensed"}, true);

  Ran first = tolvex(root, {});
  EXPECT_EQ(first.status, 1) << first.out << first.err;
  EXPECT_EQ(occurrences(first.out, "apache-rat-plugin"), 1u) << first.out;
  EXPECT_NE(first.out.find("tolvex-test: pom.xml checks licence headers with Apache RAT, which "
                           "refuses tolvex-test.yaml: add <exclude>tolvex-test.yaml</exclude> to "
                           "the <excludes> of apache-rat-plugin's <configuration>"),
            std::string::npos)
      << first.out;
  EXPECT_NE(first.err.find("Too many files with unapproved license: 1"), std::string::npos)
      << first.err;
  EXPECT_NE(first.err.find("; the build's log names tolvex-test.yaml, the configuration of "
                           "tolvex-test: a licence check refuses files it does not know; exclude "
                           "it with <exclude>tolvex-test.yaml</exclude>"),
            std::string::npos)
      << first.err;
}

}  // namespace
}  // namespace tolvex
