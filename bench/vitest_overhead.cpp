// Runs one generated Vitest package with coverage through tolvex-test and through
// `npx vitest run --coverage` (the way its users run it today) on the same files, and prints
// both median times, their ratio, and the peak memory of the tool's run. The package is timed
// twice: with a Vitest configuration that sends the JSON report and the LCOV coverage where
// the tool's variables say, and as it comes, without any Vitest configuration, where the tool
// asks for both on Vitest's command line.
//
//   bench_vitest_overhead [FILES [TESTS [ROUNDS]]]
//
// FILES test files (default 40) of TESTS tests each (default 12, a third of them made by
// `it.each` with one repeated title), each file testing a source module of its own, timed over
// ROUNDS rounds (default 3). The package uses the lock file of the npm fixture
// tests/fixtures/npm/vitest-lib and is installed once with `npm ci` (cache ~/.npm). Both
// commands write the JSON report and LCOV coverage; the tool also merges coverage and writes
// its terminal and HTML reports. A second line times `node node_modules/vitest/vitest.mjs`,
// the command the tool itself starts, without npx's own start-up.

#include <fcntl.h>
#include <fmt/format.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "bench/bench_support.hpp"
#include "common/env.hpp"
#include "common/fs.hpp"

namespace {

namespace stdfs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct Timed {
  double seconds = 0;
  int status = -1;
  long max_rss_kib = 0;  // of the largest process in the started tree (node included)
};

// Runs `argv` in `cwd` with `extra` added to the environment, output to the null device.
Timed run(const std::vector<std::string>& argv, const stdfs::path& cwd,
          const std::map<std::string, std::string>& extra) {
  std::map<std::string, std::string> env = tolvex::common::env::all();
  for (const auto& [k, v] : extra) env[k] = v;
  env.erase("TOLVEX_TEST_SKIP_COVERAGE");
  std::vector<std::string> strings;
  for (const auto& [k, v] : env) strings.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& s : strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = argv;
  std::vector<char*> cargv;
  for (auto& a : args) cargv.push_back(a.data());
  cargv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::string dir = cwd.string();
  posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
  Timed timed;
  auto start = Clock::now();
  pid_t pid = 0;
  if (posix_spawnp(&pid, cargv[0], &actions, nullptr, cargv.data(), envp.data()) != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return timed;
  }
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  timed.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  timed.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  timed.max_rss_kib = usage.ru_maxrss;
  posix_spawn_file_actions_destroy(&actions);
  return timed;
}

void write(const stdfs::path& p, const std::string& text) {
  tolvex::common::fs::write_file(p, text);
}

void make_package(const stdfs::path& pkg, int files, int tests, bool configured) {
  stdfs::path fixture = stdfs::path(TOLVEX_SOURCE_DIR) / "tests/fixtures/npm/vitest-lib";
  stdfs::create_directories(pkg);
  for (const char* f : {"package.json", "package-lock.json", "vitest.config.ts"}) {
    if (!configured && std::string_view(f) == "vitest.config.ts") continue;
    stdfs::copy_file(fixture / f, pkg / f, stdfs::copy_options::overwrite_existing);
  }
  for (int f = 0; f < files; ++f) {
    std::string src = fmt::format(
        "export function scale{0}(x: number): number {{\n"
        "  if (x < 0) {{\n    return -x * {0};\n  }}\n"
        "  return x * {0};\n}}\n\n"
        "export function unused{0}(x: number): number {{\n"
        "  return x + {0};\n}}\n",
        f + 1);
    write(pkg / fmt::format("src/mod{:03}.ts", f), src);
    std::string test = fmt::format(
        "import {{ describe, expect, it }} from \"vitest\";\n"
        "import {{ scale{0} }} from \"../src/mod{1:03}\";\n\n"
        "describe(\"module {1}\", () => {{\n",
        f + 1, f);
    int looped = tests / 3;
    for (int t = 0; t < tests - looped; ++t) {
      test += fmt::format(
          "  it(\"scales {0}\", () => {{\n    expect(scale{1}({0})).toBe({0} * {1});\n  }});\n", t,
          f + 1);
    }
    test += "  it.each([";
    for (int t = 0; t < looped; ++t) test += fmt::format("{}{}", t ? ", " : "", -t - 1);
    test += fmt::format(
        "])(\"scales a negative number\", (n) => {{\n"
        "    expect(scale{0}(n)).toBe(-n * {0});\n  }});\n}});\n",
        f + 1);
    write(pkg / fmt::format("test/mod{:03}.test.ts", f), test);
  }
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// Times one package (configured or as it comes) and prints its lines; false when a run failed.
bool time_package(const stdfs::path& tool, int files, int tests, int rounds, bool configured) {
  stdfs::path root = tolvex::common::fs::make_temp_dir("bench-vitest");
  stdfs::path pkg = root / "web";
  make_package(pkg, files, tests, configured);
  write(root / "tolvex-test.yaml",
        "projects:\n  web:\n    path: web\n    packages:\n      web:\n"
        "        manifest: web/package.json\n        runtime: node\n        kinds: [unit]\n");
  std::map<std::string, std::string> npm_env = {{"npm_config_audit", "false"},
                                                {"npm_config_fund", "false"},
                                                {"npm_config_update_notifier", "false"}};
  if (run({"npm", "ci"}, pkg, npm_env).status != 0) {
    fmt::print(stderr, "npm ci failed in {}\n", pkg.string());
    return false;
  }
  stdfs::path out = root / "direct";
  std::map<std::string, std::string> vitest_env = npm_env;
  if (configured) {
    vitest_env["VITEST_JSON_REPORT"] = (out / "results.json").string();
    vitest_env["VITEST_COVERAGE_DIR"] = (out / "coverage").string();
  }
  std::map<std::string, std::string> tool_env = {{"CI", "1"}, {"TOLVEX_TEST_SKIP_DOCKER", "1"}};
  std::vector<std::string> npx = {"npx", "vitest", "run", "--coverage"};
  std::vector<std::string> node = {"node", (pkg / "node_modules/vitest/vitest.mjs").string(), "run",
                                   "--coverage"};
  std::vector<std::string> ours = {tool.string(), "--no-open"};

  // One warm-up run each (module caches, the page cache), then alternating rounds.
  Timed first = run(ours, root, tool_env);
  if (first.status != 0 || run(npx, pkg, vitest_env).status != 0) {
    fmt::print(stderr, "a warm-up run failed (tolvex-test status {}) in {}\n", first.status,
               root.string());
    return false;
  }
  std::vector<double> t_npx, t_node, t_ours;
  long rss = 0;
  for (int r = 0; r < rounds; ++r) {
    t_npx.push_back(run(npx, pkg, vitest_env).seconds);
    t_node.push_back(run(node, pkg, vitest_env).seconds);
    Timed t = run(ours, root, tool_env);
    t_ours.push_back(t.seconds);
    rss = std::max(rss, t.max_rss_kib);
  }
  double a = median(t_npx), b = median(t_node), c = median(t_ours);
  fmt::print("vitest package {}: {} files, {} tests, coverage on, median of {} rounds\n",
             configured ? "with the report in its configuration" : "without configuration", files,
             files * tests, rounds);
  fmt::print("npx vitest run --coverage : {:.3f} s\n", a);
  fmt::print("node vitest.mjs run       : {:.3f} s\n", b);
  fmt::print(
      "tolvex-test               : {:.3f} s (peak RSS of its largest process, node included: {} "
      "KiB)\n",
      c, rss);
  fmt::print("ratio tolvex-test / npx vitest : {:.3f}\n", a > 0 ? c / a : 0);
  fmt::print("ratio tolvex-test / node vitest: {:.3f}\n", b > 0 ? c / b : 0);
  std::error_code ec;
  stdfs::remove_all(root, ec);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  int files = argc > 1 ? std::atoi(argv[1]) : 40;
  int tests = argc > 2 ? std::atoi(argv[2]) : 12;
  int rounds = argc > 3 ? std::atoi(argv[3]) : 3;
  stdfs::path tool = bench::built_tool();
  for (bool configured : {true, false}) {
    if (!time_package(tool, files, tests, rounds, configured)) return 1;
  }
  return 0;
}
