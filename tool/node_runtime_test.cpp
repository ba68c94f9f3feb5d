#include "tool/node_runtime.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "tests/support/process_support.hpp"
#include "tests/support/test_support.hpp"

namespace tolvex::node_runtime {
namespace {

using testing::ScopedEnv;
using testing::TempDir;
namespace stdfs = std::filesystem;

/// Writes an executable shell script.
stdfs::path script(const TempDir& dir, const std::string& relative, const std::string& body) {
  stdfs::path p = dir.write(relative, "#!/bin/sh\n" + body + "\n");
  ::chmod(p.c_str(), 0755);
  return p;
}

TEST(NodeRuntime, CandidatesTryNvmBinThenVersionsInReverseBytewiseOrder) {
  TempDir home;
  for (std::string v : {"18.19.0", "20.11.0", "9.11.2"}) {
    stdfs::create_directories(home.path() / ".nvm/versions/node" / v);
  }
  home.write(".nvm/versions/node/a-file", "");  // every entry counts, whatever its kind
  ScopedEnv nvm("NVM_BIN", "/n/bin");
  ScopedEnv h("HOME", home.path().string());
  stdfs::path versions = home.path() / ".nvm/versions/node";
  std::vector<stdfs::path> expected = {"/n/bin/node",
                                       versions / "a-file/bin/node",
                                       versions / "9.11.2/bin/node",
                                       versions / "20.11.0/bin/node",
                                       versions / "18.19.0/bin/node",
                                       "/opt/homebrew/bin/node",
                                       "/usr/local/bin/node"};
  EXPECT_EQ(node_binary_candidates(), expected);

  ScopedEnv no_nvm("NVM_BIN", std::nullopt);
  ScopedEnv no_home("HOME", std::nullopt);
  EXPECT_EQ(node_binary_candidates(),
            (std::vector<stdfs::path>{"/opt/homebrew/bin/node", "/usr/local/bin/node"}));
}

TEST(NodeRuntime, ResolvesNodeOnPathThenTheFirstWorkingCandidate) {
  if (stdfs::exists("/usr/local/bin/node") || stdfs::exists("/opt/homebrew/bin/node")) {
    GTEST_SKIP() << "this machine has node in a fixed candidate place";
  }
  TempDir dir;
  script(dir, "broken/node", "exit 1");
  script(dir, "good/bin/node", "echo v20.0.0");
  script(dir, "home/.nvm/versions/node/20.0.0/bin/node", "echo v20.0.0");
  ScopedEnv home("HOME", (dir.path() / "home").string());

  // A node on PATH that answers wins with the bare name.
  {
    ScopedEnv path("PATH", (dir.path() / "good/bin").string());
    ScopedEnv nvm("NVM_BIN", std::nullopt);
    EXPECT_EQ(resolve_node_binary(), stdfs::path("node"));
  }
  // A failing node on PATH gives way to NVM_BIN's.
  ScopedEnv path("PATH", (dir.path() / "broken").string());
  {
    ScopedEnv nvm("NVM_BIN", (dir.path() / "good/bin").string());
    EXPECT_EQ(resolve_node_binary(), dir.path() / "good/bin/node");
  }
  // A missing NVM_BIN node is skipped for the nvm installation below HOME.
  {
    ScopedEnv nvm("NVM_BIN", (dir.path() / "missing").string());
    EXPECT_EQ(resolve_node_binary(), dir.path() / "home/.nvm/versions/node/20.0.0/bin/node");
  }
  ScopedEnv nvm("NVM_BIN", std::nullopt);
  ScopedEnv no_home("HOME", std::nullopt);
  EXPECT_EQ(resolve_node_binary(), std::nullopt);
}

TEST(NodeRuntime, AugmentedPathPutsTheToolsAndNodeDirectoriesFirst) {
  TempDir empty_home;
  ScopedEnv nvm("NVM_BIN", "/n/bin");
  ScopedEnv home("HOME", empty_home.path().string());
  ScopedEnv path("PATH", "/usr/bin:/n/bin");
  // Only whole entries are compared: /n/bin inside the inherited PATH stays.
  EXPECT_EQ(augmented_path("/repo/web"),
            "/repo/web/node_modules/.bin:/n/bin:/opt/homebrew/bin:/usr/local/bin:/usr/bin:/n/bin");
  ScopedEnv same_nvm("NVM_BIN", "/usr/local/bin");
  ScopedEnv no_path("PATH", std::nullopt);
  EXPECT_EQ(augmented_path("web"), "web/node_modules/.bin:/usr/local/bin:/opt/homebrew/bin");
}

TEST(NodeRuntime, PushUniqueSkipsEmptyAndRepeatedEntries) {
  std::vector<std::string> list;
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
  std::vector<Case> cases = {
      {{}, {}, {}},
      {{"vitest", "run", "--coverage"}, {"run", "--coverage"}, {"vitest", "run", "--coverage"}},
      {{"vitest"}, {}, {"vitest"}},
      {{"exec", "vitest"}, {"exec", "vitest"}, {"exec", "vitest"}},
      {{"exec", "vitest", "run"}, {"run"}, {"exec", "vitest", "run"}},
      {{"exec", "playwright", "test", "--project=chromium"},
       {"exec", "playwright", "test", "--project=chromium"},
       {"test", "--project=chromium"}},
      {{"playwright", "exec", "playwright"}, {"playwright", "exec", "playwright"},
       {"exec", "playwright"}},
      {{"run", "vitest"}, {"run", "vitest"}, {"run", "vitest"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(vitest_run_args(c.in), c.vitest);
    EXPECT_EQ(playwright_run_args(c.in), c.playwright);
  }
}

}  // namespace
}  // namespace tolvex::node_runtime
