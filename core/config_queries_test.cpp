/*
 * Checks the configuration queries against hand-built VemTarConfig values and against
 * configurations loaded from temporary directories. Table cases cover package kinds and compose
 * files. error_chain turns a throwing call into its message chain, so unknown-name failures can be
 * compared as plain string vectors. Runners are built with runner_with, so each lookup can be
 * traced back to its source by the command text alone.
 */
#include "core/config_queries.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "tests/support/test_support.hpp"

namespace tolvex::core {
namespace {

namespace stdfs = std::filesystem;
using Names = std::vector<std::string>;

// Only the command is set; the tests identify which runner a lookup returned by this text.
ExternalRunner runner_with(const std::string& command) {
  ExternalRunner r;
  r.command = command;
  return r;
}

// Returns the single entry "(no error)" when nothing throws, so comparing against an expected
// message fails with a readable difference instead of passing silently.
std::vector<std::string> error_chain(const std::function<void()>& f) {
  try {
    f();
  } catch (const common::Error& e) {
    return e.chain();
  }
  return {"(no error)"};
}

TEST(ConfigQueries, ConfigBaseIsTheFileDirectoryOrTheRoot) {
  VemTarConfig config;
  config.root = "/repo";
  config.config_path = "/repo/sub/tolvex-test.toml";
  EXPECT_EQ(config_base(config), stdfs::path("/repo/sub"));
  config.config_path = "/repo/tolvex-test.yaml";
  EXPECT_EQ(config_base(config), stdfs::path("/repo"));
  config.config_path = "tolvex-test.yaml";
  // A relative bare name has no parent directory, so config_base falls back to the root.
  EXPECT_EQ(config_base(config), stdfs::path("/repo"));
}

TEST(ConfigQueries, LoadedConfigurationsAnswerFromTheirRoot) {
  testing::TempDir with_file;
  with_file.write("tolvex-test.toml",
                  "[projects.api]\n[projects.web]\npath = \"apps/web\"\ncompose = \"c.yaml\"\n");
  // Loading sets the root to the directory given, so project paths and compose files are joined
  // onto the temporary directory.
  VemTarConfig loaded = VemTarConfig::load(with_file.path());
  EXPECT_EQ(config_base(loaded), with_file.path());
  EXPECT_EQ(project_path(loaded, "api"), with_file.path() / "api");
  EXPECT_EQ(project_path(loaded, "web"), with_file.path() / "apps/web");
  // api sets no compose and contributes nothing, leaving only web's file.
  EXPECT_EQ(compose_files_for_projects(loaded, {"api", "web"}),
            std::vector<stdfs::path>{with_file.path() / "c.yaml"});

  testing::TempDir without_file;
  VemTarConfig empty = VemTarConfig::load(without_file.path());
  EXPECT_EQ(config_base(empty), without_file.path());
  // With no configuration file present, the project is unknown, so all four kinds come back.
  EXPECT_EQ(package_kinds(empty, "any", "any"), (Names{"unit", "integration", "functional", "ui"}));
}

TEST(ConfigQueries, ProjectPathsAndAuthProfilesByExactKey) {
  VemTarConfig config;
  config.root = "/repo";
  // operator[] inserts a default ProjectConfig with no path, so project_path uses the key.
  config.projects["api"];
  config.projects["svc"].path = "services/api";
  config.projects["abs"].path = "/elsewhere/abs";
  config.auth["ci"].client_id = "client";
  EXPECT_EQ(project_path(config, "api"), stdfs::path("/repo/api"));
  EXPECT_EQ(project_path(config, "svc"), stdfs::path("/repo/services/api"));
  // The absolute path replaces the root entirely.
  EXPECT_EQ(project_path(config, "abs"), stdfs::path("/elsewhere/abs"));
  EXPECT_EQ(error_chain([&] { project_path(config, "API"); }),
            Names{"unknown tolvex-test project `API` in tolvex-test.yaml"});
  EXPECT_EQ(auth_profile(config, "ci").client_id, "client");
  // auth_profile returns a reference into config.auth, not a copy.
  EXPECT_EQ(&auth_profile(config, "ci"), &config.auth.at("ci"));
  EXPECT_EQ(error_chain([&] { auth_profile(config, "CI"); }),
            Names{"unknown auth profile `CI` in tolvex-test.yaml"});
}

TEST(ConfigQueries, PackageKindsTable) {
  VemTarConfig config;
  ProjectConfig& both = config.projects["both"];
  both.functional = runner_with("f");
  both.ui = runner_with("u");
  both.packages["only-int"].kinds = {"integration"};
  // Kinds are returned exactly as listed: case and duplicates are not checked.
  both.packages["odd"].kinds = {"Visual", "unit", "unit"};
  both.packages["plain"];
  config.projects["ui-only"].ui = runner_with("u");
  config.projects["ui-only"].packages["p"];
  // This package's own functional runner must not add "functional" to its kinds.
  config.projects["none"].packages["own"].functional = runner_with("own");

  struct Case {
    std::string package, project;
    Names kinds;
  };
  std::vector<Case> cases = {
      {"only-int", "both", {"integration"}},
      {"odd", "both", {"Visual", "unit", "unit"}},  // as written, never checked here
      {"plain", "both", {"unit", "integration", "functional", "ui"}},
      {"unlisted", "both", {"unit", "integration", "functional", "ui"}},
      {"p", "ui-only", {"unit", "integration", "ui"}},
      {"own", "none", {"unit", "integration"}},  // a package's own runner adds no kind
      {"own", "missing", {"unit", "integration", "functional", "ui"}},
      {"only-int", "Both", {"unit", "integration", "functional", "ui"}},
  };
  for (const auto& c : cases) {
    // Names the failing package and project in the gtest output, since the cases share one EXPECT.
    SCOPED_TRACE(c.package + " in " + c.project);
    EXPECT_EQ(package_kinds(config, c.package, c.project), c.kinds);
  }
}

TEST(ConfigQueries, RuntimeAndRunnersPreferThePackage) {
  VemTarConfig config;
  ProjectConfig& web = config.projects["web"];
  web.functional = runner_with("project-f");
  web.packages["app"].runtime = PackageRuntime::Node;
  web.packages["app"].ui = runner_with("package-u");
  web.packages["lib"];
  web.packages["own"].functional = runner_with("package-f");
  config.projects["bare"].packages["x"].functional = runner_with("only-package");

  EXPECT_EQ(package_runtime(config, "app", "web"), PackageRuntime::Node);
  EXPECT_EQ(package_runtime(config, "lib", "web"), PackageRuntime::Rust);
  // Project keys are case-sensitive, so "Web" is unknown and the runtime falls back to rust.
  EXPECT_EQ(package_runtime(config, "app", "Web"), PackageRuntime::Rust);
  EXPECT_EQ(package_runtime(config, "ghost", "web"), PackageRuntime::Rust);

  auto command_of = [](const ExternalRunner* r) { return r ? r->command : "(none)"; };
  EXPECT_EQ(command_of(functional_runner(config, "own", "web")), "package-f");
  EXPECT_EQ(command_of(functional_runner(config, "lib", "web")), "project-f");
  // An unlisted package in a known project still gets the project's runner.
  EXPECT_EQ(command_of(functional_runner(config, "ghost", "web")), "project-f");
  // The package's runner is found even though its project has none.
  EXPECT_EQ(command_of(functional_runner(config, "x", "bare")), "only-package");
  EXPECT_EQ(command_of(functional_runner(config, "lib", "ghost")), "(none)");
  EXPECT_EQ(command_of(ui_runner(config, "app", "web")), "package-u");
  EXPECT_EQ(command_of(ui_runner(config, "lib", "web")), "(none)");
  // Borrowed, not copied.
  EXPECT_EQ(functional_runner(config, "lib", "web"), &*web.functional);
}

TEST(ConfigQueries, DiffBaseFollowsTheDefaults) {
  VemTarConfig config;
  config.projects["own"].diff_base = "develop";
  config.projects["plain"];
  EXPECT_EQ(diff_base_for_project(config, "own"), "develop");
  // "main" is the diff_base of a default-constructed Defaults.
  EXPECT_EQ(diff_base_for_project(config, "plain"), "main");
  config.defaults.diff_base = "origin/trunk";
  EXPECT_EQ(diff_base_for_project(config, "plain"), "origin/trunk");
  // An unknown project uses defaults.diff_base rather than throwing.
  EXPECT_EQ(diff_base_for_project(config, "ghost"), "origin/trunk");
}

TEST(ConfigQueries, ComposeFilesTable) {
  VemTarConfig config;
  config.root = "/repo";
  config.projects["web"].path = "apps/web";
  config.projects["db"].compose = "infra/db.yaml";
  config.projects["api"].compose = "api/compose.yaml";
  VemTarConfig empty;
  empty.root = "/repo";

  const std::string no_files = "no compose files for scope projects";
  struct Case {
    const VemTarConfig* config;
    Names projects;
    std::vector<stdfs::path> files;
    std::string error;  // empty: no error
  };
  std::vector<Case> cases = {
      {&config, {}, {}, ""},
      {&empty, {}, {}, ""},
      {&config, {"web", "db"}, {"/repo/infra/db.yaml"}, ""},
      {&config, {"db", "api", "db"}, {"/repo/infra/db.yaml", "/repo/api/compose.yaml",
                                      "/repo/infra/db.yaml"}, ""},
      {&config, {"web"}, {}, no_files},
      {&config, {"ghost", "db"}, {}, "unknown tolvex-test project `ghost` in tolvex-test.yaml"},
      {&config, {"db", "DB"}, {}, "unknown tolvex-test project `DB` in tolvex-test.yaml"},
      {&empty, {"x"}, {}, "unknown tolvex-test project `x` in tolvex-test.yaml"},
  };
  for (const auto& c : cases) {
    // Prints the project list so a failing row of the table can be identified.
    SCOPED_TRACE(::testing::PrintToString(c.projects));
    // An empty expected error marks a row that must return its files without throwing.
    if (c.error.empty()) {
      EXPECT_EQ(compose_files_for_projects(*c.config, c.projects), c.files);
    } else {
      EXPECT_EQ(error_chain([&] { compose_files_for_projects(*c.config, c.projects); }),
                Names{c.error});
    }
  }
}

}  // namespace
}  // namespace tolvex::core
