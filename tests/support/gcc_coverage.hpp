#pragma once

// A real LCOV tracefile for tests: a small C program compiled with gcc --coverage, run with
// the given arguments and captured with Debian's lcov. Header-only so any test executable
// can use it.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/test_support.hpp"

namespace tolvex::testing {

/// The program: branches that depend on its arguments and one function that only a large
/// total reaches, so different runs cover different lines, functions and branches.
inline constexpr const char* kCoverageProgram = R"(#include <stdio.h>
#include <stdlib.h>

static int classify(int n) {
  if (n < 0) return -1;
  if (n == 0) return 0;
  return 1;
}

static int doubled(int n) { return n * 2; }

int main(int argc, char** argv) {
  int total = 0;
  for (int i = 1; i < argc; ++i) total += classify(atoi(argv[i]));
  if (total > 100) total = doubled(total);
  printf("%d\n", total);
  return 0;
}
)";

/// True when gcc and lcov are both installed.
inline bool gcc_coverage_tools() { return on_path("gcc") && on_path("lcov"); }

/// Builds the program in `dir` (once) and returns the tracefile `name` in `dir` captured after
/// one run with `args`; the counters are reset before the run, so each tracefile holds that
/// run alone. Branch data is included.
inline stdfs::path gcc_tracefile(const TempDir& dir, const std::string& name,
                                 const std::vector<std::string>& args) {
  RunOptions in_dir;
  in_dir.cwd = dir.path();
  if (!stdfs::exists(dir.path() / "prog")) {
    dir.write("prog.c", kCoverageProgram);
    Ran cc = run_program({"gcc", "--coverage", "-O0", "-o", "prog", "prog.c"}, in_dir);
    EXPECT_EQ(cc.status, 0) << cc.err;
  }
  run_program({"lcov", "-q", "--zerocounters", "--directory", "."}, in_dir);
  std::vector<std::string> argv = {"./prog"};
  argv.insert(argv.end(), args.begin(), args.end());
  Ran prog = run_program(argv, in_dir);
  EXPECT_EQ(prog.status, 0) << prog.err;
  Ran cap = run_program({"lcov", "-q", "--capture", "--directory", ".", "--output-file", name,
                         "--rc", "lcov_branch_coverage=1"},
                        in_dir);
  EXPECT_EQ(cap.status, 0) << cap.err;
  return dir.path() / name;
}

}  // namespace tolvex::testing
