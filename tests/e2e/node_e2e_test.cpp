// The Vitest and Playwright adapters on real npm packages (tests/fixtures/npm), run through the
// built tolvex-test: a TypeScript library with passing, failing, skipped and loop-made tests
// and coverage-v8, and a Playwright package on Debian's Chromium whose failing test leaves a
// screenshot.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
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
  std::string index = slurp(latest_run(dir) / "reports" / "index.html");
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

TEST(NodeE2e, VitestWithoutItsJsonReportSaysWhatToAdd) {
  TempDir dir;
  write_repo(dir, true, false);
  dir.write("web/lib/vitest.config.ts",
            "import { defineConfig } from \"vitest/config\";\n"
            "export default defineConfig({ test: { include: [\"test/**/*.test.ts\"] } });\n");
  Ran ran = tolvex(dir, {"--no-coverage"});
  EXPECT_EQ(ran.status, 1);
  json saved = json::parse(slurp(output_dir(dir, "lib", "unit") / "result.json"));
  std::string diagnostics = saved["result"]["diagnostics"].dump();
  EXPECT_NE(diagnostics.find("runner did not write its JSON report"), std::string::npos);
  EXPECT_NE(diagnostics.find("outputFile: { json: process.env.VITEST_JSON_REPORT }"),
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

}  // namespace
}  // namespace tolvex
