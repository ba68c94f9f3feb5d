/*
 * Checks the prefix and module rules of the git-diff helpers through table cases, reads package
 * prefixes from a loaded configuration file, and runs changed_files_by_project against real
 * repositories built with git. The repository test is skipped when git is not on PATH. It builds a
 * main branch and a feature branch, plus a nested repository with its own base for one project.
 */
#include "tool/git_diff.hpp"

#include <gtest/gtest.h>

#include "tests/support/test_support.hpp"

namespace tolvex {
namespace {

using Strings = std::vector<std::string>;

// Each case traces one placement rule. A path of "." or "" puts keys at the top, a missing path
// puts them under the group id, and the id itself becomes the prefix only when nothing else
// applies, even for a configured project with a path.
TEST(PackagePrefixes, FromConfiguredPackagesMembersOrTheGroup) {
  struct Case {
    std::string name, id;
    std::optional<PrefixProject> project;
    std::vector<PrefixMember> members;
    Strings prefixes;
  };
  // In the duplicate case the key web, the member web and the member api all yield "web/", while
  // the unnormalised "web/sub/../" stays separate.
  std::vector<Case> cases = {
      {"project at the root", "shop", PrefixProject{".", {"web", "api"}}, {}, {"api/", "web/"}},
      {"empty project path", "shop", PrefixProject{"", {"web"}}, {}, {"web/"}},
      {"project below apps", "shop", PrefixProject{"apps", {"web"}}, {}, {"apps/web/"}},
      {"project without a path uses its key",
       "shop",
       PrefixProject{std::nullopt, {"web"}},
       {},
       {"shop/web/"}},
      {"not configured, no members", "tools", std::nullopt, {}, {"tools/"}},
      {"configured without packages or members", "tools", PrefixProject{"x", {}}, {}, {"tools/"}},
      {"members add their manifest directory, the root's being the empty prefix",
       "shop",
       std::nullopt,
       {{"web", "apps/web/package.json"}, {"cli", "Cargo.toml"}},
       {"", "apps/web/"}},
      {"a member without a manifest adds its name", "shop", std::nullopt, {{"web", ""}}, {"web/"}},
      {"a single package at the root of a project at the root",
       "calc",
       PrefixProject{".", {"calc"}, {}},
       {{"calc", "Cargo.toml"}},
       {""}},
      {"a configured manifest places a package that is not a member",
       "shop",
       PrefixProject{".", {"web", "api"}, {{"api", "services/api/Cargo.toml"}}},
       {},
       {"services/api/", "web/"}},
      {"duplicates are dropped",
       "shop",
       PrefixProject{".", {"web"}},
       {{"web", "web/Cargo.toml"}, {"web2", "web/sub/../Cargo.toml"}, {"api", "web/Cargo.toml"}},
       {"web/", "web/sub/../"}},
      {"backslashes in manifests become slashes",
       "shop",
       std::nullopt,
       {{"web", "apps\\web/Cargo.toml"}},
       {"apps/web/"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(package_prefixes(c.id, c.project, c.members), c.prefixes);
  }
}

TEST(PackagePrefixes, ProjectRoot) {
  // A set path wins over the id; without one, configured or not, the id names the directory.
  EXPECT_EQ(project_root("/r", "shop", PrefixProject{"apps/shop", {}}), "/r/apps/shop");
  EXPECT_EQ(project_root("/r", "shop", PrefixProject{std::nullopt, {}}), "/r/shop");
  EXPECT_EQ(project_root("/r", "shop", std::nullopt), "/r/shop");
}

TEST(PackagePrefixes, ReadTheConfiguredProject) {
  testing::TempDir dir;
  dir.write("tolvex-test.yaml",
            "projects:\n"
            "  shop:\n"
            "    path: apps\n"
            "    packages:\n"
            "      web: {}\n"
            "      api: {}\n"
            "  tools:\n"
            "    path: .\n"
            "    packages:\n"
            "      gen: {}\n"
            "  calc:\n"
            "    path: .\n"
            "    packages:\n"
            "      calc:\n"
            "        manifest: Cargo.toml\n");
  // Keys read from the file come back sorted, api before web, below the project path apps.
  auto config = core::VemTarConfig::load(dir.path());
  EXPECT_EQ(package_prefixes(config, "shop", {}), (Strings{"apps/api/", "apps/web/"}));
  // tools sits at the root, so its key gen gives "gen/", and the member cli adds its manifest's
  // directory.
  EXPECT_EQ(package_prefixes(config, "tools", {{"cli", "cli/Cargo.toml"}}),
            (Strings{"cli/", "gen/"}));
  EXPECT_EQ(package_prefixes(config, "other", {}), Strings{"other/"});
  // An explicit manifest at the root makes the whole tree the package's prefix.
  EXPECT_EQ(package_prefixes(config, "calc", {}), Strings{""});
  EXPECT_EQ(project_root(dir.path(), config, "shop"), dir.path() / "apps");
  EXPECT_EQ(project_root(dir.path(), config, "other"), dir.path() / "other");
}

TEST(ModulePaths, PrefixMatchAndModuleOfAFile) {
  struct Case {
    std::string path, prefix;
    bool matches;
  };
  // "web" matches "web/" as the directory itself. "website" does not share the component, a
  // doubled slash after "./" fails, and the empty prefix matches every path.
  std::vector<Case> cases = {
      {"web/src/a.ts", "web/", true},  {"./web/src/a.ts", "web/", true},
      {"web", "web/", true},           {"website/a.ts", "web/", false},
      {"src/web/a.ts", "web/", false}, {".//web/a.ts", "web/", false},
      {"src/lib.rs", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(path_matches_prefix(c.path, c.prefix), c.matches);
  }

  struct Module {
    std::string path;
    Strings prefixes;
    std::string module;
  };
  // "./apps/api/main.rs" loses its "./", and only "apps/" matches, giving "apps". With no match,
  // "scripts/build/run.sh" falls back to its first two segments.
  std::vector<Module> modules = {
      {"apps/web/src/a.ts", {"apps/", "apps/web/"}, "apps/web"},
      {"apps/web/src/a.ts", {"apps/web/", "apps/"}, "apps/web"},
      {"./apps/api/main.rs", {"apps/", "apps/web/"}, "apps"},
      {"a/b.rs", {"a//", "a/"}, "a"},  // equally long: the first wins
      {"./scripts/build/run.sh", {"apps/"}, "scripts/build"},
      {"src/lib.rs", {}, "src/lib.rs"},
      {"src/io/read.rs", {""}, "src/io"},  // the root's prefix names no module
      {"apps/web/a.ts", {"", "apps/web/"}, "apps/web"},
      {"tools/gen/main.rs", {}, "tools/gen"},
      {"README.md", {}, "README.md"},
  };
  for (const auto& m : modules) {
    SCOPED_TRACE(m.path);
    EXPECT_EQ(module_path_for_file(m.path, m.prefixes), m.module);
  }
}

TEST(ModulePaths, InstrumentableSourcesAndExpansionByCoverage) {
  struct Case {
    std::string path;
    bool source;
  };
  // main.RS fails because matching is case-sensitive, and "src.rs/Makefile" fails because the text
  // after the last dot holds a slash. A bare "h" has no dot and is compared whole.
  std::vector<Case> cases = {
      {"README.md", false},        {"Cargo.toml", false},
      {"web/package.json", false}, {"src/main.RS", false},
      {"src.rs/Makefile", false},  {"lib/a.c", true},
      {"ui/App.vue", true},        {"h", true},
      {"x/Main.java", true},       {"a/b.tsx", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(is_instrumentable_source_path(c.path), c.source);
  }

  // Only web/src/b.ts and the backslash path for c.ts are added. The repeated docs/x.md appears
  // once and stays, although it is under no prefix.
  std::vector<FileCoverage> records = {
      {"web/src/b.ts", 1, 3, 0, 0},     {"web\\src\\c.ts", 0, 2, 0, 0},
      {"web/src/empty.ts", 0, 0, 0, 0},  // no lines found
      {"other/x.ts", 1, 1, 0, 0},        // under no prefix
      {"web/package.json", 1, 1, 0, 0},  // not a source
      {"web/src/a.ts", 1, 1, 0, 0},      // already changed
  };
  EXPECT_EQ(expand_changed_with_lcov_sources({"web/src/a.ts", "docs/x.md", "docs/x.md"}, records,
                                             {"web/"}),
            (Strings{"docs/x.md", "web/src/a.ts", "web/src/b.ts", "web/src/c.ts"}));
}

// Runs git in `dir` for the fixtures; a failure fails the test.
void git_in(const stdfs::path& dir, const std::vector<std::string>& args) {
  // Identity and signing are set on each call, so commits work without any git user configuration.
  std::vector<std::string> argv{"git",         "-c", "user.email=t@example.com", "-c",
                                "user.name=T", "-c", "commit.gpgsign=false"};
  argv.insert(argv.end(), args.begin(), args.end());
  testing::RunOptions options;
  options.cwd = dir;
  testing::Ran ran = testing::run_program(argv, options);
  // A fatal assertion in a helper returns only from the helper; the test records the failure and
  // goes on.
  ASSERT_EQ(ran.status, 0) << ran.err;
}

TEST(ChangedFilesByProject, AsksEachGroupsRepositoryAgainstItsBase) {
  if (!testing::on_path("git")) GTEST_SKIP() << "git is not installed";
  testing::TempDir dir;
  const stdfs::path& root = dir.path();
  // The outer repository ignores apps/api, so the nested repository's files never appear as the
  // outer repository's changes.
  dir.write(".gitignore", "apps/api/\n");
  dir.write("apps/web/src/a.ts", "a\n");
  git_in(root, {"init", "-q", "-b", "main"});
  git_in(root, {"add", "-A"});
  git_in(root, {"commit", "-q", "-m", "base"});
  git_in(root, {"checkout", "-q", "-b", "feature"});
  dir.write("apps/web/src/a.ts", "a2\n");
  // tools/gen.rs is committed on feature, so it is a tracked change and the untracked-file filter
  // cannot drop it.
  dir.write("tools/gen.rs", "fn main() {}\n");
  git_in(root, {"add", "-A"});
  git_in(root, {"commit", "-q", "-m", "work"});

  // The api project keeps a repository of its own, with its own base branch.
  dir.write("apps/api/src/lib.rs", "1\n");
  git_in(root / "apps/api", {"init", "-q", "-b", "trunk"});
  git_in(root / "apps/api", {"add", "-A"});
  git_in(root / "apps/api", {"commit", "-q", "-m", "base"});
  git_in(root / "apps/api", {"checkout", "-q", "-b", "work"});
  dir.write("apps/api/src/main.rs", "2\n");
  git_in(root / "apps/api", {"add", "-A"});
  git_in(root / "apps/api", {"commit", "-q", "-m", "work"});

  core::VemTarConfig config;
  config.root = root;
  config.config_path = root / "tolvex-test.yaml";
  config.projects["apps"].path = "apps";
  config.projects["apps"].packages["web"] = {};
  config.projects["apps"].packages["api"] = {};
  config.projects["api"].path = "apps/api";
  config.projects["api"].diff_base = "trunk";
  config.projects["api"].packages["."] = {};
  // The tools group is not configured, so its prefix is "tools/" and it uses the default base.
  std::vector<ProjectGroup> groups = {
      ProjectGroup{"apps", {WorkspaceMember{"web", "apps/web/package.json", "apps", true}}},
      ProjectGroup{"api", {WorkspaceMember{"api", "apps/api/Cargo.toml", "api", false}}},
      ProjectGroup{"tools", {}},
  };
  common::GitWarnings warnings;
  common::ChangedFiles files = changed_files_by_project(root, groups, config, warnings);
  EXPECT_EQ(warnings, common::GitWarnings{});
  // Each group sees only its own repository's changes. apps gets the web edit and nothing from the
  // ignored api directory, while api gets main.rs against trunk, written relative to the
  // configuration base.
  EXPECT_EQ(files, (common::ChangedFiles{{"apps", {"apps/web/src/a.ts"}},
                                         {"api", {"apps/api/src/main.rs"}},
                                         {"tools", {"tools/gen.rs"}}}));
}

}  // namespace
}  // namespace tolvex
