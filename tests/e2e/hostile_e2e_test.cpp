// The built tool on repositories whose content works against it: links that loop, files that
// are not what their names say, names that try to climb out of the run directory.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/test_support.hpp"

namespace tolvex {
namespace {

namespace stdfs = std::filesystem;
using testing::built_program;
using testing::Ran;
using testing::RunOptions;
using testing::TempDir;

std::string slurp(const stdfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

RunOptions run_env(const stdfs::path& cwd) {
  RunOptions opts;
  opts.cwd = cwd;
  opts.set_env["CI"] = "1";
  opts.set_env["TOLVEX_TEST_SKIP_DOCKER"] = "1";
  opts.set_env["TOLVEX_TEST_SKIP_COVERAGE"] = "1";
  opts.unset_env = {"TOLVEX_TEST_WORKSPACE_ROOT", "TOLVEX_TEST_RUN_DIR", "TOLVEX_TEST_RUN_ID",
                    "TOLVEX_TEST_REPORT_DIR",     "TOLVEX_TEST_PHASE",   "NO_COLOR"};
  return opts;
}

Ran tolvex(const std::vector<std::string>& args, const RunOptions& opts) {
  std::vector<std::string> argv = {built_program("tolvex-test").string()};
  argv.insert(argv.end(), args.begin(), args.end());
  return testing::run_program(argv, opts);
}

TEST(HostileRepository, LinkedDirectoriesGiveEachPackageOnce) {
  TempDir dir;
  dir.write("crate/Cargo.toml", "[package]\nname = 'crate' # the only one\nversion = \"0.1.0\"\n");
  dir.write("crate/src/lib.rs", "");
  for (int i = 0; i < 8; ++i) {
    stdfs::create_directory_symlink(dir.path() / "crate", dir.path() / ("l" + std::to_string(i)));
  }
  stdfs::create_directories(dir.path() / "loops");
  stdfs::create_directory_symlink(dir.path(), dir.path() / "loops" / "up");
  stdfs::create_directory_symlink(".", dir.path() / "loops" / "a");
  stdfs::create_directory_symlink(".", dir.path() / "loops" / "b");
  Ran ran = tolvex({"--init-only"}, run_env(dir.path()));
  ASSERT_EQ(ran.status, 0) << ran.out << ran.err;
  EXPECT_NE(ran.out.find("(1 projects, 1 packages)"), std::string::npos) << ran.out;
  std::string yaml = slurp(dir.path() / "tolvex-test.yaml");
  EXPECT_NE(yaml.find("  crate:\n"), std::string::npos) << yaml;
  EXPECT_EQ(yaml.find('\''), std::string::npos) << yaml;
  EXPECT_EQ(yaml.find('#'), std::string::npos) << yaml;
}

TEST(HostileRepository, ARegeneratedConfigurationKeepsTheOldFile) {
  TempDir dir;
  dir.write("crate/Cargo.toml", "[package]\nname = \"crate\"\nversion = \"0.1.0\"\n");
  dir.write("crate/src/lib.rs", "");
  const std::string hand =
      "# my notes\nprojects:\n  gone:\n    packages:\n      gone:\n"
      "        manifest: gone/Cargo.toml\n";
  dir.write("tolvex-test.yaml", hand);
  Ran ran = tolvex({"--init-only"}, run_env(dir.path()));
  ASSERT_EQ(ran.status, 0) << ran.out << ran.err;
  stdfs::path backup = dir.path() / "tolvex-test.yaml.bak";
  EXPECT_EQ(slurp(backup), hand);
  EXPECT_NE(ran.out.find("the old file is kept as " + backup.string() + "\n"), std::string::npos)
      << ran.out;
}

// A repository with one project "tools" whose package "checks" runs `check.sh` through the
// command adapter in the unit phase.
void write_command_repo(const TempDir& dir, const std::string& script) {
  dir.write("tolvex-test.yaml",
            "projects:\n"
            "  tools:\n"
            "    path: tools\n"
            "    packages:\n"
            "      checks:\n"
            "        manifest: tools/checks/check.sh\n"
            "        kinds: [unit]\n"
            "        unit:\n"
            "          adapter: command\n"
            "          command: sh\n"
            "          args: [check.sh]\n");
  dir.write("tools/checks/check.sh", script);
}

// The run's one adapter output directory.
stdfs::path unit_output(const stdfs::path& root) {
  stdfs::path runs = root / "target" / "tolvex-test" / "runs";
  for (const auto& run : stdfs::directory_iterator(runs)) {
    return run.path() / "reports" / "adapters" / "tools" / "checks" / "unit";
  }
  return {};
}

TEST(HostileRepository, WhatACommandPlantsInItsOutputDirectoryIsNeverFollowed) {
  TempDir victim_dir;
  stdfs::path victim = victim_dir.write("victim", "precious\n");
  struct Case {
    std::string name, script;
    int status;
    std::string err;  // expected on stderr
  } cases[] = {
      {"a link at result.json",
       "ln -s '" + victim.string() + "' \"$TOLVEX_TEST_ADAPTER_OUTPUT/result.json\"\n", 1,
       "command must write TOLVEX_TEST_ADAPTER_OUTPUT/result.json: is a symbolic link, not a "
       "regular file"},
      {"a FIFO at adapter.stdout",
       "rm -f \"$TOLVEX_TEST_ADAPTER_OUTPUT/adapter.stdout\"\n"
       "mkfifo \"$TOLVEX_TEST_ADAPTER_OUTPUT/adapter.stdout\"\n",
       1, "adapter.stdout: not a regular file"},
      {"a malformed record pair deeper down",
       "mkdir -p \"$TOLVEX_TEST_ADAPTER_OUTPUT/build\"\n"
       "echo nope >\"$TOLVEX_TEST_ADAPTER_OUTPUT/build/result.json\"\n"
       "echo '{}' >\"$TOLVEX_TEST_ADAPTER_OUTPUT/build/request.json\"\n",
       0, ""},
  };
  for (const Case& c : cases) {
    TempDir dir;
    write_command_repo(dir, c.script);
    Ran ran = tolvex({"--no-open"}, run_env(dir.path()));
    EXPECT_EQ(ran.status, c.status) << c.name << "\n" << ran.out << ran.err;
    EXPECT_NE(ran.err.find(c.err), std::string::npos) << c.name << "\n" << ran.err;
    EXPECT_EQ(ran.err.find("report skips"), std::string::npos) << c.name << "\n" << ran.err;
    EXPECT_EQ(slurp(victim), "precious\n") << c.name;
    // The record is the tool's own, a regular file, and the summary still follows.
    stdfs::path record = unit_output(dir.path()) / "result.json";
    EXPECT_TRUE(stdfs::is_regular_file(stdfs::symlink_status(record))) << c.name;
    EXPECT_EQ(nlohmann::json::parse(slurp(record))["package"], "checks") << c.name;
    EXPECT_NE(ran.out.find("checks"), std::string::npos) << c.name;
  }
}

}  // namespace
}  // namespace tolvex
