#include "tool/update.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "common/error.hpp"
#include "common/fs.hpp"
#include "tests/support/process_support.hpp"
#include "tests/support/test_support.hpp"

namespace tolvex {
namespace {

using testing::ScopedEnv;
using testing::TempDir;
using testing::error_of;
namespace stdfs = std::filesystem;

TEST(InstallRoot, EnvironmentFirstThenTheExecutable) {
  struct Case {
    std::optional<std::string> cargo_root, install_dir;
    std::string want;
  };
  std::vector<Case> cases = {
      {"/opt/cargo", "/usr/local/bin", "/opt/cargo"},
      {"", "/usr/local/bin", "/usr/local"},  // an empty CARGO_INSTALL_ROOT is skipped
      {std::nullopt, "/usr/local/bin/", "/usr/local"},
      {std::nullopt, "/", "INSTALL_DIR has no parent"},
  };
  for (const auto& c : cases) {
    ScopedEnv root("CARGO_INSTALL_ROOT", c.cargo_root);
    ScopedEnv dir("INSTALL_DIR", c.install_dir);
    std::string got;
    try {
      got = cargo_install_root().string();
    } catch (const common::Error& e) {
      got = e.joined();
    }
    EXPECT_EQ(got, c.want);
  }
  ScopedEnv root("CARGO_INSTALL_ROOT", std::nullopt);
  ScopedEnv dir("INSTALL_DIR", "");
  // The test executable itself is not under a "bin" directory: its own directory is the root.
  EXPECT_EQ(cargo_install_root(), stdfs::read_symlink("/proc/self/exe").parent_path());

  EXPECT_EQ(install_root_for_exe("/home/u/.cargo/bin/tolvex-test"), "/home/u/.cargo");
  EXPECT_EQ(install_root_for_exe("/opt/tools/tolvex-test"), "/opt/tools");
  EXPECT_EQ(install_root_for_exe("/bin/tolvex-test"), "/");
  EXPECT_EQ(error_of([] { install_root_for_exe("/"); }),
            "tolvex-test binary has no parent directory");
}

TEST(LocalCheckout, OnlyAbsoluteAndDotSlashPaths) {
  for (std::string repo : {"/src/checkout", "./checkout", ".\\checkout"}) {
    EXPECT_TRUE(is_local_checkout(repo)) << repo;
  }
  for (std::string repo : {".", "../checkout", "~/checkout", "https://x/y.git", ""}) {
    EXPECT_FALSE(is_local_checkout(repo)) << repo;
  }
}

// A stand-in cargo first on PATH: answers --version, records the install command's arguments
// one per line and exits with $CARGO_STANDIN_STATUS.
struct CargoStandIn {
  TempDir bin;
  stdfs::path log = bin.path() / "install.args";
  ScopedEnv path{"PATH", bin.path().string() + ":/bin:/usr/bin"};
  ScopedEnv install_root{"CARGO_INSTALL_ROOT", "/opt/inst"};
  ScopedEnv repo{"TOLVEX_TEST_REPO", std::nullopt};
  ScopedEnv version{"TOLVEX_TEST_VERSION", std::nullopt};

  explicit CargoStandIn(bool working = true) {
    stdfs::path cargo = bin.path() / "cargo";
    common::fs::write_file(
        cargo, std::string("#!/bin/sh\n") +
                   (working ? "" : "exit 127\n") +
                   "if [ \"$1\" = --version ]; then echo 'cargo 1.0'; exit 0; fi\n"
                   ": > " + log.string() + "\n"
                   "for a in \"$@\"; do printf '%s\\n' \"$a\" >> " + log.string() + "; done\n"
                   "exit ${CARGO_STANDIN_STATUS:-0}\n");
    ::chmod(cargo.c_str(), 0755);
  }
  std::string args() const { return common::fs::read_utf8(log); }
};

std::string lines(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) out += w + "\n";
  return out;
}

const std::vector<std::string> kTail = {"--locked", "--root", "/opt/inst", "--force", "--bin",
                                        "tolvex-test", "--bin", "cargo-tolvex-test"};

std::vector<std::string> with_tail(std::vector<std::string> head) {
  head.insert(head.end(), kTail.begin(), kTail.end());
  return head;
}

TEST(RunUpdate, InstallCommandsForGitAndLocalCheckouts) {
  struct Case {
    std::string name;
    UpdateCli cli;
    std::optional<std::string> env_repo, env_version;
    std::vector<std::string> args;
  };
  std::vector<Case> cases = {
      {"defaults", {}, std::nullopt, std::nullopt,
       with_tail({"install", "--git", kDefaultUpdateRepo, "--branch", "main", "tolvex-test"})},
      {"environment", {}, "https://example.org/t.git", "v1",
       with_tail({"install", "--git", "https://example.org/t.git", "--branch", "v1",
                  "tolvex-test"})},
      {"empty repository variable counts as set", {}, "", std::nullopt,
       with_tail({"install", "--git", "", "--branch", "main", "tolvex-test"})},
      {"options win", {"../checkout", "dev", false}, "https://example.org/t.git", "v1",
       with_tail({"install", "--git", "../checkout", "--branch", "dev", "tolvex-test"})},
      {"local checkout ignores the branch", {"./checkout", "dev", false}, std::nullopt,
       std::nullopt, with_tail({"install", "--path", "./checkout/test/tolvex-test"})},
  };
  for (const auto& c : cases) {
    CargoStandIn cargo;
    ScopedEnv repo("TOLVEX_TEST_REPO", c.env_repo);
    ScopedEnv version("TOLVEX_TEST_VERSION", c.env_version);
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(run_update(c.cli), 0) << c.name;
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(cargo.args(), lines(c.args)) << c.name;
    std::string repo_shown = c.args[1] == "--path" ? *c.cli.repo : c.args[2];
    std::string branch_shown = c.args[1] == "--path" ? *c.cli.branch : c.args[4];
    EXPECT_EQ(out, "tolvex-test update: " + repo_shown + " @ " + branch_shown +
                       "\ntolvex-test updated: /opt/inst/bin/tolvex-test\n")
        << c.name;
  }
}

TEST(RunUpdate, QuietFailuresAndMissingCargo) {
  {
    CargoStandIn cargo;
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(run_update({std::nullopt, std::nullopt, true}), 0);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  }
  {
    CargoStandIn cargo;
    ScopedEnv status("CARGO_STANDIN_STATUS", "101");
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(error_of([] { run_update({std::nullopt, std::nullopt, false}); }),
              "tolvex-test update failed");
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "tolvex-test update: " + std::string(kDefaultUpdateRepo) + " @ main\n");
  }
  {
    // A missing cargo is reported before the install root, so a bad INSTALL_DIR stays silent.
    CargoStandIn cargo(false);
    ScopedEnv root("CARGO_INSTALL_ROOT", std::nullopt);
    ScopedEnv dir("INSTALL_DIR", "/");
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(error_of([] { run_update({}); }),
              "cargo not found; install Rust from https://rustup.rs");
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_FALSE(common::fs::exists(cargo.log));
  }
}

}  // namespace
}  // namespace tolvex
