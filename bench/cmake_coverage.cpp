// Times the tool on a warm CMake project as it comes (no CTest label, no coverage option,
// one test program per test, each compiling the library's source) with coverage on:
//
//   - warm: `tolvex-test` against what a user runs by hand on the same build tree:
//     `cmake --build` + `ctest` (raw profiles into a scratch directory) + `llvm-profdata
//     merge` + `llvm-cov export` of every test program as LCOV;
//   - the mode switch: a coverage run right after a `--no-coverage` run, against a coverage
//     run right after a coverage run (the tool keeps one build tree per mode, so a switch
//     should rebuild nothing).
//
//   bench_cmake_coverage [RUNS [PROGRAMS]]
//
// RUNS timed rounds (default 7, after one warm-up run of each), PROGRAMS test programs
// (default 12). Prints the medians and the ratios. The project is written below this
// program's build tree as a git checkout of its own, on a branch with one change; the tool is
// the `tolvex-test` built beside this program.

#include <fmt/format.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "bench/bench_support.hpp"
#include "common/fs.hpp"

namespace {

namespace common = tolvex::common;
namespace stdfs = std::filesystem;

void write_project(const stdfs::path& root, int programs) {
  std::string cmake =
      "cmake_minimum_required(VERSION 3.16)\nproject(sums C)\nenable_testing()\n"
      "add_library(sums src/sums.c)\ntarget_include_directories(sums PUBLIC include)\n";
  std::string lib = "#include \"sums.h\"\n";
  for (int i = 0; i < programs; ++i) {
    lib += fmt::format(
        "long sum_{0}(long n) {{\n  long total = 0;\n  for (long k = 0; k < n; ++k) total += k "
        "% {1};\n  return total;\n}}\n",
        i, i + 2);
    cmake += fmt::format(
        "add_executable(test_{0} tests/test_{0}.c src/sums.c)\n"
        "target_include_directories(test_{0} PRIVATE include)\n"
        "add_test(NAME sum_{0} COMMAND test_{0})\n",
        i);
    common::fs::write_file(root / fmt::format("tests/test_{}.c", i),
                           fmt::format("#include \"sums.h\"\nint main(void) {{ return sum_{0}(10) "
                                       "< 0; }}\n",
                                       i));
  }
  std::string header;
  for (int i = 0; i < programs; ++i) header += fmt::format("long sum_{}(long n);\n", i);
  common::fs::write_file(root / "CMakeLists.txt", cmake);
  common::fs::write_file(root / "include/sums.h", header);
  common::fs::write_file(root / "src/sums.c", lib);
  common::fs::write_file(root / ".gitignore", "target/\n");
  // A checkout of its own, as a cloned project is, on a branch that changes the library.
  if (bench::sh("git init -q -b main && git add -A && git -c user.email=b@e -c user.name=b "
                "commit -q -m base && git checkout -q -b feature",
                root) != 0) {
    fmt::print(stderr, "git could not make the project's history below {}\n", root.string());
    std::exit(2);
  }
  common::fs::write_file(root / "src/sums.c", lib + "long sums_version(void) { return 1; }\n");
  if (bench::sh("git -c user.email=b@e -c user.name=b commit -q -am change", root) != 0) {
    fmt::print(stderr, "git could not commit the change below {}\n", root.string());
    std::exit(2);
  }
}

// The one directory below `dir` whose name begins with `prefix`.
stdfs::path tree_named(const stdfs::path& dir, const std::string& prefix) {
  for (const auto& entry : stdfs::directory_iterator(dir)) {
    if (entry.path().filename().string().rfind(prefix, 0) == 0) return entry.path();
  }
  fmt::print(stderr, "no build tree {}* below {}\n", prefix, dir.string());
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  int runs = argc > 1 ? std::atoi(argv[1]) : 7;
  int programs = argc > 2 ? std::atoi(argv[2]) : 12;
  if (runs < 1 || programs < 1) {
    fmt::print(stderr, "usage: bench_cmake_coverage [RUNS [PROGRAMS]]\n");
    return 2;
  }
  stdfs::path tool = bench::built_tool();
  stdfs::path work = bench::work_dir(argv[0], "cmake-coverage");
  stdfs::path root = work / "sums";
  std::error_code ec;
  stdfs::remove_all(root, ec);
  write_project(root, programs);
  unsetenv("TOLVEX_TEST_WORKSPACE_ROOT");
  auto env = bench::tool_env();
  std::vector<std::string> coverage = {tool.string(), "--no-open", "--quiet"};
  std::vector<std::string> plain = {tool.string(), "--no-open", "--quiet", "--no-coverage"};
  auto ours = [&](const std::vector<std::string>& argv) {
    bench::clear_runs(root);
    return bench::run_timed(argv, root, env);
  };
  // Builds both trees once, so every timed run is warm.
  ours(plain);
  ours(coverage);

  // The comparator works on the tool's own coverage tree, with the LLVM 22 tools.
  stdfs::path tree = tree_named(root / "target/tolvex-test/build/sums/sums", "coverage-");
  stdfs::path scratch = work / "by-hand";
  stdfs::create_directories(scratch);
  std::string objects;
  for (int i = 0; i < programs; ++i) {
    objects += fmt::format(" {}'{}/test_{}'", i == 0 ? "" : "-object ", tree.string(), i);
  }
  std::string by_hand = fmt::format(
      "rm -f '{0}'/*.profraw && cmake --build '{1}' --parallel 2 && "
      "LLVM_PROFILE_FILE='{0}/p-%p.profraw' ctest --test-dir '{1}' && "
      "/usr/lib/llvm-22/bin/llvm-profdata merge -sparse -o '{0}/all.profdata' '{0}'/*.profraw && "
      "/usr/lib/llvm-22/bin/llvm-cov export{2} -instr-profile='{0}/all.profdata' -format=lcov "
      "> '{0}/all.lcov'",
      scratch.string(), tree.string(), objects);
  auto theirs = [&] { return bench::run_timed({"sh", "-c", by_hand}, root); };
  theirs();

  auto [warm, manual] = bench::alternating_medians(runs, [&] { return ours(coverage); }, theirs);
  fmt::print("CMake project as it comes, {} test programs, coverage, warm\n", programs);
  fmt::print("  tolvex-test                       median {:.3f} s (status {})\n", warm.seconds,
             warm.status);
  fmt::print("  build + ctest + merge + export    median {:.3f} s (status {})\n", manual.seconds,
             manual.status);
  fmt::print("  ratio {:.2f}x\n", warm.seconds / manual.seconds);

  // A coverage run after a run without coverage, against one after a coverage run.
  auto [switched, again] = bench::alternating_medians(
      runs,
      [&] {
        ours(plain);
        return ours(coverage);
      },
      [&] {
        ours(coverage);
        return ours(coverage);
      });
  fmt::print("mode switch: coverage run after --no-coverage against after coverage\n");
  fmt::print("  after a switch   median {:.3f} s\n", switched.seconds);
  fmt::print("  warm             median {:.3f} s\n", again.seconds);
  fmt::print("  ratio {:.2f}x\n", switched.seconds / again.seconds);
  return 0;
}
