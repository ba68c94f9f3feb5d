// Times the tool on warm builds against the runners it drives, in the same run:
//
//   - a cargo crate, once with tests that take no time and once with tests that wait 50 ms:
//     `tolvex-test --no-coverage` against `cargo test` on the same target directory;
//   - a CMake project: `tolvex-test --no-coverage` against `cmake --build` + `ctest` on the
//     same build tree (the one the tool keeps for the package without coverage).
//
//   bench_warm_packages [RUNS [TESTS]]
//
// RUNS timed runs of each (default 7, after one warm-up run each), TESTS tests per project
// (default 40). Prints min and median of both, the ratios and the time the tool adds. The projects
// are written into a temporary directory; the tool is the `tolvex-test` built beside this program.

#include <fcntl.h>
#include <fmt/format.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/bench_support.hpp"
#include "common/fs.hpp"

extern char** environ;

namespace {

namespace common = tolvex::common;

namespace stdfs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Runs `argv` in `cwd` with output discarded; returns the seconds it took.
double timed(const std::vector<std::string>& argv, const stdfs::path& cwd) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  Clock::time_point start = Clock::now();
  pid_t pid = 0;
  if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) {
    fmt::print(stderr, "cannot start {}\n", argv[0]);
    std::exit(2);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  posix_spawn_file_actions_destroy(&actions);
  return std::chrono::duration<double>(Clock::now() - start).count();
}

using bench::Figures;
using bench::figures;

// One warm-up run of each, then `runs` runs of each, alternating so both see the same machine.
void compare(const char* title, const std::vector<std::string>& ours,
             const std::vector<std::vector<std::string>>& theirs, const stdfs::path& cwd,
             int runs) {
  auto run_theirs = [&] {
    double total = 0;
    for (const auto& argv : theirs) total += timed(argv, cwd);
    return total;
  };
  timed(ours, cwd);
  run_theirs();
  std::vector<double> a;
  std::vector<double> b;
  for (int i = 0; i < runs; ++i) {
    a.push_back(timed(ours, cwd));
    b.push_back(run_theirs());
  }
  Figures fa = figures(a);
  Figures fb = figures(b);
  fmt::print("{}\n", title);
  fmt::print("  tolvex-test   min {:.3f}s  median {:.3f}s\n", fa.min, fa.median);
  fmt::print("  runner alone  min {:.3f}s  median {:.3f}s\n", fb.min, fb.median);
  fmt::print("  ratio (median) {:.2f}x   ratio (min) {:.2f}x   added (median) {:.0f} ms\n",
             fa.median / fb.median, fa.min / fb.min, (fa.median - fb.median) * 1000);
}

// A crate of `tests` tests, each of which first waits `wait_ms` milliseconds (a stand-in for
// tests that do some work; cargo runs them on parallel threads).
void write_crate(const stdfs::path& root, int tests, int wait_ms) {
  common::fs::write_file(root / "tolvex-test.yaml",
                         "projects:\n  crates:\n    path: warm\n    packages:\n      warm:\n"
                         "        manifest: warm/Cargo.toml\n        kinds: [unit]\n");
  common::fs::write_file(root / "warm/Cargo.toml",
                         "[package]\nname = \"warm\"\nversion = \"0.1.0\"\nedition = \"2021\"\n\n"
                         "[workspace]\n");
  std::string lib = "pub fn square(x: u64) -> u64 { x * x }\n\n#[cfg(test)]\nmod tests {\n";
  std::string wait =
      wait_ms > 0
          ? fmt::format("std::thread::sleep(std::time::Duration::from_millis({})); ", wait_ms)
          : std::string();
  for (int i = 0; i < tests; ++i) {
    lib += fmt::format(
        "    #[test]\n    fn square_{0}() {{ {2}assert_eq!(super::square({0}), {1}); }}\n", i,
        static_cast<uint64_t>(i) * i, wait);
  }
  lib += "}\n";
  common::fs::write_file(root / "warm/src/lib.rs", lib);
}

void write_cmake(const stdfs::path& root, int tests) {
  common::fs::write_file(root / "tolvex-test.yaml",
                         "projects:\n  native:\n    path: native\n    packages:\n      sq:\n"
                         "        adapter: cmake\n        manifest: native/CMakeLists.txt\n"
                         "        kinds: [unit]\n");
  std::string cmake =
      "cmake_minimum_required(VERSION 3.20)\nproject(sq C)\nenable_testing()\n"
      "add_executable(native-tests tests.c)\n";
  for (int i = 0; i < tests; ++i) {
    cmake += fmt::format("add_test(NAME square_{0} COMMAND native-tests {0})\n", i);
  }
  cmake +=
      "get_property(all DIRECTORY PROPERTY TESTS)\n"
      "set_tests_properties(${all} PROPERTIES LABELS unit)\n";
  common::fs::write_file(root / "native/CMakeLists.txt", cmake);
  common::fs::write_file(root / "native/tests.c",
                         "#include <stdlib.h>\nstatic long square(long x) { return x * x; }\n"
                         "int main(int argc, char **argv) {\n"
                         "  long x = argc > 1 ? atol(argv[1]) : 0;\n"
                         "  return square(x) == x * x ? 0 : 1;\n}\n");
}

}  // namespace

int main(int argc, char** argv) {
  int runs = argc > 1 ? std::atoi(argv[1]) : 7;
  int tests = argc > 2 ? std::atoi(argv[2]) : 40;
  if (runs < 1 || tests < 1) {
    fmt::print(stderr, "usage: bench_warm_packages [RUNS [TESTS]]\n");
    return 2;
  }
  stdfs::path tool = bench::built_tool();
  stdfs::path work = common::fs::make_temp_dir("tolvex-bench-warm");
  bench::set_run_env();
  std::vector<std::string> ours = {tool.string(), "--no-open", "--no-coverage", "--quiet"};

  // The tool adds a fixed cost to each run: a crate whose tests take no time shows it whole,
  // one whose tests take a few tenths of a second shows what it comes to for real tests.
  for (int wait_ms : {0, 50}) {
    stdfs::path crate = work / fmt::format("crate-{}", wait_ms);
    write_crate(crate, tests, wait_ms);
    // The target directory the tool keeps for the crate's workspace, shared by cargo alone.
    stdfs::path target = crate / "target/tolvex-test/cargo/warm";
    setenv("CARGO_TARGET_DIR", target.c_str(), 1);
    std::string title =
        wait_ms == 0 ? fmt::format("cargo crate, {} tests, warm", tests)
                     : fmt::format("cargo crate, {} tests of {} ms each, warm", tests, wait_ms);
    compare(title.c_str(), ours,
            {{"cargo", "test", "--manifest-path", (crate / "warm/Cargo.toml").string()}}, crate,
            runs);
    unsetenv("CARGO_TARGET_DIR");
  }

  stdfs::path project = work / "cmake";
  write_cmake(project, tests);
  // The build tree the tool keeps for the package without coverage, made by a first run.
  timed(ours, project);
  stdfs::path build;
  for (const auto& entry :
       stdfs::directory_iterator(project / "target/tolvex-test/build/native/sq")) {
    if (entry.path().filename().string().rfind("plain-", 0) == 0) build = entry.path();
  }
  compare(fmt::format("CMake project, {} CTest tests, warm", tests).c_str(), ours,
          {{"cmake", "--build", build.string(), "--parallel", "2"},
           {"ctest", "--test-dir", build.string(), "-L", "^unit$"}},
          project, runs);

  std::error_code ec;
  stdfs::remove_all(work, ec);
  return 0;
}
