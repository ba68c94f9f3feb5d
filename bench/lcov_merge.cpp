// Merges many large LCOV files with the tool's merge and with Debian's
// `lcov --add-tracefile` on the same files, and prints both times and their ratio.
//
//   bench_lcov_merge [FILES [SOURCES [LINES]]]
//
// FILES inputs (default 16), each covering the same SOURCES source files (default 200) of
// LINES lines (default 400), with functions every 20 lines and two branches every 10 lines:
// what a run with many packages and phases leaves in its coverage directory. Needs `lcov`
// on PATH for the comparison; without it only the tool's time is printed.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/fs.hpp"
#include "tool/adapters/lcov.hpp"
#include "tool/coverage.hpp"

extern char** environ;

namespace {

namespace stdfs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::string generate(int file, int sources, int lines) {
  // One test name for all, so lcov merges the records instead of keeping one per test.
  std::string out = "TN:\n";
  uint64_t seed = 0x9E3779B97F4A7C15ull * static_cast<uint64_t>(file + 1);
  auto next = [&] {
    seed ^= seed << 13;
    seed ^= seed >> 7;
    seed ^= seed << 17;
    return seed;
  };
  for (int s = 0; s < sources; ++s) {
    out += fmt::format("SF:/workspace/crates/c{:03}/src/module_{:04}.rs\n", s % 40, s);
    for (int f = 1; f <= lines; f += 20) out += fmt::format("FN:{},fn_{}_{}\n", f, s, f);
    for (int f = 1; f <= lines; f += 20) {
      out += fmt::format("FNDA:{},fn_{}_{}\n", next() % 3, s, f);
    }
    for (int l = 1; l <= lines; ++l) {
      out += fmt::format("DA:{},{}\n", l, next() % 4 == 0 ? 0 : next() % 1000);
      if (l % 10 == 0) {
        out += fmt::format("BRDA:{},0,0,{}\n", l, next() % 5);
        uint64_t taken = next() % 5;
        if (taken == 0) {
          out += fmt::format("BRDA:{},0,1,-\n", l);
        } else {
          out += fmt::format("BRDA:{},0,1,{}\n", l, taken);
        }
      }
    }
    out += "end_of_record\n";
  }
  return out;
}

bool on_path(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "";
  size_t start = 0;
  while (start <= dirs.size()) {
    size_t colon = dirs.find(':', start);
    size_t length = colon == std::string::npos ? std::string::npos : colon - start;
    std::string dir = dirs.substr(start, length);
    if (!dir.empty() && ::access((stdfs::path(dir) / program).c_str(), X_OK) == 0) return true;
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  return false;
}

// Runs a program with its output discarded; returns its exit status.
int run_quiet(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  std::vector<std::string> copy = args;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return 127;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  int files = argc > 1 ? std::atoi(argv[1]) : 16;
  int sources = argc > 2 ? std::atoi(argv[2]) : 200;
  int lines = argc > 3 ? std::atoi(argv[3]) : 400;
  if (files < 1 || sources < 1 || lines < 1) {
    std::fprintf(stderr, "usage: %s [FILES [SOURCES [LINES]]]\n", argv[0]);
    return 2;
  }

  stdfs::path dir = tolvex::common::fs::make_temp_dir("bench-lcov-merge");
  std::vector<stdfs::path> inputs;
  uint64_t bytes = 0;
  for (int f = 0; f < files; ++f) {
    std::string text = generate(f, sources, lines);
    bytes += text.size();
    inputs.push_back(dir / fmt::format("pkg{:03}.lcov", f));
    tolvex::common::fs::write_file(inputs.back(), text);
  }
  fmt::print("inputs: {} files, {} sources x {} lines each, {:.1f} MiB in all\n", files, sources,
             lines, static_cast<double>(bytes) / (1024.0 * 1024.0));

  stdfs::path ours = dir / "ours.lcov";
  auto start = Clock::now();
  tolvex::adapters::lcov::merge(inputs, ours);
  double ours_s = seconds_since(start);
  auto summary = tolvex::summary_for_lcov(ours, {});
  fmt::print("tolvex merge:          {:8.3f} s  (lines {}/{}, functions {}/{})\n", ours_s,
             summary.lines_hit, summary.lines_found, summary.functions_hit,
             summary.functions_found);

  int status = 0;
  if (on_path("lcov")) {
    stdfs::path theirs = dir / "lcov.info";
    std::vector<std::string> args = {"lcov", "-q", "--rc", "lcov_branch_coverage=1"};
    for (const auto& input : inputs) {
      args.push_back("--add-tracefile");
      args.push_back(input.string());
    }
    args.push_back("--output-file");
    args.push_back(theirs.string());
    start = Clock::now();
    int rc = run_quiet(args);
    double lcov_s = seconds_since(start);
    if (rc != 0) {
      fmt::print("lcov --add-tracefile failed with status {}\n", rc);
      status = 1;
    } else {
      // lcov states its counters; the tool's own (lenient) reader sums them the same way.
      auto theirs_summary = tolvex::summary_for_lcov(theirs, {});
      fmt::print("lcov --add-tracefile:  {:8.3f} s  (lines {}/{}, functions {}/{})\n", lcov_s,
                 theirs_summary.lines_hit, theirs_summary.lines_found,
                 theirs_summary.functions_hit, theirs_summary.functions_found);
      fmt::print("ratio lcov / tolvex:   {:8.1f}x\n", ours_s > 0 ? lcov_s / ours_s : 0.0);
      if (!(theirs_summary == summary)) {
        fmt::print("warning: the two merges disagree\n");
        status = 1;
      }
    }
  } else {
    fmt::print("lcov not found on PATH: no comparison\n");
  }

  std::error_code ec;
  stdfs::remove_all(dir, ec);
  return status;
}
