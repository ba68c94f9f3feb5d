// The Vitest and Playwright adapters on real npm packages (tests/fixtures/npm), run through the
// built tolvex-test: a TypeScript library with passing, failing, skipped and loop-made tests
// and coverage-v8, and a Playwright package on Debian's Chromium whose failing test leaves a
// screenshot. Packages as they come, with the configuration generated: a library without any
// Vitest configuration, an npm workspace whose tools are hoisted to its root, an app from the
// official Vue generator with a component test and Playwright tests (one flaky), and a package
// with only Playwright.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/npm_support.hpp"
#include "tests/support/test_support.hpp"

namespace tolvex {
namespace {

using testing::slurp;

namespace stdfs = std::filesystem;
using nlohmann::json;
using testing::Ran;
using testing::RunOptions;
using testing::TempDir;

// A repository with one project "web": the Vitest library "lib" (unit) and the Playwright
// package "app" (ui), each only when asked for.
void write_repo(const TempDir& dir, bool lib, bool app) {
  std::string yaml = "projects:\n  web:\n    path: web\n    packages:\n";
  if (lib) {
    yaml +=
        "      lib:\n        manifest: web/lib/package.json\n        runtime: node\n"
        "        kinds: [unit]\n";
    testing::npm_package("vitest-lib", dir.path() / "web" / "lib");
  }
  if (app) {
    yaml +=
        "      app:\n        manifest: web/app/package.json\n        runtime: node\n"
        "        kinds: [ui]\n";
    testing::npm_package("playwright-app", dir.path() / "web" / "app");
  }
  dir.write("tolvex-test.yaml", yaml);
}

Ran tolvex(const TempDir& dir, std::vector<std::string> args = {}) {
  RunOptions opts = testing::coverage_tool_env(dir.path());
  for (auto& [name, value] : testing::npm_env()) opts.set_env[name] = value;
  opts.unset_env.insert(opts.unset_env.end(), {"VITEST_JSON_REPORT", "VITEST_COVERAGE_DIR",
                                               "PLAYWRIGHT_JSON_OUTPUT_FILE"});
  args.insert(args.begin(), "--no-open");
  return testing::tolvex(args, opts);
}

stdfs::path latest_run(const TempDir& dir) {
  return stdfs::canonical(dir.path() / "target" / "tolvex-test" / "latest");
}

stdfs::path output_dir(const TempDir& dir, const std::string& package, const std::string& phase) {
  return latest_run(dir) / "reports" / "adapters" / "web" / package / phase;
}

std::map<std::string, int> status_counts(const json& tests) {
  std::map<std::string, int> counts;
  for (const json& t : tests) ++counts[t["status"].get<std::string>()];
  return counts;
}

// Lines found and hit, summed over the records of an LCOV text.
std::pair<uint64_t, uint64_t> line_totals(const std::string& lcov) {
  uint64_t found = 0, hit = 0;
  std::istringstream in(lcov);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("LF:", 0) == 0) found += std::stoull(line.substr(3));
    if (line.rfind("LH:", 0) == 0) hit += std::stoull(line.substr(3));
  }
  return {found, hit};
}

bool has_escape(const std::string& text) { return text.find('\x1b') != std::string::npos; }

TEST(NodeE2e, VitestLibraryKeepsEveryResultWithCoverage) {
  TempDir dir;
  write_repo(dir, true, false);
  Ran ran = tolvex(dir);
  EXPECT_EQ(ran.status, 1) << ran.out << ran.err;  // two tests fail
  stdfs::path out = output_dir(dir, "lib", "unit");
  json saved = json::parse(slurp(out / "result.json"));
  const json& result = saved["result"];
  const json& tests = result["tests"];
  json own = json::parse(slurp(out / "results.json"));  // Vitest's own JSON report

  // Every result is kept, counted as Vitest counts it.
  ASSERT_EQ(tests.size(), own["numTotalTests"].get<size_t>()) << result.dump(2);
  std::map<std::string, int> counts = status_counts(tests);
  EXPECT_EQ(counts["passed"], own["numPassedTests"].get<int>());
  EXPECT_EQ(counts["failed"], own["numFailedTests"].get<int>());
  EXPECT_EQ(counts["skipped"], own["numPendingTests"].get<int>() + own["numTodoTests"].get<int>());

  // Unique names stay; repeated ones are told apart by their file, then by number.
  std::set<std::string> names;
  for (const json& t : tests) names.insert(t["name"].get<std::string>());
  EXPECT_EQ(names.size(), tests.size());
  for (const char* name :
       {"math adds", "math reports a wrong sum", "math is not ready",
        "test/math.test.ts > math adds zero", "test/math.test.ts > math adds zero #2",
        "test/math.test.ts > math adds zero #3", "test/math.test.ts > shared works",
        "test/shapes.test.ts > shared works", "test/shapes.test.ts > shapes [object Object]",
        "test/shapes.test.ts > shapes [object Object] #2"}) {
    EXPECT_TRUE(names.count(name)) << name << "\n" << result.dump(2);
  }
  std::string diagnostics = result["diagnostics"].dump();
  for (const char* repeated :
       {"`math adds zero` is used by 3 tests; told apart by their file",
        "`shared works` is used by 2 tests", "`shapes [object Object]` is used by 2 tests"}) {
    EXPECT_NE(diagnostics.find(repeated), std::string::npos) << diagnostics;
  }

  // The failed line says what failed, not the warnings, which have lines of their own.
  size_t failed_at = ran.err.find("  failed: ");
  ASSERT_NE(failed_at, std::string::npos) << ran.err;
  std::string failed = ran.err.substr(failed_at, ran.err.find('\n', failed_at) - failed_at);
  EXPECT_EQ(failed.rfind("  failed: " + std::to_string(counts["failed"]) + " of " +
                             std::to_string(tests.size()) + " tests failed (first: ",
                         0),
            0u)
      << ran.err;
  EXPECT_EQ(failed.find("is used by"), std::string::npos) << failed;
  EXPECT_NE(ran.err.find("  warning: test name `math adds zero` is used by 3 tests"),
            std::string::npos)
      << ran.err;

  // Messages are plain text: the assertion's message is kept, its colours are not.
  for (const json& t : tests) {
    std::string message =
        t.value("message", json()).is_string() ? t["message"].get<std::string>() : std::string();
    EXPECT_FALSE(has_escape(message)) << t.dump();
    EXPECT_FALSE(has_escape(t["name"].get<std::string>()));
    if (t["name"] == "math reports a wrong sum") {
      EXPECT_NE(message.find("expected { sum: 4, label: 'four' } to deeply equal"),
                std::string::npos)
          << message;
    }
    if (t["name"] == "shapes fails with a coloured message") {
      EXPECT_NE(message.find("Error: expected red"), std::string::npos) << message;
    }
  }
  std::string phases = slurp(latest_run(dir) / "reports" / "phases.html");
  std::string index =
      testing::expanded_index_page(slurp(latest_run(dir) / "reports" / "index.html"));
  EXPECT_FALSE(has_escape(phases));
  EXPECT_FALSE(has_escape(index));
  EXPECT_FALSE(has_escape(ran.out));
  EXPECT_FALSE(has_escape(ran.err));
  // The page took the run's coverage from its import, and shows what reading the files shows.
  EXPECT_EQ(testing::phases_page_made_again(latest_run(dir) / "reports", dir.path()), phases);

  // Coverage survives the failing tests, and the run's totals are coverage-v8's.
  ASSERT_TRUE(stdfs::exists(out / "coverage" / "lcov.info"));
  auto own_lines = line_totals(slurp(out / "coverage" / "lcov.info"));
  EXPECT_GT(own_lines.first, 0u);
  EXPECT_EQ(line_totals(slurp(latest_run(dir) / "coverage" / "merged.lcov")), own_lines);
  EXPECT_EQ(line_totals(slurp(latest_run(dir) / "unit.lcov")), own_lines);
}

TEST(NodeE2e, PassingVitestPackageWarnsOfRepeatedNames) {
  TempDir dir;
  write_repo(dir, true, false);
  // Only the loop-made tests run; the others are reported as skipped, so the package passes.
  dir.write("tolvex-test.yaml",
            "projects:\n  web:\n    path: web\n    packages:\n      lib:\n"
            "        manifest: web/lib/package.json\n        runtime: node\n"
            "        kinds: [unit]\n        unit:\n          args: [run, -t, adds zero]\n");
  Ran ran = tolvex(dir, {"--no-coverage"});
  EXPECT_EQ(ran.status, 0) << ran.out << ran.err;
  EXPECT_NE(ran.err.find("  warning: test name `math adds zero` is used by 3 tests; told apart "
                         "by their file\n"),
            std::string::npos)
      << ran.err;
  EXPECT_NE(ran.err.find("  warning: test name `shared works` is used by 2 tests"),
            std::string::npos)
      << ran.err;
  json saved = json::parse(slurp(output_dir(dir, "lib", "unit") / "result.json"));
  std::map<std::string, int> counts = status_counts(saved["result"]["tests"]);
  EXPECT_EQ(counts["passed"], 3);
  EXPECT_EQ(counts["failed"], 0);
  EXPECT_EQ(counts["skipped"], 10);
}

TEST(NodeE2e, VitestConfigNamingTheReportWithoutItsReporterSaysWhatToAdd) {
  TempDir dir;
  write_repo(dir, true, false);
  // The report's path is taken, but no JSON reporter writes it.
  dir.write("web/lib/vitest.config.ts",
            "import { defineConfig } from \"vitest/config\";\n"
            "export default defineConfig({ test: { include: [\"test/**/*.test.ts\"],\n"
            "  outputFile: { json: process.env.VITEST_JSON_REPORT } } });\n");
  Ran ran = tolvex(dir, {"--no-coverage"});
  EXPECT_EQ(ran.status, 1);
  json saved = json::parse(slurp(output_dir(dir, "lib", "unit") / "result.json"));
  std::string diagnostics = saved["result"]["diagnostics"].dump();
  EXPECT_NE(diagnostics.find("runner did not write its JSON report"), std::string::npos);
  EXPECT_NE(diagnostics.find("vitest.config.ts names VITEST_JSON_REPORT but no \\\"json\\\" "
                             "reporter"),
            std::string::npos)
      << diagnostics;
  EXPECT_NE(ran.err.find("VITEST_JSON_REPORT"), std::string::npos) << ran.err;
}

TEST(NodeE2e, PlaywrightScreenshotReachesThePhasesPage) {
  TempDir dir;
  write_repo(dir, false, true);
  Ran ran = tolvex(dir, {"--kinds", "ui"});
  EXPECT_EQ(ran.status, 1) << ran.out << ran.err;
  stdfs::path out = output_dir(dir, "app", "ui");
  json saved = json::parse(slurp(out / "result.json"));
  const json& tests = saved["result"]["tests"];
  json own = json::parse(slurp(out / "results.json"));  // Playwright's own JSON report

  ASSERT_EQ(tests.size(), 2u) << saved.dump(2);
  std::map<std::string, int> counts = status_counts(tests);
  EXPECT_EQ(counts["passed"], own["stats"]["expected"].get<int>());
  EXPECT_EQ(counts["failed"],
            own["stats"]["unexpected"].get<int>() + own["stats"]["flaky"].get<int>());
  EXPECT_EQ(counts["skipped"], own["stats"]["skipped"].get<int>());

  stdfs::path spec = dir.path() / "web" / "app" / "tests" / "page.spec.ts";
  std::string phases = slurp(latest_run(dir) / "reports" / "phases.html");
  std::vector<std::string> screenshots;
  for (const json& t : tests) {
    EXPECT_EQ(stdfs::path(t["source"].get<std::string>()), spec) << t.dump();
    if (t["status"] != "failed") continue;
    std::string message = t["message"].get<std::string>();
    EXPECT_NE(message.find("toHaveText"), std::string::npos) << message;
    EXPECT_FALSE(has_escape(message)) << message;
    for (const json& a : t["attachments"]) {
      if (a["media_type"] != "image/png") continue;
      stdfs::path shot = a["path"].get<std::string>();
      ASSERT_TRUE(stdfs::is_regular_file(shot)) << shot;
      // The image lies in the run's report and the phases page shows it.
      stdfs::path reports = latest_run(dir) / "reports";
      stdfs::path link = stdfs::relative(shot, reports);
      EXPECT_EQ(link.begin()->string(), "adapters") << link;
      EXPECT_NE(phases.find("<img style=\"max-width:100%\" src=\"" + link.generic_string()),
                std::string::npos)
          << link;
      EXPECT_EQ(slurp(shot).substr(1, 3), "PNG");
      screenshots.push_back(stdfs::relative(shot, out).generic_string());
    }
  }
  // Playwright's own screenshot stays where it wrote it; the one the test kept in the package
  // is copied into the report.
  ASSERT_EQ(screenshots.size(), 2u) << saved.dump(2);
  EXPECT_EQ(screenshots[0], "imported-attachments/1-0-visitor.png");
  EXPECT_EQ(screenshots[1], "attachments/page-names-the-visitor-chromium/test-failed-1.png");
  EXPECT_FALSE(has_escape(phases));
}

// Every result.json below the latest run's adapter directories, by "{project}/{package}/{phase}"
// as the directories name them.
std::map<std::string, stdfs::path> result_dirs(const TempDir& dir) {
  std::map<std::string, stdfs::path> out;
  stdfs::path adapters = latest_run(dir) / "reports" / "adapters";
  for (const auto& entry : stdfs::recursive_directory_iterator(adapters)) {
    if (entry.path().filename() != "result.json") continue;
    out[stdfs::relative(entry.path().parent_path(), adapters).generic_string()] =
        entry.path().parent_path();
  }
  return out;
}

// The tool's results of one package and phase agree with Vitest's own JSON report: one result
// per test, counted by status as Vitest counts them, plus one failed result per test file that
// failed without tests of its own.
void expect_vitest_counts(const stdfs::path& out) {
  json tests = json::parse(slurp(out / "result.json"))["result"]["tests"];
  json own = json::parse(slurp(out / "results.json"));
  int unloaded = 0;
  for (const json& file : own["testResults"]) {
    if (file["assertionResults"].empty() && file["status"] == "failed") ++unloaded;
  }
  std::map<std::string, int> counts = status_counts(tests);
  EXPECT_EQ(tests.size(), own["numTotalTests"].get<size_t>() + unloaded) << tests.dump(2);
  EXPECT_EQ(counts["passed"], own["numPassedTests"].get<int>()) << out;
  EXPECT_EQ(counts["failed"], own["numFailedTests"].get<int>() + unloaded) << out;
  EXPECT_EQ(counts["skipped"], own["numPendingTests"].get<int>() + own["numTodoTests"].get<int>())
      << out;
}

// The run's coverage of one package and phase is what coverage-v8 wrote in its LCOV file.
void expect_lcov_totals(const TempDir& dir, const stdfs::path& out) {
  ASSERT_TRUE(stdfs::exists(out / "coverage" / "lcov.info")) << out;
  auto own_lines = line_totals(slurp(out / "coverage" / "lcov.info"));
  EXPECT_GT(own_lines.first, 0u);
  EXPECT_EQ(line_totals(slurp(latest_run(dir) / "unit.lcov")), own_lines);
}

const json* find_test(const json& tests, const std::string& name) {
  for (const json& t : tests) {
    if (t["name"] == name) return &t;
  }
  return nullptr;
}

// A TCP port on the loopback address that nothing listens on now.
int free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error("no free port");
  }
  ::close(fd);
  return ntohs(addr.sin_port);
}

// A Vitest library with no Vitest configuration at all, as many are published, run with the
// generated configuration: its first run keeps every result and coverage-v8's coverage, a test
// file that cannot load is a failed result with the runner's message, a missing coverage
// provider is named with the command that installs it, and reporters of the user's own keep
// running beside the report the tool reads.
TEST(NodeE2e, VitestLibraryWithoutConfigurationRunsAsItComes) {
  struct Case {
    std::string name;
    std::function<void(const TempDir&)> change;
    std::function<void(const TempDir&, const Ran&, const stdfs::path&)> check;
  };
  std::vector<Case> cases = {
      {"as it comes", [](const TempDir&) {},
       [](const TempDir& dir, const Ran&, const stdfs::path& out) {
         std::string config = slurp(dir.path() / "tolvex-test.yaml");
         EXPECT_NE(config.find("args:\n          - vitest\n          - run\n          - "
                               "--coverage"),
                   std::string::npos)
             << config;
         expect_lcov_totals(dir, out);
         // Nothing but the JSON report went into the package.
         EXPECT_FALSE(stdfs::exists(dir.path() / "coverage"));
       }},
      {"a test file that cannot load",
       [](const TempDir& dir) {
         dir.write("test/render.test.ts",
                   "import { expect, it } from \"vitest\";\n"
                   "import { render } from \"../src/render\";\n"
                   "it(\"renders\", () => expect(render(\"a\")).toBe(\"a\"));\n");
       },
       [](const TempDir& dir, const Ran&, const stdfs::path& out) {
         json tests = json::parse(slurp(out / "result.json"))["result"]["tests"];
         const json* file = find_test(tests, "test/render.test.ts");
         ASSERT_NE(file, nullptr) << tests.dump(2);
         EXPECT_EQ((*file)["status"], "failed");
         EXPECT_NE((*file)["message"].get<std::string>().find("Cannot find module '../src/render'"),
                   std::string::npos)
             << file->dump();
         EXPECT_EQ(find_test(tests, "runner"), nullptr);
         expect_lcov_totals(dir, out);
       }},
      {"no coverage provider installed",
       [](const TempDir& dir) {
         stdfs::remove_all(dir.path() / "node_modules/@vitest/coverage-v8");
       },
       [](const TempDir& dir, const Ran& ran, const stdfs::path& out) {
         std::string expected =
             "Vitest's coverage provider @vitest/coverage-v8 is not installed, so the tests ran "
             "without coverage; add it with `npm install -D @vitest/coverage-v8@3.2.7`";
         EXPECT_NE(ran.err.find(expected), std::string::npos) << ran.err;
         EXPECT_FALSE(stdfs::exists(out / "coverage" / "lcov.info"));
       }},
      {"reporters of its own",
       [](const TempDir& dir) {
         dir.write("vitest.config.ts",
                   "import { defineConfig } from \"vitest/config\";\n"
                   "export default defineConfig({ test: { reporters: [\"verbose\"] } });\n");
       },
       [](const TempDir& dir, const Ran&, const stdfs::path& out) {
         // The verbose reporter lists passing tests, which the default one leaves out.
         EXPECT_NE(slurp(out / "tests.stdout").find("lowers and joins words"), std::string::npos);
         expect_lcov_totals(dir, out);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    testing::npm_package("vitest-plain", dir.path());
    c.change(dir);
    Ran ran = tolvex(dir);
    EXPECT_EQ(ran.status, 1) << ran.out << ran.err;  // one test fails
    EXPECT_EQ(ran.err.find("runner did not write its JSON report"), std::string::npos) << ran.err;
    std::map<std::string, stdfs::path> results = result_dirs(dir);
    ASSERT_EQ(results.count("slugs/slugs/unit"), 1u) << ran.out << ran.err;
    stdfs::path out = results["slugs/slugs/unit"];
    expect_vitest_counts(out);
    c.check(dir, ran, out);
  }
}

// An npm workspace whose test tools are installed once at its root: each member is a package
// of its own, run with the Vitest that npm hoisted.
TEST(NodeE2e, NpmWorkspaceMembersRunWithHoistedVitest) {
  TempDir dir;
  testing::npm_package("npm-workspace", dir.path());
  ASSERT_FALSE(stdfs::exists(dir.path() / "packages/money/node_modules/vitest"));
  Ran ran = tolvex(dir);
  EXPECT_EQ(ran.status, 1) << ran.out << ran.err;  // one test of money fails
  EXPECT_NE(ran.out.find("(1 projects, 2 packages)"), std::string::npos) << ran.out;
  std::map<std::string, stdfs::path> results = result_dirs(dir);
  ASSERT_EQ(results.size(), 2u) << ran.out << ran.err;
  uint64_t found = 0, hit = 0;
  for (const char* member : {"packages/@acme%2Fmoney/unit", "packages/@acme%2Fstrings/unit"}) {
    SCOPED_TRACE(member);
    ASSERT_EQ(results.count(member), 1u);
    expect_vitest_counts(results[member]);
    auto [f, h] = line_totals(slurp(results[member] / "coverage" / "lcov.info"));
    found += f;
    hit += h;
  }
  json money = json::parse(slurp(results["packages/@acme%2Fmoney/unit"] / "result.json"));
  EXPECT_EQ(status_counts(money["result"]["tests"])["passed"], 3);
  EXPECT_GT(found, 0u);
  EXPECT_EQ(line_totals(slurp(latest_run(dir) / "unit.lcov")), std::make_pair(found, hit));
}

// An app as the official Vue generator makes it (TypeScript, Vitest, Playwright): its
// component test runs in the unit phase with coverage of the .vue files, and its Playwright
// tests run in the ui phase, where the one that passed only on its retry is failed with word
// of its first failure. The Playwright specs are not counted as unit tests.
TEST(NodeE2e, GeneratedVueAppRunsUnitAndBrowserTests) {
  TempDir dir;
  testing::npm_package("vue-app", dir.path());
  RunOptions opts = testing::coverage_tool_env(dir.path());
  Ran ran = [&] {
    for (auto& [name, value] : testing::npm_env()) opts.set_env[name] = value;
    opts.set_env["E2E_PORT"] = std::to_string(free_port());
    opts.unset_env.insert(opts.unset_env.end(), {"VITEST_JSON_REPORT", "VITEST_COVERAGE_DIR",
                                                 "PLAYWRIGHT_JSON_OUTPUT_FILE"});
    return testing::tolvex({"--no-open"}, opts);
  }();
  EXPECT_EQ(ran.status, 1) << ran.out << ran.err;  // the flaky test fails
  std::string config = slurp(dir.path() / "tolvex-test.yaml");
  EXPECT_NE(config.find("          command: npx\n          args:\n          - playwright\n"
                        "          - test\n"),
            std::string::npos)
      << config;
  EXPECT_NE(ran.out.find("  vue/vue-app \u2014 unit, ui (1 unit test(s))\n"), std::string::npos)
      << ran.out;

  std::map<std::string, stdfs::path> results = result_dirs(dir);
  ASSERT_EQ(results.count("vue/vue-app/unit"), 1u) << ran.out << ran.err;
  ASSERT_EQ(results.count("vue/vue-app/ui"), 1u) << ran.out << ran.err;
  stdfs::path unit = results["vue/vue-app/unit"];
  expect_vitest_counts(unit);
  expect_lcov_totals(dir, unit);
  EXPECT_NE(slurp(unit / "coverage" / "lcov.info").find("HelloWorld.vue"), std::string::npos);

  stdfs::path ui = results["vue/vue-app/ui"];
  json tests = json::parse(slurp(ui / "result.json"))["result"]["tests"];
  json own = json::parse(slurp(ui / "results.json"));  // Playwright's own JSON report
  ASSERT_EQ(own["stats"]["flaky"], 1) << own["stats"].dump();
  std::map<std::string, int> counts = status_counts(tests);
  EXPECT_EQ(counts["passed"], own["stats"]["expected"].get<int>());
  EXPECT_EQ(counts["failed"],
            own["stats"]["unexpected"].get<int>() + own["stats"]["flaky"].get<int>());
  const json* flaky = find_test(tests, "vue.spec.ts:11:shows the documentation link [chromium]");
  ASSERT_NE(flaky, nullptr) << tests.dump(2);
  EXPECT_EQ((*flaky)["status"], "failed");
  EXPECT_EQ(
      (*flaky)["message"].get<std::string>().rfind(
          "flaky: passed on retry 1; first failure: Error: the first attempt loses the race", 0),
      0u)
      << flaky->dump();
}

// A package whose only tests are Playwright's gets a configuration that runs them.
TEST(NodeE2e, PlaywrightOnlyPackageIsGeneratedWithItsUiRunner) {
  TempDir dir;
  testing::npm_package("playwright-app", dir.path());
  Ran ran = tolvex(dir);
  EXPECT_EQ(ran.status, 1) << ran.out << ran.err;  // one test fails
  EXPECT_NE(ran.out.find("  playwright/playwright-app \u2014 ui\n"), std::string::npos) << ran.out;
  std::map<std::string, stdfs::path> results = result_dirs(dir);
  ASSERT_EQ(results.count("playwright/playwright-app/ui"), 1u) << ran.out << ran.err;
  json tests = json::parse(
      slurp(results["playwright/playwright-app/ui"] / "result.json"))["result"]["tests"];
  std::map<std::string, int> counts = status_counts(tests);
  EXPECT_EQ(counts["passed"], 1);
  EXPECT_EQ(counts["failed"], 1);
}

}  // namespace
}  // namespace tolvex
