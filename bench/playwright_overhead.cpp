// Runs one generated Playwright package through tolvex-test (the "ui" runner its generated
// configuration gets) and through `npx playwright test` (the way its users run it today) on
// the same specs, alternating, and prints both median times and their ratio.
//
//   bench_playwright_overhead [SPECS [TESTS [ROUNDS]]]
//
// SPECS spec files (default 8) of TESTS tests each (default 5), each test filling a page with
// `page.setContent` in Debian's Chromium (/usr/bin/chromium), timed over ROUNDS rounds
// (default 3). The package uses the lock file of the npm fixture
// tests/fixtures/npm/playwright-app and is installed once with `npm ci` (cache ~/.npm). The
// tool also writes its JSON report, imports attachments and writes its terminal and HTML
// reports.

#include <fmt/format.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "bench/bench_support.hpp"
#include "common/fs.hpp"

namespace {

namespace stdfs = std::filesystem;

void write(const stdfs::path& p, const std::string& text) {
  tolvex::common::fs::write_file(p, text);
}

void make_package(const stdfs::path& pkg, int specs, int tests) {
  stdfs::path fixture = stdfs::path(TOLVEX_SOURCE_DIR) / "tests/fixtures/npm/playwright-app";
  stdfs::create_directories(pkg);
  for (const char* f : {"package.json", "package-lock.json", "playwright.config.ts"}) {
    stdfs::copy_file(fixture / f, pkg / f, stdfs::copy_options::overwrite_existing);
  }
  for (int s = 0; s < specs; ++s) {
    std::string text = "import { expect, test } from \"@playwright/test\";\n\n";
    for (int t = 0; t < tests; ++t) {
      text += fmt::format(
          "test(\"shows item {0}-{1}\", async ({{ page }}) => {{\n"
          "  await page.setContent(\"<ul><li id='i{1}'>item {0}-{1}</li></ul>\");\n"
          "  await expect(page.locator(\"#i{1}\")).toHaveText(\"item {0}-{1}\");\n"
          "}});\n\n",
          s, t);
    }
    write(pkg / fmt::format("tests/list{:02}.spec.ts", s), text);
  }
}

}  // namespace

int main(int argc, char** argv) {
  int specs = argc > 1 ? std::atoi(argv[1]) : 8;
  int tests = argc > 2 ? std::atoi(argv[2]) : 5;
  int rounds = argc > 3 ? std::atoi(argv[3]) : 3;
  stdfs::path tool = bench::built_tool();
  stdfs::path root = bench::work_dir(argv[0], "playwright");
  stdfs::remove_all(root);
  stdfs::create_directories(root);
  make_package(root, specs, tests);
  std::map<std::string, std::string> npm_env = {{"npm_config_audit", "false"},
                                                {"npm_config_fund", "false"},
                                                {"npm_config_update_notifier", "false"},
                                                {"PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD", "1"}};
  if (bench::run_timed({"npm", "ci"}, root, npm_env).status != 0) {
    fmt::print(stderr, "npm ci failed in {}\n", root.string());
    return 1;
  }
  std::map<std::string, std::string> tool_env = bench::tool_env();
  tool_env.insert(npm_env.begin(), npm_env.end());
  std::vector<std::string> npx = {"npx", "playwright", "test"};
  std::vector<std::string> ours = {tool.string(), "--no-open", "--kinds", "ui"};

  // The first run generates the configuration; both get one warm-up run.
  bench::Timed first = bench::run_timed(ours, root, tool_env);
  bench::Timed direct = bench::run_timed(npx, root, npm_env);
  if (first.status != 0 || direct.status != 0) {
    fmt::print(stderr, "a warm-up run failed (tolvex-test status {}, npx {}) in {}\n", first.status,
               direct.status, root.string());
    return 1;
  }
  auto [t_ours, t_npx] = bench::alternating_medians(
      rounds,
      [&] {
        bench::clear_runs(root);
        return bench::run_timed(ours, root, tool_env);
      },
      [&] { return bench::run_timed(npx, root, npm_env); });
  fmt::print("playwright package: {} specs, {} tests, median of {} rounds\n", specs, specs * tests,
             rounds);
  fmt::print("npx playwright test : {:.3f} s\n", t_npx.seconds);
  fmt::print("tolvex-test         : {:.3f} s\n", t_ours.seconds);
  fmt::print("ratio tolvex-test / npx playwright test: {:.3f}\n",
             t_npx.seconds > 0 ? t_ours.seconds / t_npx.seconds : 0);
  return 0;
}
