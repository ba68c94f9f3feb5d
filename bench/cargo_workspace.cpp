// Times the tool on a cargo workspace of several members against cargo-llvm-cov and cargo
// test over the same workspace, in the same run:
//
//   - warm, with coverage: `tolvex-test` against one `cargo llvm-cov --workspace` run (as users
//     run it, and with `--no-clean`, which keeps its build as the tool does);
//   - cold, with coverage: the same two with every target directory removed first;
//   - warm, without coverage: `tolvex-test --no-coverage` against `cargo test --workspace`.
//
//   bench_cargo_workspace [RUNS [MEMBERS]]
//
// RUNS timed runs of each warm case (default 5, after one warm-up run each; cold cases run
// (RUNS + 1) / 2 times), MEMBERS library members (default 6) besides a binary package at the
// workspace root that uses them all. Each member has 20 unit tests and a file of tests under
// tests/; the workspace is written into a temporary directory and its configuration is made by
// the tool itself. Prints min and median of both and the ratios of the medians.

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "bench/bench_support.hpp"
#include "common/fs.hpp"

namespace {

namespace common = tolvex::common;
namespace stdfs = std::filesystem;
using Argv = std::vector<std::string>;

// Runs `argv` in `cwd` with output discarded; returns the seconds it took. A failing run ends
// the benchmark: its figure would measure nothing.
double timed(const Argv& argv, const stdfs::path& cwd) {
  bench::Timed ran = bench::run_timed(argv, cwd);
  if (ran.status != 0) {
    fmt::print(stderr, "{} failed in {}\n", fmt::join(argv, " "), cwd.string());
    std::exit(1);
  }
  return ran.seconds;
}

using bench::Figures;
using bench::figures;

struct Side {
  const char* label;
  Argv argv;
};

// Runs each side once to warm up (unless `prepare` makes every run cold), then `runs` times
// each, alternating so that all see the same machine; `prepare` runs before every run.
void compare(const std::string& title, const std::vector<Side>& sides, const stdfs::path& cwd,
             int runs, const std::function<void()>& prepare = {}) {
  if (!prepare) {
    for (const Side& side : sides) timed(side.argv, cwd);
  }
  std::vector<std::vector<double>> times(sides.size());
  for (int i = 0; i < runs; ++i) {
    for (size_t s = 0; s < sides.size(); ++s) {
      if (prepare) prepare();
      times[s].push_back(timed(sides[s].argv, cwd));
    }
  }
  fmt::print("{}\n", title);
  std::vector<Figures> all;
  for (size_t s = 0; s < sides.size(); ++s) {
    all.push_back(figures(times[s]));
    fmt::print("  {:<36} min {:7.3f}s  median {:7.3f}s\n", sides[s].label, all[s].min,
               all[s].median);
  }
  for (size_t s = 1; s < sides.size(); ++s) {
    fmt::print("  ratio (median) against {}: {:.2f}x\n", sides[s].label,
               all[0].median / all[s].median);
  }
}

// A workspace whose root is a binary package using MEMBERS library members; member i calls
// member i - 1, so each one's tests run code of another.
void write_workspace(const stdfs::path& root, int members) {
  std::string deps;
  std::string uses;
  for (int m = 0; m < members; ++m) {
    deps += fmt::format("m{0} = {{ path = \"crates/m{0}\" }}\n", m);
    uses += fmt::format(" + m{}::score({})", m, m);
  }
  common::fs::write_file(root / "Cargo.toml",
                         "[package]\nname = \"app\"\nversion = \"0.1.0\"\nedition = \"2021\"\n\n"
                         "[dependencies]\n" +
                             deps + "\n[workspace]\nmembers = [\"crates/*\"]\n");
  common::fs::write_file(root / "src/main.rs",
                         "fn total() -> u64 { 0" + uses +
                             " }\nfn main() { println!(\"{}\", total()); }\n"
                             "#[cfg(test)]\nmod tests {\n  #[test]\n  fn totals() { "
                             "assert!(super::total() > 0); }\n}\n");
  for (int m = 0; m < members; ++m) {
    stdfs::path crate = root / fmt::format("crates/m{}", m);
    std::string manifest =
        fmt::format("[package]\nname = \"m{}\"\nversion = \"0.1.0\"\nedition = \"2021\"\n", m);
    if (m > 0)
      manifest += fmt::format("\n[dependencies]\nm{0} = {{ path = \"../m{0}\" }}\n", m - 1);
    common::fs::write_file(crate / "Cargo.toml", manifest);
    std::string lib =
        m > 0 ? fmt::format("pub fn score(x: u64) -> u64 {{ m{}::score(x) + x * {} }}\n", m - 1,
                            m + 1)
              : "pub fn score(x: u64) -> u64 { x + 1 }\n";
    for (int f = 0; f < 20; ++f) {
      lib += fmt::format(
          "pub fn f{0}(x: u64) -> u64 {{\n    if x % {1} == 0 {{ x / {1} }} else {{ x * {0} + 1 "
          "}}\n}}\n",
          f, f + 2);
    }
    lib += "\n#[cfg(test)]\nmod tests {\n";
    for (int f = 0; f < 20; ++f) {
      lib += fmt::format("    #[test]\n    fn f{0}_works() {{ assert!(super::f{0}({1}) > 0); }}\n",
                         f, f + 3);
    }
    lib += "}\n";
    common::fs::write_file(crate / "src/lib.rs", lib);
    common::fs::write_file(
        crate / "tests/score.rs",
        fmt::format("#[test]\nfn scores() {{ assert!(m{0}::score(3) > 3); }}\n", m));
  }
}

}  // namespace

int main(int argc, char** argv) {
  int runs = argc > 1 ? std::atoi(argv[1]) : 5;
  int members = argc > 2 ? std::atoi(argv[2]) : 6;
  if (runs < 1 || members < 1) {
    fmt::print(stderr, "usage: bench_cargo_workspace [RUNS [MEMBERS]]\n");
    return 2;
  }
  stdfs::path tool = bench::built_tool();
  stdfs::path work = common::fs::make_temp_dir("tolvex-bench-cargo");
  stdfs::path root = work / "app";
  write_workspace(root, members);
  bench::set_run_env();
  unsetenv("CARGO_TARGET_DIR");
  for (const char* tool_name : {"llvm-cov", "llvm-profdata"}) {
    std::string path = fmt::format("/usr/lib/llvm-22/bin/{}", tool_name);
    if (stdfs::exists(path)) {
      setenv(tool_name[5] == 'c' ? "LLVM_COV" : "LLVM_PROFDATA", path.c_str(), 1);
    }
  }
  // The tool's own shared target directories, and cargo-llvm-cov's default one.
  const stdfs::path ours_target = root / "target/tolvex-test/cargo";
  const stdfs::path theirs_cov_target = root / "target/llvm-cov-target";
  Argv ours = {tool.string(), "--no-open", "--quiet"};
  Argv ours_plain = {tool.string(), "--no-open", "--quiet", "--no-coverage"};
  stdfs::path lcov = work / "workspace.lcov";
  Argv llvm_cov = {"cargo", "llvm-cov", "--workspace", "--lcov", "--output-path", lcov.string()};
  Argv llvm_cov_kept = llvm_cov;
  llvm_cov_kept.push_back("--no-clean");

  std::string what =
      fmt::format("cargo workspace of {} members and a root binary package", members);
  compare(what + ", warm, with coverage",
          {{"tolvex-test", ours},
           {"cargo llvm-cov --workspace", llvm_cov},
           {"cargo llvm-cov --workspace --no-clean", llvm_cov_kept}},
          root, runs);
  compare(what + ", cold, with coverage",
          {{"tolvex-test", ours}, {"cargo llvm-cov --workspace", llvm_cov}}, root, (runs + 1) / 2,
          [&] {
            std::error_code ec;
            stdfs::remove_all(ours_target, ec);
            stdfs::remove_all(theirs_cov_target, ec);
          });
  compare(what + ", warm, without coverage",
          {{"tolvex-test --no-coverage", ours_plain},
           {"cargo test --workspace", {"cargo", "test", "--workspace"}}},
          root, runs);
  std::error_code ec;
  stdfs::remove_all(work, ec);
  return 0;
}
