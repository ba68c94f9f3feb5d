#include "tool/coverage_ignore.hpp"

#include <gtest/gtest.h>

#include "tests/support/test_support.hpp"

namespace tolvex {
namespace {

TEST(CoverageIgnore, PatternRules) {
  struct Case {
    std::string pattern, path;
    bool ignored;
  };
  std::vector<Case> cases = {
      // Directory anywhere: "**/D/**".
      {"**/generated/**", "generated/a.rs", true},
      {"**/generated/**", "src/generated/b.rs", true},
      {"**/generated/**", "src/generated_old/c.rs", false},
      {"**/generated/**", "src/generated", false},
      {"**/a/b/**", "x/a/b/c.rs", true},
      // No star: the path itself or a path ending in "/" and the pattern.
      {"build.rs", "build.rs", true},
      {"build.rs", "tools/build.rs", true},
      {"build.rs", "mybuild.rs", false},
      {"src/gen/", "src/gen/a.rs", false},
      {"src/gen", "src/gen/a.rs", false},
      {"src/gen", "x/src/gen", true},
      // "**/" and a literal: the end of the path, no "/" needed in front.
      {"**/mod.rs", "a/mod.rs", true},
      {"**/mod.rs", "a/xmod.rs", true},
      {"**/mod.rs", "a/mod.rs.bak", false},
      {"**/", "anything/at/all.rs", true},
      // "**/" and one leading star: the end of the path.
      {"**/*.pb.rs", "proto/x.pb.rs", true},
      {"**/*.pb.rs", "proto/x.rs", false},
      {"**/*", "a.rs", true},
      // "**/" and other stars: the literal end, or a path segment.
      {"**/test*", "tests/a.rs", true},
      {"**/test*", "src/test_util.rs", true},
      {"**/test*", "src/contest.rs", false},
      {"**/**", "a/b.rs", true},
      {"**/*test*", "tests/a_test.rs", false},
      {"**/src/**/x", "a/src/b/x", false},
      // One star elsewhere: start and end, the star may cover "/" and the two may overlap.
      {"*", "a/b/c.rs", true},
      {"*.rs", "a/b/c.rs", true},
      {"*.rs", "a/b/c.ts", false},
      {"src/*_test.rs", "src/a/b_test.rs", true},
      {"src/*_test.rs", "lib/src/a_test.rs", false},
      {"ab*ba", "aba", true},
      {"target/*", "target/debug/x.rs", true},
      {"target/*", "crate/target/debug/x.rs", false},
      // More stars: only the pattern itself.
      {"target/**", "target/debug/x.rs", false},
      {"a*b*c", "abc", false},
      {"a*b*c", "a*b*c", true},
      // Case-sensitive, byte for byte.
      {"Build.rs", "build.rs", false},
      {"**/Generated/**", "src/generated/a.rs", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern + " vs " + c.path);
    EXPECT_EQ(coverage_pattern_matches(c.pattern, c.path), c.ignored);
    EXPECT_EQ(CoverageIgnore{{c.pattern}}.is_ignored(c.path), c.ignored);
  }
}

TEST(CoverageIgnore, BackslashesCountAsSlashes) {
  CoverageIgnore by_slash{{"**/generated/**"}};
  EXPECT_TRUE(by_slash.is_ignored("src\\generated\\a.rs"));
  CoverageIgnore by_backslash{{"src\\*_test.rs"}};
  EXPECT_TRUE(by_backslash.is_ignored("src/a/b_test.rs"));
  EXPECT_TRUE(by_backslash.is_ignored("src\\b_test.rs"));
  EXPECT_FALSE(CoverageIgnore{}.is_ignored("anything"));
}

TEST(CoverageIgnore, LoadReadsPatternsAndIgnoresBadFiles) {
  testing::TempDir dir;
  auto root = dir.path();
  // Missing, empty, comments only, a directory, not UTF-8: nothing ignored.
  EXPECT_TRUE(CoverageIgnore::load(root, ".coverageignore").patterns.empty());
  dir.write("empty", "");
  EXPECT_TRUE(CoverageIgnore::load(root, "empty").patterns.empty());
  dir.write("comments", "# generated\n   # indented comment\n\n\t\n");
  EXPECT_TRUE(CoverageIgnore::load(root, "comments").patterns.empty());
  stdfs::create_directory(root / "adir");
  EXPECT_TRUE(CoverageIgnore::load(root, "adir").patterns.empty());
  dir.write("latin1", "caf\xE9.rs\n");
  EXPECT_TRUE(CoverageIgnore::load(root, "latin1").patterns.empty());

  dir.write(".coverageignore",
            "# keep out\r\n  build.rs  \r\n\t**/generated/**\n\xC2\xA0" "a b\xE2\x80\x83\n"
            "#x\nlast");
  auto ignore = CoverageIgnore::load(root, ".coverageignore");
  EXPECT_EQ(ignore.patterns,
            (std::vector<std::string>{"build.rs", "**/generated/**", "a b", "last"}));
  EXPECT_TRUE(ignore.is_ignored("tools/build.rs"));
  EXPECT_FALSE(ignore.is_ignored("src/main.rs"));

  // An absolute name stands for itself, whatever the root.
  testing::TempDir other;
  auto elsewhere = other.write("ignore.txt", "*.rs\n");
  EXPECT_EQ(CoverageIgnore::load(root, elsewhere).patterns, std::vector<std::string>{"*.rs"});
}

TEST(CoverageIgnore, LoadFollowsTheConfiguredFileName) {
  testing::TempDir dir;
  dir.write(".coverageignore", "default.rs\n");
  dir.write("ci/ignore", "configured.rs\n");
  EXPECT_EQ(CoverageIgnore::load(dir.path(), core::VemTarConfig::load(dir.path())).patterns,
            std::vector<std::string>{"default.rs"});
  dir.write("tolvex-test.yaml", "defaults:\n  coverage_ignore: ci/ignore\n");
  EXPECT_EQ(CoverageIgnore::load(dir.path(), core::VemTarConfig::load(dir.path())).patterns,
            std::vector<std::string>{"configured.rs"});
}

}  // namespace
}  // namespace tolvex
