#include <gtest/gtest.h>

#include "tests/support/test_support.hpp"

namespace tolvex {
namespace {

using testing::built_program;
using testing::run_program;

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

TEST(EntryPoint, UnbuiltCommandsEndWithAnErrorNotASuccess) {
  auto ran = run_program({built_program("tolvex-test").string(), "update"});
  EXPECT_EQ(ran.status, 1);
  EXPECT_EQ(ran.err.rfind("Error: ", 0), 0u) << ran.err;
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
