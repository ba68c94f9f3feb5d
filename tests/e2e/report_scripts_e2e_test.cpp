// The report's scripts as they stand in the source tree (common/report_shell_*.js and the
// phases page's expanders in tool/report/*.js), the files the build embeds into the pages byte
// for byte: each runs in Node on a page stand-in, and ESLint (installed from the report-lint
// fixture's lock file) finds nothing in them.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/npm_support.hpp"
#include "tests/support/test_support.hpp"

namespace tolvex {
namespace {

namespace stdfs = std::filesystem;
using testing::Ran;
using testing::RunOptions;

std::vector<std::string> report_scripts() {
  std::vector<std::string> found;
  for (const char* dir : {"common", "tool/report"}) {
    for (const auto& entry : stdfs::directory_iterator(testing::source_dir() / dir)) {
      if (entry.path().extension() == ".js") found.push_back(entry.path().string());
    }
  }
  std::sort(found.begin(), found.end());
  return found;
}

TEST(ReportScripts, EachRunsInNodeAndHooksItsListeners) {
  std::vector<std::string> scripts = report_scripts();
  ASSERT_GE(scripts.size(), 8u);
  std::vector<std::string> argv{
      "node", (testing::source_dir() / "tests/support/load_report_scripts.mjs").string()};
  argv.insert(argv.end(), scripts.begin(), scripts.end());
  Ran ran = testing::run_program(argv);
  EXPECT_EQ(ran.status, 0) << ran.out << ran.err;
}

TEST(ReportScripts, PassEslint) {
  stdfs::path package = testing::installed_npm_fixture("report-lint");
  // The installation is keyed by its lock file; the configuration is taken fresh each time.
  stdfs::copy_file(testing::npm_fixture_source("report-lint") / "eslint.config.js",
                   package / "eslint.config.js", stdfs::copy_options::overwrite_existing);
  std::vector<std::string> argv{"node",
                                (package / "node_modules/eslint/bin/eslint.js").string(),
                                "--max-warnings",
                                "0",
                                "-c",
                                (package / "eslint.config.js").string()};
  std::vector<std::string> scripts = report_scripts();
  argv.insert(argv.end(), scripts.begin(), scripts.end());
  RunOptions opts;
  opts.cwd = testing::source_dir();
  opts.set_env = testing::npm_env();
  Ran ran = testing::run_program(argv, opts);
  EXPECT_EQ(ran.status, 0) << ran.out << ran.err;
}

}  // namespace
}  // namespace tolvex
