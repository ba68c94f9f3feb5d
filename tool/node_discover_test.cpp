/*
 * Tests Node discovery: the declaration regex and name sanitizing through tables of cases, the
 * records built for one package, the files the walk picks, link loops, a package at the root,
 * error cases, and the exclusion of Playwright specs. Each test writes its files into a fresh
 * TempDir. `found_tests` runs full discovery on a single file to show the names the pattern
 * yields.
 */
#include "tool/node_discover.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "tests/support/test_support.hpp"

namespace tolvex {
namespace {

using testing::TempDir;

// discover_package_node_tests reads only the member's name and manifest directory; the project
// passed beside it goes into the records.
WorkspaceMember member(const std::string& name, const std::string& manifest) {
  WorkspaceMember m;
  m.name = name;
  m.manifest = manifest;
  m.project = "shop";
  m.node = true;
  return m;
}

// The raw names that the declaration pattern finds in one file's text.
std::vector<std::string> found_tests(const std::string& text) {
  TempDir dir;
  dir.write("web/package.json", "{}");
  dir.write("web/a.test.ts", text);
  std::vector<std::string> out;
  for (const auto& t :
       discover_package_node_tests(dir.path(), member("web", "web/package.json"), "shop")) {
    out.push_back(t.test);
  }
  return out;
}

TEST(NodeDiscover, DeclarationPattern) {
  using V = std::vector<std::string>;
  struct Case {
    std::string text;
    V want;
  };
  // A name may close with the other kind of quote, and a line break inside the quotes becomes "_".
  // it.skip and similar method forms, a space before the parenthesis, and fit, xit and submit
  // never match.
  std::vector<Case> cases = {
      {"it('adds', () => {})\ntest(\"subtracts\", () => {})", {"adds", "subtracts"}},
      {"it(\n   'spans lines')", {"spans_lines"}},
      {"it('mixed\")", {"mixed"}},
      {"it('multi\nline')", {"multi_line"}},
      {"it.skip('a') it.only('b') test.each('c') describe('d') it ('e')", {}},
      {"fit('a') xit('b') submit('c')", {}},
      {"it(`backquoted`) it('it''s')", {"it"}},
      {"it('')", {}},
      // A member call named test counts; comments are searched as well.
      {"if (pattern.test('abc')) {}\n// it('commented')", {"abc", "commented"}},
      // The word boundary is Unicode: a letter before "it" hides it.
      {"éit('x') (it('y'))", {"y"}},
      {"it(\u00a0'nbsp')", {"nbsp"}},
  };
  // The case text is printed on failure to tell the cases apart.
  for (const auto& c : cases) EXPECT_EQ(found_tests(c.text), c.want) << c.text;
}

TEST(NodeDiscover, SanitizedNames) {
  struct Case {
    std::string raw, want;
  };
  // Non-ASCII letters act as separators: über loses its first letter, "ÄÖ x" keeps only x, and "-
  // -" becomes unnamed.
  std::vector<Case> cases = {
      {"Adds 2 + 2", "adds_2_2"},
      {"a__b", "a_b"},
      {"--a--", "a"},
      {"über", "ber"},
      {"a\u00e9b", "a_b"},
      {"ÄÖ x", "x"},
      {"CamelCase9", "camelcase9"},
      {"- -", "unnamed"},
      {"_", "unnamed"},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitize_test_name(c.raw), c.want) << c.raw;
}

TEST(NodeDiscover, RecordsOfOnePackage) {
  TempDir dir;
  dir.write("web/package.json", "{}");
  dir.write("web/src/cart.test.ts",
            "it('Adds 2 + 2', () => {});\n\n  it(\n'later', () => {});\nit('Adds 2 + 2')\n");
  auto tests =
      discover_package_node_tests(dir.path(), member("shop-web", "web/package.json"), "shop-x");
  ASSERT_EQ(tests.size(), 3u);
  DiscoveredTest want;
  want.package = "shop-web";
  // The id is the project, "_project_unit_suite_", the sanitized name and "_test"; the file path
  // is relative to the root.
  want.id = "shop-x_project_unit_suite_adds_2_2_test";
  want.scope = "none";
  want.project = "shop-x";
  want.suite = "unit";
  want.test = "adds_2_2";
  want.file = "web/src/cart.test.ts";
  want.line = 1;
  EXPECT_EQ(tests[0], want);
  // The line is that of the call, not of the name.
  EXPECT_EQ(tests[1].line, 3u);
  EXPECT_EQ(tests[1].test, "later");
  // The same name twice gives the same id twice.
  EXPECT_EQ(tests[2].id, tests[0].id);
  EXPECT_EQ(tests[2].line, 5u);
}

TEST(NodeDiscover, TestFilesOfTheWalk) {
  TempDir dir;
  // Files that must be found: every suffix, hidden and nested directories, and a capitalized
  // Node_modules directory.
  for (const char* f : {"a.test.ts", "b.spec.ts", "c.test.tsx", "button.spec.tsx", "d.test.vue",
                        "e.spec.vue", "deep/.hidden/dist/f.test.ts", "Node_modules/g.test.ts"}) {
    dir.write(std::string("pkg/") + f, "it('x')");
  }
  // Files that must be skipped: other extensions, a suffix with wrong case, a suffix followed by
  // more text, a bare test.ts, and anything under node_modules at any depth.
  for (const char* f : {"button.test.js", "button.Test.ts", "h.test.ts.bak", "test.ts",
                        "node_modules/i.test.ts", "deep/node_modules/j.spec.ts"}) {
    dir.write(std::string("pkg/") + f, "it('x')");
  }
  // A directory and a dangling link named like test files are left out; a link to a test file is
  // returned under its own name.
  stdfs::create_directories(dir.path() / "pkg" / "dir.test.ts");
  stdfs::create_symlink(dir.path() / "pkg" / "a.test.ts", dir.path() / "pkg" / "link.test.ts");
  stdfs::create_symlink(dir.path() / "pkg" / "gone", dir.path() / "pkg" / "dangling.test.ts");

  std::vector<std::string> rel;
  for (const auto& p : walk_test_files(dir.path() / "pkg")) {
    rel.push_back(strip_root(p, dir.path() / "pkg").string());
  }
  // Sorted because walk order follows the directory listing.
  std::sort(rel.begin(), rel.end());
  EXPECT_EQ(
      rel, (std::vector<std::string>{"Node_modules/g.test.ts", "a.test.ts", "b.spec.ts",
                                     "button.spec.tsx", "c.test.tsx", "d.test.vue",
                                     "deep/.hidden/dist/f.test.ts", "e.spec.vue", "link.test.ts"}));
  EXPECT_TRUE(walk_test_files(dir.path() / "missing").empty());
  // A file is not a directory, so walking it returns nothing.
  EXPECT_TRUE(walk_test_files(dir.path() / "pkg" / "a.test.ts").empty());
}

TEST(NodeDiscover, LinksBackIntoThePackageCountEachTestOnce) {
  TempDir dir;
  dir.write("web/package.json", "{}");
  dir.write("web/src/cart.test.ts", "it('adds', () => {})\n");
  // up links back to web, and here and again link to src itself. Each directory is entered once,
  // so the single test is found once.
  stdfs::create_directory_symlink(dir.path() / "web", dir.path() / "web" / "src" / "up");
  stdfs::create_directory_symlink(".", dir.path() / "web" / "src" / "here");
  stdfs::create_directory_symlink(".", dir.path() / "web" / "src" / "again");
  auto tests = discover_package_node_tests(dir.path(), member("web", "web/package.json"), "shop");
  ASSERT_EQ(tests.size(), 1u);
  EXPECT_EQ(tests[0].test, "adds");
}

TEST(NodeDiscover, PackageInRootSearchesTheRoot) {
  TempDir dir;
  dir.write("package.json", "{}");
  dir.write("src/a.test.ts", "test('root')");
  dir.write("other/b.spec.ts", "test('other')");
  // At the root, node_modules is still skipped while every other directory is searched.
  dir.write("node_modules/lib/c.test.ts", "test('dep')");
  auto tests = discover_package_node_tests(dir.path(), member("app", "package.json"), "app");
  std::vector<std::string> files;
  for (const auto& t : tests) files.push_back(t.file.string());
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<std::string>{"other/b.spec.ts", "src/a.test.ts"}));
}

TEST(NodeDiscover, MissingDirectoryAndUnreadableFiles) {
  TempDir dir;
  EXPECT_TRUE(
      discover_package_node_tests(dir.path(), member("web", "web/package.json"), "p").empty());
  dir.write("web/package.json", "{}");
  dir.write("web/ok.test.ts", "it('fine')");
  // The invalid byte makes reading fail, and the whole discovery fails, not only that file.
  dir.write("web/bad.test.ts", "it('\xff')");
  try {
    discover_package_node_tests(dir.path(), member("web", "web/package.json"), "p");
    FAIL() << "no error";
  } catch (const common::Error& e) {
    EXPECT_EQ(e.chain(), std::vector<std::string>{"stream did not contain valid UTF-8"});
  }
}

TEST(NodeDiscover, PlaywrightSpecsAreNoUnitTests) {
  TempDir dir;
  dir.write("app/package.json", "{}");
  // testDir ./e2e lies below app, so every file there is skipped whatever it imports.
  dir.write("app/playwright.config.ts", "export default defineConfig({ testDir: './e2e' })");
  dir.write("app/src/__tests__/HelloWorld.spec.ts",
            "import { it } from 'vitest'\nit('renders properly', () => {})\n");
  // Below the test directory, whatever it imports.
  dir.write("app/e2e/vue.spec.ts", "import { test } from './fixtures'\ntest('visits', () => {})\n");
  // Elsewhere, by its import.
  dir.write("app/src/flows.spec.ts",
            "import { test } from '@playwright/test'\ntest('checks out', () => {})\n");
  std::vector<std::string> names;
  for (const auto& t :
       discover_package_node_tests(dir.path(), member("app", "app/package.json"), "shop")) {
    names.push_back(t.test);
  }
  // Only the Vitest spec outside e2e remains.
  EXPECT_EQ(names, std::vector<std::string>{"renders_properly"});
}

}  // namespace
}  // namespace tolvex
