/*
 * Tests the coverage module against lcov tracefiles written into temporary directories. It covers
 * the reading of counters and DA lines, the pairing of recorded sources with changed paths,
 * summaries under ignore patterns, and per-project changed-file rows. Further tests cover
 * OR-merging of line maps and the parse-once ParsedLcov and LcovCache, which must answer exactly
 * like the one-call functions on the same files. The last tests check the layout made by
 * CoveragePaths, compare summaries with lcov --summary on a gcc-made tracefile, and probe
 * llvm_cov_available through a shell script placed on PATH.
 */
#include "tool/coverage.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>

#include "common/env.hpp"
#include "common/error.hpp"
#include "common/fs.hpp"
#include "common/guard.hpp"
#include "tests/support/gcc_coverage.hpp"
#include "tests/support/test_support.hpp"
#include "tool/adapters/lcov.hpp"

namespace tolvex {
namespace {

using testing::TempDir;

using testing::error_chain;

// Expected records list path, LH, LF, FNH, FNF in that order: the "all four counters" case turns
// LF:10, LH:7, FNF:3, FNH:2 into {7, 10, 2, 3}.
TEST(CoverageReader, CountersAreTakenAsWrittenAndBadOnesAreZero) {
  struct Case {
    std::string name, text;
    std::vector<FileCoverage> records;
  };
  std::vector<Case> cases = {
      {"counters before any record are ignored", "LF:5\nLH:5\n", {}},
      {"all four counters",
       "SF: src/a.rs \nFNF:3\nFNH:2\nLF:10\nLH:7\nDA:1,0\nend_of_record\n",
       {{"src/a.rs", 7, 10, 2, 3}}},
      {"blanks and a plus sign are accepted",
       "SF:a\nLF: 12 \nLH:+12\nend_of_record\n",
       {{"a", 12, 12, 0, 0}}},
      {"bad values count zero",
       "SF:a\nLF:-1\nLH:x\nFNF:\nFNH:99999999999999999999\nend_of_record\n",
       {{"a", 0, 0, 0, 0}}},
      {"a later line replaces an earlier one",
       "SF:a\nLF:3\nLF:4\nend_of_record\n",
       {{"a", 0, 4, 0, 0}}},
      {"never recomputed from data lines",
       "SF:a\nDA:1,1\nDA:2,1\nFNDA:1,f\nend_of_record\n",
       {{"a", 0, 0, 0, 0}}},
      {"a record without end is closed by the next one or the end",
       "SF:a\nLF:1\nSF:b\nLF:2\r\n",
       {{"a", 0, 1, 0, 0}, {"b", 0, 2, 0, 0}}},
      {"end_of_record with a blank does not close",
       "SF:a\nend_of_record \nLF:3\nend_of_record\nLF:9\n",
       {{"a", 0, 3, 0, 0}}},
      {"an empty path opens a record", "SF:\nLF:1\nend_of_record\n", {{"", 0, 1, 0, 0}}},
      {"the same path twice gives two records",
       "SF:a\nLF:1\nend_of_record\nSF:a\nLF:2\nend_of_record\n",
       {{"a", 0, 1, 0, 0}, {"a", 0, 2, 0, 0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case is parsed on its own, so a record left unclosed at the end of one case cannot leak
    // into the next.
    EXPECT_EQ(parse_lcov_content(c.text), c.records);
  }
}

// A DA line maps a line number to covered when its count is above zero; unreadable counts give
// uncovered, unreadable line numbers drop the line.
TEST(CoverageReader, LineMapsKeepTheLastUsableDataLine) {
  struct Case {
    std::string name, text;
    LineMap lines;
  };
  std::vector<Case> cases = {
      {"covered and uncovered", "DA:7,3\nDA:8,0\n", {{7, true}, {8, false}}},
      {"a further field makes the line uncovered", "DA:7,3,abc\n", {{7, false}}},
      {"no comma or a letter as line number: skipped", "DA:7\nDA:x,1\nDA:,1\n", {}},
      {"plus signs and blanks", "DA:+7,+3\nDA: 8 , 2 \n", {{7, true}, {8, true}}},
      {"bad counts are uncovered",
       "DA:7,-1\nDA:8,\nDA:9,99999999999999999999\n",
       {{7, false}, {8, false}, {9, false}}},
      {"line numbers beyond 32 bits are skipped",
       "DA:4294967296,1\nDA:4294967295,1\n",
       {{4294967295u, true}}},
      {"line zero is accepted", "DA:0,1\n", {{0, true}}},
      {"a later line replaces an earlier one", "DA:7,3\nDA:7,0\n", {{7, false}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case's DA lines are wrapped in a single SF record, so only the line map differs between
    // cases.
    auto records = parse_lcov_line_content("SF:src/a.rs\n" + c.text + "end_of_record\n");
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].path, "src/a.rs");
    EXPECT_EQ(records[0].lines, c.lines);
  }
  // DA lines outside any SF record belong to no record and produce nothing.
  EXPECT_TRUE(parse_lcov_line_content("DA:1,1\n").empty());
}

TEST(CoveragePathMatch, TheSameFileOnlyAsTheRootNamesItOrWhereAToolSawIt) {
  struct Case {
    std::string path;
    std::vector<std::string> changed;
    bool matches;
  };
  // Recorded absolute paths, with "/" or a drive letter, may end in the changed path, while
  // relative ones must equal it once backslashes are slashes.
  std::vector<Case> cases = {
      {"src/lib.rs", {"src/lib.rs"}, true},
      {"lib.rs", {"lib.rs"}, true},
      {"/work/repo/src/main.rs", {"src/main.rs"}, true},
      {"C:\\repo\\src\\main.rs", {"src/main.rs"}, true},
      {"src\\main.rs", {"src/main.rs"}, true},
      {"src/main.rs", {"src\\main.rs"}, true},
      {"src/main.rs", {"docs/x.md", "src/main.rs"}, true},
      // A relative source is the root's file of that path, not one that ends the same way.
      {"crates/x/src/lib.rs", {"src/lib.rs"}, false},
      {"src/lib.rs", {"crates/x/src/lib.rs"}, false},
      {"main.rs", {"crates/a/main.rs"}, false},
      // Only the file name in common: different files.
      {"crates/a/src/lib.rs", {"crates/b/src/lib.rs"}, false},
      {"a/util.ts", {"b/util.ts"}, false},
      {"src/lib.rs", {"other/lib.rs"}, false},
      {"util.ts", {"b/util.rs"}, false},
      {"lib.rs", {"main.rs"}, false},
      {"xsrc/main.rs", {"src/main.rs"}, false},
      {"src/main.rs", {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(path_matches_changed(c.path, c.changed), c.matches);
  }
}

TEST(CoverageSummaries, SummaryForLcovSkipsIgnoredSourcesAndMissingFiles) {
  TempDir dir;
  auto file = dir.write("merged.lcov",
                        "SF:src/a.rs\nFNF:2\nFNH:1\nLF:10\nLH:5\nend_of_record\n"
                        "SF:src/generated/b.rs\nFNF:1\nFNH:1\nLF:100\nLH:100\nend_of_record\n"
                        "SF:src/a.rs\nLF:4\nLH:4\nend_of_record\n");
  // Both src/a.rs records count: lines hit 5+100+4=109 of 10+100+4=114, functions hit 1+1=2 of
  // 2+1=3.
  EXPECT_EQ(summary_for_lcov(file, {}), (CoverageSummary{109, 114, 2, 3}));
  // Dropping the generated record leaves 5+4=9 of 10+4=14 lines and 1 of 2 functions.
  EXPECT_EQ(summary_for_lcov(file, CoverageIgnore{{"**/generated/**"}}),
            (CoverageSummary{9, 14, 1, 2}));
  // A missing tracefile is an empty summary, not an error.
  EXPECT_EQ(summary_for_lcov(dir.path() / "missing.lcov", {}), CoverageSummary{});

  auto bad = dir.write("bad.lcov", "SF:caf\xE9\n");
  // The error chain names the file read first, then the UTF-8 failure beneath it.
  EXPECT_EQ(
      error_chain([&] { summary_for_lcov(bad, {}); }),
      (std::vector<std::string>{"read " + bad.string(), "stream did not contain valid UTF-8"}));
  EXPECT_EQ(
      error_chain([&] { parse_lcov_line_coverage(dir.path()); }),
      (std::vector<std::string>{"read " + dir.path().string(), "Is a directory (os error 21)"}));
}

TEST(CoverageSummaries, FilesOfAChange) {
  std::vector<FileCoverage> records = {
      {"/repo/src/a.rs", 1, 2, 0, 1},
      {"src/a.rs", 5, 5, 1, 1},
      {"src/gen.rs", 7, 7, 0, 0},
      {"src/b.rs", 3, 4, 1, 2},
  };
  // The first record that pairs with "src/a.rs" answers, and that is the absolute "/repo/src/a.rs"
  // one with {1, 2, 0, 1}.
  EXPECT_EQ(find_file_summary(records, "src/a.rs"), (CoverageSummary{1, 2, 0, 1}));
  EXPECT_EQ(find_file_summary(records, "src/c.rs"), std::nullopt);
  CoverageIgnore ignore{{"gen.rs"}};
  // Each record once, even when two changed paths name it; ignored changed paths add nothing.
  EXPECT_EQ(summary_for_files(records, {"src/a.rs", "/repo/src/a.rs", "src/gen.rs"}, ignore),
            (CoverageSummary{6, 7, 1, 2}));
  EXPECT_EQ(summary_for_files(records, {}, ignore), CoverageSummary{});
}

TEST(CoverageSummaries, ChangedFileCoverageOfAProject) {
  TempDir dir;
  auto unit = dir.write("unit.lcov", "SF:src/a.rs\nLF:4\nLH:2\nend_of_record\n");
  auto integration = dir.write("integration.lcov",
                               "SF:src/b.rs\nLF:6\nLH:6\nFNF:1\nFNH:1\nend_of_record\n"
                               "SF:src/gen.rs\nLF:6\nLH:6\nend_of_record\n");
  auto total = dir.write("merged.lcov",
                         "SF:src/a.rs\nLF:4\nLH:3\nend_of_record\n"
                         "SF:src/b.rs\nLF:6\nLH:6\nend_of_record\n"
                         "SF:src/empty.rs\nLF:0\nLH:0\nend_of_record\n"
                         "SF:src/only_total.rs\nLF:2\nLH:1\nend_of_record\n");
  CoverageIgnore ignore{{"gen.rs"}};
  auto entries = file_coverage_for_project(unit, integration, total,
                                           {"src/only_total.rs", "src/b.rs", "src/gen.rs",
                                            "src/empty.rs", "src/a.rs", "README.md", "src/a.rs"},
                                           ignore);
  std::vector<ChangedFileCoverage> expected = {
      {std::nullopt, std::nullopt, "README.md", {}},
      {CoverageSummary{2, 4, 0, 0}, std::nullopt, "src/a.rs", {3, 4, 0, 0}},
      {CoverageSummary{2, 4, 0, 0}, std::nullopt, "src/a.rs", {3, 4, 0, 0}},
      {std::nullopt, CoverageSummary{6, 6, 1, 1}, "src/b.rs", {6, 6, 0, 0}},
      {std::nullopt, std::nullopt, "src/empty.rs", {}},
      {std::nullopt, std::nullopt, "src/only_total.rs", {1, 2, 0, 0}},
  };
  EXPECT_EQ(entries, expected);

  // Absent and missing files give no coverage; a broken file ends the call.
  auto none = file_coverage_for_project(std::nullopt, dir.path() / "missing.lcov", std::nullopt,
                                        {"src/a.rs"}, {});
  EXPECT_EQ(none, (std::vector<ChangedFileCoverage>{{std::nullopt, std::nullopt, "src/a.rs", {}}}));
  auto bad = dir.write("bad.lcov", "\xFF");
  // The unreadable integration file aborts the whole call; the outer message names that file.
  EXPECT_EQ(
      error_chain([&] { file_coverage_for_project(unit, bad, total, {"src/a.rs"}, {}); }).front(),
      "read " + bad.string());
}

TEST(CoverageLineMaps, MergedByOrAcrossFilesAndPackages) {
  EXPECT_EQ(merge_line_coverage_maps({{5, true}, {6, false}}, {{5, false}, {6, true}, {7, false}}),
            (LineMap{{5, true}, {6, true}, {7, false}}));

  TempDir run;
  auto coverage_dir = run.path() / "coverage";
  // No packages and no files on disk both give an empty map rather than an error.
  EXPECT_TRUE(
      merge_line_coverage_for_project_file(coverage_dir, "shop", {}, "src/a.rs", {}).empty());
  EXPECT_TRUE(
      merge_line_coverage_for_project_file(coverage_dir, "shop", {"api"}, "src/a.rs", {}).empty());

  run.write("coverage/shop/api-unit.lcov", "SF:src/a.rs\nDA:5,1\nDA:6,0\nend_of_record\n");
  run.write("coverage/shop/api.lcov",
            "SF:/repo/src/a.rs\nDA:6,0\nDA:7,0\nend_of_record\n"
            "SF:src/b.rs\nDA:1,1\nend_of_record\n");
  // The integration file is only read through the merged package file.
  run.write("coverage/shop/api-integration.lcov", "SF:src/a.rs\nDA:8,1\nend_of_record\n");
  run.write("coverage/shop/web.lcov", "SF:src/a.rs\nDA:6,2\nend_of_record\n");
  EXPECT_EQ(
      merge_line_coverage_for_project_file(coverage_dir, "shop", {"api", "web"}, "src/a.rs", {}),
      (LineMap{{5, true}, {6, true}, {7, false}}));
  EXPECT_EQ(merge_line_coverage_for_project_file(coverage_dir, "shop", {"api", "web"}, "src/a.rs",
                                                 CoverageIgnore{{"/repo/*"}}),
            (LineMap{{5, true}, {6, true}}));

  auto a = run.write("x.lcov", "SF:src/a.rs\nDA:5,1\nend_of_record\n");
  auto b = run.write("y.lcov", "SF:src/a.rs\nDA:5,0\nend_of_record\n");
  EXPECT_EQ(merge_line_coverage_from_lcovs(b, std::nullopt, a, "src/a.rs", {}),
            (LineMap{{5, true}}));
  EXPECT_TRUE(
      merge_line_coverage_from_lcovs(std::nullopt, std::nullopt, std::nullopt, "src/a.rs", {})
          .empty());
}

// Line states merged from many maps give the map that merging the maps by OR gives, wherever
// the lines lie: near the start, past the bytes kept per line, at the largest number, and
// first past them and later inside them, where a line kept aside must keep what it was.
TEST(CoverageLineMaps, StatesMergeAsMapsMerge) {
  std::vector<LineMap::value_type> lines;
  for (uint32_t line = 1; line <= 20000; ++line) lines.emplace_back(line, line % 3 == 0);
  const LineMap many(std::move(lines));
  const std::vector<std::pair<std::string, std::vector<LineMap>>> cases = {
      {"small, repeated", {{{5, true}, {6, false}}, {{5, false}, {6, true}, {7, false}}, {}}},
      {"zero and the largest number",
       {{{0, false}, {UINT32_MAX, false}}, {{UINT32_MAX, true}, {3, true}}}},
      {"far past the kept bytes", {{{4000000000u, false}}, {{1, true}}, {{4000000000u, true}}}},
      {"aside, then inside", {{{100000, false}}, many, {{100000, true}, {100001, false}}}},
      {"aside and covered, then inside uncovered", {{{100000, true}}, many, {{100000, false}}}},
  };
  for (const auto& [name, maps] : cases) {
    LineMap merged;
    LineStates states;
    for (const LineMap& map : maps) {
      merged = merge_line_coverage_maps(merged, map);
      // LineStates gets every line of every map in the same order the maps are merged, so both
      // sides see identical input.
      for (const auto& [line, covered] : map) states.add(line, covered);
    }
    EXPECT_EQ(states.map(), merged) << name;
  }
}

// The run's parsed-once files give every answer the one-call functions give for the same
// files: counters, line maps, path pairing, changed-file rows and summaries, with ignored
// sources, repeated records, backslashes, unclosed records and lines that do not read.
TEST(CoverageParsedOnce, EveryAnswerEqualsTheOneCallFunctions) {
  TempDir run;
  // Unit text mixes blanks around an SF path, a repeated DA line, unreadable and 33-bit line
  // numbers, DA lines before any SF, an empty SF path and a final record that is never closed.
  const std::string unit_text =
      "TN:\nSF: src/a.rs \nFNF:2\nFNH:1\nLF:3\nLH:2\nDA:1,1\nDA:2,0\nDA:2,4\nDA:x,1\n"
      "DA:3, 7 \nend_of_record\nSF:/repo/src/a.rs\nLF:9\nLH:x\nDA:9,0\nDA:4294967296,1\n"
      "DA:4294967295,3\nDA:0,1\nDA:4294967295,0\nDA:70,0\nDA:69,1\n"
      "end_of_record\nSF:src\\win\\c.ts\nDA:2,1,abc\nLF:1\nLH:1\nend_of_record\n"
      "DA:5,5\nSF:gen/out.rs\nDA:1,1\nLF:1\nLH:1\nend_of_record\nSF:\nDA:1,1\n"
      "SF:lib.rs\nDA:7,1\nLF:1\nLH:1\n";
  const std::string merged_text =
      "SF:src/a.rs\nLF:4\nLH:4\nDA:1,1\nDA:5,0\nend_of_record\nSF:other/src/a.rs\nLF:2\n"
      "LH:0\nDA:1,0\nend_of_record\nSF:src/b.rs\nLF:6\nLH:3\nDA:6,1\nend_of_record\n"
      "SF:x/gen/out.rs\nLF:2\nLH:2\nend_of_record\n";
  auto unit = run.write("coverage/p/api-unit.lcov", unit_text);
  // The integration file is the merged text followed by the unit text, so sources repeat within
  // one file.
  auto integration = run.write("coverage/p/api-integration.lcov", merged_text + unit_text);
  auto merged = run.write("coverage/p/api.lcov", merged_text);
  run.write("coverage/p/web.lcov", unit_text);
  // A package whose unit and merged files name the same sources in the same order, measured
  // alike,
  run.write("coverage/p/twin-unit.lcov", merged_text + unit_text);
  run.write("coverage/p/twin.lcov", merged_text + unit_text);
  // and one whose files do so with other flags for the same lines.
  run.write("coverage/p/flip-unit.lcov", "SF:src/a.rs\nDA:1,0\nDA:2,1\nend_of_record\n");
  run.write("coverage/p/flip.lcov", "SF:src/a.rs\nDA:1,1\nDA:2,0\nend_of_record\n");
  // Changed paths include backslash forms, bare file names, the empty string, "/" and a relative
  // path that only ends like an absolute record.
  const std::vector<std::string> changed = {
      "src/a.rs", "/repo/src/a.rs", "a.rs",         "src/win/c.ts", "src\\win\\c.ts",
      "win/c.ts", "lib.rs",         "gen/out.rs",   "README.md",    "",
      "/",        "src/b.rs",       "x/gen/out.rs", "repo/src/a.rs"};

  // Records, per-record line maps and the record indexes from matching must agree with the
  // one-call parsers for each text on its own and for the concatenation.
  for (const auto& text : {unit_text, merged_text, merged_text + unit_text}) {
    ParsedLcov parsed(text, true);
    EXPECT_EQ(parsed.records(), parse_lcov_content(text));
    auto lines = parse_lcov_line_content(text);
    ASSERT_EQ(lines.size(), parsed.records().size());
    for (size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(parsed.line_map(i), lines[i].lines) << i;
    for (const auto& path : changed) {
      std::vector<size_t> expected;
      for (size_t i = 0; i < lines.size(); ++i) {
        // The expected indexes come from pairing each record's path with the single changed path.
        if (path_matches_changed(lines[i].path, {path})) expected.push_back(i);
      }
      EXPECT_EQ(parsed.matching(path), expected) << path;
    }
  }

  // Three ignore sets: none, a directory pattern plus a bare name, and one exact relative path.
  for (const CoverageIgnore& ignore :
       {CoverageIgnore{}, CoverageIgnore{{"**/gen/**", "lib.rs"}}, CoverageIgnore{{"src/a.rs"}}}) {
    LcovCache cache;
    for (const auto& file : {unit, integration, merged}) {
      EXPECT_EQ(cache.summary(file, ignore), summary_for_lcov(file, ignore));
      std::vector<FileCoverage> kept;
      // The kept records are built by filtering the raw parse with the same ignore set that
      // kept_records gets.
      for (const auto& r : parse_lcov_files(file)) {
        if (!ignore.is_ignored(r.path)) kept.push_back(r);
      }
      EXPECT_EQ(kept_records(cache.find(file), ignore), kept);
      EXPECT_EQ(summary_for_files(cache.find(file), changed, ignore),
                summary_for_files(kept, changed, ignore));
    }
    EXPECT_EQ(file_coverage_for_parsed(cache.find(unit), cache.find(integration),
                                       cache.find(merged), changed, ignore),
              file_coverage_for_project(unit, integration, merged, changed, ignore));
    // A null unit pointer matches an absent unit file, and find on a missing file returns null,
    // matching a missing integration file.
    EXPECT_EQ(
        file_coverage_for_parsed(nullptr, cache.find(run.path() / "none.lcov"), cache.find(merged),
                                 changed, ignore),
        file_coverage_for_project(std::nullopt, run.path() / "none.lcov", merged, changed, ignore));
    for (const auto& path : changed) {
      for (const std::vector<std::string>& packages :
           {std::vector<std::string>{"api", "web"}, {"web"}, {"none"}}) {
        EXPECT_EQ(merge_line_coverage_for_project_file(cache, run.path() / "coverage", "p",
                                                       packages, path, ignore),
                  merge_line_coverage_for_project_file(run.path() / "coverage", "p", packages, path,
                                                       ignore))
            << path;
      }
    }
    // Answers made ahead for the changed paths (and asked again after the files are listed)
    // are the same, and so is one for a path not made ahead; whether the cache holds none, some
    // or all of the files with their lines already (as in a run), or reads them itself.
    const std::vector<std::vector<stdfs::path>> held_cases = {
        {},
        {unit, run.path() / "coverage/p/web.lcov"},
        {unit, merged, run.path() / "coverage/p/web.lcov"},
        {unit, merged, run.path() / "coverage/p/web.lcov", run.path() / "coverage/p/twin-unit.lcov",
         run.path() / "coverage/p/twin.lcov", run.path() / "coverage/p/flip-unit.lcov",
         run.path() / "coverage/p/flip.lcov"}};
    for (const auto& held : held_cases)
      for (const std::vector<std::string>& packages : {std::vector<std::string>{"api", "web"},
                                                       {"web"},
                                                       {"none"},
                                                       {"twin", "api", "web"},
                                                       {"flip"}}) {
        LcovCache ahead;
        // Passing true loads the held files with their line maps before prepare_project_line_maps
        // runs, as a run does.
        for (const auto& file : held) ahead.find(file, true);
        ahead.prepare_project_line_maps(run.path() / "coverage", "p", packages, changed, ignore);
        // The second round follows project_line_files, so listing the files must not change any
        // earlier answer.
        for (int round = 0; round < 2; ++round) {
          for (const auto& path : changed) {
            EXPECT_EQ(merge_line_coverage_for_project_file(ahead, run.path() / "coverage", "p",
                                                           packages, path, ignore),
                      merge_line_coverage_for_project_file(run.path() / "coverage", "p", packages,
                                                           path, ignore))
                << path;
          }
          EXPECT_EQ(merge_line_coverage_for_project_file(ahead, run.path() / "coverage", "p",
                                                         packages, "c.ts", ignore),
                    merge_line_coverage_for_project_file(run.path() / "coverage", "p", packages,
                                                         "c.ts", ignore));
          ahead.project_line_files(run.path() / "coverage", "p", packages);
        }
      }
  }

  // A stored text answers like the file; text that is not UTF-8 is left to the read, whose
  // error stays the answer; a missing file is no records.
  LcovCache cache;
  // The text passed to store is the unit file's own contents, so the stored records must equal a
  // fresh parse of that file.
  cache.store(unit, unit_text, true);
  EXPECT_EQ(cache.find(unit)->records(), parse_lcov_files(unit));
  auto bad = run.write("bad.lcov", "SF:caf\xE9\n");
  // The stored text is not UTF-8, so summary still reads the file and must fail with the same
  // chain as summary_for_lcov.
  cache.store(bad, "SF:caf\xE9\n");
  EXPECT_EQ(error_chain([&] { cache.summary(bad, {}); }),
            error_chain([&] { summary_for_lcov(bad, {}); }));
  EXPECT_EQ(cache.find(run.path() / "missing.lcov"), nullptr);
  // Finding a directory throws the same read error as parse_lcov_files on it.
  EXPECT_EQ(error_chain([&] { cache.find(run.path()); }),
            error_chain([&] { parse_lcov_files(run.path()); }));
}

// Files that name the same sources in the same order share one path index, and each still
// answers with its own records, also after the file whose records the index views is replaced;
// files with other sources, or the same ones in another order, keep their own.
TEST(CoverageParsedOnce, FilesNamingTheSameSourcesShareAnIndexAndKeepTheirAnswers) {
  TempDir run;
  // Files a and b name the same two sources in the same order; c differs in its second source, and
  // d names a's sources in reverse order.
  const std::vector<std::pair<std::string, std::string>> files = {
      {"a.lcov", "SF:src/a.rs\nDA:1,1\nend_of_record\nSF:lib\\b.rs\nDA:1,0\nend_of_record\n"},
      {"b.lcov", "SF:src/a.rs\nDA:2,0\nend_of_record\nSF:lib\\b.rs\nDA:2,3\nend_of_record\n"},
      {"c.lcov", "SF:src/a.rs\nDA:3,1\nend_of_record\nSF:lib/c.rs\nDA:3,1\nend_of_record\n"},
      {"d.lcov", "SF:lib\\b.rs\nDA:4,1\nend_of_record\nSF:src/a.rs\nDA:4,0\nend_of_record\n"},
  };
  const std::vector<std::string> asked = {"src/a.rs", "a.rs", "lib/b.rs", "b.rs",      "lib/c.rs",
                                          "c.rs",     "rs",   "",         "x/src/a.rs"};
  LcovCache cache;
  for (const auto& [name, text] : files) cache.store(run.path() / name, text, true);
  // The first file, whose records the second's index views, is replaced.
  const std::string replaced = "SF:other.rs\nDA:1,1\nend_of_record\n";
  // Replacing a.lcov swaps the records that b's shared index looks at, so b must still answer from
  // its own records.
  cache.store(run.path() / "a.lcov", replaced, true);
  std::vector<std::pair<std::string, std::string>> now = files;
  now[0].second = replaced;
  for (const auto& [name, text] : now) {
    SCOPED_TRACE(name);
    const ParsedLcov* cached = cache.find(run.path() / name, true);
    ASSERT_NE(cached, nullptr);
    // A standalone ParsedLcov of the current text is the reference for records, line maps and
    // matching.
    ParsedLcov alone(text, true);
    EXPECT_EQ(cached->records(), alone.records());
    for (size_t i = 0; i < alone.records().size(); ++i) {
      EXPECT_EQ(cached->line_map(i), alone.line_map(i)) << i;
    }
    for (const std::string& path : asked) {
      EXPECT_EQ(cached->matching(path), alone.matching(path)) << path;
    }
  }
}

TEST(CoveragePathsTest, NamesAndCreatesTheProjectDirectories) {
  TempDir run;
  auto paths = CoveragePaths::make(run.path(), run.path() / "coverage", "shop");
  EXPECT_EQ(paths.targets, run.path() / "targets" / "shop");
  EXPECT_EQ(paths.coverage, run.path() / "coverage" / "shop");
  EXPECT_EQ(paths.kind_lcov_file("api", TestKind::Integration),
            run.path() / "coverage" / "shop" / "api-integration.lcov");
  EXPECT_EQ(paths.package_lcov_file("api"), run.path() / "coverage" / "shop" / "api.lcov");
  // make only computes the paths; nothing is created until ensure_dirs.
  EXPECT_FALSE(stdfs::exists(paths.targets));
  paths.ensure_dirs();
  EXPECT_TRUE(stdfs::is_directory(paths.targets));
  EXPECT_TRUE(stdfs::is_directory(paths.coverage));

  // "targets" is a file: the first failure is reported and coverage is not attempted.
  TempDir blocked;
  blocked.write("targets", "");
  auto broken = CoveragePaths::make(blocked.path(), blocked.path() / "coverage", "shop");
  // The targets directory is created first, so a file named "targets" fails there and the coverage
  // directory is never made.
  EXPECT_EQ(error_chain([&] { broken.ensure_dirs(); }),
            (std::vector<std::string>{"create " + broken.targets.string(),
                                      "Not a directory (os error 20)"}));
  EXPECT_FALSE(stdfs::exists(blocked.path() / "coverage"));
}

// The "lines......: 90.9% (10 of 11 lines)" counts of `lcov --summary`.
std::pair<uint64_t, uint64_t> lcov_summary_counts(const std::string& output,
                                                  const std::string& what) {
  std::smatch m;
  // Matches what followed by dots, a colon, a percentage and "(N of M "; "lines......: 90.9% (10
  // of 11 lines)" captures 10 and 11.
  std::regex re(what + R"(\.*: [0-9.]+% \(([0-9]+) of ([0-9]+) )");
  // A missing summary line gives UINT64_MAX twice, which no real count equals, so the comparison
  // fails visibly.
  if (!std::regex_search(output, m, re)) return {UINT64_MAX, UINT64_MAX};
  return {std::stoull(m[1]), std::stoull(m[2])};
}

// Oracle: a real tracefile from gcc --coverage, normalised by the merge, summarises to what
// Debian's lcov says of the raw tracefile (and of the normalised one).
TEST(CoverageSummaries, AgreeWithLcovSummaryOnARealTracefile) {
  if (!testing::gcc_coverage_tools()) GTEST_SKIP() << "gcc or lcov not installed";
  TempDir dir;
  auto raw = testing::gcc_tracefile(dir, "raw.info", {"3", "-1", "0"});
  auto merged = dir.path() / "merged.lcov";
  // The raw tracefile is normalised by the merge before our summary is taken from the merged file.
  adapters::lcov::merge({raw}, merged);
  CoverageSummary ours = summary_for_lcov(merged, {});
  // A nonzero line count keeps the comparisons below from passing on two empty results.
  ASSERT_GT(ours.lines_found, 0u);

  for (const auto& file : {raw, merged}) {
    SCOPED_TRACE(file.string());
    auto ran = testing::run_program({"lcov", "--summary", file.string()});
    ASSERT_EQ(ran.status, 0) << ran.err;
    // Both output streams are searched so the counts are found whichever stream lcov wrote them
    // to.
    std::string text = ran.out + ran.err;
    EXPECT_EQ(lcov_summary_counts(text, "lines"), std::make_pair(ours.lines_hit, ours.lines_found));
    EXPECT_EQ(lcov_summary_counts(text, "functions"),
              std::make_pair(ours.functions_hit, ours.functions_found));
  }
  // Ignoring the program's source leaves nothing.
  EXPECT_EQ(summary_for_lcov(merged, CoverageIgnore{{"prog.c"}}), CoverageSummary{});
}

TEST(CoverageTools, LlvmCovAvailableAsksCargo) {
  // The installed cargo-llvm-cov, which answers below behind a wrapper noting what it was asked.
  std::optional<std::string> real =
      common::guard::resolve_program("cargo-llvm-cov", common::env::get("PATH"), "/");
  ASSERT_TRUE(real) << "cargo-llvm-cov is not installed";
  TempDir bin;
  auto log = bin.path() / "args";
  // The cargo script writes its arguments to the log, prints a line of noise, and exits with
  // STAND_IN_STATUS or 0.
  auto cargo = bin.write("cargo", "#!/bin/sh\necho \"$@\" > '" + log.string() +
                                      "'\necho noise\nexit \"${STAND_IN_STATUS:-0}\"\n");
  stdfs::permissions(cargo, stdfs::perms::owner_all);
  auto old_path = common::env::get("PATH");
  // bin comes first on PATH, so the script answers as cargo.
  common::env::set("PATH", bin.path().string() + ":/usr/bin:/bin");
  bool yes = llvm_cov_available();
  common::env::set("STAND_IN_STATUS", "1");
  bool failing = llvm_cov_available();
  common::env::unset("STAND_IN_STATUS");
  // PATH names only an empty, never-created directory, so no cargo can be found and the check must
  // answer false.
  common::env::set("PATH", (bin.path() / "empty").string());
  bool missing = llvm_cov_available();
  // The log is read now, because it is removed before the direct case and must not be written
  // again.
  const std::string asked = common::fs::read_bytes(log);
  // A cargo-llvm-cov on PATH answers itself, as cargo would start it; cargo is not asked.
  stdfs::remove(log);
  auto direct_log = bin.path() / "direct-args";
  auto direct = bin.write("cargo-llvm-cov", "#!/bin/sh\necho \"$@\" > '" + direct_log.string() +
                                                "'\nexec '" + *real + "' \"$@\"\n");
  stdfs::permissions(direct, stdfs::perms::owner_all);
  common::env::set("PATH", bin.path().string() + ":/usr/bin:/bin");
  // With STAND_IN_STATUS=1 the cargo script would fail, so a true answer shows the check ran
  // cargo-llvm-cov directly.
  common::env::set("STAND_IN_STATUS", "1");
  bool found_itself = llvm_cov_available();
  common::env::unset("STAND_IN_STATUS");
  // Results are checked only after PATH is restored, so the process environment is already back in
  // place when the expectations run.
  common::env::set("PATH", old_path.value_or(""));

  EXPECT_TRUE(yes);
  EXPECT_FALSE(failing);
  EXPECT_FALSE(missing);
  EXPECT_EQ(asked, "llvm-cov --version\n");
  EXPECT_TRUE(found_itself);
  EXPECT_EQ(common::fs::read_bytes(direct_log), "llvm-cov --version\n");
  // No log means the cargo script was not run while cargo-llvm-cov was on PATH.
  EXPECT_FALSE(stdfs::exists(log));
}

}  // namespace
}  // namespace tolvex
