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

// With root "/r" this gives cwd "/r/web" and output "/r/out", the prefixes that `ArgumentLists`
// writes into its expected lists.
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

// Only `common::Error` is caught, and a run that succeeds yields "no error", so an `EXPECT_EQ` on
// the result shows the difference instead of throwing out of the test.
std::string error_of(const std::string& name, const common::AdapterRequest& r) {
  try {
    run(name, r);
  } catch (const common::Error& e) {
    return e.joined();
  }
  return "no error";
}

TEST(NodeAdapters, ArgumentLists) {
  // With `GITHUB_ACTIONS` unset, an empty reporter list becomes just "default"; set to "true" it
  // would add "github-actions" to every Vitest list.
  ScopedEnv actions("GITHUB_ACTIONS", std::nullopt);
  const std::string c = "/r/web", o = "/r/out";
  // "/r" does not exist, so no package resolves and the script path is the fallback below the
  // cwd's own node_modules.
  const std::string vitest = c + "/node_modules/vitest/vitest.mjs";
  const std::string playwright = c + "/node_modules/@playwright/test/cli.js";
  // Without a configuration that sends them itself, the report and the coverage are asked for
  // on the command line, with Vitest's default reporter kept.
  const Args report = {"--reporter=default", "--reporter=json",
                       "--outputFile.json=" + o + "/results.json"};
  // Expected only with coverage on, since no configuration file here sends coverage itself.
  const Args lcov = {"--coverage.reporter=lcov", "--coverage.reportsDirectory=" + o + "/coverage"};
  auto join = [](std::initializer_list<Args> parts) {
    Args out;
    for (const Args& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  struct Case {
    std::string name;
    Args args;
    bool coverage;
    Args expected;
  };
  // For example, the playwright case {"--coverage"} without coverage keeps no "test": the list was
  // not empty when the default was checked, and "--coverage" is erased only afterwards.
  std::vector<Case> cases = {
      {"vitest", {}, false, join({{vitest, "run"}, report})},
      {"vitest", {"vitest", "run", "--coverage"}, false, join({{vitest, "run"}, report})},
      {"vitest",
       {"vitest", "run", "--coverage"},
       true,
       join({{vitest, "run", "--coverage"}, report, lcov, {"--coverage.reportOnFailure"}})},
      {"vitest",
       {},
       true,
       join({{vitest, "run", "--coverage"}, report, lcov, {"--coverage.reportOnFailure"}})},
      // Vitest drops "--coverage.*" options given before "--coverage".
      {"vitest",
       {"run", "--coverage.reportOnFailure=false"},
       true,
       join({{vitest, "run", "--coverage", "--coverage.reportOnFailure=false"}, report, lcov})},
      {"vitest", {"exec", "vitest"}, false, join({{vitest, "exec", "vitest"}, report})},
      // Reporters the user names on the command line stay, the JSON one joins them.
      {"vitest",
       {"run", "--reporter=dot"},
       false,
       {vitest, "run", "--reporter=dot", "--reporter=json",
        "--outputFile.json=" + o + "/results.json"}},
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
    // The name and the argument count are printed to tell apart cases that share a tool name.
    EXPECT_EQ(node_args(k.name, r), k.expected) << k.name << " " << k.args.size();
  }
}

TEST(NodeAdapters, VitestSettingsFollowThePackagesConfiguration) {
  ScopedEnv actions("GITHUB_ACTIONS", std::nullopt);
  TempDir dir;
  common::AdapterRequest r = node_request(dir.path());
  r.coverage = true;
  // Hoisted to the workspace root.
  dir.write("node_modules/vitest/vitest.mjs", "");
  const std::string script = (dir.path() / "node_modules/vitest/vitest.mjs").string();
  const std::string o = r.output.string();
  struct Case {
    std::string name;
    std::string config;  // "web/vitest.config.ts"; empty for none
    Args expected;
  };
  // In "its own reporters" the configured reporters are repeated by name on the command line (the
  // junit options are not), because a command-line reporter would replace them; "only the coverage
  // itself" omits the LCOV settings but still adds the report ones.
  std::vector<Case> cases = {
      {"sends both itself",
       "reporters: process.env.VITEST_JSON_REPORT ? ['default', 'json'] : ['default'],\n"
       "outputFile: { json: process.env.VITEST_JSON_REPORT },\n"
       "coverage: { reporter: ['lcov'], reportsDirectory: process.env.VITEST_COVERAGE_DIR }\n",
       {script, "run", "--coverage", "--coverage.reportOnFailure"}},
      {"its own reporters",
       "reporters: ['verbose', ['junit', { outputFile: 'junit.xml' }]]",
       {script, "run", "--coverage", "--reporter=verbose", "--reporter=junit", "--reporter=json",
        "--outputFile.json=" + o + "/results.json", "--coverage.reporter=lcov",
        "--coverage.reportsDirectory=" + o + "/coverage", "--coverage.reportOnFailure"}},
      {"only the coverage itself",
       "coverage: { reportsDirectory: process.env.VITEST_COVERAGE_DIR }",
       {script, "run", "--coverage", "--reporter=default", "--reporter=json",
        "--outputFile.json=" + o + "/results.json", "--coverage.reportOnFailure"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case overwrites the same file, so no setting from an earlier case carries into the
    // next.
    dir.write("web/vitest.config.ts", "export default { test: {" + c.config + "} }\n");
    EXPECT_EQ(node_args("vitest", r), c.expected);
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
  dir.write("web/node_modules/vitest/vitest.mjs", "");
  // These files are placed without coverage being requested: the response lists whatever ".info"
  // files sit below "coverage".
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
  // Coverage is off in this request, so the recorded run carries no coverage arguments, only the
  // default and JSON reporters.
  EXPECT_EQ(runs.back(),
            (Args{(r.cwd / "node_modules/vitest/vitest.mjs").string(), "run", "--reporter=default",
                  "--reporter=json", "--outputFile.json=" + (r.output / "results.json").string()}));
  std::string env = common::fs::read_bytes(dir.path() / "node.env");
  // The leading "\n" and trailing ":" require the package's node_modules/.bin to be the first
  // `PATH` entry the runner sees.
  EXPECT_NE(env.find("\nPATH=" + (r.cwd / "node_modules/.bin").string() + ":"), std::string::npos);
  EXPECT_NE(env.find("VITEST_JSON_REPORT=" + (r.output / "results.json").string() + "\n"),
            std::string::npos);
  // The coverage directory variable is set only when coverage is on.
  EXPECT_EQ(env.find("VITEST_COVERAGE_DIR="), std::string::npos);

  // No report at all: the error says what the runner said.
  ScopedEnv no_report("REPORT", (dir.path() / "missing.json").string());
  stdfs::remove(r.output / "results.json");
  EXPECT_EQ(error_of("vitest", r),
            "runner did not write its JSON report: No such file or directory (os error 2)");
  testing::standin(
      dir, "node",
      "[ \"$1\" = --version ] && exit 0\n"
      "printf '\\033[31mError\\033[39m: Cannot find module x\\n\\n  at load\\n' >&2; exit 3");
  // Colour codes and the blank line are stripped from the runner's error output, and the exit
  // status is given with it.
  EXPECT_EQ(error_of("vitest", r),
            "runner did not write its JSON report: vitest exited with status 3:\nError: Cannot "
            "find module x\n  at load: No such file or directory (os error 2)");

  // Of a long error output, its last lines.
  testing::standin(dir, "node",
                   "[ \"$1\" = --version ] && exit 0\n"
                   "yes noise | head -n 200000 >&2; echo 'Error: the end' >&2; exit 1");
  // 200000 lines of noise are far beyond the 64 KiB tail, so only the last 20 non-blank lines come
  // back: 19 "noise" lines and the final error.
  std::string tail_error = error_of("vitest", r);
  std::string noise;
  for (int i = 0; i < 19; ++i) noise += "noise\n";
  EXPECT_EQ(tail_error, "runner did not write its JSON report: vitest exited with status 1:\n" +
                            noise + "Error: the end: No such file or directory (os error 2)");

  // Not installed in the package nor above it.
  stdfs::remove_all(r.cwd / "node_modules");
  // With node_modules gone in both places, the check for the script fails before node is run.
  EXPECT_EQ(error_of("vitest", r),
            "vitest is not installed for " + r.cwd.string() +
                ": no node_modules/vitest in it or a directory above it; install the package's "
                "dependencies (npm install)");
}

TEST(NodeAdapters, NodeIsRequiredOnTheHostButNotInAContainer) {
  TempDir dir;
  // An empty `PATH`, with `NVM_BIN` and `HOME` unset, leaves node lookup no place to find a binary
  // except the fixed ones checked below.
  ScopedEnv path("PATH", (dir.path() / "empty").string());
  ScopedEnv nvm("NVM_BIN", std::nullopt);
  ScopedEnv home("HOME", std::nullopt);
  if (stdfs::exists("/usr/local/bin/node") || stdfs::exists("/opt/homebrew/bin/node")) {
    GTEST_SKIP() << "this machine has node in a fixed candidate place";
  }
  common::AdapterRequest r = node_request(dir.path());
  EXPECT_EQ(error_of("playwright", r), "Node.js is required");
  // The failure comes before any process starts, so no output log is written.
  EXPECT_FALSE(stdfs::exists(r.output / "tests.stdout"));

  std::filesystem::create_directories(dir.path() / ".git");
  ScopedEnv docker_path("PATH",
                        (testing::source_dir() / "tests/fixtures/bin").string() + ":/usr/bin:/bin");
  ScopedEnv log("DOCKER_STANDIN_LOG", (dir.path() / "docker").string());
  r.execution = common::ExecutionMode::Container;
  r.coverage = true;
  r.options["image"] = "node:20";
  dir.write("web/node_modules/vitest/vitest.mjs", "");
  // With the v8 coverage package present in the package, coverage is not dropped, and "--coverage"
  // appears in the container's arguments.
  dir.write("web/node_modules/@vitest/coverage-v8/package.json", "{}");
  // The report is written beforehand, so the run finds one once the container command returns.
  dir.write("out/results.json", R"({"testResults":[]})");
  EXPECT_TRUE(run("vitest", r).success);
  std::string args = common::fs::read_bytes(dir.path() / "docker.args");
  // In the container the program is plain "node" and every host path below the root appears under
  // "/workspace".
  EXPECT_NE(args.find("\nnode:20\nnode\n/workspace/web/node_modules/vitest/vitest.mjs\nrun\n"
                      "--coverage\n--reporter=default\n--reporter=json\n"
                      "--outputFile.json=/workspace/out/results.json\n"),
            std::string::npos)
      << args;
  std::string env = common::fs::read_bytes(dir.path() / "docker.env");
  EXPECT_NE(env.find("VITEST_COVERAGE_DIR=/workspace/out/coverage\n"), std::string::npos) << env;
}

// Each inner list becomes one spec in "a.spec.ts" with a single passed result, its paths given as
// PNG screenshot attachments.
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
  dir.write("web/node_modules/@playwright/test/cli.js", "");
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
  // Copies are named "{test}-{attachment}-{file name}", so two "shot.png" files from test 2 become
  // "2-0-shot.png" and "2-1-shot.png" without one overwriting the other.
  EXPECT_EQ(response.tests[2].attachments.at(0).path, imported / "2-0-shot.png");
  EXPECT_EQ(response.tests[2].attachments.at(1).path, imported / "2-1-shot.png");
  EXPECT_EQ(common::fs::read_bytes(imported / "2-0-shot.png"), "1");
  EXPECT_EQ(common::fs::read_bytes(imported / "2-1-shot.png"), "2");

  dir.write("report.json", playwright_report({{(outside.path() / "secret.png").string()}}));
  // A file outside the repository root is refused for the whole run.
  EXPECT_EQ(error_of("playwright", r), "Playwright attachment escapes workspace");
  // A link inside the repository to a file outside it is refused as well.
  stdfs::create_symlink(outside.path() / "secret.png", dir.path() / "web/link.png");
  dir.write("report.json", playwright_report({{"link.png"}}));
  EXPECT_EQ(error_of("playwright", r), "Playwright attachment escapes workspace");
  dir.write("report.json", playwright_report({{"missing.png"}}));
  // A missing attachment fails while its path is being resolved, and the error is only the
  // operating system's text.
  EXPECT_EQ(error_of("playwright", r), "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace tolvex::adapters::builtins
