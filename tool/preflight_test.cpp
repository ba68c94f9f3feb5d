#include "tool/preflight.hpp"

#include <gtest/gtest.h>

#include "common/env.hpp"
#include "common/error.hpp"
#include "common/fs.hpp"
#include "tests/support/process_support.hpp"
#include "tests/support/test_support.hpp"

namespace tolvex {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

// No spaces around "=", an unclosed quote and a bare marker give none; a repeated key gives its
// last value; "myscope" shows the key is matched inside a longer word.
TEST(MarkerAttribute, KeyValuesAreTheLastExactSpelling) {
  struct Case {
    std::string attr, key;
    std::optional<std::string> value;
  };
  std::vector<Case> cases = {
      {R"(#[tolvex_test(scope = "api", auth = "admin")])", "scope", "api"},
      {R"(#[tolvex_test(scope = "api", auth = "admin")])", "auth", "admin"},
      {R"(#[tolvex_test(scope="api")])", "scope", std::nullopt},
      {R"(#[tolvex_test(scope = "a", scope = "b")])", "scope", "b"},
      {R"(#[tolvex_test(scope = "")])", "scope", ""},
      {R"(#[tolvex_test(scope = "open)", "scope", std::nullopt},
      {R"(#[tolvex_test(myscope = "x")])", "scope", "x"},
      {R"(#[tolvex_test])", "auth", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_string_attr(c.attr, c.key), c.value) << c.attr;
}

TEST(MarkerScan, AttributesAndTheirFunctions) {
  struct Case {
    std::string name, source;
    std::vector<MarkedTest> tests;
  };
  std::vector<Case> cases = {
      {"scope and auth on the line before",
       "#[tolvex_test(scope = \"api\", auth = \"admin\")]\n"
       "async fn shop_project_cart_suite_add_test() {}\n",
       {{"shop_project_cart_suite_add_test", "api", "admin", 2}}},
      {"attribute over three lines, CRLF endings",
       "  #[tolvex_test(\r\n    scope = \"db\",\r\n  )]\r\n"
       "async fn a_project_b_suite_c_test() {}\r\n",
       {{"a_project_b_suite_c_test", "db", std::nullopt, 4}}},
      {"doc comments and blank lines pass, other attributes end the search",
       "#[tolvex_test]\n/// docs\n\nasync fn first() {}\n"
       "#[tolvex_test]\n#[ignore]\nasync fn hidden() {}\n",
       {{"first", std::nullopt, std::nullopt, 4}}},
      {"a public function is passed over for the next async fn",
       "#[tolvex_test]\npub async fn skipped() {}\nfn helper() {}\nasync fn later(x: u8) {}\n",
       {{"later", std::nullopt, std::nullopt, 4}}},
      {"an attribute that ended the previous search is not examined itself",
       "#[tolvex_test]\n#[tolvex_test(scope = \"x\")]\nasync fn next() {}\n",
       {}},
      {"longer word and a name without parentheses",
       "#[tolvex_tests_extra]\nasync fn bare\n",
       {{"bare", std::nullopt, std::nullopt, 2}}},
      {"attribute without a closing bracket runs to the end",
       "#[tolvex_test(\nscope = \"a\"\n",
       {}},
      {"no marker", "async fn plain() {}\n", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(scan_marked_tests(c.source), c.tests) << c.name;
}

// The tree mixes a non-".rs" file, a nested file, a directory named "dir.rs", a link leading
// outside the tree and a link back to the walk's root.
TEST(WalkRsFiles, NestedFilesThroughLinksWithoutLooping) {
  TempDir dir;
  dir.write("tests/a.rs", "");
  dir.write("tests/readme.md", "");
  dir.write("tests/deep/er/b.rs", "");
  dir.write("tests/dir.rs/c.rs", "");
  TempDir outside;
  outside.write("linked.rs", "");
  stdfs::create_directory_symlink(outside.path(), dir.path() / "tests/deep/out");
  // This target is already entered as the root, so the link adds nothing and the walk ends.
  stdfs::create_directory_symlink(dir.path() / "tests", dir.path() / "tests/deep/loop");

  auto files = walk_rs_files(dir.path() / "tests");
  // Sorted because the walk keeps readdir's order, which is not fixed.
  std::sort(files.begin(), files.end());
  // The outside file is listed under the link's path, and c.rs is found inside the directory
  // "dir.rs".
  std::vector<stdfs::path> want = {dir.path() / "tests/a.rs", dir.path() / "tests/deep/er/b.rs",
                                   dir.path() / "tests/deep/out/linked.rs",
                                   dir.path() / "tests/dir.rs/c.rs"};
  EXPECT_EQ(files, want);

  // Several links to one directory list its files once; links to "." end at once.
  stdfs::create_directory_symlink(dir.path() / "tests/deep/er", dir.path() / "tests/er1");
  stdfs::create_directory_symlink(dir.path() / "tests/deep/er", dir.path() / "tests/er2");
  stdfs::create_directory_symlink(".", dir.path() / "tests/deep/er/self1");
  stdfs::create_directory_symlink(".", dir.path() / "tests/deep/er/self2");
  auto again = walk_rs_files(dir.path() / "tests");
  // Only counts are compared: whichever of deep/er, er1 and er2 is reached first lists b.rs under
  // its own path, and that order is not fixed.
  EXPECT_EQ(again.size(), want.size());
  EXPECT_EQ(std::count_if(again.begin(), again.end(),
                          [](const stdfs::path& p) { return p.filename() == "b.rs"; }),
            1);
  EXPECT_TRUE(walk_rs_files(dir.path() / "missing").empty());
  // A plain file gives no files rather than an error.
  EXPECT_TRUE(walk_rs_files(dir.path() / "tests/a.rs").empty());
}

// A root with one Rust package holding marked tests in scopes api (two) and none (one), and
// the stand-in docker first on PATH.
struct PreflightFixture {
  TempDir root;
  TempDir logs;
  core::VemTarConfig config;
  std::vector<ProjectGroup> groups;
  // Read before path_env is built: members initialise in declaration order, so this one must stay
  // above it.
  std::string path = common::env::get("PATH").value_or("");
  ScopedEnv path_env{"PATH", (testing::source_dir() / "tests/fixtures/bin").string() + ":" + path};
  ScopedEnv log_env{"DOCKER_STANDIN_LOG", (logs.path() / "docker").string()};

  // cart.rs marks three functions, but not_a_test_name fails parse_test_name; with pay.rs in a
  // nested directory, three tests are found.
  PreflightFixture() {
    root.write("shop/api/Cargo.toml", "");
    root.write("shop/api/tests/cart.rs",
               "#[tolvex_test(scope = \"api\", auth = \"admin\")]\n"
               "async fn shop_project_cart_suite_add_test() {}\n\n"
               "#[tolvex_test(scope = \"none\")]\n"
               "async fn shop_project_cart_suite_list_test() {}\n"
               "#[tolvex_test]\n"
               "async fn not_a_test_name() {}\n");
    root.write("shop/api/tests/more/pay.rs",
               "#[tolvex_test]\nasync fn shop_project_pay_suite_card_test() {}\n");
    config.root = root.path();
    config.defaults.scope = "api";
    config.projects["shop"].path = "shop";
    config.projects["shop"].packages["api"].kinds = {"integration"};
    groups = {{"shop", {{"api", "shop/api/Cargo.toml", "shop", false}}}};
  }
  bool docker_probed() const { return common::fs::exists(logs.path() / "docker.args"); }
};

TEST(BuildPreflightPlan, DiscoversMarkedTestsAndTheDockerScopes) {
  PreflightFixture f;
  ScopedEnv status("DOCKER_STANDIN_STATUS", "0");
  PreflightPlan plan = build_preflight_plan(f.root.path(), f.groups, f.config, false);
  ASSERT_EQ(plan.discovered.size(), 3u);
  // Sorted by id, since discovery follows the directory listing order.
  std::sort(plan.discovered.begin(), plan.discovered.end(),
            [](const auto& a, const auto& b) { return a.id < b.id; });
  // Its line is 2, that of the async fn; project, suite and test come from the parsed name.
  DiscoveredTest add{
      "api", "shop_project_cart_suite_add_test", "api", "admin", "api", "shop", "cart",
      "add", "shop/api/tests/cart.rs",           2};
  EXPECT_EQ(plan.discovered[0], add);
  EXPECT_EQ(plan.discovered[1].id, "shop_project_cart_suite_list_test");
  EXPECT_EQ(plan.discovered[1].scope, "none");
  // No scope written: the configured default scope.
  EXPECT_EQ(plan.discovered[2].requested_scope, std::nullopt);
  EXPECT_EQ(plan.discovered[2].scope, "api");
  EXPECT_EQ(plan.discovered[2].file, "shop/api/tests/more/pay.rs");
  EXPECT_TRUE(plan.docker_available);
  // Two tests need "api"; it is listed once.
  EXPECT_EQ(plan.docker_scopes, std::vector<std::string>{"api"});
  EXPECT_TRUE(plan.skipped.empty());
  // The log holds a single probe, run with "info".
  EXPECT_EQ(common::fs::read_utf8(f.logs.path() / "docker.args"), "info\n");
}

TEST(BuildPreflightPlan, DockerMissingSkipsTheScopedTests) {
  for (bool quiet : {false, true}) {
    PreflightFixture f;
    ScopedEnv status("DOCKER_STANDIN_STATUS", "1");
    ::testing::internal::CaptureStderr();
    PreflightPlan plan = build_preflight_plan(f.root.path(), f.groups, f.config, quiet);
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_FALSE(plan.docker_available);
    EXPECT_TRUE(plan.docker_scopes.empty());
    // The add test and pay.rs's default-scoped test need api; the "none" test is not skipped.
    ASSERT_EQ(plan.skipped.size(), 2u);
    EXPECT_EQ(plan.skipped_ids.size(), 2u);
    for (size_t i = 0; i < plan.skipped.size(); ++i) {
      EXPECT_EQ(plan.skipped[i].id, plan.skipped_ids[i]);
      EXPECT_EQ(plan.skipped[i].reason, "no docker");
      EXPECT_EQ(plan.skipped[i].scope, "api");
    }
    if (quiet) {
      EXPECT_EQ(err, "");
    } else {
      std::string want = "warning: Docker not available; skipping scoped integration test(s):\n";
      for (const auto& id : plan.skipped_ids) want += "  - " + id + " (scope=api)\n";
      EXPECT_EQ(err, want);
    }
  }
}

// The default is "none" and the one written scope is "NONE", so no test needs Docker; the failing
// status is never seen and docker_available stays true.
TEST(BuildPreflightPlan, UnscopedTestsNeverProbeDockerAndKindsInAnyLetterCaseScan) {
  PreflightFixture f;
  f.config.defaults.scope = "none";
  // Replaces the fixture's cart.rs; pay.rs stays, so two tests remain.
  f.root.write("shop/api/tests/cart.rs",
               "#[tolvex_test(scope = \"NONE\")]\nasync fn shop_project_cart_suite_x_test() {}\n");
  ScopedEnv status("DOCKER_STANDIN_STATUS", "1");
  PreflightPlan plan = build_preflight_plan(f.root.path(), f.groups, f.config, false);
  EXPECT_EQ(plan.discovered.size(), 2u);
  EXPECT_TRUE(plan.docker_available);
  EXPECT_FALSE(f.docker_probed());

  // The phase loop runs a package configured with "Integration" in the integration phase, so
  // its marked tests are found too.
  f.config.projects["shop"].packages["api"].kinds = {"Integration", "unit"};
  EXPECT_EQ(build_preflight_plan(f.root.path(), f.groups, f.config, false).discovered.size(), 2u);
  // Unit alone skips the scan, and the member is not a node one, so nothing is found.
  f.config.projects["shop"].packages["api"].kinds = {"unit"};
  EXPECT_TRUE(build_preflight_plan(f.root.path(), f.groups, f.config, false).discovered.empty());
  // A package with the integration kind but no tests directory finds nothing and fails nothing.
  f.config.projects["shop"].packages["api"].kinds = {"integration"};
  stdfs::remove_all(f.root.path() / "shop/api/tests");
  EXPECT_TRUE(build_preflight_plan(f.root.path(), f.groups, f.config, false).discovered.empty());
}

TEST(BuildPreflightPlan, NodeUnitTestsOfNodeMembersWithTheUnitKind) {
  PreflightFixture f;
  f.root.write("web/app/package.json", "{}");
  f.root.write("web/app/src/cart.test.ts", "it('adds items', () => {});\n");
  f.config.projects["web"].path = "web";
  auto& app = f.config.projects["web"].packages["app"];
  app.runtime = core::PackageRuntime::Node;
  app.kinds = {"unit"};
  // Only the node member's group is passed, so the Rust member's tests are not looked at.
  std::vector<ProjectGroup> groups = {{"web", {{"app", "web/app/package.json", "web", true}}}};
  PreflightPlan plan = build_preflight_plan(f.root.path(), groups, f.config, false);
  ASSERT_EQ(plan.discovered.size(), 1u);
  EXPECT_EQ(plan.discovered[0].id, "web_project_unit_suite_adds_items_test");
  // Scope "none" needs no Docker, so no probe runs.
  EXPECT_EQ(plan.discovered[0].scope, "none");
  EXPECT_FALSE(f.docker_probed());

  // Without the unit kind the node discovery is skipped, and web/app has no tests directory.
  app.kinds = {"integration"};
  EXPECT_TRUE(build_preflight_plan(f.root.path(), groups, f.config, false).discovered.empty());
}

TEST(BuildPreflightPlan, UnreadableSourceEndsTheCall) {
  PreflightFixture f;
  // The byte 0xff is not valid UTF-8, so read_utf8 throws, and the error ends the call.
  f.root.write("shop/api/tests/bad.rs", "fn x() {}\n\xff\n");
  EXPECT_THROW(build_preflight_plan(f.root.path(), f.groups, f.config, true), common::Error);
}

}  // namespace
}  // namespace tolvex
