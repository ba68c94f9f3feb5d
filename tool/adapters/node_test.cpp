#include "tool/adapters/node.hpp"

#include <gtest/gtest.h>

#include "common/env.hpp"
#include "common/error.hpp"
#include "common/fs.hpp"
#include "tests/support/process_support.hpp"
#include "tests/support/standin.hpp"
#include "tests/support/test_support.hpp"
#include "tool/adapters/builtins.hpp"

namespace tolvex::adapters::builtins {
namespace {

using testing::ScopedEnv;
using testing::TempDir;
using Args = std::vector<std::string>;
namespace stdfs = std::filesystem;

common::AdapterRequest node_request(const stdfs::path& root, Args args = {}) {
  common::AdapterRequest r;
  r.project = "proj";
  r.package = "web";
  r.phase = "unit";
  r.root = root;
  r.cwd = root / "web";
  r.manifest = root / "web/package.json";
  r.output = root / "out";
  r.args = std::move(args);
  return r;
}

std::string error_of(const std::string& name, const common::AdapterRequest& r) {
  try {
    run(name, r);
  } catch (const common::Error& e) {
    return e.joined();
  }
  return "no error";
}

TEST(NodeAdapters, ArgumentLists) {
  const std::string c = "/r/web", o = "/r/out";
  const std::string vitest = c + "/node_modules/vitest/vitest.mjs";
  const std::string playwright = c + "/node_modules/@playwright/test/cli.js";
  struct Case {
    std::string name;
    Args args;
    bool coverage;
    Args expected;
  };
  std::vector<Case> cases = {
      {"vitest", {}, false, {vitest, "run"}},
      {"vitest", {"vitest", "run", "--coverage"}, false, {vitest, "run"}},
      {"vitest",
       {"vitest", "run", "--coverage"},
       true,
       {vitest, "run", "--coverage", "--coverage.reportOnFailure"}},
      {"vitest", {}, true, {vitest, "run", "--coverage", "--coverage.reportOnFailure"}},
      {"vitest",
       {"run", "--coverage.reportOnFailure=false"},
       true,
       {vitest, "run", "--coverage.reportOnFailure=false", "--coverage"}},
      {"vitest", {"exec", "vitest"}, false, {vitest, "exec", "vitest"}},
      {"playwright",
       {"exec", "playwright", "test", "--project=chromium"},
       false,
       {playwright, "test", "--project=chromium", "--reporter=json", "--output",
        o + "/attachments"}},
      {"playwright",
       {"--coverage"},
       false,
       {playwright, "--reporter=json", "--output", o + "/attachments"}},
      {"playwright",
       {},
       true,
       {playwright, "test", "--reporter=json", "--output", o + "/attachments"}},
      {"playwright",
       {"--coverage"},
       true,
       {playwright, "--coverage", "--reporter=json", "--output", o + "/attachments"}},
  };
  for (const Case& k : cases) {
    common::AdapterRequest r = node_request("/r", k.args);
    r.coverage = k.coverage;
    EXPECT_EQ(node_args(k.name, r), k.expected) << k.name << " " << k.args.size();
  }
}

TEST(NodeAdapters, VitestThroughNodeFoundOnThePath) {
  TempDir dir;
  // The stand-in node copies the report the test prepared to where the adapter asks for it.
  testing::standin(dir, "node",
                   "env > \"$TOLVEX_TEST_ADAPTER_OUTPUT/../node.env\"\n"
                   "[ \"$1\" = --version ] && exit 0\n"
                   "cp \"$REPORT\" \"$VITEST_JSON_REPORT\" 2>/dev/null; exit 1");
  ScopedEnv path("PATH", (dir.path() / "bin").string() + ":/usr/bin:/bin");
  dir.write("report.json",
            R"({"testResults":[{"name":"/r/web/a.test.ts","assertionResults":[)"
            R"({"fullName":"a works","status":"passed","duration":3},)"
            R"({"fullName":"a fails","status":"failed","failureMessages":["boom"]}]}]})");
  ScopedEnv report("REPORT", (dir.path() / "report.json").string());
  common::AdapterRequest r = node_request(dir.path());
  stdfs::create_directories(r.cwd);
  dir.write("out/coverage/lcov.info", "");
  dir.write("out/coverage/sub/b.info", "");
  common::AdapterResponse response = run("vitest", r);
  EXPECT_FALSE(response.success);
  ASSERT_EQ(response.tests.size(), 2u);
  EXPECT_EQ(response.tests[1].message, "boom");
  // Listed without coverage too.
  EXPECT_EQ(response.coverage, (std::vector<stdfs::path>{r.output / "coverage/lcov.info",
                                                         r.output / "coverage/sub/b.info"}));
  auto runs = testing::standin_runs(dir, "node");
  ASSERT_FALSE(runs.empty());
  EXPECT_EQ(runs.back(), (Args{(r.cwd / "node_modules/vitest/vitest.mjs").string(), "run"}));
  std::string env = common::fs::read_bytes(dir.path() / "node.env");
  EXPECT_NE(env.find("\nPATH=" + (r.cwd / "node_modules/.bin").string() + ":"), std::string::npos);
  EXPECT_NE(env.find("VITEST_JSON_REPORT=" + (r.output / "results.json").string() + "\n"),
            std::string::npos);
  EXPECT_EQ(env.find("VITEST_COVERAGE_DIR="), std::string::npos);

  // No report at all.
  ScopedEnv no_report("REPORT", (dir.path() / "missing.json").string());
  stdfs::remove(r.output / "results.json");
  EXPECT_EQ(error_of("vitest", r),
            "runner did not write its JSON report: add the JSON reporter and its output file "
            "to the Vitest configuration: reporters: [\"default\", \"json\"], outputFile: "
            "{ json: process.env.VITEST_JSON_REPORT }: No such file or directory (os error 2)");
}

TEST(NodeAdapters, NodeIsRequiredOnTheHostButNotInAContainer) {
  TempDir dir;
  ScopedEnv path("PATH", (dir.path() / "empty").string());
  ScopedEnv nvm("NVM_BIN", std::nullopt);
  ScopedEnv home("HOME", std::nullopt);
  if (stdfs::exists("/usr/local/bin/node") || stdfs::exists("/opt/homebrew/bin/node")) {
    GTEST_SKIP() << "this machine has node in a fixed candidate place";
  }
  common::AdapterRequest r = node_request(dir.path());
  EXPECT_EQ(error_of("playwright", r), "Node.js is required");
  EXPECT_FALSE(stdfs::exists(r.output / "tests.stdout"));

  std::filesystem::create_directories(dir.path() / ".git");
  ScopedEnv docker_path("PATH",
                        (testing::source_dir() / "tests/fixtures/bin").string() + ":/usr/bin:/bin");
  ScopedEnv log("DOCKER_STANDIN_LOG", (dir.path() / "docker").string());
  r.execution = common::ExecutionMode::Container;
  r.coverage = true;
  r.options["image"] = "node:20";
  dir.write("out/results.json", R"({"testResults":[]})");
  EXPECT_TRUE(run("vitest", r).success);
  std::string args = common::fs::read_bytes(dir.path() / "docker.args");
  EXPECT_NE(args.find("\nnode:20\nnode\n/workspace/web/node_modules/vitest/vitest.mjs\nrun\n"
                      "--coverage\n"),
            std::string::npos)
      << args;
  std::string env = common::fs::read_bytes(dir.path() / "docker.env");
  EXPECT_NE(env.find("VITEST_COVERAGE_DIR=/workspace/out/coverage\n"), std::string::npos) << env;
}

std::string playwright_report(const std::vector<std::vector<std::string>>& attachments) {
  nlohmann::json specs = nlohmann::json::array();
  for (size_t i = 0; i < attachments.size(); ++i) {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& p : attachments[i]) {
      list.push_back({{"name", "screenshot"}, {"path", p}, {"contentType", "image/png"}});
    }
    specs.push_back(
        {{"title", "t" + std::to_string(i)},
         {"file", "a.spec.ts"},
         {"line", 1},
         {"tests",
          {{{"projectName", "chromium"},
            {"status", "expected"},
            {"results", {{{"status", "passed"}, {"duration", 1}, {"attachments", list}}}}}}}});
  }
  return nlohmann::json{{"suites", {{{"title", "a.spec.ts"}, {"specs", specs}}}}}.dump();
}

TEST(NodeAdapters, PlaywrightAttachmentsAreKeptCopiedOrRefused) {
  TempDir outside;
  outside.write("secret.png", "s");
  TempDir dir;
  std::filesystem::create_directories(dir.path() / ".git");
  testing::standin(dir, "node",
                   "[ \"$1\" = --version ] && exit 0\n"
                   "cp \"$REPORT\" \"$PLAYWRIGHT_JSON_OUTPUT_FILE\"");
  ScopedEnv path("PATH", (dir.path() / "bin").string() + ":/usr/bin:/bin");
  dir.write("out/attachments/own.png", "o");
  dir.write("web/a/shot.png", "1");
  dir.write("web/b/shot.png", "2");
  common::AdapterRequest r = node_request(dir.path());
  r.phase = "ui";
  dir.write("report.json", playwright_report({{"/workspace/out/attachments/own.png"},
                                              {},
                                              {"a/shot.png", "/workspace/web/b/shot.png"}}));
  ScopedEnv report("REPORT", (dir.path() / "report.json").string());
  common::AdapterResponse response = run("playwright", r);
  EXPECT_TRUE(response.success);
  ASSERT_EQ(response.tests.size(), 3u);
  // Inside the output directory: unchanged, container path text included.
  EXPECT_EQ(response.tests[0].attachments.at(0).path, "/workspace/out/attachments/own.png");
  stdfs::path imported = r.output / "imported-attachments";
  EXPECT_EQ(response.tests[2].attachments.at(0).path, imported / "2-0-shot.png");
  EXPECT_EQ(response.tests[2].attachments.at(1).path, imported / "2-1-shot.png");
  EXPECT_EQ(common::fs::read_bytes(imported / "2-0-shot.png"), "1");
  EXPECT_EQ(common::fs::read_bytes(imported / "2-1-shot.png"), "2");

  dir.write("report.json", playwright_report({{(outside.path() / "secret.png").string()}}));
  EXPECT_EQ(error_of("playwright", r), "Playwright attachment escapes workspace");
  // A link inside the repository to a file outside it is refused as well.
  stdfs::create_symlink(outside.path() / "secret.png", dir.path() / "web/link.png");
  dir.write("report.json", playwright_report({{"link.png"}}));
  EXPECT_EQ(error_of("playwright", r), "Playwright attachment escapes workspace");
  dir.write("report.json", playwright_report({{"missing.png"}}));
  EXPECT_EQ(error_of("playwright", r), "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace tolvex::adapters::builtins
