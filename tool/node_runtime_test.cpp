/*
 * Tests the node runtime helpers against temporary directories and scoped environment variables.
 * Shell scripts that exit with a chosen status serve as node executables. The tests cover
 * candidate order, node resolution, PATH building, argument stripping and package resolution. They
 * also check what Vitest and Playwright configurations are read to say.
 */
#include "tool/node_runtime.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>

#include "tests/support/process_support.hpp"
#include "tests/support/test_support.hpp"

namespace tolvex::node_runtime {
namespace {

using testing::ScopedEnv;
using testing::TempDir;
namespace stdfs = std::filesystem;

/// Writes an executable shell script.
stdfs::path script(const TempDir& dir, const std::string& relative, const std::string& body) {
  // The shebang line and mode 0755 let the file be started as a program by answers_version.
  stdfs::path p = dir.write(relative, "#!/bin/sh\n" + body + "\n");
  ::chmod(p.c_str(), 0755);
  return p;
}

TEST(NodeRuntime, CandidatesTryNvmBinThenVersionsInReverseBytewiseOrder) {
  TempDir home;
  // Bytewise order sorts these as 18.19.0, 20.11.0, 9.11.2, so the expected list below differs
  // from numeric version order.
  for (std::string v : {"18.19.0", "20.11.0", "9.11.2"}) {
    stdfs::create_directories(home.path() / ".nvm/versions/node" / v);
  }
  home.write(".nvm/versions/node/a-file", "");  // every entry counts, whatever its kind
  ScopedEnv nvm("NVM_BIN", "/n/bin");
  ScopedEnv h("HOME", home.path().string());
  stdfs::path versions = home.path() / ".nvm/versions/node";
  // "a-file" sorts after every digit-led name bytewise, so after reversal it comes first among the
  // version entries.
  std::vector<stdfs::path> expected = {"/n/bin/node",
                                       versions / "a-file/bin/node",
                                       versions / "9.11.2/bin/node",
                                       versions / "20.11.0/bin/node",
                                       versions / "18.19.0/bin/node",
                                       "/opt/homebrew/bin/node",
                                       "/usr/local/bin/node"};
  EXPECT_EQ(node_binary_candidates(), expected);

  // With both variables removed, only the two fixed places remain.
  ScopedEnv no_nvm("NVM_BIN", std::nullopt);
  ScopedEnv no_home("HOME", std::nullopt);
  EXPECT_EQ(node_binary_candidates(),
            (std::vector<stdfs::path>{"/opt/homebrew/bin/node", "/usr/local/bin/node"}));
}

TEST(NodeRuntime, ResolvesNodeOnPathThenTheFirstWorkingCandidate) {
  // A node in a fixed place would answer before the failing cases below and break the expected
  // nullopt at the end.
  if (stdfs::exists("/usr/local/bin/node") || stdfs::exists("/opt/homebrew/bin/node")) {
    GTEST_SKIP() << "this machine has node in a fixed candidate place";
  }
  TempDir dir;
  // This script exits with status 1, so answers_version rejects it.
  script(dir, "broken/node", "exit 1");
  script(dir, "good/bin/node", "echo v20.0.0");
  // This is the single version under HOME's nvm tree, tried after NVM_BIN's node.
  script(dir, "home/.nvm/versions/node/20.0.0/bin/node", "echo v20.0.0");
  ScopedEnv home("HOME", (dir.path() / "home").string());

  // A node on PATH that answers wins with the bare name.
  {
    // A PATH holding only good/bin lets the bare "node" answer, so resolution stops before the
    // candidates.
    ScopedEnv path("PATH", (dir.path() / "good/bin").string());
    ScopedEnv nvm("NVM_BIN", std::nullopt);
    EXPECT_EQ(resolve_node_binary(), stdfs::path("node"));
  }
  // A failing node on PATH gives way to NVM_BIN's.
  ScopedEnv path("PATH", (dir.path() / "broken").string());
  {
    // PATH's node now exits 1, so NVM_BIN's answering node is returned as its full path.
    ScopedEnv nvm("NVM_BIN", (dir.path() / "good/bin").string());
    EXPECT_EQ(resolve_node_binary(), dir.path() / "good/bin/node");
  }
  // A missing NVM_BIN node is skipped for the nvm installation below HOME.
  {
    // A directory with no node in it fails to start, so the next candidate, the one under HOME, is
    // chosen.
    ScopedEnv nvm("NVM_BIN", (dir.path() / "missing").string());
    EXPECT_EQ(resolve_node_binary(), dir.path() / "home/.nvm/versions/node/20.0.0/bin/node");
  }
  ScopedEnv nvm("NVM_BIN", std::nullopt);
  ScopedEnv no_home("HOME", std::nullopt);
  // With PATH failing and no NVM_BIN or HOME, only the fixed places are left, and the skip above
  // ensures they are absent.
  EXPECT_EQ(resolve_node_binary(), std::nullopt);
}

TEST(NodeRuntime, AugmentedPathPutsTheToolsAndNodeDirectoriesFirst) {
  TempDir empty_home;
  ScopedEnv nvm("NVM_BIN", "/n/bin");
  ScopedEnv home("HOME", empty_home.path().string());
  // The inherited PATH already holds /n/bin, the same directory NVM_BIN points to.
  ScopedEnv path("PATH", "/usr/bin:/n/bin");
  // Only whole entries are compared: /n/bin inside the inherited PATH stays.
  EXPECT_EQ(augmented_path("/repo/web"),
            "/repo/web/node_modules/.bin:/n/bin:/opt/homebrew/bin:/usr/local/bin:/usr/bin:/n/bin");
  // NVM_BIN now equals a fixed place, so /usr/local/bin appears once, ahead of /opt/homebrew/bin.
  // With PATH unset nothing is appended, and the relative package directory stays relative.
  ScopedEnv same_nvm("NVM_BIN", "/usr/local/bin");
  ScopedEnv no_path("PATH", std::nullopt);
  EXPECT_EQ(augmented_path("web"), "web/node_modules/.bin:/usr/local/bin:/opt/homebrew/bin");
}

TEST(NodeRuntime, PushUniqueSkipsEmptyAndRepeatedEntries) {
  std::vector<std::string> list;
  // The empty entry and the second "a" are dropped; "a/" is kept as a separate text.
  for (std::string entry : {"a", "", "b", "a", "a/"}) push_unique(list, entry);
  EXPECT_EQ(list, (std::vector<std::string>{"a", "b", "a/"}));
}

TEST(NodeRuntime, UserArgumentsLoseTheToolsOwnName) {
  using Args = std::vector<std::string>;
  struct Case {
    Args in;
    Args vitest;
    Args playwright;
  };
  // Each case lists the input, then the vitest result, then the playwright result.
  // {"exec","vitest"} stays whole because nothing follows the name, and {"run","vitest"} stays
  // because only a leading name is stripped.
  std::vector<Case> cases = {
      {{}, {}, {}},
      {{"vitest", "run", "--coverage"}, {"run", "--coverage"}, {"vitest", "run", "--coverage"}},
      {{"vitest"}, {}, {"vitest"}},
      {{"exec", "vitest"}, {"exec", "vitest"}, {"exec", "vitest"}},
      {{"exec", "vitest", "run"}, {"run"}, {"exec", "vitest", "run"}},
      {{"exec", "playwright", "test", "--project=chromium"},
       {"exec", "playwright", "test", "--project=chromium"},
       {"test", "--project=chromium"}},
      {{"playwright", "exec", "playwright"},
       {"playwright", "exec", "playwright"},
       {"exec", "playwright"}},
      {{"run", "vitest"}, {"run", "vitest"}, {"run", "vitest"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(vitest_run_args(c.in), c.vitest);
    EXPECT_EQ(playwright_run_args(c.in), c.playwright);
  }
}

TEST(NodeRuntime, PackagesResolveAsNodeFindsThem) {
  TempDir dir;
  stdfs::path root = dir.path();
  // The hoisted copies sit at the root. Package a also has its own vitest, while package b has
  // none.
  stdfs::create_directories(root / "node_modules/vitest");
  stdfs::create_directories(root / "node_modules/@vitest/coverage-v8");
  stdfs::create_directories(root / "packages/a/node_modules/vitest");
  stdfs::create_directories(root / "packages/b/src");
  // A package's own copy comes first, then the hoisted one above it.
  EXPECT_EQ(resolve_package(root / "packages/a", "vitest"),
            root / "packages/a/node_modules/vitest");
  EXPECT_EQ(resolve_package(root / "packages/b", "vitest"), root / "node_modules/vitest");
  // A trailing separator on the start directory still finds the hoisted scoped package.
  EXPECT_EQ(resolve_package(root / "packages/b/src/", "@vitest/coverage-v8"),
            root / "node_modules/@vitest/coverage-v8");
  // Vitest's own directory resolves from the node_modules above it, not from inside it.
  EXPECT_EQ(resolve_package(root / "node_modules/vitest", "@vitest/coverage-v8"),
            root / "node_modules/@vitest/coverage-v8");
  EXPECT_EQ(resolve_package(root / "packages/b", "@playwright/test"), std::nullopt);
  // A file of the package's name is no package.
  dir.write("packages/b/node_modules/jsdom", "");
  EXPECT_EQ(resolve_package(root / "packages/b", "jsdom"), std::nullopt);
}

TEST(NodeRuntime, WhatAVitestConfigurationSets) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> files;  // below the package "web"
    std::vector<std::string> args;
    std::string file;  // the configuration found, relative to the root; "" for none
    bool sends_report = false;
    bool has_json = false;
    bool sends_coverage = false;
    std::vector<std::string> reporters;
    std::string provider = "v8";
  };
  // reporters here is a conditional expression, so no names are read, but the quoted "json" still
  // sets has_json_reporter and 'istanbul' sets the provider.
  const std::string conventional =
      "export default defineConfig({ test: {\n"
      "  reporters: process.env.VITEST_JSON_REPORT ? [\"default\", \"json\"] : [\"default\"],\n"
      "  outputFile: { json: process.env.VITEST_JSON_REPORT },\n"
      "  coverage: { provider: 'istanbul', reportsDirectory: process.env.VITEST_COVERAGE_DIR },\n"
      "} })\n";
  // In "vitest.config before vite.config", the reporters in vite.config.ts are never read because
  // vitest.config.cjs is found first. In "named by the user", --config wins over the
  // web/vitest.config.ts that the search would find.
  std::vector<Case> cases = {
      {"none", {}, {}, ""},
      {"the convention",
       {{"web/vitest.config.ts", conventional}},
       {},
       "web/vitest.config.ts",
       true,
       true,
       true,
       {},
       "istanbul"},
      {"reporters of its own",
       {{"web/vitest.config.mts",
         "test: { reporters: ['verbose', ['junit', { suiteName: 'x' }], \"json\"] }"}},
       {},
       "web/vitest.config.mts",
       false,
       true,
       false,
       {"verbose", "junit", "json"}},
      {"one reporter",
       {{"web/vite.config.js", "test: {reporters: `dot`}"}},
       {},
       "web/vite.config.js",
       false,
       false,
       false,
       {"dot"}},
      {"vitest.config before vite.config",
       {{"web/vite.config.ts", "reporters: ['dot']"}, {"web/vitest.config.cjs", "{}"}},
       {},
       "web/vitest.config.cjs"},
      {"found above the package",
       {{"vitest.config.ts", "reporters: ['tap']"}},
       {},
       "vitest.config.ts",
       false,
       false,
       false,
       {"tap"}},
      {"named by the user",
       {{"web/vitest.config.ts", "reporters: ['dot']"}, {"web/ci/vitest.ci.ts", "{}"}},
       {"run", "--config", "ci/vitest.ci.ts"},
       "web/ci/vitest.ci.ts"},
      {"named by the user with =", {{"web/other.ts", "{}"}}, {"-c=other.ts"}, "web/other.ts"},
      {"a root of the user's",
       {{"web/app/vite.config.mjs", "{}"}},
       {"--root", "app"},
       "web/app/vite.config.mjs"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    stdfs::create_directories(dir.path() / "web");
    for (const auto& [file, text] : c.files) dir.write(file, text);
    // Every case runs from the package directory "web", so a file at the top level is found by
    // climbing one parent.
    VitestConfig config = read_vitest_config(dir.path() / "web", c.args);
    if (c.file.empty()) {
      EXPECT_EQ(config.file, std::nullopt);
    } else {
      ASSERT_TRUE(config.file);
      // Normalizing the result is needed because an explicit --config path is returned as cwd
      // joined with the argument, without normalization.
      EXPECT_EQ(config.file->lexically_normal(), dir.path() / c.file);
    }
    EXPECT_EQ(config.sends_report, c.sends_report);
    EXPECT_EQ(config.has_json_reporter, c.has_json);
    EXPECT_EQ(config.sends_coverage, c.sends_coverage);
    EXPECT_EQ(config.reporters, c.reporters);
    EXPECT_EQ(config.coverage_provider, c.provider);
  }
}

TEST(NodeRuntime, PlaywrightConfigurationAndSpecs) {
  TempDir dir;
  EXPECT_EQ(find_playwright_config(dir.path()), std::nullopt);
  dir.write("playwright.config.mjs", "export default { testDir: './e2e/' }");
  dir.write("playwright.config.ts", "export default defineConfig({ testDir: \"tests\" })");
  // Both .mjs and .ts exist, and .ts comes first in the order tried.
  EXPECT_EQ(find_playwright_config(dir.path()), dir.path() / "playwright.config.ts");
  EXPECT_EQ(playwright_test_dir(dir.path() / "playwright.config.ts"), dir.path() / "tests");
  // './e2e/' normalizes to a path with an empty filename, and the function strips it to the e2e
  // directory.
  EXPECT_EQ(playwright_test_dir(dir.path() / "playwright.config.mjs"), dir.path() / "e2e");
  dir.write("computed.ts", "export default { testDir: path.join(__dirname, 'e2e') }");
  // path.join(...) is not a quoted string after the colon, so no directory is read.
  EXPECT_EQ(playwright_test_dir(dir.path() / "computed.ts"), std::nullopt);

  EXPECT_TRUE(imports_playwright("import { test, expect } from '@playwright/test'\n"));
  EXPECT_TRUE(imports_playwright("const { test } = require(\"@playwright/test\");"));
  // No space is required after from.
  EXPECT_TRUE(imports_playwright("import {test} from\"@playwright/test\""));
  EXPECT_FALSE(imports_playwright("import { test } from 'vitest'\n"));
  // The closing quote must follow "@playwright/test" directly, so a longer package name is not a
  // match.
  EXPECT_FALSE(imports_playwright("import { x } from '@playwright/test-utils'\n"));
}

}  // namespace
}  // namespace tolvex::node_runtime
