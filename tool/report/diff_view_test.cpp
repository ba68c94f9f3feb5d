/*
 * Checks the diff view end to end. It covers unified-diff parsing into hunks with old and new
 * numbers, coverage marks read from a line map, per-file counts and percentages, grouping into
 * modules, and whole project sections built through fake sources. Expected hunks are built with
 * add_line, so the defaulted equality of DiffHunk compares header, text block and every line field
 * with what the parser produced. A Fake serves canned diffs, line maps, prefixes and path changes
 * by path, and logs each line-map request so tests can check which files were asked for and in
 * what order. One test runs real git so that blank context lines are written empty.
 */
#include "tool/report/diff_view.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <map>

#include "common/error.hpp"
#include "common/git_diff.hpp"
#include "tests/support/test_support.hpp"

namespace tolvex::report {
namespace {

namespace stdfs = std::filesystem;
using Kind = DiffLineKind;
using Mark = CoverageMark;

// One line of a hunk as the tests spell it out.
struct Line {
  // Old and new numbers stay empty on the side a line does not exist on, as in DiffLine.
  std::string text;
  std::optional<uint32_t> old_no;
  std::optional<uint32_t> new_no;
  Kind kind;
  Mark mark;
};

// The mark defaults to Unmeasured, which is what every line gets when no line map is passed.
Line line(std::string text, std::optional<uint32_t> old_no, std::optional<uint32_t> new_no,
          Kind kind, Mark mark = Mark::Unmeasured) {
  return Line{std::move(text), old_no, new_no, kind, mark};
}

// Builds the expected hunk for a header and a list of lines.
DiffHunk hunk(std::string header, const std::vector<Line>& lines) {
  DiffHunk out;
  out.header = std::move(header);
  // Lines are appended in the given order, so the text block and each line's offsets come out in
  // that same order.
  for (const Line& l : lines) add_line(out, l.text, {0, 0, l.old_no, l.new_no, l.kind, l.mark});
  return out;
}

// Every case is parsed without a line map, so every expected mark is Unmeasured. The cases cover
// numbering, headers the parser cannot read, and lines that are empty or start oddly.
TEST(DiffView, HunkNumbersAndLines) {
  struct Case {
    std::string name, diff;
    std::vector<DiffHunk> hunks;
  };
  // In "counts left out", -5 +7 starts old at 5 and new at 7: the context line takes 5/7, the
  // removed line takes old 6 and the added line takes new 8. Unreadable or unsigned headers start
  // both sides at 1. In the empty-line case, the first header has no line before the next header
  // and is dropped. The "\r" is stripped and the "\\" note is skipped. The last empty line is no
  // line, because the 3+3 counts are used up by then.
  std::vector<Case> cases = {
      {"new file",
       "diff --git a/n.rs b/n.rs\nnew file mode 100644\n--- /dev/null\n+++ b/n.rs\n"
       "@@ -0,0 +1,3 @@\n+a\n+b\n+c\n",
       {hunk("@@ -0,0 +1,3 @@", {line("a", {}, 1, Kind::Added), line("b", {}, 2, Kind::Added),
                                  line("c", {}, 3, Kind::Added)})}},
      {"counts left out",
       "@@ -5 +7 @@ fn x\n ctx\n-old\n+new\n",
       {hunk("@@ -5 +7 @@ fn x",
             {line("ctx", 5, 7, Kind::Context), line("old", 6, {}, Kind::Removed),
              line("new", {}, 8, Kind::Added)})}},
      {"unreadable numbers",
       "@@ -x,2 +y,2 @@\n a\n",
       {hunk("@@ -x,2 +y,2 @@", {line("a", 1, 1, Kind::Context)})}},
      {"missing sign",
       "@@ 4,2 9,2 @@\n a\n",
       {hunk("@@ 4,2 9,2 @@", {line("a", 1, 1, Kind::Context)})}},
      {"empty hunk dropped; an empty line is blank context until the counts run out",
       "@@ -1 +1 @@\n@@ -3,3 +3,3 @@\r\n a\r\n\n\\ No newline at end of file\n b\n\n",
       {hunk("@@ -3,3 +3,3 @@", {line("a", 3, 3, Kind::Context), line("", 4, 4, Kind::Context),
                                  line("b", 5, 5, Kind::Context)})}},
      {"empty lines without counts to go by are context",
       "@@ -x +y @@\n\n+a\n",
       {hunk("@@ -x +y @@", {line("", 1, 1, Kind::Context), line("a", {}, 2, Kind::Added)})}},
      {"one-character and non-ASCII lines",
       "@@ -1,2 +1,2 @@\n+\n\xc3\xa9t\xc3\xa9\n\tx\n",
       {hunk("@@ -1,2 +1,2 @@", {line("", {}, 1, Kind::Added), line("", 1, 2, Kind::Context),
                                  line("x", 2, 3, Kind::Context)})}},
  };
  // The case name goes into the failure message so that a broken case can be found by name.
  for (const auto& c : cases) {
    EXPECT_EQ(parse_unified_diff(c.diff, std::nullopt, false), c.hunks) << c.name;
  }
}

TEST(DiffView, MarksFromTheLineMap) {
  LineMap map = {{1, true}, {2, false}};
  std::string diff = "@@ -1,2 +1,3 @@\n a\n+b\n+c\n-d\n";
  auto ok = parse_unified_diff(diff, map, false);
  ASSERT_EQ(ok.size(), 1u);
  std::vector<Mark> marks;
  for (const auto& l : ok[0].lines) marks.push_back(l.mark);
  EXPECT_EQ(marks, (std::vector<Mark>{Mark::Covered, Mark::Uncovered, Mark::Unmeasured,
                                      Mark::Unmeasured}));
  auto failed = parse_unified_diff(diff, map, true);
  EXPECT_EQ(failed[0].lines[1].mark, Mark::FailLine);
}

TEST(DiffView, BlankContextLinesThatGitWritesEmptyKeepTheNumbering) {
  testing::TempDir dir;
  const stdfs::path& root = dir.path();
  auto git = [&](std::vector<std::string> args) {
    args.insert(args.begin(), "git");
    testing::RunOptions options;
    options.cwd = root;
    testing::Ran ran = testing::run_program(args, options);
    ASSERT_EQ(ran.status, 0) << ran.err;
  };
  // The branch named here is the one passed to git_unified_diff_scoped below.
  git({"init", "-q", "-b", "main"});
  // A commit needs a user name and email; plain git config writes them into the temporary
  // repository only.
  git({"config", "user.email", "t@example.com"});
  git({"config", "user.name", "T"});
  git({"config", "diff.suppressBlankEmpty", "true"});
  dir.write("src/lib.rs", "fn a() {}\n\nfn b() {}\n\nfn c() {}\n");
  git({"add", "-A"});
  git({"commit", "-q", "-m", "base"});
  git({"checkout", "-q", "-b", "feature"});
  dir.write("src/lib.rs", "fn a() {}\n\nfn b2() {}\n\nfn c() {}\nfn d() {}\n");
  git({"commit", "-q", "-am", "edit"});

  common::GitWarnings warnings;
  std::string diff =
      common::git_unified_diff_scoped(root, root, "", "src/lib.rs", "main", 5, warnings);
  EXPECT_EQ(warnings, common::GitWarnings{});
  ASSERT_NE(diff.find("\n\n"), std::string::npos) << diff;  // git wrote a blank line empty
  LineMap map = {{1, true}, {3, true}, {5, false}, {6, true}};
  auto hunks = parse_unified_diff(diff, map, false);
  ASSERT_EQ(hunks.size(), 1u) << diff;
  // The header is taken from git's own output, because only the lines are checked here.
  DiffHunk expected = hunk(hunks[0].header, {
      line("fn a() {}", 1, 1, Kind::Context, Mark::Covered),
      line("", 2, 2, Kind::Context),
      line("fn b() {}", 3, {}, Kind::Removed),
      line("fn b2() {}", {}, 3, Kind::Added, Mark::Covered),
      line("", 4, 4, Kind::Context),
      line("fn c() {}", 5, 5, Kind::Context, Mark::Uncovered),
      line("fn d() {}", {}, 6, Kind::Added, Mark::Covered),
  });
  EXPECT_EQ(hunks[0], expected) << diff;
}

TEST(DiffView, FileCountsAndPercentages) {
  LineMap map = {{1, true}, {2, false}, {3, true}};
  std::string diff = "@@ -1,2 +1,3 @@\n a\n+b\n+c\n-d\n";
  FileDiffSection file = build_file_diff_section("src/a.rs", diff, map, true, false);
  EXPECT_EQ(file.added, 2u);
  EXPECT_EQ(file.removed, 1u);
  EXPECT_EQ(file.fail_lines, 1u);
  EXPECT_TRUE(file.has_uncovered);
  EXPECT_DOUBLE_EQ(file.covered_pct, 100.0 * 2 / 3);
  EXPECT_DOUBLE_EQ(file.uncovered_pct, 100.0 - 100.0 * 2 / 3);
  EXPECT_FALSE(file.unparsed);

  // Coverage-ignored: hunks and counts stay, nothing is measured.
  FileDiffSection ignored = build_file_diff_section("gen.rs", diff, std::nullopt, true, true);
  // An ignored file passes no line map, so fail_lines stays 0 even though failed_package is true.
  EXPECT_EQ(ignored.added, 2u);
  EXPECT_EQ(ignored.removed, 1u);
  EXPECT_EQ(ignored.fail_lines, 0u);
  EXPECT_FALSE(ignored.has_uncovered);
  EXPECT_TRUE(std::isnan(ignored.covered_pct));
  EXPECT_TRUE(std::isnan(ignored.uncovered_pct));
  for (const auto& l : ignored.hunks[0].lines) EXPECT_EQ(l.mark, Mark::Unmeasured);

  // Only removed lines: nothing measured.
  FileDiffSection removed =
      build_file_diff_section("x.rs", "@@ -1,1 +0,0 @@\n-x\n", map, false, false);
  // "-x" has no new line number, so nothing is looked up in the map and the percentage is NaN even
  // though a map is given.
  EXPECT_TRUE(std::isnan(removed.covered_pct));
  EXPECT_FALSE(removed.has_uncovered);

  // No hunks: the line map decides; a binary note is unparsed.
  FileDiffSection binary =
      build_file_diff_section("logo.png", "Binary files a/logo.png and b/logo.png differ\n",
                              LineMap{{4, false}, {5, true}}, false, false);
  // Entry 4 is uncovered and entry 5 is covered, which gives 50 percent with no line to show.
  EXPECT_TRUE(binary.unparsed);
  EXPECT_TRUE(binary.hunks.empty());
  EXPECT_DOUBLE_EQ(binary.covered_pct, 50.0);
  EXPECT_TRUE(binary.has_uncovered);
  // " \n" counts as blank, so it is not unparsed; the empty map measures nothing, which gives NaN.
  FileDiffSection blank = build_file_diff_section("b.rs", " \n", LineMap{}, false, false);
  EXPECT_FALSE(blank.unparsed);
  EXPECT_TRUE(std::isnan(blank.covered_pct));
}

// Only "crates/a/" is a prefix, so docs/x.md, which falls under no prefix, forms a module keyed by
// its own path.
TEST(DiffView, ModulesAverageOnlyNumbers) {
  FileDiffSection half;
  half.path = "crates/a/src/z.rs";
  half.covered_pct = 50;
  half.uncovered_pct = 50;
  FileDiffSection none;
  none.path = "crates/a/src/b.rs";
  none.covered_pct = std::nan("");
  none.uncovered_pct = std::nan("");
  none.has_uncovered = true;
  FileDiffSection other;
  other.path = "docs/x.md";
  other.covered_pct = std::nan("");
  other.uncovered_pct = std::nan("");
  // Files go in as z, x.md, b; the grouping itself must sort them.
  auto modules = group_file_sections({half, other, none}, {"crates/a/"});
  ASSERT_EQ(modules.size(), 2u);
  EXPECT_EQ(modules[0].module, "crates/a");
  EXPECT_EQ(modules[0].file_count, 2u);
  // b.rs sorts before z.rs byte-wise even though it was passed last.
  EXPECT_EQ(modules[0].files[0].path, "crates/a/src/b.rs");
  // The mean skips the NaN of b.rs, so 50 alone gives 50, while the has_uncovered of b.rs still
  // marks the module.
  EXPECT_DOUBLE_EQ(modules[0].covered_pct, 50);
  EXPECT_TRUE(modules[0].has_uncovered);
  EXPECT_EQ(modules[1].module, "docs/x.md");
  EXPECT_TRUE(std::isnan(modules[1].covered_pct));
}

// Canned sources keyed by path. A missing diff gives an empty string, which the builders treat as
// nothing to show; a missing map gives an empty LineMap; a missing project gives no prefixes.
struct Fake {
  std::map<std::string, std::string> diffs;
  std::map<std::string, LineMap> maps;
  std::map<std::string, std::vector<std::string>> prefixes;
  common::PathChanges changes;
  // Each line_map request is logged as "project:pkg,pkg,...,path", in call order.
  std::vector<std::string> asked;

  DiffSources sources() {
    return DiffSources{
        [this](const std::string& project, const std::vector<std::string>& packages,
               const std::string& path) {
          std::string who = project + ":";
          for (const auto& p : packages) who += p + ",";
          asked.push_back(who + path);
          auto it = maps.find(path);
          return it == maps.end() ? LineMap{} : it->second;
        },
        [this](const std::string&, const std::string& path) {
          auto it = diffs.find(path);
          return it == diffs.end() ? std::string() : it->second;
        },
        [this](const std::string& project) -> std::optional<std::vector<std::string>> {
          auto it = prefixes.find(project);
          if (it == prefixes.end()) return std::nullopt;
          return it->second;
        },
        [this](const std::string& path) {
          auto it = changes.find(path);
          return it == changes.end() ? common::PathChange{} : it->second;
        }};
  }
};

// "quiet" lists only a file with no diff and ends up with no section. "shop" lists four distinct
// paths across two packages, one of which failed.
TEST(DiffView, ProjectSections) {
  Fake fake;
  fake.prefixes = {{"shop", {"shop/api/", "shop/web/"}}, {"quiet", {"quiet/"}}};
  fake.diffs = {{"shop/api/a.rs", "@@ -1,1 +1,2 @@\n a\n+b\n"},
                {"shop/web/w.ts", "@@ -1 +1 @@\n+x\n"},
                {"gen/out.rs", "@@ -1 +1 @@\n+g\n"}};
  fake.maps = {{"shop/api/a.rs", {{1, true}, {2, false}}},
               {"shop/web/w.ts", {{1, false}}},
               {"gen/out.rs", {{1, false}}}};
  // gen/out.rs is coverage-ignored: it keeps its hunk, but no line map is asked for it and its
  // percentage is NaN.
  CoverageIgnore ignore{{"gen/out.rs"}};
  std::vector<DiffPackage> packages = {
      {"shop", "web", false, {"shop/web/w.ts", "shop/api/a.rs"}},
      {"shop", "api", true, {"shop/api/a.rs", "gen/out.rs", "shop/empty.rs"}},
      {"quiet", "core", true, {"quiet/none.rs"}},
  };
  auto sections = build_diff_sections(packages, ignore, fake.sources());
  ASSERT_EQ(sections.size(), 1u);  // "quiet" has nothing to show
  const auto& shop = sections[0];
  EXPECT_EQ(shop.project, "shop");
  EXPECT_FALSE(shop.all_passed);
  EXPECT_EQ(shop.file_count, 3u);  // shop/empty.rs is dropped
  ASSERT_EQ(shop.modules.size(), 3u);
  // gen/out.rs falls under none of shop's prefixes, so its module key is its path, which sorts
  // first because "g" comes before "s".
  EXPECT_EQ(shop.modules[0].module, "gen/out.rs");
  EXPECT_EQ(shop.modules[1].module, "shop/api");
  EXPECT_EQ(shop.modules[2].module, "shop/web");
  // The ignored file's line map is never asked for.
  for (const auto& a : fake.asked) EXPECT_EQ(a.find("gen/out.rs"), std::string::npos) << a;
  // The request for a.rs carries the packages in report order, web then api.
  EXPECT_NE(std::find(fake.asked.begin(), fake.asked.end(), "shop:web,api,shop/api/a.rs"),
            fake.asked.end());
  // Module "shop/web" is the failed package "web" of "shop": its gap is a failed line.
  EXPECT_EQ(shop.modules[2].files[0].hunks[0].lines[0].mark, Mark::FailLine);
  EXPECT_EQ(shop.modules[1].files[0].hunks[0].lines[1].mark, Mark::Uncovered);
  EXPECT_DOUBLE_EQ(shop.modules[1].covered_pct, 50);
  EXPECT_DOUBLE_EQ(shop.covered_pct, 25);  // mean of 50 and 0; the ignored NaN skipped

  // ghost lists no files, yet the build still fails, because prefixes are asked for even a project
  // that lists nothing.
  packages.push_back({"ghost", "x", true, {}});
  try {
    build_diff_sections(packages, ignore, fake.sources());
    FAIL() << "expected an error";
  } catch (const common::Error& e) {
    EXPECT_EQ(e.joined(), "unknown project ghost");
  }
}

// A deleted file is listed without a figure and without its line map asked for, although a
// stale record of its path would give one; a rename without edits is listed as a rename.
TEST(DiffView, DeletedAndRenamedFilesAreListed) {
  Fake fake;
  fake.prefixes = {{"shop", {"shop/"}}};
  // The deleted file's diff removes both of its lines, so it has a hunk but no new line to mark.
  fake.diffs = {{"shop/gone.rs",
                 "diff --git a/shop/gone.rs b/shop/gone.rs\ndeleted file mode 100644\n"
                 "--- a/shop/gone.rs\n+++ /dev/null\n@@ -1,2 +0,0 @@\n-a\n-b\n"},
                {"shop/new.rs",
                 "diff --git a/shop/old.rs b/shop/new.rs\nsimilarity index 100%\n"
                 "rename from shop/old.rs\nrename to shop/new.rs\n"}};
  fake.maps = {{"shop/gone.rs", {{1, false}}}};
  fake.changes = {{"shop/gone.rs", {common::ChangeKind::Deleted}},
                  {"shop/new.rs", {common::ChangeKind::Renamed, "shop/old.rs"}}};
  // gone.rs sorts before new.rs in byte order, which fixes the indexes checked below.
  auto sections = build_diff_sections({{"shop", "api", true, {"shop/gone.rs", "shop/new.rs"}}},
                                      CoverageIgnore{}, fake.sources());
  ASSERT_EQ(sections.size(), 1u);
  ASSERT_EQ(sections[0].modules.size(), 1u);
  const auto& files = sections[0].modules[0].files;
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0].change, common::ChangeKind::Deleted);
  EXPECT_EQ(files[0].removed, 2u);
  EXPECT_TRUE(std::isnan(files[0].covered_pct));
  EXPECT_FALSE(files[0].has_uncovered);
  EXPECT_EQ(files[1].change, common::ChangeKind::Renamed);
  EXPECT_EQ(files[1].old_path, "shop/old.rs");
  EXPECT_FALSE(files[1].unparsed);
  EXPECT_TRUE(files[1].hunks.empty());
  EXPECT_EQ(fake.asked, std::vector<std::string>{"shop:api,shop/new.rs"});
}

// A project with more changed files than one batch: inputs are asked for in path order, the
// sections come in path order with their own diffs, and the first error ends the build with
// no later file asked.
TEST(DiffView, ManyFilesKeepTheirOrderAndTheFirstErrorEndsTheBuild) {
  Fake src;
  src.prefixes["web"] = {"web/"};
  DiffPackage package{"web", "app", true, {}};
  for (int i = 0; i < 1500; ++i) {
    // Paths are pushed from f1499 down to f0000, so the build must sort them itself; zero-padding
    // makes byte order match numeric order.
    std::string path = fmt::format("web/f{:04}.ts", 1499 - i);
    package.changed.push_back(path);
    src.diffs[path] = fmt::format("@@ -1 +1 @@\n-old\n+line {}\n", 1499 - i);
    // Every third file's single line is covered, so files differ in percentage and a mix-up
    // between files would show.
    src.maps[path] = LineMap{{1, i % 3 == 0}};
  }
  // The braces give an empty CoverageIgnore, so no file is ignored.
  std::vector<ProjectDiffSection> sections = build_diff_sections({package}, {}, src.sources());
  ASSERT_EQ(sections.size(), 1u);
  ASSERT_EQ(sections[0].modules.size(), 1u);
  const std::vector<FileDiffSection>& files = sections[0].modules[0].files;
  ASSERT_EQ(files.size(), 1500u);
  ASSERT_EQ(src.asked.size(), 1500u);
  for (size_t i = 0; i < files.size(); ++i) {
    std::string path = fmt::format("web/f{:04}.ts", i);
    // Requests come in ascending path order even though the package listed the paths in descending
    // order.
    EXPECT_EQ(src.asked[i], "web:app," + path);
    FileDiffSection alone =
        build_file_diff_section(path, src.diffs[path], src.maps[path], false, false);
    EXPECT_EQ(files[i].path, path);
    EXPECT_EQ(files[i].hunks, alone.hunks) << path;
    // Exact equality works on these doubles because each file has one measured line. Its
    // percentage is therefore 0 or 100 and never NaN, which would compare unequal.
    EXPECT_EQ(files[i].covered_pct, alone.covered_pct) << path;
  }

  src.asked.clear();
  DiffSources failing = src.sources();
  failing.unified_diff = [&src](const std::string& project, const std::string& path) {
    // Thanks to zero-padding, this string comparison throws for f0700 and for every later path.
    if (path >= "web/f0700.ts") throw common::error("no diff for {}", path);
    return src.diffs[path];
  };
  try {
    build_diff_sections({package}, {}, failing);
    ADD_FAILURE() << "expected an error";
  } catch (const common::Error& e) {
    EXPECT_EQ(e.joined(), "no diff for web/f0700.ts");
  }
  // The count of 701 runs from f0000 through f0700, so the failing file's own line map is still
  // asked for.
  EXPECT_EQ(src.asked.size(), 701u) << "no file after the failing one is asked";
}

}  // namespace
}  // namespace tolvex::report
