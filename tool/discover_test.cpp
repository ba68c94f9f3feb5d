/*
 * Tests the discovery helpers: stripping a root from paths, reading workspace members from cargo
 * metadata text or from a real or faked cargo run, and building project groups from a
 * configuration along with the checks that reject one. The cargo cases run only when cargo is on
 * PATH, and they choose the program through the CARGO variable. The group cases build files in
 * temporary directories and compare either whole results or the exact error text.
 */
#include "tool/discover.hpp"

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

// Writes a shell script into the temporary directory and makes it executable, so a test can point
// CARGO at it instead of the real program.
stdfs::path write_script(const TempDir& dir, const std::string& name, const std::string& body) {
  stdfs::path p = dir.write(name, "#!/bin/sh\n" + body);
  ::chmod(p.c_str(), 0755);
  return p;
}

// Stripping works on whole path components. "/rx" keeps its "/r", a trailing slash on the root
// changes nothing, a path outside the root comes back unchanged, and the root itself becomes the
// empty path.
TEST(StripRoot, TakesTheRootOffWholeComponentsOnly) {
  struct Case {
    stdfs::path path, root, want;
  };
  std::vector<Case> cases = {
      {"/r/api/Cargo.toml", "/r", "api/Cargo.toml"},
      {"/r/api/Cargo.toml", "/r/", "api/Cargo.toml"},
      {"/rx/api/Cargo.toml", "/r", "/rx/api/Cargo.toml"},
      {"/elsewhere/a.rs", "/r", "/elsewhere/a.rs"},
      {"./a/b", ".", "a/b"},
      {"/r", "/r", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(strip_root(c.path, c.root), c.want) << c.path;
}

TEST(CargoMetadata, MembersAreThePackagesListedAmongWorkspaceMembers) {
  // Only packages whose id appears in workspace_members count, so the registry dependency is left
  // out; the order of that list does not matter because the result is a set.
  auto names = workspace_members_from_metadata(R"({
    "packages": [{"name": "api", "id": "path+file:///r/api#0.1.0"},
                 {"name": "serde", "id": "registry+https://x#serde@1.0.0"},
                 {"name": "web", "id": "path+file:///r/web#0.1.0"}],
    "workspace_members": ["path+file:///r/web#0.1.0", "path+file:///r/api#0.1.0"],
    "version": 1})");
  ASSERT_TRUE(names);
  EXPECT_EQ(*names, (std::set<std::string>{"api", "web"}));
  // Text that is not JSON, or metadata without a workspace_members list, gives no set instead of
  // an error.
  EXPECT_FALSE(workspace_members_from_metadata("not json"));
  EXPECT_FALSE(workspace_members_from_metadata(R"({"packages": []})"));
}

TEST(CargoMetadata, RealCargoWorkspaceAndTheCasesWithoutASet) {
  if (!testing::on_path("cargo")) GTEST_SKIP() << "cargo is not installed";
  TempDir root;
  // The workspace table is named only in a comment; the metadata still runs and reads the
  // members from the real manifest.
  root.write("Cargo.toml", "# [workspace]\n[package]\nname = \"solo\"\nversion = \"0.1.0\"\n"
                           "edition = \"2021\"\n");
  root.write("src/lib.rs", "");
  // Unsetting CARGO makes the lookup use the default program, whatever the test run's environment
  // holds.
  ScopedEnv cargo("CARGO", std::nullopt);
  auto solo = cargo_workspace_members(root.path());
  ASSERT_TRUE(solo);
  EXPECT_EQ(*solo, (std::set<std::string>{"solo"}));

  TempDir ws;
  // A real two-crate workspace: members come back by package name (pkg-a, pkg-b), not by
  // directory.
  ws.write("Cargo.toml", "[workspace]\nmembers = [\"crates/a\", \"crates/b\"]\nresolver = \"2\"\n");
  for (std::string name : {"a", "b"}) {
    ws.write("crates/" + name + "/Cargo.toml",
             "[package]\nname = \"pkg-" + name + "\"\nversion = \"0.1.0\"\nedition = \"2021\"\n");
    ws.write("crates/" + name + "/src/lib.rs", "");
  }
  auto both = cargo_workspace_members(ws.path());
  ASSERT_TRUE(both);
  EXPECT_EQ(*both, (std::set<std::string>{"pkg-a", "pkg-b"}));

  // CARGO names the program; one that fails drops the set without a word.
  TempDir bin;
  stdfs::path log = bin.path() / "args";
  // The fake writes each argument on its own line and exits with a failing status, so the log
  // shows exactly how the program was invoked.
  stdfs::path fake = write_script(bin, "fake-cargo",
                                  "printf '%s\\n' \"$@\" > " + log.string() + "\nexit 101\n");
  ScopedEnv custom("CARGO", fake.string());
  EXPECT_FALSE(cargo_workspace_members(ws.path()));
  // The invocation asks for format version 1 of the metadata and passes the workspace's manifest
  // path explicitly.
  EXPECT_EQ(common::fs::read_utf8(log),
            "metadata\n--format-version\n1\n--manifest-path\n" +
                (ws.path() / "Cargo.toml").string() + "\n");

  // Without "[workspace]" or without a manifest nothing runs at all.
  stdfs::remove(log);
  TempDir plain;
  plain.write("Cargo.toml", "[package]\nname = \"p\"\n");
  EXPECT_FALSE(cargo_workspace_members(plain.path()));
  TempDir empty;
  EXPECT_FALSE(cargo_workspace_members(empty.path()));
  // CARGO still names the fake here, so a log that stays absent shows that neither the plain
  // manifest nor the empty directory started a process.
  EXPECT_FALSE(common::fs::exists(log));

  // A manifest that is not text is an error.
  TempDir broken;
  broken.write("Cargo.toml", "[workspace]\xff\n");
  // Comparing with "<no error>" asserts only that the call threw, not what it said.
  EXPECT_NE(error_of([&] { cargo_workspace_members(broken.path()); }), "<no error>");
}

// Builds a package setting with a runtime, Rust by default, and an optional explicit manifest
// path.
core::PackageConfig package(core::PackageRuntime runtime = core::PackageRuntime::Rust,
                            std::optional<stdfs::path> manifest = std::nullopt) {
  core::PackageConfig p;
  p.runtime = runtime;
  p.manifest = std::move(manifest);
  return p;
}

// Default manifests sit at the project path plus the package key: Cargo.toml for Rust and
// package.json for Node. Groups come in project-key order and members in key order, so alpha
// precedes zeta although zeta is written first.
TEST(ProjectGroups, MembersWithManifestsInKeyOrder) {
  TempDir root;
  root.write("services/zeta/Cargo.toml", "");
  root.write("services/alpha/Cargo.toml", "");
  root.write("web/app/package.json", "{}");
  root.write("custom/odd.toml", "");
  core::VemTarConfig config;
  config.root = root.path();
  config.projects["svc"].path = "services";
  config.projects["svc"].packages = {{"zeta", package()}, {"alpha", package()}};
  config.projects["web"].path = "web";
  config.projects["web"].packages = {
      {"app", package(core::PackageRuntime::Node)},
      // An explicit manifest is not checked against the workspace members.
      {"odd", package(core::PackageRuntime::Rust, stdfs::path("custom/odd.toml"))}};

  std::set<std::string> members = {"alpha", "zeta"};
  auto groups = discover_project_groups(root.path(), config, members);
  // Each member records its group's id; the last field is true only for the Node package.
  std::vector<ProjectGroup> want = {
      {"svc",
       {{"alpha", "services/alpha/Cargo.toml", "svc", false},
        {"zeta", "services/zeta/Cargo.toml", "svc", false}}},
      {"web",
       {{"app", "web/app/package.json", "web", true},
        {"odd", "custom/odd.toml", "web", false}}},
  };
  EXPECT_EQ(groups, want);
}

// Each case starts from a fresh configuration with one edit and expects the exact error text; a
// member set of nullopt skips the membership check.
TEST(ProjectGroups, EachCheckFailsWithItsMessage) {
  TempDir root;
  root.write("api/server/Cargo.toml", "");
  stdfs::create_directories(root.path() / "empty");
  const std::string r = root.path().string();
  struct Case {
    std::string name;
    std::function<void(core::VemTarConfig&)> edit;
    std::optional<std::set<std::string>> members;
    std::string error;
  };
  // A project without a path is looked for under its key, hence "/gone". A Node package is checked
  // for its manifest, not for membership, so with the set {"other"} it fails on the missing
  // package.json. An explicit manifest is resolved against the root, not against the project path.
  std::vector<Case> cases = {
      {"missing project directory",
       [](auto& c) { c.projects["gone"].packages = {{"x", package()}}; },
       std::nullopt, "project `gone` path `" + r + "/gone` does not exist"},
      {"project without packages", [](auto& c) { c.projects["empty"].path = "empty"; },
       std::nullopt, "project `empty` has no packages configured"},
      {"rust package outside the workspace",
       [](auto& c) { c.projects["api"].packages = {{"server", package()}}; },
       std::set<std::string>{"other"},
       "package `server` in project `api` is not a workspace member"},
      {"node package without its manifest",
       [](auto& c) { c.projects["api"].packages = {{"ui", package(core::PackageRuntime::Node)}}; },
       std::set<std::string>{"other"},
       "manifest for `ui` not found at " + r + "/api/ui/package.json"},
      {"explicit manifest missing",
       [](auto& c) {
         c.projects["api"].packages = {
             {"server", package(core::PackageRuntime::Rust, stdfs::path("nope/Cargo.toml"))}};
       },
       std::nullopt, "manifest for `server` not found at " + r + "/nope/Cargo.toml"},
  };
  for (const auto& c : cases) {
    core::VemTarConfig config;
    config.root = root.path();
    c.edit(config);
    EXPECT_EQ(error_of([&] { discover_project_groups(root.path(), config, c.members); }), c.error)
        << c.name;
  }

  // An empty member set checks nothing.
  core::VemTarConfig config;
  config.projects["api"].packages = {{"server", package()}};
  // config.root is left unset here, yet the Rust package whose Cargo.toml exists still forms one
  // group.
  EXPECT_EQ(discover_project_groups(root.path(), config, std::set<std::string>{}).size(), 1u);
}

}  // namespace
}  // namespace tolvex
