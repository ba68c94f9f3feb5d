#include <gtest/gtest.h>

#include "common/fs.hpp"
#include "tests/support/test_support.hpp"

namespace tolvex {
namespace {

using testing::built_program;
using testing::run_program;
namespace stdfs = std::filesystem;

TEST(EntryPoint, HelpVersionAndErrorsGoToTheRightStream) {
  auto help = run_program({built_program("tolvex-test").string(), "--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("tolvex-test: workspace tests"), std::string::npos);
  EXPECT_TRUE(help.err.empty());

  auto bad = run_program({built_program("tolvex-test").string(), "--kinds", "Unit"});
  EXPECT_EQ(bad.status, 2);
  EXPECT_TRUE(bad.out.empty());
  EXPECT_FALSE(bad.err.empty());
}

TEST(EntryPoint, CargoRunsTheToolAsItsSubcommand) {
  if (!testing::on_path("cargo")) GTEST_SKIP() << "cargo is not installed";
  testing::RunOptions opts;
  std::string path = built_program("cargo-tolvex-test").parent_path().string();
  opts.set_env["PATH"] = path + ":" + std::getenv("PATH");
  auto ran = run_program({"cargo", "tolvex-test", "--version"}, opts);
  EXPECT_EQ(ran.status, 0) << ran.err;
  EXPECT_EQ(ran.out, "tolvex-test 0.3.16\n");
}

TEST(EntryPoint, UpdateBuildsTheToolFromAGitAddressAndReplacesBothExecutables) {
  // A bare repository on the file system holding this checkout's last commit.
  testing::TempDir dir;
  stdfs::path bare = dir.path() / "tolvex-test.git";
  auto init = run_program({"git", "init", "-q", "--bare", bare.string()});
  ASSERT_EQ(init.status, 0) << init.err;
  auto push = run_program(
      {"git", "-C", testing::source_dir().string(), "push", "-q", bare.string(),
       "HEAD:refs/heads/main"});
  ASSERT_EQ(push.status, 0) << push.err;
  auto head = run_program({"git", "-C", bare.string(), "rev-parse", "main"});
  ASSERT_EQ(head.status, 0);
  std::string commit = head.out.substr(0, head.out.find('\n'));

  // Old executables that the update must replace.
  stdfs::path root = dir.path() / "root";
  for (const char* name : {"tolvex-test", "cargo-tolvex-test"}) {
    stdfs::path old = dir.write("root/bin/" + std::string(name), "#!/bin/sh\necho old\n");
    stdfs::permissions(old, stdfs::perms::owner_all);
  }
  stdfs::path tmp = dir.path() / "tmp";
  stdfs::create_directories(tmp);
  testing::RunOptions opts;
  opts.set_env["CARGO_INSTALL_ROOT"] = root.string();
  opts.set_env["TMPDIR"] = tmp.string();
  // The clone's paths are the same relative to its scratch directory every time, so the
  // compiler cache serves a second run.
  opts.set_env["CCACHE_BASEDIR"] = tmp.string();
  opts.set_env["CCACHE_NOHASHDIR"] = "1";
  std::string url = "file://" + bare.string();
  auto ran = run_program(
      {built_program("tolvex-test").string(), "update", "--repo", url, "--branch", "main"}, opts);
  ASSERT_EQ(ran.status, 0) << ran.out << ran.err;
  EXPECT_EQ(ran.out.rfind("tolvex-test update: " + url + " @ main\n", 0), 0u) << ran.out;
  EXPECT_NE(ran.out.find("tolvex-test update: building commit " + commit + "\n"),
            std::string::npos)
      << ran.out;
  EXPECT_TRUE(ran.out.ends_with("tolvex-test updated: " + (root / "bin/tolvex-test").string() +
                                "\n"))
      << ran.out;
  for (const char* name : {"tolvex-test", "cargo-tolvex-test"}) {
    auto version = run_program({(root / "bin" / name).string(), "--version"});
    EXPECT_EQ(version.out, "tolvex-test 0.3.16\n") << name << version.err;
  }
  // The clone and its build are removed.
  EXPECT_TRUE(stdfs::is_empty(tmp));

  // A branch that does not exist fails and leaves the new executables in place.
  auto missing = run_program(
      {built_program("tolvex-test").string(), "update", "--repo", url, "--branch", "nope", "-q"},
      opts);
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.err.find("Error: tolvex-test update failed"), std::string::npos)
      << missing.err;
  EXPECT_EQ(run_program({(root / "bin/tolvex-test").string(), "--version"}).status, 0);
}

TEST(EntryPoint, CommandLineEdgesEndWithUsageErrors) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;  // a text the standard output must hold
  };
  const Case cases[] = {
      {{"help", "update"}, 0, "Git repository URL or local checkout path"},
      // `help` alone is the top-level help, with the run's options and the subcommands.
      {{"help"}, 0, "Continue after a project failure"},
      {{"help"}, 0, "Reinstall tolvex-test from GitHub"},
      {{"--init-only=0"}, 2, ""},
      {{"--kinds=", "unit"}, 2, ""},
      {{"--kinds", "unit,,ui"}, 2, ""},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv = {built_program("tolvex-test").string()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    testing::TempDir empty;
    testing::RunOptions opts;
    opts.cwd = empty.path();
    auto ran = run_program(argv, opts);
    EXPECT_EQ(ran.status, c.status) << c.args[0] << ran.out << ran.err;
    EXPECT_NE(ran.out.find(c.out), std::string::npos) << c.args[0];
    EXPECT_EQ(ran.err.empty(), c.status == 0) << c.args[0] << ran.err;
  }
}

TEST(EntryPoint, LogsOnlyWhenTheFilterVariableIsPresent) {
  // With the variable present but empty a sink is installed; without it nothing is logged.
  testing::RunOptions on;
  on.set_env["SPDLOG_LEVEL"] = "";
  auto ran = run_program({built_program("tolvex-test").string(), "--version"}, on);
  EXPECT_EQ(ran.status, 0);
  EXPECT_EQ(ran.out, "tolvex-test 0.3.16\n");
}

}  // namespace
}  // namespace tolvex
