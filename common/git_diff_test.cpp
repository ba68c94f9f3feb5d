/*
 * Tests the git-backed change listing and unified-diff helpers against real repositories, which
 * are built in temporary directories by running the git program. The Repo fixture creates a
 * repository on branch "main" with a local identity and no commit signing, then writes and commits
 * files. Each test branches, edits, stages or removes files, then compares what
 * changed_files_by_project, collect_changed_files_inner and git_unified_diff_scoped report with
 * the expected paths, change kinds and diff text. The wrappers changed, collect and unified also
 * expect no warnings. Path helpers and PrefixSet are checked against tables, and the batch diff
 * calls are checked against one-file-at-a-time calls.
 */
#include "common/git_diff.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <tuple>
#include <vector>

#include "common/env.hpp"
#include "common/error.hpp"
#include "tests/support/test_support.hpp"

namespace tolvex::common {
namespace {

using testing::TempDir;

// A real repository made by git: commits on "main", then a branch.
struct Repo {
  // Declared before root because members are initialized in declaration order, and root's
  // initializer reads dir.path().
  TempDir dir;
  stdfs::path root = dir.path();

  // The constructor's initializer replaces the default one for root, so sub lets the repository
  // sit below the temporary directory rather than at it.
  explicit Repo(const stdfs::path& sub = {}) : root(dir.path() / sub) {
    // Needed when sub names directories that do not exist yet, since git init runs with root as
    // its working directory.
    stdfs::create_directories(root);
    // "-b main" fixes the first branch name whatever init.defaultBranch says, so every test can
    // rely on "main" as the base; the identity is set locally because git_in points HOME at the
    // repository, which leaves no user config to supply one.
    git({"init", "-q", "-b", "main"});
    git({"config", "user.email", "t@example.com"});
    git({"config", "user.name", "T"});
    git({"config", "commit.gpgsign", "false"});
  }
  // Runs git with root as the working directory; the checks and environment are in git_in.
  void git(const std::vector<std::string>& args) const { git_in(root, args); }
  // A repository of its own at `at` (a nested one, say), with `branch` as its first branch.
  static void init_in(const stdfs::path& at, const std::string& branch) {
    stdfs::create_directories(at);
    git_in(at, {"init", "-q", "-b", branch});
    git_in(at, {"config", "user.email", "t@example.com"});
    git_in(at, {"config", "user.name", "T"});
  }
  // Runs "git" plus args in at; a nonzero exit fails the test and prints git's stderr. Because
  // ASSERT_EQ only returns from this void helper, the caller goes on running after a failed git
  // command.
  static void git_in(const stdfs::path& at, const std::vector<std::string>& args) {
    std::vector<std::string> argv{"git"};
    argv.insert(argv.end(), args.begin(), args.end());
    testing::RunOptions options;
    options.cwd = at;
    // GIT_CONFIG_NOSYSTEM=1 and a HOME inside the test directory keep the system and user config
    // files out, so only the repository's own config (and the tests' explicit settings) affect
    // git.
    options.set_env = {{"GIT_CONFIG_NOSYSTEM", "1"}, {"HOME", at.string()}};
    testing::Ran ran = testing::run_program(argv, options);
    ASSERT_EQ(ran.status, 0) << ran.err;
  }
  // Creates parent directories first so nested paths such as "web/src/a.ts" can be written in one
  // call; binary mode stores the bytes exactly, including the NULs written for src/bin.dat.
  void write(const std::string& path, const std::string& text) const {
    std::filesystem::create_directories((root / path).parent_path());
    std::FILE* f = std::fopen((root / path).c_str(), "wb");
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
  }
  // "add -A" stages everything in the work tree, so files written earlier but never committed go
  // into this commit too; for example, the .gitignore written before the first commit in
  // WhatGitListsForTheBranchCounts lands in the "change web/src/a.ts" commit.
  void commit(const std::string& path, const std::string& text) const {
    write(path, text);
    git({"add", "-A"});
    git({"commit", "-q", "-m", "change " + path});
  }
};

// The listing, which must leave no warning in these repositories.
ChangedFiles changed(const std::vector<ChangedFilesProject>& projects) {
  GitWarnings warnings;
  ChangedFiles files = changed_files_by_project(projects, warnings);
  EXPECT_EQ(warnings, GitWarnings{});
  return files;
}

// The single-directory listing used below changed_files_by_project, held to the same no-warning
// rule.
std::vector<std::string> collect(const stdfs::path& dir, std::string_view base) {
  GitWarnings warnings;
  std::vector<std::string> files = collect_changed_files_inner(dir, base, warnings);
  EXPECT_EQ(warnings, GitWarnings{});
  return files;
}

// The diff view's text of one file, which must leave no warning either.
std::string unified(const stdfs::path& workspace_root, const stdfs::path& git_root,
                    std::string_view prefix, std::string_view path, std::string_view base,
                    uint32_t context) {
  GitWarnings warnings;
  std::string text =
      git_unified_diff_scoped(workspace_root, git_root, prefix, path, base, context, warnings);
  EXPECT_EQ(warnings, GitWarnings{});
  return text;
}

// The fields follow the order used by the brace-initialized projects further down: name, base,
// prefixes, git root, workspace root, prefix. Here the repository root serves as both roots with
// an empty prefix, so paths come back relative to the repository top; base defaults to "main".
ChangedFilesProject project(const std::string& name, const stdfs::path& root,
                            std::vector<std::string> prefixes, std::string base = "main") {
  return ChangedFilesProject{name, std::move(base), std::move(prefixes), root, root, ""};
}

// With remotes preferred, a named base is tried as its origin/ form and then locally, followed
// only by the master pair; an empty name tries main, master and develop in that order. Without
// remotes preferred, the name comes first, kept verbatim with its leading space, and there are no
// fallbacks. The empty-tree keywords are accepted regardless of case and surrounding blanks, but
// "empty tree" with an inner space is rejected.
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
  // Skipped rather than failed when no git is installed, since this test runs the real program.
  if (!testing::on_path("git")) GTEST_SKIP();
  Repo repo;
  // A repository without commits has no "main" ref yet, so nothing resolves.
  EXPECT_EQ(resolve_diff_base_for_scope(repo.root, "main", true), std::nullopt);  // no commits
  repo.commit("a.txt", "a\n");
  EXPECT_EQ(resolve_diff_base_for_scope(repo.root, "main", true), "main");
  repo.git({"update-ref", "refs/remotes/origin/main", "HEAD"});
  EXPECT_EQ(resolve_diff_base_for_scope(repo.root, "main", true), "origin/main");
  // With remotes not preferred, the local branch wins even though origin/main exists.
  EXPECT_EQ(resolve_diff_base_for_scope(repo.root, "main", false), "main");
  // After the rename, neither main nor origin/main exists. The preferred-remote search falls back
  // to origin/master, but the local-only search has no fallbacks and finds nothing.
  repo.git({"branch", "-m", "main", "master"});
  repo.git({"update-ref", "-d", "refs/remotes/origin/main"});
  repo.git({"update-ref", "refs/remotes/origin/master", "HEAD"});
  EXPECT_EQ(resolve_diff_base_for_scope(repo.root, "main", true), "origin/master");
  EXPECT_EQ(resolve_diff_base_for_scope(repo.root, "main", false), std::nullopt);
  // An unknown base still reaches the master fallbacks when remotes are preferred.
  EXPECT_EQ(resolve_diff_base_for_scope(repo.root, "gone", true), "origin/master");
  // An empty-tree keyword resolves to no ref at all.
  EXPECT_EQ(resolve_diff_base_for_scope(repo.root, "root", true), std::nullopt);
}

// What git lists for the branch: the work tree against the merge base (committed, staged and
// unstaged edits), renames paired, and untracked files that are not ignored.
TEST(GitChanges, WhatGitListsForTheBranchCounts) {
  // Skipped when git is missing, since the repository is built with it.
  if (!testing::on_path("git")) GTEST_SKIP();
  Repo repo;
  repo.write(".gitignore", "out/\n");
  repo.commit("web/src/a.ts", "a\n");
  repo.commit("web/src/old.ts", "old\n");
  repo.commit("web/src/moved.ts", "one\ntwo\nthree\nfour\nfive\nsix\n");
  repo.commit("web/src/clean.ts", "clean\n");
  repo.git({"checkout", "-q", "-b", "feature"});
  repo.commit("web/src/a.ts", "a2\n");
  repo.git({"rm", "-q", "web/src/old.ts"});
  repo.git({"mv", "web/src/moved.ts", "web/src/renamed.ts"});
  repo.git({"commit", "-q", "-m", "delete and move"});
  repo.write("web/src/renamed.ts", "one\ntwo\nTHREE\nfour\nfive\nsix\n");
  repo.commit("api/main.rs", "fn main() {}\n");
  // Committed and undone in the work tree: nothing left to review.
  repo.commit("web/src/clean.ts", "changed\n");
  repo.write("web/src/clean.ts", "clean\n");
  repo.write("web/src/staged.ts", "s\n");
  repo.git({"add", "web/src/staged.ts"});
  repo.write("web/src/untracked.ts", "u\n");
  // Matched by the committed "out/" pattern, so this untracked file is not listed.
  repo.write("web/out/ignored.ts", "i\n");

  GitWarnings warnings;
  PathChanges changes;
  // Three projects share one repository. "docs" matches nothing, and the expectations show that a
  // project with no files gets no key rather than an empty list.
  ChangedFiles files = changed_files_by_project(
      {project("web", repo.root, {"web/"}), project("both", repo.root, {"web/src/", "api/"}),
       project("docs", repo.root, {"docs/"})},
      warnings, &changes);
  EXPECT_EQ(warnings, GitWarnings{});
  const std::vector<std::string> web = {"web/src/a.ts", "web/src/old.ts", "web/src/renamed.ts",
                                        "web/src/staged.ts", "web/src/untracked.ts"};
  EXPECT_EQ(files["web"], web);
  std::vector<std::string> both = web;
  // api/main.rs sorts before every web/ path, so it comes first in "both".
  both.insert(both.begin(), "api/main.rs");
  EXPECT_EQ(files["both"], both);
  EXPECT_EQ(files.count("docs"), 0u);
  // Only added, deleted and renamed paths get entries: the edited a.ts has none, the rename
  // records its old path, and the untracked file is marked by the third field being true.
  EXPECT_EQ(changes, (PathChanges{{"api/main.rs", {ChangeKind::Added}},
                                  {"web/src/old.ts", {ChangeKind::Deleted}},
                                  {"web/src/renamed.ts", {ChangeKind::Renamed, "web/src/moved.ts"}},
                                  {"web/src/staged.ts", {ChangeKind::Added}},
                                  {"web/src/untracked.ts", {ChangeKind::Added, "", true}}}));

  // With an empty-tree keyword as the base, the listing for the project is empty.
  for (const char* base : {"root", " Empty "}) {
    EXPECT_TRUE(changed({project("web", repo.root, {"web/"}, base)}).empty());
  }
  // Without a base ref, the work tree's changes against HEAD.
  EXPECT_EQ(
      changed({project("web", repo.root, {"web/"}, "gone")})["web"],
      (std::vector<std::string>{"web/src/clean.ts", "web/src/staged.ts", "web/src/untracked.ts"}));
}

TEST(GitChanges, GitProblemsGiveNoFiles) {
  if (!testing::on_path("git")) GTEST_SKIP();
  TempDir plain;
  // A plain directory, a repository without commits, an unknown base and a nonexistent directory
  // all give an empty list, and collect also expects each to produce no warning.
  EXPECT_TRUE(collect(plain.path(), "main").empty());
  Repo empty;
  EXPECT_TRUE(collect(empty.root, "main").empty());
  Repo repo;
  repo.commit("a.txt", "a\n");
  EXPECT_TRUE(collect(repo.root, "no-such-base").empty());
  EXPECT_TRUE(collect(plain.path() / "missing", "main").empty());
}

TEST(GitChanges, ConfigurationBelowTheRepositoryRoot) {
  if (!testing::on_path("git")) GTEST_SKIP();
  Repo repo;
  repo.commit("README.md", "r\n");
  repo.git({"checkout", "-q", "-b", "feature"});
  repo.commit("workspace/web/a.ts", "a\n");
  repo.commit("outside/b.ts", "b\n");
  stdfs::path ws = repo.root / "workspace";
  // Asked for a subdirectory, the listing keeps only the changes below it and reports them
  // relative to it: outside/b.ts is dropped and "workspace/" is stripped.
  EXPECT_EQ(collect(ws, "main"), std::vector<std::string>{"web/a.ts"});
}

TEST(GitChanges, ASeparateRepositoryIsAskedOnItsOwn) {
  if (!testing::on_path("git")) GTEST_SKIP();
  Repo outer;
  // The outer repository ignores apps/api/, so the nested repository's files never appear in the
  // outer listing.
  outer.write(".gitignore", "apps/api/\n");
  outer.commit("web/a.ts", "a\n");
  outer.git({"checkout", "-q", "-b", "feature"});
  outer.commit("web/b.ts", "b\n");

  stdfs::path api = outer.root / "apps/api";
  Repo::init_in(api, "trunk");
  // Repeats Repo::write and Repo::commit for a directory that has no Repo object of its own.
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
  // The project's git root is the nested repository, and the prefix is its place in the workspace,
  // with a trailing slash.
  auto [git_root, prefix] = resolve_project_git_scope(outer.root, api);
  EXPECT_EQ(git_root, api);
  EXPECT_EQ(prefix, "apps/api/");
  // A plain subdirectory of the outer repository gets no prefix.
  EXPECT_EQ(resolve_project_git_scope(outer.root, outer.root / "web").second, "");

  ChangedFilesProject api_project{"api", "trunk", {"apps/api/"}, git_root, outer.root, prefix};
  ChangedFilesProject all{"all", "main", {"apps/", "web/"}, outer.root, outer.root, ""};
  // The "all" project's "apps/" prefix matches nothing, because apps/api/ is ignored outside; the
  // nested repository's change is listed for "api" against its own base "trunk" and given back the
  // "apps/api/" prefix.
  ChangedFiles files = changed({all, api_project});
  EXPECT_EQ(files["api"], std::vector<std::string>{"apps/api/src/main.rs"});
  EXPECT_EQ(files["all"], std::vector<std::string>{"web/b.ts"});

  // A project repository outside the workspace reports paths relative to itself.
  Repo elsewhere;
  elsewhere.commit("x.rs", "x\n");
  elsewhere.git({"checkout", "-q", "-b", "f"});
  elsewhere.commit("y.rs", "y\n");
  auto [other_root, other_prefix] = resolve_project_git_scope(outer.root, elsewhere.root);
  EXPECT_EQ(other_prefix, "");
  // The prefix "y.rs/" still matches the file "y.rs", since a trailing-slash prefix also matches
  // the path equal to its directory (see the "web"/"web/" row of the table below).
  ChangedFilesProject far{"far", "main", {"y.rs/"}, other_root, outer.root, other_prefix};
  EXPECT_EQ(changed({far})["far"], std::vector<std::string>{"y.rs"});
}

TEST(GitPaths, PrefixesAndNormalForms) {
  // Leading "./" is dropped and backslashes become slashes before the prefix is prepended.
  EXPECT_EQ(prefix_workspace_path("apps/api/", "./src\\main.rs"), "apps/api/src/main.rs");
  EXPECT_EQ(prefix_workspace_path("", "./src/main.rs"), "src/main.rs");
  EXPECT_EQ(strip_workspace_path_prefix("apps/api/", "apps/api/src/main.rs"), "src/main.rs");
  // A path naming the prefix directory itself strips to the empty string, and "apps/apix/" is left
  // whole because the prefix must end at a directory boundary.
  EXPECT_EQ(strip_workspace_path_prefix("apps/api/", "./apps/api"), "");
  EXPECT_EQ(strip_workspace_path_prefix("apps/api/", "apps/apix/a.rs"), "apps/apix/a.rs");
  EXPECT_EQ(strip_workspace_path_prefix("", "./a\\b.rs"), "a/b.rs");
  // Each row is path, prefix and expected answer. The table fixes the boundary rules: "website"
  // does not match "web/", a prefix without its slash still matches below it, a doubled slash
  // matches nothing, and the empty prefix matches everything.
  const std::vector<std::tuple<std::string_view, std::string_view, bool>> matches = {
      {"web", "web/", true},
      {"./web/a.ts", "web/", true},
      {"website/a.ts", "web/", false},
      {"web/a.ts", "web", true},
      {"web", "web//", false},
      {"we", "web/", false},
      {"web", "", true},
      {"", "/", true},
      {"web", "wex/", false},
      {"./web", "web/", false},
      {"web/", "web/", true},
      {"webx", "web/", false},
  };
  for (const auto& [path, prefix, expected] : matches) {
    EXPECT_EQ(path_matches_prefix(path, prefix), expected) << path << " " << prefix;
  }
  EXPECT_EQ(normalize_changed_path("/ws", "./a/b.rs"), "a/b.rs");
  // A path outside the workspace directory "/ws/sub" has no workspace-relative form; one inside
  // loses the "sub/" part.
  EXPECT_EQ(path_relative_to_workspace("/ws/sub", "/ws", "other/a.rs"), std::nullopt);
  EXPECT_EQ(path_relative_to_workspace("/ws/sub", "/ws", "./sub/a.rs"), "a.rs");
  // The repository's offset inside the workspace is stripped. A repository outside the workspace
  // takes the path unchanged.
  EXPECT_EQ(workspace_path_in_git_repo("/ws", "/ws/apps/api", "apps/api/src/a.rs"), "src/a.rs");
  EXPECT_EQ(workspace_path_in_git_repo("/ws", "/elsewhere", "src/a.rs"), "src/a.rs");
}

// A listing's paths, resolved many at once, are each what resolving it alone gives: plain
// files, missing ones, links to files inside and outside the workspace, a dangling link, a
// linked directory, names with "./", "..", "\\" and doubled slashes, renames from and to such
// names, for the workspace at the top level, below it and named through a link.
TEST(GitPaths, AListingResolvedAtOnceEqualsEachPathAlone) {
  TempDir tmp;
  const stdfs::path top = tmp.path() / "top";
  for (const char* file : {"a.rs", "src/b.rs", "src/deep/c.rs", "ws/d.rs", "ws/src/e.rs",
                           "outside/f.rs", "src/back\\slash.rs"}) {
    // The file with a backslash in its name is created on disk, so the resolver must treat that
    // backslash as part of the name.
    tmp.write(stdfs::path("top") / file, "x\n");
  }
  // Relative link targets resolve from the link's own directory, so "src/link.rs" points at
  // src/b.rs and "ws/out.rs" leaves the ws directory.
  stdfs::create_symlink("b.rs", top / "src/link.rs");
  stdfs::create_symlink("../outside/f.rs", top / "ws/out.rs");
  stdfs::create_symlink("../ws/d.rs", top / "src/in-ws.rs");
  stdfs::create_symlink("nowhere.rs", top / "src/dangling.rs");
  stdfs::create_directory_symlink("src/deep", top / "ws/deep");
  // An absolute link to ws from outside "top", used as a third way of naming the workspace.
  stdfs::create_directory_symlink(top / "ws", tmp.path() / "ws-link");
  const std::vector<std::string> names = {
      "a.rs",         "src/b.rs",     "src/deep/c.rs",      "src/link.rs",  "src/dangling.rs",
      "src/in-ws.rs", "src/gone.rs",  "gone/dir/x.rs",      "ws/d.rs",      "ws/src/e.rs",
      "ws/out.rs",    "ws/deep/c.rs", "ws/gone.rs",         "./ws/d.rs",    "ws/../a.rs",
      "ws//d.rs",     "ws/./d.rs",    "src/back\\slash.rs", "outside/f.rs", "ws"};
  // In byte order, as the listing sorts them before it resolves them.
  std::vector<ListedChange> listed;
  for (size_t i = 0; i < names.size(); ++i) {
    ListedChange change{names[i], {}};
    // Every third entry becomes a rename with an old path chosen by index. For example, entry 1
    // (src/b.rs) gets old path names[7], "gone/dir/x.rs", and entry 4 (src/dangling.rs) gets
    // names[8], "ws/d.rs".
    if (i % 3 == 1) change.change = {ChangeKind::Renamed, names[(i * 7) % names.size()], false};
    listed.push_back(change);
  }
  std::sort(listed.begin(), listed.end(),
            [](const auto& a, const auto& b) { return a.path < b.path; });
  // The same listing is resolved for the workspace at the top, at ws, and at ws through the link.
  for (const stdfs::path& dir : {top, top / "ws", tmp.path() / "ws-link"}) {
    SCOPED_TRACE(dir.string());
    std::vector<ListedChange> alone;
    // The expected result is built one path at a time with the single-path helpers, so the batch
    // function is compared with them.
    for (const ListedChange& change : listed) {
      auto path = path_relative_to_workspace(dir, top, change.path);
      std::optional<std::string> old;
      if (!change.change.old_path.empty()) {
        old = path_relative_to_workspace(dir, top, change.change.old_path);
      }
      ListedChange one;
      // A rename whose new path falls outside the workspace but whose old path lies inside becomes
      // a deletion of the old path.
      if (!path && old && change.change.kind == ChangeKind::Renamed) {
        alone.push_back({normalize_changed_path(dir, *old), {ChangeKind::Deleted}});
        continue;
      }
      // With neither path inside (or a non-rename outside), the entry is dropped.
      if (!path) continue;
      one.path = normalize_changed_path(dir, *path);
      one.change = change.change;
      if (old) {
        one.change.old_path = normalize_changed_path(dir, *old);
      } else if (!one.change.old_path.empty()) {
        one.change.old_path.clear();
        one.change.kind = ChangeKind::Added;
      }
      alone.push_back(one);
    }
    // Several listed names can resolve to one workspace path. A stable sort followed by unique
    // keeps the first entry listed for each path.
    std::stable_sort(alone.begin(), alone.end(),
                     [](const auto& a, const auto& b) { return a.path < b.path; });
    alone.erase(std::unique(alone.begin(), alone.end(),
                            [](const auto& a, const auto& b) { return a.path == b.path; }),
                alone.end());
    // Guards against both sides agreeing only because everything was filtered away.
    EXPECT_FALSE(alone.empty());
    EXPECT_EQ(finish_changed_file_paths(dir, top, listed), alone);
  }
}

// Every path of the table against every set of prefixes: the set answers as asking each of
// its prefixes does, with prefixes of one length and of many, nested ones, the empty one and
// hundreds of package directories.
TEST(GitPaths, PrefixSetMatchesAsItsPrefixesDo) {
  std::vector<std::string> packages;
  // 300 package prefixes, crates/c000/ to crates/c299/, so the set is also exercised with many
  // prefixes.
  for (int p = 0; p < 300; ++p) packages.push_back(fmt::format("crates/c{:03}/", p));
  const std::vector<std::vector<std::string>> sets = {
      {},
      {""},
      {"/"},
      {"web/"},
      {"web"},
      {"web//"},
      {"web/", "web/api/", "cli/"},
      {"a/", "ab/", "abc", "b"},
      packages,
  };
  // Names such as "crates/c30/x.rs" and "crates/c3000/x.rs" start like real package names without
  // being one, so the set must not match on a partial name.
  const std::vector<std::string> paths = {
      "",         "/",          "web",           "./web",        "web/",
      "web/a.ts", "./web/a.ts", "website/a.ts",  "we",           "webx",
      "./web/",   ".//web/a.ts", "web/api/x.rs", "cli",          "abc/d.rs",
      "ab",       "a",          "./b",           "crates/c123/src/m.rs", "./crates/c299",
      "crates/c299", "crates/c3000/x.rs", "crates/c30/x.rs", "crates/c000/",
  };
  for (const auto& prefixes : sets) {
    const PrefixSet set(prefixes);
    for (const std::string& path : paths) {
      // The reference answer: any single prefix matching. For the empty set this is always false.
      const bool any = std::any_of(prefixes.begin(), prefixes.end(), [&](const std::string& p) {
        return path_matches_prefix(path, p);
      });
      EXPECT_EQ(set.matches(path), any)
          << "\"" << path << "\" against " << prefixes.size() << " prefixes"
          << (prefixes.empty() ? "" : ", the first \"" + prefixes.front() + "\"");
    }
  }
}

TEST(GitCommands, GitThatCannotStartGivesOneWarningAndNoChanges) {
  // Two ways git can fail to start: no git on PATH at all, or a "git" file that cannot be
  // executed.
  struct Case {
    const char* name;
    bool unusable_git;  // a "git" on PATH that cannot be executed, else none at all
    const char* system_error;
  } cases[] = {{"git missing from PATH", false, "No such file or directory (os error 2)"},
               {"git not executable", true, "Permission denied (os error 13)"}};
  // PATH comes back whatever happens in a case.
  struct RestorePath {
    std::string saved = env::get("PATH").value_or("");
    ~RestorePath() { env::set("PATH", saved); }
  } restore;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    dir.write("src/a.rs", "fn a() {}\n");
    if (c.unusable_git) {
      stdfs::path git = dir.write("bin/git", "#!/bin/sh\n");
      // Read-only permissions with no execute bit, so starting it fails with a permission error.
      stdfs::permissions(git, stdfs::perms::owner_read);
    } else {
      stdfs::create_directories(dir.path() / "bin");
    }
    // PATH is limited to the case's bin directory, so that is the only place a git can be found.
    env::set("PATH", (dir.path() / "bin").string());
    // git_output raises an error naming the command and the system error; error_of gives back its
    // message.
    std::string output_error =
        testing::error_of([&] { git_output(dir.path(), {"diff", "--name-only"}); });
    bool toplevel = git_toplevel(dir.path()).has_value();
    GitWarnings listing;
    ChangedFiles none = changed_files_by_project(
        {project("p", dir.path(), {"src/"}), project("q", dir.path(), {"src/"})}, listing);
    GitWarnings diffing;
    std::string text =
        git_unified_diff_scoped(dir.path(), dir.path(), "", "src/a.rs", "main", 5, diffing);
    // Restored right after the calls that need the changed PATH, so the checks below run with the
    // usual PATH.
    env::set("PATH", restore.saved);

    EXPECT_EQ(output_error, fmt::format("git diff --name-only: {}", c.system_error));
    EXPECT_FALSE(toplevel);
    EXPECT_TRUE(none.empty());
    EXPECT_EQ(listing, GitWarnings{fmt::format("git could not be started ({}); no changed files",
                                               c.system_error)});
    EXPECT_EQ(text, "");
    EXPECT_EQ(diffing, GitWarnings{});
  }
}

// ---- unified diffs ----

// A file's diff is the work tree that the tests ran on against the merge base: the branch's
// commits and the staged and unstaged edits together, in the work tree's line numbers.
TEST(GitDiff, TheWorkTreeAgainstTheMergeBase) {
  if (!testing::on_path("git")) GTEST_SKIP();
  Repo repo;
  repo.commit("src/a.rs", "one\ntwo\nthree\n");
  repo.commit("src/long.rs", "l1\nl2\nl3\nl4\nl5\nl6\nl7\nl8\n");
  repo.git({"checkout", "-q", "-b", "feature"});
  // The default context is 5 lines. The optional old path asks for a rename diff from that path.
  auto diff = [&](const std::string& path, const std::string& base = "main",
                  const std::string& old = "") {
    GitWarnings warnings;
    std::string text =
        git_unified_diff_scoped(repo.root, repo.root, "", path, base, 5, warnings, old);
    EXPECT_EQ(warnings, GitWarnings{});
    return text;
  };
  EXPECT_EQ(diff("src/a.rs"), "");  // nothing differs
  // A file that does not exist diffs to empty text, and the diff helper expects no warning for it.
  EXPECT_EQ(diff("src/missing.rs"), "");

  // An untracked file is diffed as a new file from /dev/null.
  repo.write("src/new.rs", "fresh\n");
  std::string added = diff("src/new.rs");
  EXPECT_NE(added.find("--- /dev/null"), std::string::npos) << added;
  EXPECT_NE(added.find("+fresh\n"), std::string::npos) << added;
  EXPECT_TRUE(added.ends_with("\n"));

  // Committed on the branch, then staged, then edited again: all of it, as the work tree has it.
  repo.commit("src/a.rs", "one\ncommitted\nthree\n");
  repo.write("src/a.rs", "one\ncommitted\nstaged\n");
  repo.git({"add", "src/a.rs"});
  repo.write("src/a.rs", "zero\none\ncommitted\nunstaged\n");
  std::string all = diff("src/a.rs");
  EXPECT_TRUE(all.starts_with("diff --git a/src/a.rs b/src/a.rs\n")) << all;
  EXPECT_NE(all.find("@@ -1,3 +1,4 @@\n+zero\n one\n-two\n-three\n+committed\n+unstaged\n"),
            std::string::npos)
      << all;
  EXPECT_EQ(all.find("+staged"), std::string::npos) << all;
  // Without a base ref, the work tree against HEAD.
  std::string local = diff("src/a.rs", "no-such-base");
  EXPECT_NE(local.find("-three\n+unstaged\n"), std::string::npos) << local;
  EXPECT_EQ(local.find("-two"), std::string::npos) << local;
  // Against the empty tree, every work-tree line is an addition.
  std::string whole = diff("src/a.rs", "EMPTY");
  EXPECT_NE(whole.find("+zero\n+one\n+committed\n+unstaged\n"), std::string::npos) << whole;

  // A rename with two edits shows the two edits from the old path; without it, a new file.
  repo.git({"mv", "src/long.rs", "src/moved.rs"});
  repo.write("src/moved.rs", "l1\nl2\nL3\nl4\nl5\nl6\nL7\nl8\n");
  repo.git({"commit", "-q", "-am", "move"});
  // Given its old path, the rename diff shows only the edits at L3 and L7, so the unchanged first
  // line l1 is not added. Without the old path, the same file diffs as wholly new.
  std::string moved = diff("src/moved.rs", "main", "src/long.rs");
  EXPECT_TRUE(moved.starts_with("diff --git a/src/long.rs b/src/moved.rs\n")) << moved;
  EXPECT_NE(moved.find("rename from src/long.rs\n"), std::string::npos) << moved;
  EXPECT_NE(moved.find("-l3\n+L3\n"), std::string::npos) << moved;
  EXPECT_EQ(moved.find("+l1"), std::string::npos) << moved;
  EXPECT_NE(diff("src/moved.rs").find("+l1\n"), std::string::npos);

  // A deleted file shows its lines removed, whether git still tracks it or not.
  stdfs::remove(repo.root / "src/a.rs");
  EXPECT_NE(diff("src/a.rs").find("deleted file mode"), std::string::npos);
  repo.git({"rm", "-q", "src/a.rs"});
  EXPECT_NE(diff("src/a.rs").find("-one\n-two\n-three\n"), std::string::npos);
}

TEST(GitDiff, RepositoryWithoutCommitsAndSeparateRepositories) {
  if (!testing::on_path("git")) GTEST_SKIP();
  Repo fresh;
  fresh.write("a.txt", "a\n");
  fresh.git({"add", "a.txt"});
  // Staged content of a repository without commits still shows; with nothing staged, nothing.
  EXPECT_NE(unified(fresh.root, fresh.root, "", "a.txt", "main", 3).find("+a"), std::string::npos);
  fresh.git({"rm", "-q", "--cached", "a.txt"});
  fresh.git({"config", "status.showUntrackedFiles", "no"});
  // The file is unstaged again and status.showUntrackedFiles is set to "no", yet the untracked
  // file still shows as added.
  EXPECT_NE(unified(fresh.root, fresh.root, "", "a.txt", "main", 3).find("+a"),
            std::string::npos);  // untracked again

  Repo ws;
  ws.commit("README.md", "r\n");
  stdfs::path api = ws.root / "apps/api";
  Repo::init_in(api, "main");
  stdfs::create_directories(api / "src");
  std::FILE* f = std::fopen((api / "src/main.rs").c_str(), "wb");
  std::fputs("fn main() {}\n", f);
  std::fclose(f);
  // The diff runs in the nested repository, so its header uses the repository-relative path
  // without "apps/api/".
  std::string text = unified(ws.root, api, "apps/api/", "apps/api/src/main.rs", "main", 5);
  EXPECT_NE(text.find("b/src/main.rs"), std::string::npos) << text;
}

// Many files at once give each file's own diff, exactly as asking for it alone: committed,
// staged and unstaged edits, a staged edit undone in the work tree, a file added with
// intent to add, a name with a blank or a pattern's characters, unchanged, deleted and
// missing files, an empty-tree base, a clean work tree, a separate repository; names git
// would quote and untracked files are left out.
TEST(GitDiff, ManyFilesAtOnceEqualOneAtATime) {
  Repo repo;
  for (const char* name : {"src/a.rs", "src/b.rs", "src/c d.rs", "src/same.rs", "src/gone.rs",
                           "src/x[1].rs", "src/\xC3\xB1.rs", "src/bin.dat", "src/undone.rs"}) {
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
  // NUL bytes, so git treats the new content as binary.
  repo.write("src/bin.dat", std::string("\0\1\2", 3));
  repo.write("src/undone.rs", "staged\n");
  // The index holds "staged" while the work tree goes back to the base content, so against main
  // nothing remains.
  repo.git({"add", "src/undone.rs"});
  repo.write("src/undone.rs", "one\ntwo\nthree\n");
  repo.write("src/intent.rs", "intended\n");
  // Intent to add: the path is recorded in the index without content.
  repo.git({"add", "-N", "src/intent.rs"});
  stdfs::remove(repo.root / "src/gone.rs");
  // "./src/a.rs" repeats src/a.rs in another spelling, and "src/missing.rs" was never written.
  const std::vector<std::string> paths = {
      "src/a.rs",    "src/b.rs",       "src/c d.rs",    "src/same.rs",   "src/gone.rs",
      "src/x[1].rs", "src/\xC3\xB1.rs", "src/new.rs",    "src/bin.dat",   "src/missing.rs",
      "./src/a.rs",  "src/undone.rs",  "src/intent.rs"};
  // Compares three ways of getting the same diffs: one batch, batches of four that share futures,
  // and single-file calls.
  auto all_equal_one_at_a_time = [&](const char* base) {
    auto many = git_unified_diffs_scoped(repo.root, repo.root, "", paths, base, 5);
    // The same in parts that share the branch base and the repository's listing.
    std::shared_future<BranchDiff> shared_base =
        std::async(std::launch::async, [&] { return branch_diff(repo.root, base, 5); });
    std::shared_future<IndexListing> listing =
        std::async(std::launch::async, index_listing, repo.root);
    std::map<std::string, std::string> in_parts;
    // 13 paths in steps of 4 give parts of 4, 4, 4 and 1. map::merge moves each part's entries
    // into the combined map.
    for (size_t first = 0; first < paths.size(); first += 4) {
      std::vector<std::string> part(paths.begin() + static_cast<std::ptrdiff_t>(first),
                                    paths.begin() + static_cast<std::ptrdiff_t>(
                                                        std::min(paths.size(), first + 4)));
      in_parts.merge(git_unified_diffs_scoped(repo.root, repo.root, "", part, base, 5,
                                              shared_base, listing));
    }
    EXPECT_EQ(in_parts, many) << base;
    for (const auto& path : paths) {
      auto it = many.find(path);
      // Paths the batch leaves out, such as the untracked new.rs, have no single-file result to
      // compare.
      if (it == many.end()) continue;
      EXPECT_EQ(it->second, unified(repo.root, repo.root, "", path, base, 5))
          << base << " " << path;
    }
    return many;
  };
  // "feature" is the branch itself, "empty-tree" is an empty-tree keyword, and "nonexistent" makes
  // the diff fall back to HEAD.
  for (const char* base : {"main", "feature", "empty-tree", "nonexistent"}) {
    auto many = all_equal_one_at_a_time(base);
    if (std::string(base) == "main") {
      EXPECT_EQ(many["src/undone.rs"], "");  // the work tree is as the base has it
      EXPECT_NE(many["src/intent.rs"].find("+intended"), std::string::npos);
      for (const char* plain : {"src/a.rs", "src/b.rs", "src/c d.rs", "src/same.rs", "src/gone.rs",
                                "src/bin.dat", "src/missing.rs", "src/x[1].rs"}) {
        // Unchanged and missing files still get an entry in the batch result.
        EXPECT_EQ(many.count(plain), 1u) << plain;
      }
      EXPECT_NE(many["src/b.rs"].find("+committed"), std::string::npos);
      EXPECT_NE(many["src/gone.rs"].find("deleted file mode"), std::string::npos);
      EXPECT_NE(many["src/x[1].rs"].find("+pattern"), std::string::npos);
      // The name written in escaped bytes and the untracked new.rs both have no entry.
      EXPECT_EQ(many.count("src/\xC3\xB1.rs") + many.count("src/new.rs"), 0u);
    }
  }
  // A workspace below the top level, also named through a link, names the same files.
  TempDir elsewhere;
  stdfs::create_directory_symlink(repo.root / "src", elsewhere.path() / "ws");
  for (const stdfs::path& workspace : {repo.root / "src", elsewhere.path() / "ws"}) {
    // Paths given relative to a workspace below the top level, or to a link to it, produce the
    // same diffs as the repository-relative paths.
    auto below = git_unified_diffs_scoped(workspace, repo.root, "", {"b.rs", "a.rs"}, "main", 5);
    EXPECT_EQ(below["b.rs"], unified(repo.root, repo.root, "", "src/b.rs", "main", 5));
    EXPECT_NE(below["b.rs"].find("+committed"), std::string::npos) << workspace;
    EXPECT_EQ(below["a.rs"], unified(repo.root, repo.root, "", "src/a.rs", "main", 5));
  }
  // With every change committed, only the branch's own diffs are left.
  repo.git({"add", "-A"});
  repo.git({"commit", "-q", "-m", "all"});
  for (const char* base : {"main", "feature"}) {
    auto many = all_equal_one_at_a_time(base);
    if (std::string(base) == "main") {
      EXPECT_NE(many["src/a.rs"].find("+unstaged"), std::string::npos);
    } else {
      EXPECT_EQ(many["src/a.rs"], "");
    }
  }

  Repo ws;
  ws.commit("README.md", "r\n");
  stdfs::path api = ws.root / "apps/api";
  Repo::init_in(api, "main");
  stdfs::create_directories(api / "src");
  // An empty commit gives the nested repository a HEAD and a main branch to diff against.
  Repo::git_in(api, {"commit", "-q", "--allow-empty", "-m", "start"});
  // Written through the outer fixture into the nested repository's directory, then staged there.
  ws.write("apps/api/src/main.rs", "fn main() {}\n");
  Repo::git_in(api, {"add", "src/main.rs"});
  auto many =
      git_unified_diffs_scoped(ws.root, api, "apps/api/", {"apps/api/src/main.rs"}, "main", 5);
  ASSERT_EQ(many.count("apps/api/src/main.rs"), 1u);
  EXPECT_EQ(many["apps/api/src/main.rs"],
            unified(ws.root, api, "apps/api/", "apps/api/src/main.rs", "main", 5));
}

// Renamed files are diffed from their old paths in the batch as alone, committed or staged.
TEST(GitDiff, ManyFilesFollowRenamesAsOneAtATime) {
  Repo repo;
  const std::string text = "1\n2\n3\n4\n5\n6\n7\n8\n9\n";
  for (const char* name : {"src/a.rs", "src/b.rs", "src/c.rs"}) {
    repo.write(name, text + name + "\n");
  }
  repo.git({"add", "-A"});
  repo.git({"commit", "-q", "-m", "base"});
  repo.git({"checkout", "-q", "-b", "feature"});
  // a.rs is renamed and committed, while b.rs is renamed with git mv (staged) and then edited
  // without staging, so both a committed and a staged rename are covered.
  repo.git({"mv", "src/a.rs", "src/a2.rs"});
  repo.write("src/a2.rs", "1\n2\nthree\n4\n5\n6\nseven\n8\n9\nsrc/a.rs\n");
  repo.git({"commit", "-q", "-am", "move a"});
  repo.git({"mv", "src/b.rs", "src/b2.rs"});
  repo.write("src/b2.rs", text + "src/b.rs\n10\n");

  GitWarnings warnings;
  PathChanges changes;
  ChangedFiles files =
      changed_files_by_project({project("p", repo.root, {"src/"})}, warnings, &changes);
  EXPECT_EQ(files["p"], (std::vector<std::string>{"src/a2.rs", "src/b2.rs"}));
  std::map<std::string, std::string> old_paths;
  for (const auto& [path, change] : changes) old_paths[path] = change.old_path;
  EXPECT_EQ(old_paths, (std::map<std::string, std::string>{{"src/a2.rs", "src/a.rs"},
                                                           {"src/b2.rs", "src/b.rs"}}));
  // The empty braces leave the shared branch diff and index listing to the call itself; old_paths
  // supplies the renames.
  auto many =
      git_unified_diffs_scoped(repo.root, repo.root, "", files["p"], "main", 5, {}, {}, old_paths);
  ASSERT_EQ(many.size(), 2u);
  for (const auto& [path, old] : old_paths) {
    EXPECT_EQ(many[path],
              git_unified_diff_scoped(repo.root, repo.root, "", path, "main", 5, warnings, old));
    // A rename diff's header names the old path on the a side and the new path on the b side.
    EXPECT_TRUE(many[path].starts_with(fmt::format("diff --git a/{} b/{}\n", old, path)))
        << many[path];
  }
  EXPECT_NE(many["src/a2.rs"].find("-3\n+three\n"), std::string::npos);
  EXPECT_NE(many["src/b2.rs"].find("+10\n"), std::string::npos);
  EXPECT_EQ(warnings, GitWarnings{});
}

// A branch of hundreds of files, diffed by several gits side by side by what the listing
// holds, gives each file the diff it has alone: a rename across directories too, and a new file
// beside the renamed file's old place that resembles it (which a git asked for that directory
// alone would pair with the old path).
TEST(GitDiff, ALargeBranchSharedAmongGitsGivesEachFileItsOwnDiff) {
  Repo repo;
  std::vector<std::string> paths;
  for (int i = 0; i < 300; ++i) {
    // i % 4 spreads the files over d0 to d3. For example, i = 299 gives "d3/f299.rs".
    paths.push_back(fmt::format("d{}/f{:03}.rs", i % 4, i));
    repo.write(paths.back(), fmt::format("one {}\ntwo\nthree\nfour\nfive\nsix\n", i));
  }
  repo.write("top.rs", "top\n");
  repo.git({"add", "-A"});
  repo.git({"commit", "-q", "-m", "base"});
  repo.git({"checkout", "-q", "-b", "feature"});
  repo.git({"mv", "d0/f000.rs", "d3/moved.rs"});
  // The file moved to d3/moved.rs no longer has its old path in the list.
  paths.erase(paths.begin());
  for (const auto& path : paths) {
    repo.write(path, "edited " + path + "\ntwo\nthree\nfour\nfive\nsix\n");
  }
  repo.write("d3/moved.rs", "one 0\ntwo\nthree\nFOUR\nfive\nsix\n");
  // A new file in the renamed file's old directory whose content resembles the original. The batch
  // must still show it as a new file and not pair it with d0/f000.rs.
  repo.write("d0/like.rs", "one 0\ntwo\nTHREE\nfour\nfive\nSIX\n");
  repo.write("top.rs", "top\nmore\n");
  repo.git({"add", "-A"});
  repo.git({"commit", "-q", "-m", "edit"});
  paths.push_back("d3/moved.rs");
  paths.push_back("d0/like.rs");
  paths.push_back("top.rs");

  GitWarnings warnings;
  PathChanges changes;
  RepositoryChanges listed;
  ChangedFiles files =
      changed_files_by_project({project("p", repo.root, {""})}, warnings, &changes, &listed);
  ASSERT_EQ(files["p"].size(), paths.size());
  ASSERT_EQ(listed.size(), 1u);
  std::map<std::string, std::string> old_paths;
  for (const auto& [path, change] : changes) {
    if (!change.old_path.empty()) old_paths[path] = change.old_path;
  }
  EXPECT_EQ(old_paths, (std::map<std::string, std::string>{{"d3/moved.rs", "d0/f000.rs"}}));
  std::shared_future<BranchDiff> branch =
      std::async(std::launch::async, branch_diff, repo.root, "main", 5, listed.begin()->second);
  auto many =
      git_unified_diffs_scoped(repo.root, repo.root, "", paths, "main", 5, branch, {}, old_paths);
  ASSERT_EQ(many.size(), paths.size());
  // A sample across directories, plus the rename, the look-alike and the top-level file, is
  // checked against single-file diffs.
  for (const std::string& path :
       {std::string("d1/f001.rs"), std::string("d3/f299.rs"), std::string("d3/moved.rs"),
        std::string("d0/like.rs"), std::string("top.rs")}) {
    auto old = old_paths.find(path);
    EXPECT_EQ(many[path],
              git_unified_diff_scoped(repo.root, repo.root, "", path, "main", 5, warnings,
                                      old == old_paths.end() ? "" : old->second))
        << path;
    EXPECT_NE(many[path], "") << path;
  }
  EXPECT_TRUE(many["d3/moved.rs"].starts_with("diff --git a/d0/f000.rs b/d3/moved.rs\n"));
  // The look-alike is diffed as a new file at its own path.
  EXPECT_TRUE(many["d0/like.rs"].starts_with("diff --git a/d0/like.rs b/d0/like.rs\nnew file"))
      << many["d0/like.rs"];
  EXPECT_EQ(warnings, GitWarnings{});
}

TEST(GitDiff, TheBranchsOwnEditsSinceTheMergeBaseWithTheListedBase) {
  // "origin" is a local bare repository. After the branch point, origin's main takes one
  // edit and the local main another: the listing and the diff both measure the branch
  // against origin/main, from the merge base, so neither main's edits show.
  TempDir origin;
  Repo::git_in(origin.path(), {"init", "-q", "--bare", "-b", "main"});
  Repo repo;
  repo.git({"remote", "add", "origin", origin.path().string()});
  std::string lines;
  for (int n = 1; n <= 12; ++n) lines += fmt::format("line {}\n", n);
  repo.commit("src/a.rs", lines);
  repo.git({"push", "-q", "origin", "main"});
  repo.git({"checkout", "-q", "-b", "feature"});
  std::string feature = lines;
  feature.replace(feature.find("line 2\n"), 7, "feature edit\n");
  repo.commit("src/a.rs", feature);

  // A branch from main adds src/b.rs and is pushed as origin's main, so after the fetch
  // origin/main is ahead of the branch point.
  repo.git({"checkout", "-q", "-b", "upstream", "main"});
  repo.commit("src/b.rs", "upstream\n");
  repo.git({"push", "-q", "origin", "upstream:main"});
  repo.git({"fetch", "-q", "origin"});
  repo.git({"checkout", "-q", "main"});
  std::string moved = lines;
  moved.replace(moved.find("line 11\n"), 8, "main edit\n");
  repo.commit("src/a.rs", moved);
  repo.commit("src/c.rs", "local main\n");
  repo.git({"checkout", "-q", "feature"});

  // Neither upstream's b.rs nor local main's c.rs is listed, only the branch's own a.rs.
  EXPECT_EQ(changed({project("p", repo.root, {"src/"})})["p"],
            std::vector<std::string>{"src/a.rs"});
  // An empty base goes through the default candidates, which try origin/main first, and gives the
  // same result as "main".
  for (const char* base : {"main", ""}) {
    SCOPED_TRACE(base);
    std::string text = unified(repo.root, repo.root, "", "src/a.rs", base, 3);
    EXPECT_NE(text.find("-line 2\n+feature edit\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("main edit"), std::string::npos) << text;
    EXPECT_EQ(text.find("line 11"), std::string::npos) << text;  // outside the context
  }
}

TEST(GitDiff, TheUsersDiffProgramsAndConversionsAreNotAsked) {
  Repo repo;
  // An external diff program and a textconv filter that uppercases text are configured; if either
  // were used, "EXTERNAL" or "ONE" would show up in the output.
  stdfs::path external = repo.dir.write("bin/external-diff", "#!/bin/sh\necho EXTERNAL\n");
  stdfs::permissions(external, stdfs::perms::owner_all);
  repo.write(".gitattributes", "*.rs diff=shout\n");
  repo.git({"config", "diff.shout.textconv", "tr a-z A-Z"});
  repo.git({"config", "diff.external", external.string()});
  repo.commit("src/a.rs", "one\ntwo\n");
  repo.git({"checkout", "-q", "-b", "feature"});
  repo.commit("src/a.rs", "one\nthree\n");
  // Committed on the branch and then edited in the work tree, so its diff against main adds both
  // lines.
  repo.write("src/b.rs", "b\n");
  repo.git({"add", "src/b.rs"});
  repo.git({"commit", "-q", "-m", "b"});
  repo.write("src/b.rs", "b\nunstaged\n");

  EXPECT_EQ(changed({project("p", repo.root, {"src/"})})["p"],
            (std::vector<std::string>{"src/a.rs", "src/b.rs"}));
  struct Case {
    const char* path;
    const char* expected;
  } cases[] = {{"src/a.rs", " one\n-two\n+three\n"}, {"src/b.rs", "+b\n+unstaged\n"}};
  for (const Case& c : cases) {
    std::string text = unified(repo.root, repo.root, "", c.path, "main", 3);
    EXPECT_NE(text.find(c.expected), std::string::npos) << text;
    EXPECT_EQ(text.find("EXTERNAL"), std::string::npos) << text;
    EXPECT_EQ(text.find("ONE"), std::string::npos) << text;
  }
}

TEST(GitDiff, FileNamesAreTakenAsTheyAre) {
  Repo repo;
  // Names starting with "-", containing glob brackets, a space, escaped bytes, a tab or quotes. As
  // a pattern, "[ab].rs" would also match "a.rs".
  const std::vector<std::string> names = {
      "-dash.rs",          "[ab].rs",         "a.rs",
      "src/with space.rs", "src/\xc3\xb1.rs", "src/tab\tand \"quote\".rs"};
  for (const auto& name : names) repo.write(name, "old " + name + "\n");
  repo.git({"add", "-A"});
  repo.git({"commit", "-q", "-m", "base"});
  repo.git({"checkout", "-q", "-b", "feature"});
  for (const auto& name : names) repo.write(name, "new " + name + "\n");
  repo.git({"commit", "-q", "-am", "edit"});

  // The listing comes back sorted in byte order.
  std::vector<std::string> sorted = names;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(changed({project("p", repo.root, {""})})["p"], sorted);
  for (const auto& name : names) {
    SCOPED_TRACE(name);
    std::string text = unified(repo.root, repo.root, "", name, "main", 3);
    EXPECT_NE(text.find(fmt::format("-old {}\n+new {}\n", name, name)), std::string::npos) << text;
    size_t hunks = 0;
    // Counts hunk headers. Exactly one hunk means no other file's diff slipped into this one's.
    for (size_t at = text.find("\n@@ "); at != std::string::npos; at = text.find("\n@@ ", at + 1)) {
      ++hunks;
    }
    EXPECT_EQ(hunks, 1u) << text;  // this file's diff alone
  }
}

TEST(GitDiff, AFailingGitIsAWarningAndAnEmptyDiff) {
  Repo repo;
  repo.commit("src/a.rs", "one\n");
  repo.git({"checkout", "-q", "-b", "feature"});
  repo.commit("src/a.rs", "two\n");
  // Overwrites the index with bytes git cannot read, so any git command that reads the index
  // fails.
  std::FILE* index = std::fopen((repo.root / ".git" / "index").c_str(), "wb");
  std::fputs("not an index", index);
  std::fclose(index);

  // Asking the index whether the file is tracked fails: the failure is not taken for an
  // untracked file, which would show the whole file as added.
  GitWarnings warnings;
  std::string text =
      git_unified_diff_scoped(repo.root, repo.root, "", "src/a.rs", "main", 3, warnings);
  EXPECT_EQ(text, "");
  // One warning naming the file and git's complaint about the index file, together with empty
  // text.
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_TRUE(warnings[0].starts_with("git could not diff src/a.rs: ")) << warnings[0];
  EXPECT_NE(warnings[0].find("index file"), std::string::npos) << warnings[0];

  // Histories without a common commit: the listing says so once and lists nothing.
  Repo other;
  other.commit("x.rs", "x\n");
  // An orphan branch shares no commit with main, so there is no merge base to list from.
  other.git({"checkout", "-q", "--orphan", "alone"});
  other.commit("y.rs", "y\n");
  GitWarnings listing;
  // The whole listing comes back empty with a single warning.
  EXPECT_TRUE(changed_files_by_project({project("p", other.root, {""})}, listing).empty());
  ASSERT_EQ(listing.size(), 1u);
  EXPECT_TRUE(
      listing[0].starts_with("git could not list the changes since the merge base with main in "))
      << listing[0];
}

TEST(GitBase, ABaseThatGitWouldReadAsAnOptionIsRefused) {
  Repo repo;
  repo.commit("a.rs", "a\n");
  // The same refusal message is expected from base resolution, from the listing and from the diff
  // view.
  const std::string refused =
      "diff_base `--output=x` begins with \"-\", which git would read as an option";
  EXPECT_EQ(testing::error_of([&] { resolve_diff_base_for_scope(repo.root, "--output=x", true); }),
            refused);
  EXPECT_EQ(testing::error_of([&] { changed({project("p", repo.root, {""}, "--output=x")}); }),
            refused);
  EXPECT_EQ(testing::error_of([&] { unified(repo.root, repo.root, "", "a.rs", "--output=x", 3); }),
            refused);
  // No file "x" was created, so git never ran with the base as an option.
  EXPECT_FALSE(stdfs::exists(repo.root / "x"));
}

}  // namespace
}  // namespace tolvex::common
