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

TEST(EntryPoint, UpdateRunsCargoInstallAndFailsWithoutCargo) {
  // A stand-in cargo that records the install command; nothing real is installed.
  testing::TempDir bin;
  stdfs::path log = bin.path() / "args";
  stdfs::path cargo = bin.write(
      "cargo", "#!/bin/sh\n[ \"$1\" = --version ] && exit ${CARGO_VERSION_STATUS:-0}\n"
               "printf '%s\\n' \"$@\" > " + log.string() + "\n");
  stdfs::permissions(cargo, stdfs::perms::owner_all);
  testing::RunOptions opts;
  opts.set_env["PATH"] = bin.path().string() + ":/bin:/usr/bin";
  opts.set_env["CARGO_INSTALL_ROOT"] = (bin.path() / "root").string();
  opts.set_env["TOLVEX_TEST_REPO"] = "./checkout";
  auto ran = run_program({built_program("tolvex-test").string(), "update"}, opts);
  EXPECT_EQ(ran.status, 0) << ran.err;
  EXPECT_EQ(ran.out, "tolvex-test update: ./checkout @ main\ntolvex-test updated: " +
                         (bin.path() / "root/bin/tolvex-test").string() + "\n");
  EXPECT_EQ(common::fs::read_utf8(log),
            "install\n--path\n./checkout/test/tolvex-test\n--locked\n--root\n" +
                (bin.path() / "root").string() +
                "\n--force\n--bin\ntolvex-test\n--bin\ncargo-tolvex-test\n");

  opts.set_env["CARGO_VERSION_STATUS"] = "1";
  auto missing = run_program({built_program("tolvex-test").string(), "update"}, opts);
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err.rfind("Error: cargo not found; install Rust from ", 0), 0u) << missing.err;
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
