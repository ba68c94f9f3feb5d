/*
 * Tests `apply_filter`'s matching order and error text, and tests `initialize_with_config`'s
 * summary, node probing, quiet mode and order of failures against a temporary workspace.
 * `InitFixture` builds a root with one Rust package that declares two tests and two Node packages
 * without test files. It also replaces PATH, CARGO, NVM_BIN and HOME, so that node and cargo can
 * only be scripts the tests write into a temporary bin directory. The fake node scripts append
 * their arguments to a log, which lets a test count how many times node was probed.
 */
#include "tool/init.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "common/error.hpp"
#include "common/fs.hpp"
#include "tests/support/process_support.hpp"
#include "tests/support/test_support.hpp"

namespace tolvex {
namespace {

using testing::ScopedEnv;
using testing::TempDir;
using testing::error_of;

// Builds a member whose manifest is project/name/Cargo.toml, with the last field false, the same
// field order as WorkspaceMember's name, manifest, project and node.
WorkspaceMember member(std::string project, std::string name) {
  return {name, project + "/" + name + "/Cargo.toml", project, false};
}

TEST(ApplyFilter, ProjectsFirstThenPackagesElseTheKnownNames) {
  std::vector<ProjectGroup> groups = {
      {"api", {member("api", "core"), member("api", "web")}},
      {"web", {member("web", "core"), member("web", "ui")}},
  };
  // Without a filter the groups come back unchanged.
  EXPECT_EQ(apply_filter(groups, std::nullopt), groups);
  // A project key wins over the package of the same name in another project.
  EXPECT_EQ(apply_filter(groups, "web"), (std::vector<ProjectGroup>{groups[1]}));
  EXPECT_EQ(apply_filter(groups, "core"),
            (std::vector<ProjectGroup>{{"api", {member("api", "core")}},
                                       {"web", {member("web", "core")}}}));
  // Matching is case-sensitive, so Core matches nothing. The package list keeps both entries named
  // core.
  EXPECT_EQ(error_of([&] { apply_filter(groups, "Core"); }),
            "unknown filter 'Core'. Valid project groups: [api, web]. "
            "Valid packages: [core, web, core, ui]");
}

// Gives the script mode 0755 so it can be started as a program found through PATH.
stdfs::path write_script(const stdfs::path& path, const std::string& body) {
  common::fs::write_file(path, "#!/bin/sh\n" + body);
  ::chmod(path.c_str(), 0755);
  return path;
}

struct InitFixture {
  TempDir root;
  TempDir bin;
  core::VemTarConfig config;
  // PATH holds only the test's own programs and the shell's basics: no node, no docker.
  ScopedEnv path{"PATH", bin.path().string() + ":/bin:/usr/bin/nonexistent"};
  ScopedEnv cargo{"CARGO", std::nullopt};
  // No other node installation to fall back on.
  ScopedEnv nvm{"NVM_BIN", std::nullopt};
  // HOME also points at the temporary bin directory, so any lookup under HOME sees only the test's
  // own files.
  ScopedEnv home{"HOME", bin.path().string()};

  InitFixture() {
    config.root = root.path();
    config.config_path = root.path() / "tolvex-test.yaml";
    // The api test file declares one test with suite http and one with suite unit, which the
    // summary counts as 1 unit and 1 integration.
    root.write("svc/api/Cargo.toml", "");
    root.write("svc/api/tests/it.rs",
               "#[tolvex_test(scope = \"none\")]\nasync fn svc_project_http_suite_get_test() {}\n"
               "#[tolvex_test(scope = \"none\")]\nasync fn svc_project_unit_suite_x_test() {}\n");
    root.write("web/app/package.json", "{}");
    root.write("web/admin/package.json", "{}");
    config.projects["svc"].path = "svc";
    // Mixed spelling and an unknown kind exercise kind parsing: the summary prints "unit,
    // integration" and drops bogus.
    config.projects["svc"].packages["api"].kinds = {"Unit", "integration", "bogus"};
    config.projects["web"].path = "web";
    for (std::string name : {"app", "admin"}) {
      auto& p = config.projects["web"].packages[name];
      p.runtime = core::PackageRuntime::Node;
      p.kinds = {"unit"};
    }
    // admin is left with only the unparsable kind, so its summary line is empty after the dash.
    config.projects["web"].packages["admin"].kinds = {"bogus"};
  }
};

TEST(InitializeWithConfig, SummaryAndOneNodeCheck) {
  InitFixture f;
  stdfs::path log = f.bin.path() / "node.log";
  // This node logs its arguments and exits 3, so every probe fails, the fallback search runs as
  // well, and the warning appears.
  write_script(f.bin.path() / "node", "echo \"$@\" >> " + log.string() + "\nexit 3\n");
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  TestPlan plan = initialize_with_config(f.root.path(), f.config, std::nullopt, false);
  std::string out = ::testing::internal::GetCapturedStdout();
  std::string err = ::testing::internal::GetCapturedStderr();
  // admin is listed before app, and neither web package shows test counts because no test files
  // were written for them.
  EXPECT_EQ(out,
            "tolvex-test init: 2 projects, 3 packages, 2 test(s) "
            "(1 unit, 1 integration, 0 scoped)\n"
            "  svc/api \u2014 unit, integration (1 unit test(s)) (1 integration test(s))\n"
            "  web/admin \u2014 \n"
            "  web/app \u2014 unit\n"
            "\n");
  EXPECT_EQ(err, "warning: node not found; node packages may fail\n");
  // The node on PATH, then again while looking for any working node.
  EXPECT_EQ(common::fs::read_utf8(log), "--version\n--version\n");
  // The plan holds a configuration equal to the one passed in by value.
  EXPECT_EQ(plan.config, f.config);
  ASSERT_EQ(plan.groups.size(), 2u);
  EXPECT_EQ(plan.groups[1].members[0].name, "admin");
  EXPECT_EQ(plan.tests, plan.preflight.discovered);
  EXPECT_EQ(plan.tests.size(), 2u);
}

TEST(InitializeWithConfig, AWorkingNodeIsCheckedOnceForAllNodePackages) {
  InitFixture f;
  stdfs::path log = f.bin.path() / "node.log";
  // This script exits 0, so the first probe succeeds and neither the fallback nor a warning
  // follows.
  write_script(f.bin.path() / "node", "echo \"$@\" >> " + log.string() + "\n");
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  // Filter web selects both node packages, yet the log holds a single --version.
  initialize_with_config(f.root.path(), f.config, "web", false);
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(common::fs::read_utf8(log), "--version\n");
}

TEST(InitializeWithConfig, QuietRunsNoNodeAndPrintsNothing) {
  InitFixture f;
  stdfs::path log = f.bin.path() / "node.log";
  // Any run of this script would create the log, so the log's absence shows that no node process
  // was started.
  write_script(f.bin.path() / "node", "echo ran >> " + log.string() + "\n");
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  TestPlan plan = initialize_with_config(f.root.path(), f.config, "web", true);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_FALSE(common::fs::exists(log));
  ASSERT_EQ(plan.groups.size(), 1u);
  EXPECT_EQ(plan.groups[0].id, "web");
  // The web packages have no test files, so nothing is discovered.
  EXPECT_TRUE(plan.tests.empty());
}

TEST(InitializeWithConfig, FailuresInTheOrderTheChecksRun) {
  {
    InitFixture f;
    // With no projects the call fails before the workspace is read, and the message names the
    // configured path.
    f.config.projects.clear();
    EXPECT_EQ(error_of([&] { initialize_with_config(f.root.path(), f.config, {}, true); }),
              "no projects configured; add projects to " + f.root.path().string() +
                  "/tolvex-test.yaml");
  }
  {
    // A Cargo workspace whose metadata leaves the package out.
    InitFixture f;
    // A root Cargo.toml plus the fake cargo provide metadata. api is configured without a
    // manifest, which makes the workspace member query run.
    f.root.write("Cargo.toml", "[workspace]\nmembers = []\n");
    // The metadata lists only a package named other as a workspace member, so api is rejected.
    write_script(f.bin.path() / "fake-cargo",
                 "echo '{\"packages\":[{\"name\":\"other\",\"id\":\"o\"}],"
                 "\"workspace_members\":[\"o\"],\"version\":1}'\n");
    ScopedEnv cargo("CARGO", (f.bin.path() / "fake-cargo").string());
    EXPECT_EQ(error_of([&] { initialize_with_config(f.root.path(), f.config, {}, true); }),
              "package `api` in project `svc` is not a workspace member");
    // A metadata command that fails drops the check.
    write_script(f.bin.path() / "fake-cargo", "exit 1\n");
    // With the check dropped, both groups are discovered again.
    EXPECT_EQ(initialize_with_config(f.root.path(), f.config, {}, true).groups.size(), 2u);
  }
  {
    InitFixture f;
    EXPECT_EQ(error_of([&] { initialize_with_config(f.root.path(), f.config, "nope", true); }),
              "unknown filter 'nope'. Valid project groups: [svc, web]. "
              "Valid packages: [api, admin, app]");
  }
  {
    InitFixture f;
    // A test file that is not valid UTF-8 makes initialization fail; only the presence of an error
    // is checked.
    f.root.write("svc/api/tests/bad.rs", "\xfe");
    EXPECT_NE(error_of([&] { initialize_with_config(f.root.path(), f.config, {}, true); }),
              "<no error>");
  }
}

}  // namespace
}  // namespace tolvex
