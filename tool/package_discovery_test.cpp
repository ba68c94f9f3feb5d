/*
 * Tests for the package walk and its helpers. Each test writes manifests and sources into fresh
 * temporary directories, runs `walk_packages` from a root, and checks each package found: its
 * name, manifest, directory, project id, kinds and whether it is a node package. Other tests check
 * the error chains the walk raises for bad manifests. Where several packages come back, tests
 * compare sorted names or directories, because walk order follows directory iteration. One test
 * skips itself when cargo is not installed, and the symlink tests create directory links inside
 * and outside the root.
 */
#include "tool/package_discovery.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "tests/support/test_support.hpp"
#include "tool/discover.hpp"

namespace tolvex {
namespace {

using testing::TempDir;

// Passes the root as both `root` and `dir` at depth 0, so the root directory is examined and never
// skipped, and a package found there gets an empty `dir`.
std::vector<DiscoveredPackage> walk(const stdfs::path& root) {
  std::vector<DiscoveredPackage> out;
  walk_packages(root, root, 0, out);
  return out;
}

// Sorting makes the comparison independent of the order in which the walk met the directories.
std::vector<std::string> names(const std::vector<DiscoveredPackage>& pkgs) {
  std::vector<std::string> out;
  for (const auto& p : pkgs) out.push_back(p.name);
  std::sort(out.begin(), out.end());
  return out;
}

// The error chain of a walk that must fail.
std::vector<std::string> walk_error(const stdfs::path& root) {
  // Returns the chain of the `common::Error`, outermost first; the tests below expect the
  // manifest's path there. Any other exception type escapes and fails the test.
  try {
    walk(root);
  } catch (const common::Error& e) {
    return e.chain();
  }
  // A walk that returns normally records a failure and gives an empty chain, so callers' size
  // assertions fail as well.
  ADD_FAILURE() << "walk did not fail";
  return {};
}

// A package.json named "web" that uses Vitest through devDependencies, so the walk reports it as a
// node package.
const char* kVitestPackage = R"({"name": "web", "devDependencies": {"vitest": "^1.0.0"}})";

TEST(PackageDiscovery, ProjectIdFromDirectoryOrName) {
  struct Case {
    std::string dir, name, want;
  };
  // Traced: "services/billing" has two components, giving "services"; "shop-api" has one, so the
  // name is cut at its first "-", giving "shop"; "web" has no "-", so it is kept whole; "-lead" is
  // cut at index 0, giving "".
  std::vector<Case> cases = {
      {"services/billing", "billing-api", "services"},
      {"services/billing/deep", "x", "services"},
      {"shop-api", "shop-api", "shop"},
      {"", "shop-api", "shop"},
      {"web", "web", "web"},
      {"", "a-b-c", "a"},
      {"x", "-lead", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(infer_project_id(c.dir, c.name), c.want) << c.dir << " " << c.name;
  }
}

TEST(PackageDiscovery, CargoNameLines) {
  struct Case {
    std::string manifest;
    std::optional<std::string> want;  // none: the manifest yields nothing
  };
  // Each manifest is the root's only file. `std::nullopt` means the walk finds no package at all:
  // either no usable name line, or one of the tool's own crate names.
  std::vector<Case> cases = {
      {"[package]\nname = \"alpha\"\nversion = \"0.1.0\"\n", "alpha"},
      {"[package]\r\n  name=\"crlf\"\r\n", "crlf"},
      // The section is not looked at: the first name line wins wherever it stands.
      {"[workspace]\n[dependencies]\nname = \"dep\"\n[package]\nname = \"real\"\n", "dep"},
      // The value is read as TOML reads it: either quote style, a comment no part of it.
      {"name = 'single'\n", "single"},
      {"name = \"c\" # note\n", "c"},
      {"name = \"esc\\u0041\" \n", "escA"},
      {"name = bare\nname = \"after\"\n", "after"},
      // Lines that begin with "name" but are no assignment are passed over.
      {"names = [\"x\"]\nname_x = 1\nname\nname = \"\"\"\"\nname = \"ok\"\n", "ok"},
      {"[workspace]\nmembers = [\"a\"]\n", std::nullopt},
      {"[package]\nname = \"tolvex-test\"\n", std::nullopt},
      {"[package]\nname = \"tolvex-test-core\"\n", std::nullopt},
      {"[package]\nname = \"tolvex-test-macros\"\n", std::nullopt},
  };
  for (const auto& c : cases) {
    TempDir dir;
    dir.write("Cargo.toml", c.manifest);
    // The root is examined at depth 0, so a package there has a bare file name as its manifest and
    // an empty `dir`.
    auto pkgs = walk(dir.path());
    if (c.want) {
      ASSERT_EQ(pkgs.size(), 1u) << c.manifest;
      EXPECT_EQ(pkgs[0].name, *c.want);
      EXPECT_EQ(pkgs[0].manifest, "Cargo.toml");
      EXPECT_EQ(pkgs[0].dir, "");
      // No tests directory carries the marker, so only "unit" is reported.
      EXPECT_EQ(pkgs[0].kinds, std::vector<std::string>{"unit"});
      EXPECT_FALSE(pkgs[0].node);
    } else {
      EXPECT_TRUE(pkgs.empty()) << c.manifest;
    }
  }
}

TEST(PackageDiscovery, RealCargoWorkspaceMembersAndMarker) {
  // This test needs cargo to create the member crates and for the `cargo metadata` cross-check
  // below.
  if (!testing::on_path("cargo")) GTEST_SKIP() << "cargo not installed";
  TempDir dir;
  dir.write("Cargo.toml", "[workspace]\nmembers = [\"crates/*\"]\nresolver = \"2\"\n");
  // Each `cargo new` creates one member crate under crates/, matching the workspace glob.
  for (const char* name : {"orders-api", "plain"}) {
    auto ran = testing::run_program(
        {"cargo", "new", "--lib", "--vcs", "none", "--quiet", std::string("crates/") + name},
        {.cwd = dir.path()});
    ASSERT_EQ(ran.status, 0) << ran.err;
  }
  // The marker counts at any depth below tests/, even inside a comment.
  dir.write("crates/orders-api/tests/deep/er/flow.rs", "// #[tolvex_test(scope = \"db\")]\n");
  dir.write("crates/plain/tests/it.rs", "#[test]\nfn t() {}\n");
  // The marker sits in a non-".rs" file, so "plain" keeps only the "unit" kind.
  dir.write("crates/plain/tests/notes.txt", "#[tolvex_test]\n");

  auto pkgs = walk(dir.path());
  ASSERT_EQ(names(pkgs), (std::vector<std::string>{"orders-api", "plain"}));
  for (const auto& p : pkgs) {
    if (p.name == "orders-api") {
      EXPECT_EQ(p.dir, "crates/orders-api");
      EXPECT_EQ(p.manifest, "crates/orders-api/Cargo.toml");
      // The directory "crates/orders-api" has two components, so its first one becomes the
      // project.
      EXPECT_EQ(p.project, "crates");
      EXPECT_EQ(p.kinds, (std::vector<std::string>{"unit", "integration"}));
    } else {
      EXPECT_EQ(p.kinds, std::vector<std::string>{"unit"});
    }
  }

  // A workspace root that is a package too: the root package and every member, as cargo has
  // them, each with its own manifest.
  dir.write("Cargo.toml",
            "[package]\nname = \"root-pkg\"\nversion = \"0.1.0\"\n\n"
            "[workspace]\nmembers = [\"crates/*\"]\n");
  // Gives the root package a source file, because `cargo metadata` below reads this manifest as a
  // package too.
  dir.write("src/main.rs", "fn main() {}\n");
  auto with_root = walk(dir.path());
  ASSERT_EQ(names(with_root), (std::vector<std::string>{"orders-api", "plain", "root-pkg"}));
  for (const auto& p : with_root) {
    if (p.name != "root-pkg") continue;
    EXPECT_EQ(p.manifest, "Cargo.toml");
    EXPECT_EQ(p.dir, "");
    // The directory is empty, so the project comes from "root-pkg" cut at its first "-".
    EXPECT_EQ(p.project, "root");
  }
  // Checks that cargo lists the same three packages the walk found, so both agree on the workspace
  // members.
  auto ran = testing::run_program({"cargo", "metadata", "--no-deps", "--format-version", "1"},
                                  {.cwd = dir.path()});
  ASSERT_EQ(ran.status, 0) << ran.err;
  for (const char* member :
       {"\"name\":\"orders-api\"", "\"name\":\"plain\"", "\"name\":\"root-pkg\""}) {
    EXPECT_NE(ran.out.find(member), std::string::npos) << member << " is a member for cargo too";
  }

  // A package that declares no workspace hides what lies below it.
  for (const char* table : {"", "[workspace.dependencies]\n", "[workspace]\n"}) {
    dir.write("Cargo.toml", std::string("[package]\nname = \"root-pkg\"\n") + table);
    // With no extra table, the walk stops at the root package (1). Both "[workspace.dependencies]"
    // and "[workspace]" let it go on to the two members (3).
    EXPECT_EQ(walk(dir.path()).size(), *table == '\0' ? 1u : 3u) << table;
  }
}

TEST(PackageDiscovery, ManifestPrecedenceInOneDirectory) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> files;
    std::string manifest, name;
    bool node;
  };
  // Precedence shown by the cases: pom.xml beats Gradle and CMake; Cargo.toml beats package.json;
  // a manifest yielding nothing passes to the next one, including a package.json without Vitest;
  // build.gradle.kts beats build.gradle. A Gradle build without settings is named after its
  // directory "p".
  std::vector<Case> cases = {
      {{{"pom.xml", "<project><artifactId>mvn</artifactId></project>"},
        {"build.gradle", ""},
        {"CMakeLists.txt", "project(cm)"}},
       "p/pom.xml",
       "mvn",
       false},
      {{{"Cargo.toml", "name = \"rs\""}, {"package.json", kVitestPackage}},
       "p/Cargo.toml",
       "rs",
       false},
      // The tool's own crate yields nothing, so the next manifest is tried.
      {{{"Cargo.toml", "name = \"tolvex-test-core\""}, {"package.json", kVitestPackage}},
       "p/package.json",
       "web",
       true},
      {{{"package.json", R"({"name": "lib"})"}, {"CMakeLists.txt", "project(native)"}},
       "p/CMakeLists.txt",
       "native",
       false},
      {{{"build.gradle.kts", ""}, {"build.gradle", ""}, {"CMakeLists.txt", "project(x)"}},
       "p/build.gradle.kts",
       "p",
       false},
      {{{"build.gradle", ""}, {"CMakeLists.txt", "project(x)"}}, "p/build.gradle", "p", false},
  };
  for (const auto& c : cases) {
    TempDir dir;
    // Every file goes under p/, so each package's `dir` is "p" and its manifest path starts with
    // "p/".
    for (const auto& [file, text] : c.files) dir.write("p/" + file, text);
    auto pkgs = walk(dir.path());
    ASSERT_EQ(pkgs.size(), 1u) << c.manifest;
    EXPECT_EQ(pkgs[0].manifest, c.manifest);
    EXPECT_EQ(pkgs[0].name, c.name);
    EXPECT_EQ(pkgs[0].node, c.node);
    EXPECT_EQ(pkgs[0].dir, "p");
  }
}

TEST(PackageDiscovery, VitestUse) {
  struct Case {
    std::string json;
    bool vitest;
  };
  // Vitest counts when it is a string version in devDependencies or dependencies, or when a script
  // string mentions it. A numeric version or an array of scripts does not count. A package.json
  // that does not count yields no package.
  std::vector<Case> cases = {
      {R"({"name": "a", "devDependencies": {"vitest": "1"}})", true},
      {R"({"name": "a", "dependencies": {"vitest": "1"}})", true},
      {R"({"name": "a", "scripts": {"test": "npx vitest run"}})", true},
      {R"({"name": "a", "devDependencies": {"vitest": 1}})", false},
      {R"({"name": "a", "devDependencies": {"jest": "1"}, "scripts": {"t": "jest"}})", false},
      {R"({"name": "a", "scripts": ["vitest"]})", false},
  };
  for (const auto& c : cases) {
    TempDir dir;
    dir.write("web/package.json", c.json);
    auto pkgs = walk(dir.path());
    EXPECT_EQ(pkgs.size(), c.vitest ? 1u : 0u) << c.json;
    // Guarding the index keeps a wrong count from reading past the vector.
    if (c.vitest && pkgs.size() == 1) {
      EXPECT_TRUE(pkgs[0].node);
      EXPECT_EQ(pkgs[0].kinds, std::vector<std::string>{"unit"});
    }
  }
}

// The root package.json lacks Vitest, so the walk keeps descending. node_modules is skipped below
// the root, which leaves apps/web, whose two-component directory gives the project "apps".
TEST(PackageDiscovery, PackageJsonWithoutVitestStillDescends) {
  TempDir dir;
  dir.write("package.json", R"({"name": "monorepo", "private": true})");
  dir.write("apps/web/package.json", kVitestPackage);
  dir.write("node_modules/dep/package.json", kVitestPackage);
  auto pkgs = walk(dir.path());
  ASSERT_EQ(pkgs.size(), 1u);
  EXPECT_EQ(pkgs[0].dir, "apps/web");
  EXPECT_EQ(pkgs[0].project, "apps");
}

TEST(PackageDiscovery, WalkDepthAndSkippedDirectories) {
  struct Case {
    std::string dir;
    bool found;
  };
  // "a/b/c/d/e/f" sits at depth 6 and is the deepest level examined. "test/tolvex-testbed/x" is
  // skipped because the skip is a plain path prefix, not a whole component. "test/tolvex" and
  // "sub/build-tools" match no skip rule.
  std::vector<Case> cases = {
      {"a/b/c/d/e/f", true},  // six levels below the root
      {"a/b/c/d/e/f/g", false},
      {"build/x", false},
      {"dist/x", false},
      {"target/x", false},
      {"node_modules/x", false},
      {".github/x", false},
      {"x/.hidden", false},
      {"test/tolvex-test-core", false},
      {"test/tolvex-testbed/x", false},
      {"test/tolvex", true},
      {"sub/build-tools", true},
  };
  for (const auto& c : cases) {
    TempDir dir;
    dir.write(c.dir + "/CMakeLists.txt", "project(p)\n");
    EXPECT_EQ(walk(dir.path()).size(), c.found ? 1u : 0u) << c.dir;
  }
  // The root itself is never skipped, whatever its name.
  TempDir dir;
  dir.write("build/CMakeLists.txt", "project(rootbuild)");
  // Here "build" is the root itself, so the skip list for "build" does not apply.
  auto pkgs = walk(dir.path() / "build");
  ASSERT_EQ(pkgs.size(), 1u);
  EXPECT_EQ(pkgs[0].name, "rootbuild");
  EXPECT_EQ(pkgs[0].dir, "");
  EXPECT_EQ(pkgs[0].manifest, "CMakeLists.txt");
}

TEST(PackageDiscovery, SymlinkedDirectoriesAreFollowed) {
  TempDir dir;
  dir.write("real/svc/CMakeLists.txt", "project(linked)");
  TempDir outside;
  outside.write("svc/CMakeLists.txt", "project(outside)");
  // The link points outside the root. The package behind it is still found, and its `dir` is the
  // path through the link, "link/svc".
  stdfs::create_directory_symlink(outside.path(), dir.path() / "link");
  auto pkgs = walk(dir.path());
  std::vector<std::string> dirs;
  for (const auto& p : pkgs) dirs.push_back(p.dir.string());
  std::sort(dirs.begin(), dirs.end());
  EXPECT_EQ(dirs, (std::vector<std::string>{"link/svc", "real/svc"}));
}

TEST(PackageDiscovery, EachDirectoryIsEnteredOnceHoweverManyLinksLeadToIt) {
  TempDir dir;
  dir.write("crate/Cargo.toml", "[package]\nname = \"crate\"\n");
  dir.write("crate/tests/it.rs", "// no marker here\n");
  // Eight links lead to the crate, "up" leads back to the root, and two links point to "." inside
  // "more". The walk must end and report the crate once.
  for (int i = 0; i < 8; ++i) {
    stdfs::create_directory_symlink(dir.path() / "crate", dir.path() / ("l" + std::to_string(i)));
  }
  stdfs::create_directories(dir.path() / "more");
  stdfs::create_directory_symlink(dir.path(), dir.path() / "more" / "up");
  stdfs::create_directory_symlink(".", dir.path() / "more" / "here");
  stdfs::create_directory_symlink(".", dir.path() / "more" / "again");
  // Two links to "." inside the tests: the marker search must end, and find nothing.
  stdfs::create_directory_symlink(".", dir.path() / "crate" / "tests" / "a");
  stdfs::create_directory_symlink(".", dir.path() / "crate" / "tests" / "b");

  auto pkgs = walk(dir.path());
  ASSERT_EQ(pkgs.size(), 1u);
  EXPECT_EQ(pkgs[0].name, "crate");
  EXPECT_EQ(pkgs[0].kinds, std::vector<std::string>{"unit"});
  // Calls the marker search directly on a directory that contains its own "." loops.
  EXPECT_FALSE(walk_rs_for_marker(dir.path() / "crate" / "tests"));

  // The same loops with a marker further in: found once the search gets there.
  dir.write("crate/tests/deep/marked.rs", "#[tolvex_test]\n");
  // The search still reaches deep/ past the "a" and "b" loops and finds the marker there.
  EXPECT_TRUE(walk_rs_for_marker(dir.path() / "crate" / "tests"));
}

TEST(PackageDiscovery, GradleAndCmakeNames) {
  struct Case {
    std::string file, text;
    std::string settings_file, settings;
    std::string want;
  };
  // Gradle names come from rootProject.name in a settings file. Tabs and non-breaking spaces
  // around "=" and mismatched quotes are accepted. Without the line or the file, the name is the
  // directory "my app", space included. CMake names are the first argument of project(), matched
  // in any letter case, quoted or not.
  std::vector<Case> cases = {
      {"build.gradle.kts", "", "settings.gradle.kts", "rootProject.name = \"shop\"\n", "shop"},
      {"build.gradle", "", "settings.gradle", "rootProject.name='legacy'", "legacy"},
      {"build.gradle", "", "settings.gradle", "rootProject.name\t=\u00a0\"nbsp\"", "nbsp"},
      // Mixed quotes are accepted; a settings file without the line leaves the directory name.
      {"build.gradle", "", "settings.gradle", "rootProject.name = 'mixed\"", "mixed"},
      {"build.gradle", "", "settings.gradle", "include 'app'", "my app"},
      {"build.gradle", "", "", "", "my app"},
      {"CMakeLists.txt", "cmake_minimum_required(VERSION 3.20)\nPROJECT ( \"Demo.x-1\" C)", "", "",
       "Demo.x-1"},
      {"CMakeLists.txt", "Project(lib_two VERSION 1)", "", "", "lib_two"},
      // The first match wins, even inside a longer word or a comment.
      {"CMakeLists.txt", "# subproject(first)\nproject(second)", "", "", "first"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    dir.write("my app/" + c.file, c.text);
    if (!c.settings_file.empty()) dir.write("my app/" + c.settings_file, c.settings);
    auto pkgs = walk(dir.path());
    ASSERT_EQ(pkgs.size(), 1u) << c.text << c.settings;
    EXPECT_EQ(pkgs[0].name, c.want) << c.text << c.settings;
  }
  // Only one settings file is read: the Kotlin one wins even without a name in it.
  TempDir dir;
  dir.write("g/build.gradle", "");
  dir.write("g/settings.gradle.kts", "include(\"x\")");
  dir.write("g/settings.gradle", "rootProject.name = 'ignored'");
  // The Kotlin settings file is read and has no name, so the Groovy file's name is never seen and
  // the directory name "g" stands.
  EXPECT_EQ(walk(dir.path()).at(0).name, "g");
}

TEST(PackageDiscovery, MavenArtifactId) {
  struct Case {
    std::string pom;
    std::string want;  // empty: "Maven artifactId missing"
  };
  // Only the project's own artifactId counts, not those under parent or dependency. A namespace
  // prefix is accepted, surrounding spaces are kept, and CDATA is read. A comment inside the
  // element, an empty element or a missing one gives the missing error.
  std::vector<Case> cases = {
      {"<project><parent><artifactId>parent</artifactId></parent>"
       "<dependencies><dependency><artifactId>dep</artifactId></dependency></dependencies>"
       "<artifactId>backend</artifactId></project>",
       "backend"},
      {"<?xml version=\"1.0\"?>\n<project xmlns=\"http://maven.apache.org/POM/4.0.0\">"
       "<m:artifactId xmlns:m=\"urn:x\"> spaced </m:artifactId></project>",
       " spaced "},
      {"<project><artifactId><![CDATA[cdata]]></artifactId></project>", "cdata"},
      {"<project><parent><artifactId>parent</artifactId></parent></project>", ""},
      {"<project><artifactId></artifactId></project>", ""},
      {"<project><artifactId><!-- c -->x</artifactId></project>", ""},
  };
  for (const auto& c : cases) {
    TempDir dir;
    dir.write("backend/pom.xml", c.pom);
    // The module pom sits below a directory that already yields a package, or fails, so it never
    // adds a second result.
    dir.write("backend/module/pom.xml", "<project><artifactId>module</artifactId></project>");
    if (c.want.empty()) {
      EXPECT_EQ(walk_error(dir.path()),
                (std::vector<std::string>{(dir.path() / "backend" / "pom.xml").string(),
                                          "Maven artifactId missing"}))
          << c.pom;
    } else {
      auto pkgs = walk(dir.path());
      ASSERT_EQ(pkgs.size(), 1u) << c.pom;
      EXPECT_EQ(pkgs[0].name, c.want);
      // The artifact names contain no "-" and "backend" has one component, so the project equals
      // the name.
      EXPECT_EQ(pkgs[0].project, c.want);
    }
  }
}

TEST(PackageDiscovery, WalkErrors) {
  struct Case {
    std::string file, text;
    std::string first;  // the outermost line
    size_t chain = 1;
    std::string cause = {};  // the second line, when checked
  };
  // `chain` counts the lines after the manifest path. The pom.xml cases add the XML reader's cause
  // as a third line, and the DOCTYPE case checks that cause.
  std::vector<Case> cases = {
      {"package.json", R"({"devDependencies": {"vitest": "1"}})", "package.json missing name"},
      {"package.json", R"({"name": 7})", "package.json missing name"},
      {"package.json", "{\"name\": ", "EOF while parsing a value at line 1 column 9"},
      {"pom.xml", "<project><artifactId>x</project>", "parse Maven manifest", 2},
      {"pom.xml",
       "<?xml version=\"1.0\"?><!DOCTYPE project [<!ENTITY e \"x\">]>"
       "<project><artifactId>&e;</artifactId></project>",
       "parse Maven manifest", 2, "document type declarations are not allowed"},
      {"CMakeLists.txt", "add_executable(x main.c)", "CMake project name missing"},
      {"Cargo.toml", "name = \"\xff\"", "stream did not contain valid UTF-8"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    dir.write("a/" + c.file, c.text);
    // A valid sibling package does not stop the walk from failing on "a".
    dir.write("b/CMakeLists.txt", "project(fine)");
    auto chain = walk_error(dir.path());
    // The first line names the manifest, the reason follows.
    ASSERT_EQ(chain.size(), c.chain + 1) << c.text;
    EXPECT_EQ(chain[0], (dir.path() / "a" / c.file).string());
    EXPECT_EQ(chain[1], c.first) << c.text;
    if (!c.cause.empty()) {
      EXPECT_EQ(chain[2], c.cause);
    }
  }
}

TEST(PackageDiscovery, RustSourceSearches) {
  TempDir dir;
  dir.write("tests/a.rs", "fn a() {}");
  dir.write("tests/sub/b.rs", "#[tolvex_test(scope = \"db\")]");
  dir.write("tests/sub/c.rs.txt", "#[tolvex_test]");
  dir.write("tests/d.RS", "#[tolvex_test]");
  // Only files ending in lowercase ".rs" are listed, recursively. "c.rs.txt" and "d.RS" are left
  // out.
  auto files = walk_rs_files(dir.path() / "tests");
  std::vector<std::string> rel;
  for (const auto& f : files) rel.push_back(strip_root(f, dir.path()).string());
  std::sort(rel.begin(), rel.end());
  EXPECT_EQ(rel, (std::vector<std::string>{"tests/a.rs", "tests/sub/b.rs"}));
  EXPECT_TRUE(walk_rs_for_marker(dir.path() / "tests"));
  // A path to a file or to a missing directory finds no marker. A missing directory also lists no
  // files.
  EXPECT_FALSE(walk_rs_for_marker(dir.path() / "tests" / "a.rs"));
  EXPECT_FALSE(walk_rs_for_marker(dir.path() / "missing"));
  EXPECT_TRUE(walk_rs_files(dir.path() / "missing").empty());

  // A file that is not UTF-8 does not count for the marker; others still do.
  TempDir bad;
  // The marker bytes are present, but the file is not valid UTF-8, so it does not count.
  bad.write("tests/bad.rs", "\xff #[tolvex_test]");
  EXPECT_FALSE(walk_rs_for_marker(bad.path() / "tests"));
}

}  // namespace
}  // namespace tolvex
