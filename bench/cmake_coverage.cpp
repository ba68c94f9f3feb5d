// Times the tool on a warm CMake project as it comes (no CTest label, no coverage option)
// with coverage on. The project is shaped as popular C libraries are: a static library of
// several source files, a command-line program, and a tests directory (through include(CTest)
// and add_subdirectory) with one program per test, each linking the library.
//
//   - warm: `tolvex-test` against what a user runs by hand on the same build tree:
//     `cmake --build` + `ctest` (raw profiles into a scratch directory) + `llvm-profdata
//     merge` + `llvm-cov export` of every test program and the command-line program as LCOV;
//   - the mode switch: a coverage run right after a `--no-coverage` run, against a coverage
//     run right after a coverage run (the tool keeps one build tree per mode, so a switch
//     should rebuild nothing).
//
//   bench_cmake_coverage [RUNS [PROGRAMS]]
//
// RUNS timed rounds (default 7, after one warm-up run of each), PROGRAMS test programs
// (default 12). Prints the medians, the ratios and the load average. The project is written
// below this program's build tree as a git checkout of its own, on a branch with one change;
// the tool is the `tolvex-test` built beside this program.

#include <fmt/format.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "bench/bench_support.hpp"
#include "common/fs.hpp"

namespace {

namespace common = tolvex::common;
namespace stdfs = std::filesystem;

// The library's modules, one source file each, and the functions of each.
constexpr const char* kModules[] = {"arena", "buffer", "error", "format",
                                    "hash",  "list",   "parse", "utf8"};
constexpr int kModuleCount = sizeof kModules / sizeof kModules[0];
constexpr int kFunctions = 6;

// Module `m`'s source: functions with loops and branches, so that each test program covers
// only part of the library and the programs' coverage must be merged.
std::string module_source(int m, bool changed) {
  std::string text = "#include \"minikit.h\"\n\n";
  for (int f = 0; f < kFunctions; ++f) {
    text += fmt::format(
        "long mk_{0}_{1}(long n) {{\n"
        "  long total = 0;\n"
        "  if (n < 0) return -1;\n"
        "  for (long i = 0; i < n; ++i) {{\n"
        "    if (i % {2} == 0) {{\n"
        "      total += i;\n"
        "    }} else if (i % 3 == 1) {{\n"
        "      total -= 1;\n"
        "    }} else {{\n"
        "      total += i / 2;\n"
        "    }}\n"
        "  }}\n"
        "  return total;\n"
        "}}\n\n",
        kModules[m], f, f + 2);
  }
  if (changed) text += fmt::format("int mk_{}_version(void) {{ return 2; }}\n", kModules[m]);
  return text;
}

void write_project(const stdfs::path& root, int programs) {
  std::string sources;
  std::string header = "#ifndef MINIKIT_H\n#define MINIKIT_H\n";
  for (int m = 0; m < kModuleCount; ++m) {
    sources += fmt::format(" src/{}.c", kModules[m]);
    for (int f = 0; f < kFunctions; ++f)
      header += fmt::format("long mk_{}_{}(long n);\n", kModules[m], f);
    common::fs::write_file(root / fmt::format("src/{}.c", kModules[m]), module_source(m, false));
  }
  header += "#endif\n";
  common::fs::write_file(root / "include/minikit.h", header);
  common::fs::write_file(
      root / "CMakeLists.txt",
      fmt::format("cmake_minimum_required(VERSION 3.16)\nproject(minikit C)\ninclude(CTest)\n"
                  "add_library(minikit{})\n"
                  "target_include_directories(minikit PUBLIC include)\n"
                  "add_executable(mkcli tools/mkcli.c)\n"
                  "target_link_libraries(mkcli PRIVATE minikit)\n"
                  "if(BUILD_TESTING)\n  add_subdirectory(tests)\n"
                  "  add_test(NAME cli COMMAND mkcli 7)\nendif()\n",
                  sources));
  common::fs::write_file(root / "tools/mkcli.c",
                         "#include <stdlib.h>\n#include \"minikit.h\"\n"
                         "int main(int argc, char** argv) {\n"
                         "  long n = argc > 1 ? atol(argv[1]) : 0;\n"
                         "  return mk_parse_0(n) < 0 || mk_format_1(n) < -1000;\n}\n");
  // Each test program tests one module whole and uses one function of another.
  std::string tests;
  for (int i = 0; i < programs; ++i) {
    int m = i % kModuleCount;
    int other = (i + 3) % kModuleCount;
    std::string body;
    for (int f = 0; f < kFunctions; ++f) {
      body += fmt::format("  failed += mk_{}_{}({}) < -{};\n", kModules[m], f, 10 + i, 10 + i);
    }
    body += fmt::format("  failed += mk_{}_{}(-1) != -1;\n", kModules[other], i % kFunctions);
    common::fs::write_file(
        root / fmt::format("tests/test_{}_{}.c", kModules[m], i),
        fmt::format("#include \"minikit.h\"\nint main(void) {{\n  int failed = 0;\n{}"
                    "  return failed;\n}}\n",
                    body));
    tests += fmt::format(
        "add_executable(test_{0}_{1} test_{0}_{1}.c)\n"
        "target_link_libraries(test_{0}_{1} PRIVATE minikit)\n"
        "add_test(NAME {0}_{1} COMMAND test_{0}_{1})\n",
        kModules[m], i);
  }
  common::fs::write_file(root / "tests/CMakeLists.txt", tests);
  common::fs::write_file(root / ".gitignore", "target/\n");
  // A checkout of its own, as a cloned project is, on a branch that changes the library.
  if (bench::sh("git init -q -b main && git add -A && git -c user.email=b@e -c user.name=b "
                "commit -q -m base && git checkout -q -b feature",
                root) != 0) {
    fmt::print(stderr, "git could not make the project's history below {}\n", root.string());
    std::exit(2);
  }
  common::fs::write_file(root / "src/hash.c", module_source(4, true));
  if (bench::sh("git -c user.email=b@e -c user.name=b commit -q -am change", root) != 0) {
    fmt::print(stderr, "git could not commit the change below {}\n", root.string());
    std::exit(2);
  }
}

// The test programs and the command-line program in the build tree `tree`, as llvm-cov's
// arguments.
std::string exported_objects(const stdfs::path& tree, int programs) {
  std::string objects = fmt::format(" '{}/mkcli'", tree.string());
  for (int i = 0; i < programs; ++i) {
    objects +=
        fmt::format(" -object '{}/tests/test_{}_{}'", tree.string(), kModules[i % kModuleCount], i);
  }
  return objects;
}

// The load average of the last minute, as /proc/loadavg gives it.
std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string one;
  in >> one;
  return one.empty() ? "unknown" : one;
}

// The one build tree below `dir` (at any depth) whose name begins with `prefix`.
stdfs::path tree_named(const stdfs::path& dir, const std::string& prefix) {
  for (const auto& entry : stdfs::recursive_directory_iterator(dir)) {
    if (entry.is_directory() && entry.path().filename().string().rfind(prefix, 0) == 0 &&
        stdfs::exists(entry.path() / "CMakeCache.txt")) {
      return entry.path();
    }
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
  stdfs::path root = work / "minikit";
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
  stdfs::path tree = tree_named(root / "target/tolvex-test/build", "coverage-");
  stdfs::path scratch = work / "by-hand";
  stdfs::create_directories(scratch);
  std::string objects = exported_objects(tree, programs);
  std::string by_hand = fmt::format(
      "rm -f '{0}'/*.profraw && cmake --build '{1}' --parallel 2 && "
      "LLVM_PROFILE_FILE='{0}/p-%p.profraw' ctest --test-dir '{1}' && "
      "/usr/lib/llvm-22/bin/llvm-profdata merge -sparse -o '{0}/all.profdata' '{0}'/*.profraw && "
      "/usr/lib/llvm-22/bin/llvm-cov export{2} -instr-profile='{0}/all.profdata' -format=lcov "
      "> '{0}/all.lcov'",
      scratch.string(), tree.string(), objects);
  auto theirs = [&] { return bench::run_timed({"sh", "-c", by_hand}, root); };
  theirs();

  std::string load_before = load_average();
  auto [warm, manual] = bench::alternating_medians(
      runs, [&] { return ours(coverage); }, theirs);
  fmt::print(
      "CMake project as it comes, {} sources, {} test programs, coverage, warm (load {} "
      "to {})\n",
      kModuleCount, programs, load_before, load_average());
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
  fmt::print("mode switch: coverage run after --no-coverage against after coverage (load {})\n",
             load_average());
  fmt::print("  after a switch   median {:.3f} s\n", switched.seconds);
  fmt::print("  warm             median {:.3f} s\n", again.seconds);
  fmt::print("  ratio {:.2f}x\n", switched.seconds / again.seconds);
  return 0;
}
