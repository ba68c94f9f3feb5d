/*
 * Tests the generation of a test configuration from a repository layout. Each test builds a
 * temporary repository with `TempDir`, writes package manifests, Docker Compose files or Rust test
 * files into it, then calls `scaffold_config`, `scaffold_and_write`, `config_needs_scaffold` or
 * `extract_compose_port`. The checks cover the resulting projects, packages, services and scopes,
 * the written file and its `.bak` copy, the printed line, and the message chain of each error. The
 * helpers write manifests in the shapes the package walk accepts and collect an error's chain.
 */
#include "tool/scaffold.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "common/fs.hpp"
#include "common/yaml.hpp"
#include "tests/support/test_support.hpp"

namespace tolvex {
namespace {

using testing::TempDir;

// A package.json with vitest among its devDependencies; the tests below expect such a package to
// get the "unit" kind and a vitest runner.
std::string vitest_package(const std::string& name) {
  return R"({"name": ")" + name + R"(", "devDependencies": {"vitest": "^1"}})";
}

// A minimal Cargo manifest; the generated configuration keys the package by this name (e.g.
// "billing-api" under project "services").
std::string cargo_package(const std::string& name) {
  return "[package]\nname = \"" + name + "\"\nversion = \"0.1.0\"\n";
}

// Runs `fn` and returns the messages of the `common::Error` it throws, outermost context first
// (e.g. "read {path}" and then the cause). Other exception types propagate. When nothing is
// thrown, a failure is recorded and the empty result also fails the size checks that follow.
std::vector<std::string> error_chain(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const common::Error& e) {
    return e.chain();
  }
  ADD_FAILURE() << "no error";
  return {};
}

// `dir` holds a directory "web" with a manifest and an empty "apps/api". The cases show that a
// missing `path` falls back to the project key, and that a manifest is joined to the root rather
// than to the project directory.
TEST(Scaffold, NeedsScaffoldWhenLayoutIsGone) {
  TempDir dir;
  dir.write("web/package.json", "{}");
  common::fs::create_dirs(dir.path() / "apps" / "api");
  // One project keyed "web" with one package "pkg"; a null `path` makes the check look at
  // root/"web".
  auto config_with = [](std::optional<std::string> path, std::optional<std::string> manifest) {
    core::VemTarConfig c;
    core::ProjectConfig p;
    p.path = path;
    core::PackageConfig pkg;
    if (manifest) pkg.manifest = *manifest;
    p.packages["pkg"] = pkg;
    c.projects["web"] = p;
    return c;
  };
  struct Case {
    std::optional<std::string> path, manifest;
    bool needs;
  };
  std::vector<Case> cases = {
      {"web", std::nullopt, false},
      {std::nullopt, std::nullopt, false},      // the key stands for the path
      {"apps/api", "web/package.json", false},  // manifests are joined to the root
      {"gone", std::nullopt, true},
      {"web", "web/missing.json", true},
      {"web", "apps", true},  // a directory is no manifest
  };
  for (const auto& c : cases) {
    EXPECT_EQ(config_needs_scaffold(config_with(c.path, c.manifest), dir.path()), c.needs)
        << c.path.value_or("-") << " " << c.manifest.value_or("-");
  }
  // A configuration without projects always needs scaffolding, whatever the directory holds.
  EXPECT_TRUE(config_needs_scaffold(core::VemTarConfig{}, dir.path()));
}

TEST(Scaffold, ComposePorts) {
  struct Case {
    std::string ports;
    std::optional<uint16_t> want;
  };
  std::vector<Case> cases = {
      {"[\"8080:80\"]", 80},
      {"[\"127.0.0.1:8080:80\"]", 80},
      {"[\"80\"]", 80},
      {"[80]", 80},
      {"[\"8080: 81 \"]", 81},
      {"[{target: 80, published: 8080}, 9000]", 9000},
      {"[\"8080:80/tcp\", \"90\"]", 80},
      {"[\"127.0.0.1:9000:9001/udp\"]", 9001},
      {"[1.5, \"x:y\", 70000, -1]", std::nullopt},
      {"\"8080:80\"", std::nullopt},  // not a sequence
      {"[]", std::nullopt},
  };
  for (const auto& c : cases) {
    // The port list is placed in a one-service mapping, so the parsed document itself is the
    // service value.
    common::Value service = common::parse_yaml("image: x\nports: " + c.ports + "\n");
    EXPECT_EQ(extract_compose_port(service), c.want) << c.ports;
  }
  // A service without a "ports" key gives no port.
  EXPECT_EQ(extract_compose_port(common::parse_yaml("image: x\n")), std::nullopt);
}

// Covers how compose services become "db" and "api". Members are visited in order, so a later
// match overwrites an earlier one. A build service without a port is skipped. The key 123 is a
// plain number rather than a string, so it is skipped. So is "plain", which is not a mapping.
TEST(Scaffold, ComposeServicesOfProjects) {
  TempDir dir;
  dir.write("services/billing/Cargo.toml", cargo_package("billing-api"));
  dir.write("services/worker/Cargo.toml", cargo_package("billing-worker"));
  dir.write("services/docker-compose.yml", "services: {}\n");
  dir.write("services/docker-compose.test.yml", R"(services:
  pg:
    image: Postgres:16
    ports: ["15432:1"]
  db2:
    image: "library/postgres"
  api:
    build: .
    ports: ["18080:8080"]
    healthcheck:
      test: ["CMD", "curl", "-f", "http://localhost:8080/ready"]
  shell:
    build: {context: .}
    ports: [9000]
  nohealth:
    image: app
  noports:
    build: .
  123: {build: ., ports: [1]}
  plain: just-text
)");
  // The root Cargo.toml is a workspace without a [package], and the test expects only the
  // "services" and "web" projects.
  dir.write("Cargo.toml", "[workspace]\n");
  dir.write("web/package.json", vitest_package("web"));
  dir.write("docker-compose.yml", R"(services:
  api:
    build: .
    ports: ["3000"]
    healthcheck:
      test: "curl -f http://localhost:3000/health || exit 1"
  shellform:
    build: .
    ports: ["3001"]
    healthcheck:
      test: ["CMD-SHELL", "curl -f http://localhost:3001/health || exit 1"]
)");
  // "docker-compose.test.yml" is preferred over the "docker-compose.yml" in the same directory.
  // "Postgres:16" matches only because the image is lowercased first.
  core::VemTarConfig config = scaffold_config(dir.path());
  ASSERT_EQ(config.projects.size(), 2u);

  const core::ProjectConfig& services = config.projects.at("services");
  EXPECT_EQ(services.path, "services");
  EXPECT_EQ(services.compose, "services/docker-compose.test.yml");
  ASSERT_EQ(services.services.size(), 2u);
  // The later postgres service wins "db"; its ports do not matter.
  EXPECT_EQ(services.services.at("db"),
            (core::ServiceConfig{"db2", 5432, std::nullopt, std::string("postgres")}));
  // The later build service wins "api": shell's port, the default health path.
  EXPECT_EQ(services.services.at("api"),
            (core::ServiceConfig{"shell", 9000, std::string("/health"), std::nullopt}));

  const core::ProjectConfig& web = config.projects.at("web");
  EXPECT_EQ(web.path, "web");
  EXPECT_FALSE(web.compose);  // the root's file belongs to a project at "." only
  EXPECT_TRUE(web.services.empty());

  // The exec-form address with its path, and the shell form with its tail.
  TempDir single;
  single.write("api/Cargo.toml", cargo_package("api"));
  single.write("api/docker-compose.yml", R"(services:
  api:
    build: .
    ports: ["18080:8080"]
    healthcheck:
      test: ["CMD", "curl", "-f", "http://localhost:8080/ready"]
)");
  EXPECT_EQ(scaffold_config(single.path()).projects.at("api").services.at("api"),
            (core::ServiceConfig{"api", 8080, std::string("/ready"), std::nullopt}));
  single.write("api/docker-compose.yml", R"(services:
  api:
    build: .
    ports: ["8080"]
    healthcheck:
      test: ["CMD-SHELL", "curl -f http://localhost:8080/health || exit 1"]
)");
  // The path runs to the end of the element, so the shell form keeps the "|| exit 1" after the
  // URL.
  EXPECT_EQ(scaffold_config(single.path()).projects.at("api").services.at("api").health,
            "/health || exit 1");

  // A service built through YAML merge keys, its own keys winning over the merged ones.
  single.write("api/docker-compose.yml", R"(x-base: &base
  build: .
  ports: ["1:2"]
x-health: &health
  healthcheck:
    test: ["CMD", "curl", "-f", "http://localhost:8080/up"]
services:
  api:
    <<: [*base, *health]
    ports: ["18080:8080/tcp"]
)");
  // `ports` comes from the service's own key ("8080/tcp" gives 8080) rather than from the merged
  // "1:2". `build` and `healthcheck` come from the two merged mappings in order.
  EXPECT_EQ(scaffold_config(single.path()).projects.at("api").services.at("api"),
            (core::ServiceConfig{"api", 8080, std::string("/up"), std::nullopt}));
}

// "web" and "web-admin" share no leading directory, so the project path is ".". Its compose file
// is then named without a directory prefix.
TEST(Scaffold, RootProjectTakesRootComposeFile) {
  TempDir dir;
  dir.write("web/package.json", vitest_package("web"));
  dir.write("web-admin/package.json", vitest_package("web-admin"));
  dir.write("docker-compose.yml", "services:\n  db:\n    image: postgres\n");
  core::VemTarConfig config = scaffold_config(dir.path());
  ASSERT_EQ(config.projects.size(), 1u);
  const core::ProjectConfig& web = config.projects.at("web");
  EXPECT_EQ(web.path, ".");
  EXPECT_EQ(web.compose, "docker-compose.yml");
  EXPECT_EQ(web.services.at("db").service, "db");
}

// Errors from reading and parsing the compose file differ. Only the read is wrapped with "read
// {path}", so a YAML syntax error arrives alone. Invalid UTF-8 fails in the read and carries the
// context. A top-level sequence has no "services" member and yields no services without an error.
TEST(Scaffold, ComposeFileErrors) {
  TempDir dir;
  dir.write("Cargo.toml", cargo_package("app"));
  dir.write("docker-compose.yml", "services: [unclosed\n");
  auto chain = error_chain([&] { scaffold_config(dir.path()); });
  ASSERT_EQ(chain.size(), 1u);  // the YAML reader's message alone
  EXPECT_NE(chain[0].find("line"), std::string::npos) << chain[0];

  dir.write("docker-compose.yml", "services:\n  \xff: {}\n");
  chain = error_chain([&] { scaffold_config(dir.path()); });
  ASSERT_EQ(chain.size(), 2u);
  EXPECT_EQ(chain[0], "read " + (dir.path() / "docker-compose.yml").string());
  EXPECT_EQ(chain[1], "stream did not contain valid UTF-8");

  dir.write("docker-compose.yml", "- just\n- a list\n");
  EXPECT_TRUE(scaffold_config(dir.path()).projects.at("app").services.empty());
}

// One repository with Rust, npm, pnpm, Maven, Gradle and CMake packages. The adapter is chosen
// from the manifest's file name alone. Node packages get a runner; the others get none.
TEST(Scaffold, GeneratedPackagesAndProjects) {
  TempDir dir;
  dir.write("services/billing/Cargo.toml", cargo_package("billing-api"));
  dir.write("services/worker/Cargo.toml", cargo_package("billing-worker"));
  dir.write("apps/web/package.json", vitest_package("shop-web"));
  dir.write("frontend/pnpm-lock.yaml", "");
  dir.write("frontend/app/package.json", vitest_package("front"));
  dir.write("site/package.json", vitest_package("site"));
  dir.write("backend/pom.xml", "<project><artifactId>backend</artifactId></project>");
  dir.write("gradle-app/build.gradle.kts", "");
  dir.write("native/CMakeLists.txt", "project(native-lib)");

  core::VemTarConfig config = scaffold_config(dir.path());
  EXPECT_EQ(config.root, dir.path());
  EXPECT_EQ(config.config_path, dir.path() / "tolvex-test.yaml");
  EXPECT_EQ(config.defaults, core::Defaults{});
  EXPECT_TRUE(config.adapters.empty());
  EXPECT_TRUE(config.auth.empty());
  std::vector<std::string> ids;
  for (const auto& [id, p] : config.projects) ids.push_back(id);
  EXPECT_EQ(ids, (std::vector<std::string>{"apps", "backend", "frontend", "gradle", "native",
                                           "services", "site"}));

  const auto& services = config.projects.at("services");
  EXPECT_EQ(services.path, "services");
  EXPECT_EQ(services.diff_base, "main");
  EXPECT_FALSE(services.functional);
  const core::PackageConfig& billing = services.packages.at("billing-api");
  EXPECT_EQ(billing.manifest, stdfs::path("services/billing/Cargo.toml"));
  EXPECT_EQ(billing.kinds, std::vector<std::string>{"unit"});
  EXPECT_FALSE(billing.adapter);
  EXPECT_EQ(billing.runtime, core::PackageRuntime::Rust);
  EXPECT_FALSE(billing.unit);
  EXPECT_EQ(services.packages.size(), 2u);

  // With a single package, the common path is that package's whole directory.
  EXPECT_EQ(config.projects.at("apps").path, "apps/web");
  const core::PackageConfig& web = config.projects.at("apps").packages.at("shop-web");
  EXPECT_EQ(web.runtime, core::PackageRuntime::Node);
  ASSERT_TRUE(web.unit);
  EXPECT_EQ(web.unit->command, "npx");
  EXPECT_EQ(web.unit->args, (std::vector<std::string>{"vitest", "run", "--coverage"}));
  EXPECT_EQ(web.unit->cwd, stdfs::path("apps/web"));
  EXPECT_FALSE(web.unit->adapter);
  EXPECT_FALSE(web.adapter);

  // "frontend" gets pnpm from the lock file in its top-level directory. "site" has no marker there
  // or in the root, so it stays on npx.
  const core::PackageConfig& front = config.projects.at("frontend").packages.at("front");
  EXPECT_EQ(front.unit->command, "pnpm");
  EXPECT_EQ(front.unit->args, (std::vector<std::string>{"exec", "vitest", "run", "--coverage"}));
  EXPECT_EQ(config.projects.at("site").packages.at("site").unit->command, "npx");

  EXPECT_EQ(config.projects.at("backend").packages.at("backend").adapter, "maven");
  EXPECT_EQ(config.projects.at("gradle").packages.at("gradle-app").adapter, "gradle");
  EXPECT_EQ(config.projects.at("native").packages.at("native-lib").adapter, "cmake");

  // A pnpm marker in the root reaches every npm package, also one in the root itself.
  dir.write("pnpm-workspace.yaml", "packages: []\n");
  // `uses_pnpm` checks the root markers first, so the new root file turns "site" to pnpm as well.
  config = scaffold_config(dir.path());
  EXPECT_EQ(config.projects.at("site").packages.at("site").unit->command, "pnpm");
}

// A package in the root has an empty directory. Its project path is "." and its runner's working
// directory is the empty relative path.
TEST(Scaffold, NpmPackageInRootRunsFromRoot) {
  TempDir dir;
  dir.write("package.json", vitest_package("solo"));
  core::VemTarConfig config = scaffold_config(dir.path());
  const core::ProjectConfig& solo = config.projects.at("solo");
  EXPECT_EQ(solo.path, ".");
  EXPECT_EQ(solo.packages.at("solo").manifest, stdfs::path("package.json"));
  EXPECT_EQ(solo.packages.at("solo").unit->cwd, stdfs::path(""));
}

// Playwright packages get a "ui" runner that starts "playwright test" from the package directory.
// "tools" has Playwright but no config file, gets no kinds, and yields no project.
TEST(Scaffold, PlaywrightPackagesGetTheirUiRunner) {
  TempDir dir;
  // As the Vue generator makes an app: Vitest for components, Playwright for the browser.
  dir.write("apps/shop/package.json",
            R"({"name": "shop", "scripts": {"test:unit": "vitest"},
                "devDependencies": {"@playwright/test": "^1.50.0"}})");
  dir.write("apps/shop/playwright.config.ts", "export default {}\n");
  dir.write("e2e/package.json",
            R"({"name": "e2e", "devDependencies": {"@playwright/test": "^1.50.0"}})");
  dir.write("e2e/playwright.config.js", "module.exports = {}\n");
  // Playwright without its configuration runs nothing by itself.
  dir.write("tools/package.json",
            R"({"name": "tools", "devDependencies": {"@playwright/test": "^1.50.0"}})");
  dir.write("pnpm/site/package.json",
            R"({"name": "site", "devDependencies": {"@playwright/test": "1"}})");
  dir.write("pnpm/site/playwright.config.mjs", "");
  dir.write("pnpm/pnpm-lock.yaml", "");

  core::VemTarConfig config = scaffold_config(dir.path());
  std::vector<std::string> ids;
  for (const auto& [id, p] : config.projects) ids.push_back(id);
  EXPECT_EQ(ids, (std::vector<std::string>{"apps", "e2e", "pnpm"}));

  const core::PackageConfig& shop = config.projects.at("apps").packages.at("shop");
  EXPECT_EQ(shop.kinds, (std::vector<std::string>{"unit", "ui"}));
  ASSERT_TRUE(shop.unit);
  ASSERT_TRUE(shop.ui);
  EXPECT_EQ(shop.ui->command, "npx");
  EXPECT_EQ(shop.ui->args, (std::vector<std::string>{"playwright", "test"}));
  EXPECT_EQ(shop.ui->cwd, stdfs::path("apps/shop"));
  EXPECT_FALSE(shop.ui->adapter);

  const core::PackageConfig& e2e = config.projects.at("e2e").packages.at("e2e");
  EXPECT_EQ(e2e.kinds, std::vector<std::string>{"ui"});
  EXPECT_EQ(e2e.runtime, core::PackageRuntime::Node);
  EXPECT_FALSE(e2e.unit);
  ASSERT_TRUE(e2e.ui);
  EXPECT_EQ(e2e.ui->cwd, stdfs::path("e2e"));

  // The pnpm lock file in the top directory "pnpm" puts "exec" before the tool.
  const core::PackageConfig& site = config.projects.at("pnpm").packages.at("site");
  ASSERT_TRUE(site.ui);
  EXPECT_EQ(site.ui->command, "pnpm");
  EXPECT_EQ(site.ui->args, (std::vector<std::string>{"exec", "playwright", "test"}));
}

// Covers the three ways a root package.json or a pnpm file can declare workspaces. In each, only
// the two members form the project "packages" at their common path. Each member runs from its own
// directory.
TEST(Scaffold, WorkspaceRootsGiveWayToTheirMembers) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> files;
  };
  std::string member_a = R"({"name": "@acme/a", "scripts": {"test": "vitest run"}})";
  std::string member_b = R"({"name": "@acme/b", "devDependencies": {"vitest": "^3"}})";
  std::vector<Case> cases = {
      {"npm and yarn",
       {{"package.json",
         R"({"name": "root", "workspaces": ["packages/*"], "devDependencies": {"vitest": "^3"}})"}}},
      {"yarn's object form",
       {{"package.json",
         R"({"name": "root", "workspaces": {"packages": ["packages/*"]},
             "scripts": {"test": "vitest"}})"}}},
      {"pnpm",
       {{"package.json", R"({"name": "root", "devDependencies": {"vitest": "^3"}})"},
        {"pnpm-workspace.yaml", "packages:\n  - packages/*\n"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    for (const auto& [file, text] : c.files) dir.write(file, text);
    dir.write("packages/a/package.json", member_a);
    dir.write("packages/b/package.json", member_b);
    core::VemTarConfig config = scaffold_config(dir.path());
    ASSERT_EQ(config.projects.size(), 1u);
    const core::ProjectConfig& packages = config.projects.at("packages");
    EXPECT_EQ(packages.path, "packages");
    ASSERT_EQ(packages.packages.size(), 2u);
    EXPECT_EQ(packages.packages.at("@acme/a").unit->cwd, stdfs::path("packages/a"));
    EXPECT_EQ(packages.packages.at("@acme/b").unit->cwd, stdfs::path("packages/b"));
  }

  // pnpm's settings file without a package list leaves a single package at the root.
  TempDir single;
  single.write("package.json", R"({"name": "solo", "devDependencies": {"vitest": "^3"}})");
  single.write("pnpm-workspace.yaml", "onlyBuiltDependencies:\n  - esbuild\n");
  single.write("packages/a/package.json", member_a);
  // pnpm-workspace.yaml still marks the repository as pnpm, even without a package list. The root
  // package hides "packages/a" below it, leaving one project.
  core::VemTarConfig config = scaffold_config(single.path());
  ASSERT_EQ(config.projects.size(), 1u);
  EXPECT_EQ(config.projects.at("solo").packages.at("solo").unit->command, "pnpm");
}

// In both cases one project ends up with two packages of one name; in the second, a Cargo package
// and an npm package. `scaffold_config` throws before anything is rendered or written, so no
// configuration file appears. The error carries no added context.
TEST(Scaffold, SameNameTwiceInOneProjectNamesBothManifests) {
  struct Case {
    std::string first_file, first_text, second_file, second_text;
  } cases[] = {
      {"tools/a/CMakeLists.txt", "project(dup)", "tools/b/CMakeLists.txt", "project(dup)"},
      {"web/api/Cargo.toml", cargo_package("web"), "web/ui/package.json", vitest_package("web")},
  };
  for (const Case& c : cases) {
    TempDir dir;
    dir.write(c.first_file, c.first_text);
    dir.write(c.second_file, c.second_text);
    auto chain = error_chain([&] { scaffold_and_write(dir.path(), true); });
    ASSERT_EQ(chain.size(), 1u);
    EXPECT_NE(chain[0].find(c.first_file), std::string::npos) << chain[0];
    EXPECT_NE(chain[0].find(c.second_file), std::string::npos) << chain[0];
    EXPECT_EQ(chain[0].rfind("two packages named ", 0), 0u) << chain[0];
    EXPECT_FALSE(common::fs::exists(dir.path() / "tolvex-test.yaml"));
  }

  // Two links to one directory are one package, not two of one name.
  TempDir linked;
  // The test expects the walk to count "tools/b", a directory link to "tools/a", only once, so no
  // duplicate-name error arises.
  linked.write("tools/a/CMakeLists.txt", "project(one)");
  stdfs::create_directory_symlink(linked.path() / "tools" / "a", linked.path() / "tools" / "b");
  EXPECT_EQ(scaffold_config(linked.path()).projects.at("tools").packages.size(), 1u);
}

// A hand-written file with mode 0600 is copied to ".bak" with the same permission bits before it
// is replaced. The printed line then names the copy.
TEST(Scaffold, ARegenerationKeepsTheReplacedFileBesideIt) {
  TempDir dir;
  dir.write("crate/Cargo.toml", cargo_package("crate"));
  const std::string hand = "# written by hand\nprojects:\n  gone: {}\n";
  stdfs::path config = dir.write("tolvex-test.yaml", hand);
  stdfs::permissions(config, stdfs::perms::owner_read | stdfs::perms::owner_write);
  ::testing::internal::CaptureStdout();
  scaffold_and_write(dir.path(), false);
  std::string out = ::testing::internal::GetCapturedStdout();
  stdfs::path backup = dir.path() / "tolvex-test.yaml.bak";
  EXPECT_EQ(common::fs::read_bytes(backup), hand);
  EXPECT_EQ(stdfs::status(backup).permissions() & stdfs::perms::all,
            stdfs::perms::owner_read | stdfs::perms::owner_write);
  EXPECT_EQ(out, "tolvex-test: created " + config.string() +
                     " (1 projects, 1 packages); the old file is kept as " + backup.string() +
                     "\n");
  EXPECT_NE(common::fs::read_bytes(config), hand);

  // The tool's own output, unchanged, is replaced without a copy: the copy of the
  // hand-written file stays.
  const std::string generated = common::fs::read_bytes(config);
  // The first line of the rewritten file is the digest header of the rest, so a second run skips
  // the copy and the ".bak" still holds the hand-written text.
  EXPECT_TRUE(is_unchanged_generated(generated));
  scaffold_and_write(dir.path(), true);
  EXPECT_EQ(common::fs::read_bytes(backup), hand);

  // A link planted at the backup's name is replaced, its target left alone, when an edited
  // file is copied.
  TempDir victim;
  stdfs::path target = victim.write("precious", "keep me");
  stdfs::remove(backup);
  stdfs::create_symlink(target, backup);
  // Appending one line changes the body, so the digest no longer matches and the edited file is
  // copied. The write replaces the link at the ".bak" name itself and leaves the link's target
  // unchanged.
  dir.write("tolvex-test.yaml", generated + "# edited\n");
  EXPECT_FALSE(is_unchanged_generated(common::fs::read_bytes(config)));
  scaffold_and_write(dir.path(), true);
  EXPECT_EQ(common::fs::read_bytes(target), "keep me");
  EXPECT_FALSE(stdfs::is_symlink(backup));
  EXPECT_EQ(common::fs::read_bytes(backup), generated + "# edited\n");
}

// Covers which scopes are found and which projects each lists. The "web" package is a Node
// package, so its tests are not read and "web-only" does not appear. In "flow.rs" the window of
// "db" starts at the first "{" and runs to the end of the file, so it reaches the
// `.project("orders")` of the next test.
TEST(Scaffold, ScopesFromTestAttributes) {
  TempDir dir;
  dir.write("orders/Cargo.toml", cargo_package("orders"));
  dir.write("orders/docker-compose.yml", "services: {}\n");
  dir.write("users/Cargo.toml", cargo_package("users"));
  dir.write("users/docker-compose.yml", "services: {}\n");
  dir.write("web/package.json", vitest_package("web"));
  dir.write("web/tests/x.rs", "#[tolvex_test(scope = \"web-only\")]\n");
  dir.write("orders/tests/flow.rs", R"(
#[tolvex_test(scope = "db")]
async fn first() {
  let x = 1;
}

#[tolvex_test( scope = "cache" )]
async fn second() {
  env.project("orders").service("api");
}
)");
  // The "auth" attribute has a second argument, so the pattern, which allows only `scope = "..."`,
  // does not match it. "None" and "NONE" are skipped case-insensitively.
  dir.write("users/tests/more/skipped.rs", R"(
#[tolvex_test(scope = "auth", auth = "admin")]
async fn with_auth() { ctx.project("nobody"); }
#[tolvex_test(scope = "None")]
async fn none_scope() { ctx.project("ignored"); }
#[tolvex_test(scope = "NONE")]
async fn none_upper() {}
)");
  dir.write("users/tests/upper.rs", "#[tolvex_test(scope = \"Db\")]\nasync fn upper() {}\n");
  // `project(name)` has no string literal, so it does not match. The scope falls back to every
  // project with a compose file: "orders" and "users", not "web".
  dir.write("users/tests/lonely.rs",
            "#[tolvex_test(scope=\"lonely\")]\nasync fn lonely() { ctx.project(name); }\n");
  dir.write("users/tests/call_before.rs", R"(
// .project("before") stands before the attribute and is outside the window
#[tolvex_test(scope = "calls")]
async fn calls() {
  ctx.project ( "users" );
  ctx.project("orders");
  ctx.project("users");
}
)");
  core::VemTarConfig config = scaffold_config(dir.path());
  std::vector<std::string> names;
  for (const auto& [name, s] : config.scopes) names.push_back(name);
  // Scope names compare as bytes, so "Db" sorts before the lowercase names and is a separate scope
  // from "db".
  EXPECT_EQ(names, (std::vector<std::string>{"Db", "cache", "calls", "db", "lonely"}));
  using V = std::vector<std::string>;
  // The window of the first test runs to the end of its file.
  EXPECT_EQ(config.scopes.at("db").projects, V{"orders"});
  EXPECT_EQ(config.scopes.at("cache").projects, V{"orders"});
  // Spaces inside the call are allowed. The project ids are kept in a set, so the repeated "users"
  // appears once and the ids come out sorted.
  EXPECT_EQ(config.scopes.at("calls").projects, (V{"orders", "users"}));
  // No project call in the window: every project with a compose file.
  EXPECT_EQ(config.scopes.at("Db").projects, (V{"orders", "users"}));
  EXPECT_EQ(config.scopes.at("lonely").projects, (V{"orders", "users"}));
  EXPECT_TRUE(config.scopes.at("db").services.empty());
  // Cargo packages with the marker in their tests get integration.
  EXPECT_EQ(config.projects.at("orders").packages.at("orders").kinds, (V{"unit", "integration"}));
}

// Rust test files are read without added context, so the UTF-8 error arrives alone and ends the
// generation.
TEST(Scaffold, ScopeTestsThatCannotBeReadEndGeneration) {
  TempDir dir;
  dir.write("app/Cargo.toml", cargo_package("app"));
  dir.write("app/tests/bad.rs", "\xff");
  auto chain = error_chain([&] { scaffold_config(dir.path()); });
  EXPECT_EQ(chain, std::vector<std::string>{"stream did not contain valid UTF-8"});
}

// A package.json without a supported test tool yields no package, so the error comes before
// anything is written.
TEST(Scaffold, NothingFound) {
  TempDir dir;
  dir.write("README.md", "hello");
  dir.write("lib/package.json", R"({"name": "no-tests"})");
  auto chain = error_chain([&] { scaffold_and_write(dir.path(), true); });
  EXPECT_EQ(chain, std::vector<std::string>{"no supported test packages found under " +
                                            dir.path().string()});
  EXPECT_FALSE(common::fs::exists(dir.path() / "tolvex-test.yaml"));
}

// Two projects: "services" with two crates, and "web" with "web" and "web-admin". "web-shop" lies
// below "web" and is not counted, so the total is 4 packages. No YAML file existed before, so the
// line has no backup clause. The TOML file beside it is left untouched.
TEST(Scaffold, WriteAnnouncesAndReadsBack) {
  TempDir dir;
  dir.write("tolvex-test.toml", "[projects]\n");
  dir.write("services/billing/Cargo.toml", cargo_package("billing-api"));
  dir.write("services/billing/tests/it.rs", "#[tolvex_test(scope = \"db\")]\nasync fn t() {}\n");
  dir.write("services/worker/Cargo.toml", cargo_package("billing-worker"));
  dir.write("services/docker-compose.yml",
            "services:\n  pg:\n    image: postgres\n  api:\n    build: .\n    ports: [8080]\n");
  dir.write("web/package.json", vitest_package("web"));
  dir.write("web-admin/package.json", vitest_package("web-admin"));
  dir.write("web/shop/package.json", vitest_package("web-shop"));

  ::testing::internal::CaptureStdout();
  core::VemTarConfig config = scaffold_and_write(dir.path(), false);
  std::string out = ::testing::internal::GetCapturedStdout();
  stdfs::path written = dir.path() / "tolvex-test.yaml";
  EXPECT_EQ(out, "tolvex-test: created " + written.string() + " (2 projects, 4 packages)\n");
  // "web" hides the package below it; "web" and "web-admin" share the project "web" at ".".
  EXPECT_EQ(config.projects.at("web").packages.size(), 2u);
  EXPECT_EQ(config.projects.at("web").path, ".");
  EXPECT_EQ(common::fs::read_bytes(dir.path() / "tolvex-test.toml"), "[projects]\n");

  // The written file loads back as the same configuration.
  std::string text = common::fs::read_utf8(written);
  // The written file, header included, parses back to equal projects, scopes and defaults.
  core::RawConfig raw = core::parse_raw_config(text, core::ConfigFormat::Yaml);
  EXPECT_EQ(raw.projects, config.projects);
  EXPECT_EQ(raw.scopes, config.scopes);
  EXPECT_EQ(raw.defaults, config.defaults);

  ::testing::internal::CaptureStdout();
  // With `quiet` set, nothing is printed.
  scaffold_and_write(dir.path(), true);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
}

}  // namespace
}  // namespace tolvex
