/*
 * Exercises root resolution against a temporary directory tree. The fixture saves and restores the
 * working directory, `TOLVEX_TEST_WORKSPACE_ROOT` and `PATH`, and skips when a configuration file
 * above the temporary directory would capture the ancestor walk. Tests either hide cargo behind an
 * empty `PATH` folder or find a real cargo and build a workspace with it, skipping when none is
 * installed.
 */
#include "core/repo_root.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/env.hpp"
#include "common/error.hpp"
#include "common/fs.hpp"
#include "tests/support/test_support.hpp"

namespace tolvex::core {
namespace {

namespace stdfs = std::filesystem;
using Paths = std::vector<stdfs::path>;

// Root resolution reads the current directory and the environment; each test changes them
// and gets them back afterwards.
class RepoRoot : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_cwd_ = stdfs::current_path();
    // Values are saved before any change; an unset variable is saved as nothing, so TearDown
    // unsets it instead of setting it empty.
    for (const char* name : {"TOLVEX_TEST_WORKSPACE_ROOT", "PATH"}) {
      saved_env_[name] = common::env::get(name);
    }
    // An inherited workspace variable would pre-empt the ancestor walk that most tests rely on.
    common::env::unset("TOLVEX_TEST_WORKSPACE_ROOT");
    // The temporary directory itself is excluded because tests may configure it; only the
    // ancestors above it are checked.
    for (stdfs::path p = tmp_.path();; p = p.parent_path()) {
      if (p != tmp_.path() && has_config_file(p)) {
        GTEST_SKIP() << "a configuration file above the temporary directory: " << p;
      }
      if (!p.has_relative_path()) break;
    }
  }
  void TearDown() override {
    // The working directory is restored first, since some tests leave it inside a directory they
    // deleted.
    stdfs::current_path(saved_cwd_);
    for (const auto& [name, value] : saved_env_) {
      if (value) {
        common::env::set(name, *value);
      } else {
        common::env::unset(name);
      }
    }
  }

  stdfs::path dir(const std::string& rel) {
    stdfs::path p = tmp_.path() / rel;
    // create_directories also makes missing parents and does nothing when the directory exists, so
    // dir can be called repeatedly.
    stdfs::create_directories(p);
    return p;
  }
  void configure(const std::string& rel, const char* name = "tolvex-test.yaml") {
    // An empty rel puts the file directly in the temporary directory.
    tmp_.write(rel.empty() ? name : rel + "/" + name, "projects: {}\n");
  }
  void enter(const std::string& rel) { stdfs::current_path(dir(rel)); }
  // A PATH on which no cargo can be found.
  void hide_cargo() { common::env::set("PATH", dir("empty-bin").string()); }
  // Makes sure a real cargo is on PATH; false when the machine has none.
  bool find_cargo() {
    if (testing::on_path("cargo")) return true;
    for (const char* base : {"CARGO_HOME", "HOME"}) {
      auto v = common::env::get(base);
      if (!v) continue;
      // CARGO_HOME holds bin directly, while HOME holds .cargo/bin.
      stdfs::path bin = stdfs::path(*v) / (std::string(base) == "HOME" ? ".cargo/bin" : "bin");
      if (common::fs::is_file(bin / "cargo")) {
        // The found directory is prepended, so this cargo is picked before any other on PATH.
        common::env::set("PATH", bin.string() + ":" + common::env::get("PATH").value_or(""));
        return true;
      }
    }
    return false;
  }
  // A cargo workspace with one member crate "member", made by cargo itself.
  stdfs::path cargo_workspace(const std::string& rel) {
    stdfs::path ws = dir(rel);
    // The workspace manifest is written first so that the member cargo creates falls inside it;
    // --offline keeps the run off the network.
    tmp_.write(rel + "/Cargo.toml", "[workspace]\nresolver = \"2\"\nmembers = [\"member\"]\n");
    testing::RunOptions opts;
    opts.cwd = ws;
    auto ran = testing::run_program(
        {"cargo", "new", "--vcs", "none", "--lib", "--offline", "member"}, opts);
    // EXPECT rather than ASSERT: the test goes on, and its later checks show what a broken
    // workspace does.
    EXPECT_EQ(ran.status, 0) << ran.err;
    return ws;
  }

  testing::TempDir tmp_;

 private:
  stdfs::path saved_cwd_;
  std::map<std::string, std::optional<std::string>> saved_env_;
};

// Gives the error that resolution throws; when nothing is thrown it records a failure and returns
// an empty error so callers can still compare.
common::Error error_of(const std::optional<stdfs::path>& root) {
  try {
    resolve_config_roots(root, std::nullopt);
  } catch (const common::Error& e) {
    return e;
  }
  ADD_FAILURE() << "no error";
  return common::Error("");
}

// A directory named like a configuration file counts, while a dangling link and a missing
// directory do not.
TEST_F(RepoRoot, HasConfigFileFollowsLinksAndAcceptsAnyEntryKind) {
  EXPECT_FALSE(has_config_file(dir("none")));
  configure("toml", "tolvex-test.toml");
  EXPECT_TRUE(has_config_file(tmp_.path() / "toml"));
  dir("as-dir/tolvex-test.yml");
  EXPECT_TRUE(has_config_file(tmp_.path() / "as-dir"));
  stdfs::create_symlink("missing.yaml", dir("dangling") / "tolvex-test.yaml");
  EXPECT_FALSE(has_config_file(tmp_.path() / "dangling"));
  EXPECT_FALSE(has_config_file(tmp_.path() / "no-such-dir"));
}

// "Target" and "B" survive because skipping is case-sensitive, "libs" holds its configuration only
// two levels down, "linked" is followed through the symlink, and the file "tolvex-test.yaml.d"
// matches no configuration name.
TEST_F(RepoRoot, NestedSearchIsOneLevelSkipsToolFoldersAndSorts) {
  stdfs::path top = dir("top");
  for (const char* name : {"web", "api", "B", ".hidden", "target", "test", "node_modules", ".git",
                           ".idea", ".cursor", "build", "dist", "Target"}) {
    configure(std::string("top/") + name);
  }
  dir("top/plain");
  configure("top/libs/inner");  // two levels down
  configure("elsewhere");
  stdfs::create_symlink(tmp_.path() / "elsewhere", top / "linked");
  tmp_.write("top/tolvex-test.yaml.d", "not a directory");
  EXPECT_EQ(find_nested_config_dirs(top), (Paths{top / ".hidden", top / "B", top / "Target",
                                                 top / "api", top / "linked", top / "web"}));
  EXPECT_EQ(find_nested_config_dirs(tmp_.path() / "missing"), Paths{});
}

// The workspace variable points at a configured folder, yet the explicit root wins, and the filter
// is ignored for it.
TEST_F(RepoRoot, ExplicitRootIsCanonicalAndMustBeADirectory) {
  configure("other");
  common::env::set("TOLVEX_TEST_WORKSPACE_ROOT", (tmp_.path() / "other").string());
  stdfs::path bare = dir("bare");
  stdfs::create_symlink(bare, tmp_.path() / "link");
  enter("other");
  EXPECT_EQ(resolve_config_roots(stdfs::path("../link"), std::nullopt), Paths{bare});
  EXPECT_EQ(resolve_config_roots(stdfs::path("../link"), std::string("web")), Paths{bare});
  EXPECT_EQ(resolve_repo_root(stdfs::path("../bare/.")), bare);

  tmp_.write("bare/file.txt", "x");
  common::Error not_dir = error_of(stdfs::path("../link/file.txt"));
  // The message shows the canonical path through the link, not the relative one that was passed.
  EXPECT_EQ(not_dir.chain(), std::vector<std::string>{"repo root `" + (bare / "file.txt").string() +
                                                      "` is not a directory"});

  common::Error missing = error_of(stdfs::path("../nope/x"));
  // The context comes first in the chain, followed by the OS text.
  EXPECT_EQ(missing.chain(), (std::vector<std::string>{"resolve repo root ../nope/x",
                                                       "No such file or directory (os error 2)"}));
}

TEST_F(RepoRoot, WorkspaceVariableMustNameADirectoryAndIsTakenAsWritten) {
  hide_cargo();
  configure("repo");
  dir("repo/sub");
  tmp_.write("repo/file", "x");
  enter("repo");
  struct Case {
    std::string value;
    stdfs::path want;
  };
  // Empty, file and missing values fall through to the ancestor walk, which finds "repo"; relative
  // values are canonicalised, and an absolute one is kept as written.
  std::vector<Case> cases = {
      {"", tmp_.path() / "repo"},
      {"file", tmp_.path() / "repo"},
      {"missing", tmp_.path() / "repo"},
      // A relative root is made absolute against the current directory.
      {"sub", stdfs::canonical(tmp_.path() / "repo/sub")},
      {"./sub/../sub", stdfs::canonical(tmp_.path() / "repo/sub")},
      {".", stdfs::canonical(tmp_.path() / "repo")},
      {"..", stdfs::canonical(tmp_.path())},
      {(tmp_.path() / "repo/sub").string(), tmp_.path() / "repo/sub"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    common::env::set("TOLVEX_TEST_WORKSPACE_ROOT", c.value);
    EXPECT_EQ(resolve_config_roots(std::nullopt, std::nullopt), Paths{c.want});
  }
}

TEST_F(RepoRoot, NearestConfiguredAncestorWinsWithoutCargo) {
  hide_cargo();
  configure("repo", "tolvex-test.toml");
  enter("repo/a/b/c");
  // The filter plays no part in the ancestor walk: "c" has no configuration yet, so "repo" is
  // taken.
  EXPECT_EQ(resolve_config_roots(std::nullopt, std::string("c")), Paths{tmp_.path() / "repo"});

  configure("repo/a/b/c", "tolvex-test.yml");
  // Once "c" is configured, the nearest configured directory wins over its configured ancestor.
  EXPECT_EQ(resolve_config_roots(std::nullopt, std::nullopt), Paths{tmp_.path() / "repo/a/b/c"});
}

TEST_F(RepoRoot, FailedCargoFallsBackToCanonicalCurrentDirectory) {
  enter("plain/deep");
  hide_cargo();
  EXPECT_EQ(resolve_config_roots(std::nullopt, std::nullopt), Paths{tmp_.path() / "plain/deep"});
  // A configured folder below the current directory plays no part when cargo fails.
  configure("plain/deep/web");
  EXPECT_EQ(resolve_repo_root(std::nullopt), tmp_.path() / "plain/deep");

  if (!find_cargo()) GTEST_SKIP() << "cargo is not installed";
  // Real cargo, outside any cargo project: it exits with an error.
  EXPECT_EQ(resolve_config_roots(std::nullopt, std::nullopt), Paths{tmp_.path() / "plain/deep"});
}

// The working directory is deleted while still current, so reading it fails with the OS error.
TEST_F(RepoRoot, VanishedCurrentDirectoryIsAnError) {
  enter("gone");
  stdfs::remove(tmp_.path() / "gone");
  EXPECT_EQ(
      error_of(std::nullopt).chain(),
      (std::vector<std::string>{"current directory", "No such file or directory (os error 2)"}));
}

// Starts inside a member crate; cargo reports the workspace manifest above it, and the resolver
// searches below that workspace.
TEST_F(RepoRoot, CargoWorkspaceGivesWayToConfiguredSubdirectories) {
  if (!find_cargo()) GTEST_SKIP() << "cargo is not installed";
  stdfs::path ws = cargo_workspace("ws");
  enter("ws/member/src");
  // No configuration anywhere below: the workspace itself.
  EXPECT_EQ(resolve_config_roots(std::nullopt, std::string("web")), Paths{ws});

  for (const char* name : {"web", "api", "target", "test", "node_modules"}) {
    configure(std::string("ws/") + name);
  }
  configure("ws/libs/deep");
  struct Case {
    std::optional<std::string> filter;
    Paths want;
  };
  // "cli" and "Web" match no folder and "target" is a skipped folder that is never a candidate, so
  // each gives all configured folders; "libs/deep" is too deep to count.
  std::vector<Case> cases = {
      {std::nullopt, {ws / "api", ws / "web"}}, {"web", {ws / "web"}},
      {"cli", {ws / "api", ws / "web"}},        {"Web", {ws / "api", ws / "web"}},
      {"target", {ws / "api", ws / "web"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.filter.value_or("(none)"));
    EXPECT_EQ(resolve_config_roots(std::nullopt, c.filter), c.want);
  }
  // Without a filter, the first root in sorted order is returned.
  EXPECT_EQ(resolve_repo_root(std::nullopt), ws / "api");
}

}  // namespace
}  // namespace tolvex::core
