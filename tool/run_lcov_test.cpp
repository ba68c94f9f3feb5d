#include "tool/run_lcov.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "common/fs.hpp"
#include "tests/support/test_support.hpp"

namespace tolvex {
namespace {

using testing::TempDir;
namespace lcov = adapters::lcov;

std::string read(const stdfs::path& p) { return common::fs::read_bytes(p); }

using testing::error_chain;

stdfs::path real_lcov(const std::string& name) {
  return testing::source_dir() / "tests/fixtures/lcov-real" / name;
}

// Every answer of a cache entry made from records equals the one of the same file read.
void expect_same_answers(const ParsedLcov& ours, const ParsedLcov& theirs,
                         const std::vector<std::string>& paths) {
  EXPECT_EQ(ours.records(), theirs.records());
  ASSERT_EQ(ours.records().size(), theirs.records().size());
  for (size_t i = 0; i < ours.records().size(); ++i) {
    EXPECT_EQ(ours.line_map(i), theirs.line_map(i)) << i;
  }
  for (const auto& path : paths) EXPECT_EQ(ours.matching(path), theirs.matching(path)) << path;
}

// Odd sources: blanks around the path, backslashes, a line number beyond 32 bits, zero
// counts, branches only, a function with a line and no count.
constexpr const char* kOdd =
    "SF: src/a.rs \nFN:3,main\nDA:1,0\nDA:4294967296,3\nDA:7,2\nend_of_record\n"
    "SF:src\\win\\c.ts\nBRDA:1,0,0,-\nBRDA:1,0,1,2\nend_of_record\n"
    "SF:/repo/src/a.rs\nFNDA:0,f\nFNDA:2,g\nDA:2,1\nend_of_record\n";

// A run's merge of files it wrote writes what merging the files writes, on real tracefiles
// and odd ones, and the cache answers from what it parsed on the way as from the file.
TEST(RunLcovMerge, StreamedMergesWriteWhatMergingTheFilesWrites) {
  TempDir dir;
  std::vector<stdfs::path> inputs;
  for (const stdfs::path& file :
       {real_lcov("cargo-llvm-cov.lcov"), real_lcov("gcc-lcov.lcov"), real_lcov("llvm-cov.lcov"),
        dir.write("odd.lcov", kOdd), real_lcov("gcc-lcov.lcov")}) {
    // The run merges the files it wrote itself, in the form the writer gives.
    inputs.push_back(dir.path() / fmt::format("written{}.lcov", inputs.size()));
    lcov::merge({file}, inputs.back());
  }
  const std::vector<std::string> paths = {"src/a.rs",         "a.rs",   "win/c.ts",
                                          "alpha/src/lib.rs", "prog.c", "/work/main/lib.c",
                                          "/repo/src/a.rs",   ""};
  for (size_t count = 1; count <= inputs.size(); ++count) {
    std::vector<stdfs::path> some(inputs.begin(), inputs.begin() + static_cast<long>(count));
    SCOPED_TRACE(count);
    RunLcov run;
    auto ours = dir.path() / "ours.lcov";
    merge_run_lcov(run, some, ours, true);

    auto theirs = dir.path() / "theirs.lcov";
    std::string text = lcov::merge(some, theirs);
    EXPECT_EQ(read(ours), text);
    expect_same_answers(*run.cache.find(ours, true), ParsedLcov(text, true), paths);
  }
}

// A merge whose counts overflow fails like the file merge and writes nothing, and so does one
// with an input that cannot be read.
TEST(RunLcovMerge, OverflowAndUnreadableInputsFailAsBefore) {
  TempDir dir;
  auto a = dir.write("a.lcov", "SF:s\nDA:1,18446744073709551615\nend_of_record\n");
  auto b = dir.write("b.lcov", "SF:s\nDA:1,1\nDA:2,1\nend_of_record\n");
  auto out = dir.path() / "out.lcov";

  RunLcov run;
  merge_run_lcov(run, {b, b}, out, false);
  EXPECT_EQ(read(out), lcov::merge({b, b}, dir.path() / "check.lcov"));
  EXPECT_EQ(run.cache.summary(out, {}), summary_for_lcov(out, {}));

  stdfs::remove(out);
  EXPECT_EQ(error_chain([&] {
              lcov::merge({a, b}, out);
            }),
            std::vector<std::string>{"coverage counter overflow"});
  EXPECT_FALSE(stdfs::exists(out));
  EXPECT_EQ(error_chain([&] {
              merge_run_lcov(run, {a, b}, out, false);
            }),
            std::vector<std::string>{"coverage counter overflow"});
  EXPECT_EQ(error_chain([&] {
              merge_run_lcov(run, {a, dir.path() / "none.lcov"}, out, false);
            }),
            error_chain([&] {
              lcov::merge({a, dir.path() / "none.lcov"}, out);
            }));
  EXPECT_FALSE(stdfs::exists(out));
}

// Package merges started while the run goes on are taken at the end instead of being made
// again, whatever order they were started in, and the run's merge of the packages writes what
// merging their files writes.
TEST(RunLcovMerge, PackageMergesStartedEarlyAreTakenInAnyStartOrder) {
  struct Case {
    std::string name;
    std::vector<size_t> started;  // packages started early, in this order
  };
  const std::vector<Case> cases = {
      {"all, in order", {0, 1, 2, 3}},
      {"all, reversed", {3, 2, 1, 0}},
      {"some", {1, 3}},
      {"none", {}},
  };
  const std::vector<std::vector<stdfs::path>> sources = {
      {real_lcov("cargo-llvm-cov.lcov"), real_lcov("gcc-lcov.lcov")},
      {real_lcov("llvm-cov.lcov")},
      {real_lcov("gcc-lcov.lcov"), real_lcov("llvm-cov.lcov")},
      {real_lcov("cargo-llvm-cov.lcov"), real_lcov("llvm-cov.lcov")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::vector<LcovMergeJob> jobs;
    for (size_t p = 0; p < sources.size(); ++p) {
      LcovMergeJob job;
      for (size_t i = 0; i < sources[p].size(); ++i) {
        job.inputs.push_back(dir.write(fmt::format("p{}/{}.lcov", p, i), read(sources[p][i])));
      }
      job.output = dir.path() / fmt::format("p{}/merged.lcov", p);
      jobs.push_back(std::move(job));
    }
    const stdfs::path run_output = dir.path() / "run.lcov";
    RunLcov run;
    for (size_t p : c.started) start_package_merge(run, jobs[p], true);
    run.merges.wait();
    run.worker.wait();
    // What was started early is not read again.
    for (size_t p : c.started) {
      for (const auto& input : jobs[p].inputs) stdfs::remove(input);
    }
    merge_run_lcovs(run, jobs, true);

    std::vector<stdfs::path> outputs;
    for (size_t p = 0; p < jobs.size(); ++p) {
      EXPECT_EQ(read(jobs[p].output),
                lcov::merge(sources[p], dir.path() / fmt::format("check{}.lcov", p)))
          << p;
      outputs.push_back(jobs[p].output);
    }
    merge_run_lcov(run, outputs, run_output, false);
    EXPECT_EQ(read(run_output), lcov::merge(outputs, dir.path() / "check.lcov"));
  }
}

// A merge started early into another output than a call's merges (a phase's files merged
// while the next phase runs) is left for the later call that asks for it, and taken there
// without reading its inputs again.
TEST(RunLcovMerge, AnEarlyMergeWaitsForTheCallThatAsksForIt) {
  TempDir dir;
  auto a = dir.path() / "a.lcov";
  auto b = dir.path() / "b.lcov";
  lcov::merge({real_lcov("gcc-lcov.lcov")}, a);
  lcov::merge({real_lcov("llvm-cov.lcov")}, b);
  const std::string expected = lcov::merge({a, b}, dir.path() / "check.lcov");
  const LcovMergeJob kind{{a, b}, dir.path() / "unit.lcov"};
  const LcovMergeJob package{{b}, dir.path() / "package.lcov"};
  RunLcov run;
  start_package_merge(run, kind, false);
  start_package_merge(run, package, true);
  merge_run_lcovs(run, {package}, true);
  stdfs::remove(a);
  merge_run_lcovs(run, {kind}, false);
  EXPECT_EQ(read(kind.output), expected);
  expect_same_answers(*run.cache.find(kind.output), ParsedLcov(expected, false), {"prog.c"});
}

// An early merge that failed fails the merges at the end in its place, after the ones before
// it were handed on.
TEST(RunLcovMerge, AnEarlyMergeThatFailedFailsInItsPlace) {
  TempDir dir;
  auto big = dir.write("big.lcov", "SF:s\nDA:1,18446744073709551615\nend_of_record\n");
  auto small = dir.write("small.lcov", "SF:s\nDA:1,1\nend_of_record\n");
  std::vector<LcovMergeJob> jobs = {{{small, small}, dir.path() / "p0.lcov"},
                                    {{big, big}, dir.path() / "p1.lcov"},
                                    {{small}, dir.path() / "p2.lcov"}};
  RunLcov run;
  start_package_merge(run, jobs[1], true);
  EXPECT_EQ(error_chain([&] { merge_run_lcovs(run, jobs, true); }),
            std::vector<std::string>{"coverage counter overflow"});
  EXPECT_EQ(read(jobs[0].output), lcov::merge({small, small}, dir.path() / "check.lcov"));
  EXPECT_FALSE(stdfs::exists(jobs[1].output));
  EXPECT_FALSE(stdfs::exists(jobs[2].output));
}

// A phase's files merged into parts while the phase goes on, and its kind file merged from
// those, write what merging the files writes, and fail as that fails; the parts are gone
// afterwards. Files of a group of packages cover the same sources, so that parts shrink them;
// files that cover sources of their own stop the parts after the first.
TEST(RunLcovMerge, PhaseFilesMergedInPartsWriteWhatMergingTheFilesWrites) {
  auto text = [](size_t file, size_t group, size_t line) {
    return fmt::format("SF:src/g{}.rs\nFN:{},f\nFNDA:{},f\nDA:1,{}\nend_of_record\n", group,
                       line, file % 3, file);
  };
  struct Case {
    std::string name;
    size_t files;
    // The group of sources of file `i`, the line it gives function f, and a count of its own.
    std::function<std::string(size_t)> file;
    bool order_free;
    std::vector<std::string> error;
  };
  const std::vector<Case> cases = {
      {"groups", 40, [&](size_t i) { return text(i, i / 16, 5); }, true, {}},
      {"a line apart", 40, [&](size_t i) { return text(i, i / 16, i == 20 ? 6 : 5); }, false, {}},
      {"sources of their own", 40, [&](size_t i) { return text(i, i, 5); }, true, {}},
      {"fewer than a part", 9, [&](size_t i) { return text(i, 0, 5); }, true, {}},
      {"a part that overflows",
       40,
       [&](size_t i) {
         return i == 3 || i == 4 ? "SF:s\nDA:1,18446744073709551615\nend_of_record\n"
                                 : text(i, i / 16, 5);
       },
       false,
       {"coverage counter overflow"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::vector<stdfs::path> files;
    const stdfs::path kind = dir.path() / "run/unit.lcov";
    stdfs::create_directories(dir.path() / "run/coverage");
    RunLcov run;
    PhaseParts parts;
    for (size_t i = 0; i < c.files; ++i) {
      const stdfs::path raw = dir.write(fmt::format("raw/{}.lcov", i), c.file(i));
      files.push_back(dir.path() / fmt::format("run/coverage/{}.lcov", i));
      lcov::merge({raw}, files.back());
      add_phase_file(run, parts, files, kind);
    }
    start_phase_merge(run, parts, files, kind);
    std::vector<std::string> error;
    try {
      merge_run_lcovs(run, {{files, kind}}, false);
    } catch (const common::Error& e) {
      error = e.chain();
    }
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(error_chain([&] { lcov::merge(files, dir.path() / "check.lcov"); }),
              c.error.empty() ? std::vector<std::string>{"<no error>"} : c.error);
    if (c.error.empty()) {
      EXPECT_EQ(read(kind), read(dir.path() / "check.lcov"));
      EXPECT_EQ(merged_order_free(run, kind), c.order_free);
    }
    run.parts.wait();
    std::vector<std::string> left;
    for (const auto& entry : stdfs::directory_iterator(kind.parent_path())) {
      if (entry.is_regular_file()) left.push_back(entry.path().filename().string());
    }
    EXPECT_EQ(left, c.error.empty() ? std::vector<std::string>{"unit.lcov"}
                                    : std::vector<std::string>{})
        << "no part left";
  }
}

}  // namespace
}  // namespace tolvex
