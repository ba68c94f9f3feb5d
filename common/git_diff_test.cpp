#include "common/git_diff.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/env.hpp"
#include "common/error.hpp"
#include "tests/support/test_support.hpp"

namespace tolvex::common {
namespace {

using testing::TempDir;

// A real repository made by git: commits on "main", then a branch.
struct Repo {
  TempDir dir;
  stdfs::path root = dir.path();

  explicit Repo(const stdfs::path& sub = {}) : root(dir.path() / sub) {
    stdfs::create_directories(root);
    git({"init", "-q", "-b", "main"});
    git({"config", "user.email", "t@example.com"});
    git({"config", "user.name", "T"});
    git({"config", "commit.gpgsign", "false"});
  }
  void git(const std::vector<std::string>& args) const { git_in(root, args); }
  static void git_in(const stdfs::path& at, const std::vector<std::string>& args) {
    std::vector<std::string> argv{"git"};
    argv.insert(argv.end(), args.begin(), args.end());
    testing::RunOptions options;
    options.cwd = at;
    options.set_env = {{"GIT_CONFIG_NOSYSTEM", "1"}, {"HOME", at.string()}};
    testing::Ran ran = testing::run_program(argv, options);
    ASSERT_EQ(ran.status, 0) << ran.err;
  }
  void write(const std::string& path, const std::string& text) const {
    std::filesystem::create_directories((root / path).parent_path());
    std::FILE* f = std::fopen((root / path).c_str(), "wb");
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
  }
  void commit(const std::string& path, const std::string& text) const {
    write(path, text);
    git({"add", "-A"});
    git({"commit", "-q", "-m", "change " + path});
  }
};

ChangedFilesProject project(const std::string& name, const stdfs::path& root,
                            std::vector<std::string> prefixes, std::string base = "main") {
  return ChangedFilesProject{name, std::move(base), std::move(prefixes), root, root, ""};
}

TEST(GitBase, CandidatesAndKeywords) {
  EXPECT_EQ(diff_base_ref_candidates("develop", true),
            (std::vector<std::string>{"origin/develop", "develop", "origin/master", "master"}));
  EXPECT_EQ(diff_base_ref_candidates("", true),
            (std::vector<std::string>{"origin/main", "main", "origin/master", "master",
                                      "origin/develop", "develop"}));
  EXPECT_EQ(diff_base_ref_candidates(" trunk", false),
            (std::vector<std::string>{" trunk", "origin/ trunk"}));
  for (const char* word : {"root", " EMPTY ", "Empty-Tree"}) EXPECT_TRUE(is_empty_tree_base(word));
  for (const char* word : {"main", "", "empty tree"}) EXPECT_FALSE(is_empty_tree_base(word));
}

TEST(GitBase, PrefersTheRemoteRefThenFallsBack) {
  if (!testing::on_path("git")) GTEST_SKIP();
  Repo repo;
  EXPECT_EQ(resolve_diff_base_for_scope(repo.root, "main", true), std::nullopt);  // no commits
  repo.commit("a.txt", "a\n");
  EXPECT_EQ(resolve_diff_base_for_scope(repo.root, "main", true), "main");
  repo.git({"update-ref", "refs/remotes/origin/main", "HEAD"});
  EXPECT_EQ(resolve_diff_base_for_scope(repo.root, "main", true), "origin/main");
  EXPECT_EQ(resolve_diff_base_for_scope(repo.root, "main", false), "main");
  repo.git({"branch", "-m", "main", "master"});
  repo.git({"update-ref", "-d", "refs/remotes/origin/main"});
  repo.git({"update-ref", "refs/remotes/origin/master", "HEAD"});
  EXPECT_EQ(resolve_diff_base_for_scope(repo.root, "main", true), "origin/master");
  EXPECT_EQ(resolve_diff_base_for_scope(repo.root, "main", false), std::nullopt);
  EXPECT_EQ(resolve_diff_base_for_scope(repo.root, "gone", true), "origin/master");
  EXPECT_EQ(resolve_diff_base_for_scope(repo.root, "root", true), std::nullopt);
}

TEST(GitChanges, OnlyCommittedChangesOnTheBranchCount) {
  if (!testing::on_path("git")) GTEST_SKIP();
  Repo repo;
  repo.commit("web/src/a.ts", "a\n");
  repo.commit("web/src/old.ts", "old\n");
  repo.git({"checkout", "-q", "-b", "feature"});
  repo.commit("web/src/a.ts", "a2\n");
  repo.git({"rm", "-q", "web/src/old.ts"});
  repo.git({"commit", "-q", "-m", "delete"});
  repo.commit("api/main.rs", "fn main() {}\n");
  repo.write("web/src/unstaged.ts", "");
  repo.git({"add", "web/src/unstaged.ts"});
  repo.git({"commit", "-q", "-m", "add"});
  repo.write("web/src/unstaged.ts", "edit\n");
  repo.write("web/src/staged.ts", "s\n");
  repo.git({"add", "web/src/staged.ts"});
  repo.write("web/src/untracked.ts", "u\n");

  ChangedFiles files = changed_files_by_project({project("web", repo.root, {"web/"}),
                                                 project("both", repo.root, {"web/src/", "api/"}),
                                                 project("docs", repo.root, {"docs/"})});
  EXPECT_EQ(files["web"], (std::vector<std::string>{"web/src/a.ts", "web/src/old.ts",
                                                    "web/src/unstaged.ts"}));
  EXPECT_EQ(files["both"], (std::vector<std::string>{"api/main.rs", "web/src/a.ts",
                                                     "web/src/old.ts", "web/src/unstaged.ts"}));
  EXPECT_EQ(files.count("docs"), 0u);

  for (const char* base : {"root", " Empty "}) {
    EXPECT_TRUE(changed_files_by_project({project("web", repo.root, {"web/"}, base)}).empty());
  }
  // Once staged work is committed, it counts.
  repo.git({"commit", "-q", "-m", "staged"});
  EXPECT_EQ(changed_files_by_project({project("web", repo.root, {"web/src/staged.ts/"})})["web"],
            std::vector<std::string>{"web/src/staged.ts"});
}

TEST(GitChanges, GitProblemsGiveNoFiles) {
  if (!testing::on_path("git")) GTEST_SKIP();
  TempDir plain;
  EXPECT_TRUE(collect_changed_files_inner(plain.path(), "main").empty());
  Repo empty;
  EXPECT_TRUE(collect_changed_files_inner(empty.root, "main").empty());
  Repo repo;
  repo.commit("a.txt", "a\n");
  EXPECT_TRUE(collect_changed_files_inner(repo.root, "no-such-base").empty());
  EXPECT_TRUE(collect_changed_files_inner(plain.path() / "missing", "main").empty());
}

TEST(GitChanges, ConfigurationBelowTheRepositoryRoot) {
  if (!testing::on_path("git")) GTEST_SKIP();
  Repo repo;
  repo.commit("README.md", "r\n");
  repo.git({"checkout", "-q", "-b", "feature"});
  repo.commit("workspace/web/a.ts", "a\n");
  repo.commit("outside/b.ts", "b\n");
  stdfs::path ws = repo.root / "workspace";
  EXPECT_EQ(collect_changed_files_inner(ws, "main"), std::vector<std::string>{"web/a.ts"});
}

TEST(GitChanges, ASeparateRepositoryIsAskedOnItsOwn) {
  if (!testing::on_path("git")) GTEST_SKIP();
  Repo outer;
  outer.write(".gitignore", "apps/api/\n");
  outer.commit("web/a.ts", "a\n");
  outer.git({"checkout", "-q", "-b", "feature"});
  outer.commit("web/b.ts", "b\n");

  stdfs::path api = outer.root / "apps/api";
  stdfs::create_directories(api);
  Repo::git_in(api, {"init", "-q", "-b", "trunk"});
  Repo::git_in(api, {"config", "user.email", "t@example.com"});
  Repo::git_in(api, {"config", "user.name", "T"});
  auto commit_api = [&](const std::string& path, const std::string& text) {
    stdfs::create_directories((api / path).parent_path());
    std::FILE* f = std::fopen((api / path).c_str(), "wb");
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
    Repo::git_in(api, {"add", "-A"});
    Repo::git_in(api, {"commit", "-q", "-m", "api"});
  };
  commit_api("src/lib.rs", "1\n");
  Repo::git_in(api, {"checkout", "-q", "-b", "work"});
  commit_api("src/main.rs", "2\n");

  EXPECT_TRUE(is_separate_git_repository(outer.root, api));
  EXPECT_FALSE(is_separate_git_repository(outer.root, outer.root / "web"));
  auto [git_root, prefix] = resolve_project_git_scope(outer.root, api);
  EXPECT_EQ(git_root, api);
  EXPECT_EQ(prefix, "apps/api/");
  EXPECT_EQ(resolve_project_git_scope(outer.root, outer.root / "web").second, "");

  ChangedFilesProject api_project{"api", "trunk", {"apps/api/"}, git_root, outer.root, prefix};
  ChangedFilesProject all{"all", "main", {"apps/", "web/"}, outer.root, outer.root, ""};
  ChangedFiles files = changed_files_by_project({all, api_project});
  EXPECT_EQ(files["api"], std::vector<std::string>{"apps/api/src/main.rs"});
  EXPECT_EQ(files["all"], std::vector<std::string>{"web/b.ts"});

  // A project repository outside the workspace reports paths relative to itself.
  Repo elsewhere;
  elsewhere.commit("x.rs", "x\n");
  elsewhere.git({"checkout", "-q", "-b", "f"});
  elsewhere.commit("y.rs", "y\n");
  auto [other_root, other_prefix] = resolve_project_git_scope(outer.root, elsewhere.root);
  EXPECT_EQ(other_prefix, "");
  ChangedFilesProject far{"far", "main", {"y.rs/"}, other_root, outer.root, other_prefix};
  EXPECT_EQ(changed_files_by_project({far})["far"], std::vector<std::string>{"y.rs"});
}

TEST(GitPaths, PrefixesAndNormalForms) {
  EXPECT_EQ(prefix_workspace_path("apps/api/", "./src\\main.rs"), "apps/api/src/main.rs");
  EXPECT_EQ(prefix_workspace_path("", "./src/main.rs"), "src/main.rs");
  EXPECT_EQ(strip_workspace_path_prefix("apps/api/", "apps/api/src/main.rs"), "src/main.rs");
  EXPECT_EQ(strip_workspace_path_prefix("apps/api/", "./apps/api"), "");
  EXPECT_EQ(strip_workspace_path_prefix("apps/api/", "apps/apix/a.rs"), "apps/apix/a.rs");
  EXPECT_EQ(strip_workspace_path_prefix("", "./a\\b.rs"), "a/b.rs");
  EXPECT_TRUE(path_matches_prefix("web", "web/"));
  EXPECT_TRUE(path_matches_prefix("./web/a.ts", "web/"));
  EXPECT_FALSE(path_matches_prefix("website/a.ts", "web/"));
  EXPECT_EQ(normalize_changed_path("/ws", "./a/b.rs"), "a/b.rs");
  EXPECT_EQ(path_relative_to_workspace("/ws/sub", "/ws", "other/a.rs"), std::nullopt);
  EXPECT_EQ(path_relative_to_workspace("/ws/sub", "/ws", "./sub/a.rs"), "a.rs");
  EXPECT_EQ(workspace_path_in_git_repo("/ws", "/ws/apps/api", "apps/api/src/a.rs"), "src/a.rs");
  EXPECT_EQ(workspace_path_in_git_repo("/ws", "/elsewhere", "src/a.rs"), "src/a.rs");
}

TEST(GitCommands, GitThatCannotStartIsAnError) {
  std::string saved = env::get("PATH").value_or("");
  TempDir empty;
  env::set("PATH", empty.path().string());
  std::string output_error;
  std::string untracked_error;
  try {
    git_output(empty.path(), {"diff", "--name-only"});
  } catch (const Error& e) {
    output_error = e.joined();
  }
  try {
    is_untracked(empty.path(), "a");
  } catch (const Error& e) {
    untracked_error = e.joined();
  }
  bool toplevel = git_toplevel(empty.path()).has_value();
  ChangedFiles none = changed_files_by_project({project("p", empty.path(), {"p/"})});
  env::set("PATH", saved);
  EXPECT_EQ(output_error, "git diff --name-only: No such file or directory (os error 2)");
  EXPECT_EQ(untracked_error,
            "git ls-files --error-unmatch: No such file or directory (os error 2)");
  EXPECT_FALSE(toplevel);
  EXPECT_TRUE(none.empty());
}

// ---- unified diffs ----

TEST(GitDiff, PrefersUntrackedStagedAndUnstagedContent) {
  if (!testing::on_path("git")) GTEST_SKIP();
  Repo repo;
  repo.commit("src/a.rs", "one\ntwo\n");
  repo.git({"checkout", "-q", "-b", "feature"});
  auto diff = [&](const std::string& path, const std::string& base = "main") {
    return git_unified_diff_scoped(repo.root, repo.root, "", path, base, 5);
  };
  EXPECT_EQ(diff("src/a.rs"), "");  // nothing differs
  EXPECT_EQ(diff("src/missing.rs"), "");

  repo.write("src/new.rs", "fresh\n");
  std::string added = diff("src/new.rs");
  EXPECT_NE(added.find("--- /dev/null"), std::string::npos) << added;
  EXPECT_NE(added.find("+fresh\n"), std::string::npos) << added;
  EXPECT_TRUE(added.ends_with("\n"));

  repo.write("src/a.rs", "one\nstaged\n");
  repo.git({"add", "src/a.rs"});
  repo.write("src/a.rs", "one\nunstaged\n");
  std::string staged = diff("src/a.rs");
  EXPECT_NE(staged.find("+staged"), std::string::npos) << staged;
  EXPECT_EQ(staged.find("+unstaged"), std::string::npos) << staged;
  repo.git({"reset", "-q"});
  std::string unstaged = diff("src/a.rs");
  EXPECT_TRUE(unstaged.starts_with("diff --git a/src/a.rs b/src/a.rs\n")) << unstaged;
  EXPECT_NE(unstaged.find("+unstaged"), std::string::npos) << unstaged;

  repo.git({"commit", "-q", "-am", "edit"});
  std::string committed = diff("src/a.rs");
  EXPECT_NE(committed.find("-two\n+unstaged"), std::string::npos) << committed;
  EXPECT_EQ(diff("src/a.rs", "no-such-base"), "");  // work tree equals HEAD
  std::string whole = diff("src/a.rs", "EMPTY");
  EXPECT_NE(whole.find("+one\n+unstaged\n"), std::string::npos) << whole;

  stdfs::remove(repo.root / "src/a.rs");
  EXPECT_EQ(diff("src/a.rs"), "");
}

TEST(GitDiff, RepositoryWithoutCommitsAndSeparateRepositories) {
  if (!testing::on_path("git")) GTEST_SKIP();
  Repo fresh;
  fresh.write("a.txt", "a\n");
  fresh.git({"add", "a.txt"});
  // Staged content of a repository without commits still shows; with nothing staged, nothing.
  EXPECT_NE(git_unified_diff_scoped(fresh.root, fresh.root, "", "a.txt", "main", 3).find("+a"),
            std::string::npos);
  fresh.git({"rm", "-q", "--cached", "a.txt"});
  fresh.git({"config", "status.showUntrackedFiles", "no"});
  EXPECT_NE(git_unified_diff_scoped(fresh.root, fresh.root, "", "a.txt", "main", 3).find("+a"),
            std::string::npos);  // untracked again

  Repo ws;
  ws.commit("README.md", "r\n");
  stdfs::path api = ws.root / "apps/api";
  stdfs::create_directories(api / "src");
  Repo::git_in(api, {"init", "-q", "-b", "main"});
  Repo::git_in(api, {"config", "user.email", "t@example.com"});
  Repo::git_in(api, {"config", "user.name", "T"});
  std::FILE* f = std::fopen((api / "src/main.rs").c_str(), "wb");
  std::fputs("fn main() {}\n", f);
  std::fclose(f);
  std::string text = git_unified_diff_scoped(ws.root, api, "apps/api/", "apps/api/src/main.rs",
                                             "main", 5);
  EXPECT_NE(text.find("b/src/main.rs"), std::string::npos) << text;
}

// Many files at once give each file's own diff, exactly as asking for it alone: committed,
// staged and unstaged edits, a name with a blank, unchanged and missing files, an empty-tree
// base, a separate repository; names git would quote or read as a pattern are left out.
TEST(GitDiff, ManyFilesAtOnceEqualOneAtATime) {
  Repo repo;
  for (const char* name : {"src/a.rs", "src/b.rs", "src/c d.rs", "src/same.rs", "src/gone.rs",
                           "src/x[1].rs", "src/\xC3\xB1.rs", "src/bin.dat"}) {
    repo.write(name, "one\ntwo\nthree\n");
  }
  repo.commit("src/base.rs", "base\n");
  repo.git({"checkout", "-q", "-b", "feature"});
  repo.commit("src/b.rs", "one\ncommitted\nthree\n");
  repo.write("src/a.rs", "one\nstaged\n");
  repo.git({"add", "src/a.rs"});
  repo.write("src/a.rs", "one\nunstaged\n");
  repo.write("src/c d.rs", "blank\n");
  repo.write("src/x[1].rs", "pattern\n");
  repo.write("src/\xC3\xB1.rs", "quoted\n");
  repo.write("src/new.rs", "untracked\n");
  repo.write("src/bin.dat", std::string("\0\1\2", 3));
  stdfs::remove(repo.root / "src/gone.rs");
  const std::vector<std::string> paths = {"src/a.rs",        "src/b.rs",    "src/c d.rs",
                                          "src/same.rs",     "src/gone.rs", "src/x[1].rs",
                                          "src/\xC3\xB1.rs", "src/new.rs",  "src/bin.dat",
                                          "src/missing.rs",  "./src/a.rs"};
  for (const char* base : {"main", "feature", "empty-tree", "nonexistent"}) {
    auto many = git_unified_diffs_scoped(repo.root, repo.root, "", paths, base, 5);
    for (const auto& path : paths) {
      auto it = many.find(path);
      if (it == many.end()) continue;
      EXPECT_EQ(it->second, git_unified_diff_scoped(repo.root, repo.root, "", path, base, 5))
          << base << " " << path;
    }
    if (std::string(base) == "main") {
      for (const char* plain : {"src/a.rs", "src/b.rs", "src/c d.rs", "src/same.rs", "src/gone.rs",
                                "src/bin.dat", "src/missing.rs"}) {
        EXPECT_EQ(many.count(plain), 1u) << plain;
      }
      EXPECT_NE(many["src/b.rs"].find("+committed"), std::string::npos);
      EXPECT_EQ(
          many.count("src/x[1].rs") + many.count("src/\xC3\xB1.rs") + many.count("src/new.rs"), 0u);
    }
  }

  Repo ws;
  ws.commit("README.md", "r\n");
  stdfs::path api = ws.root / "apps/api";
  stdfs::create_directories(api / "src");
  Repo::git_in(api, {"init", "-q", "-b", "main"});
  Repo::git_in(api, {"config", "user.email", "t@example.com"});
  Repo::git_in(api, {"config", "user.name", "T"});
  Repo::git_in(api, {"commit", "-q", "--allow-empty", "-m", "start"});
  ws.write("apps/api/src/main.rs", "fn main() {}\n");
  Repo::git_in(api, {"add", "src/main.rs"});
  auto many =
      git_unified_diffs_scoped(ws.root, api, "apps/api/", {"apps/api/src/main.rs"}, "main", 5);
  ASSERT_EQ(many.count("apps/api/src/main.rs"), 1u);
  EXPECT_EQ(many["apps/api/src/main.rs"],
            git_unified_diff_scoped(ws.root, api, "apps/api/", "apps/api/src/main.rs", "main", 5));
}

}  // namespace
}  // namespace tolvex::common
