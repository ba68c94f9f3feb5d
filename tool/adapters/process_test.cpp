#include "tool/adapters/process.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "common/error.hpp"
#include "common/fs.hpp"
#include "tests/support/test_support.hpp"
#include "tool/adapters/interrupt.hpp"
#include "tests/support/process_support.hpp"

namespace tolvex::adapters::process {
namespace {

using testing::alive_after_a_while;
using testing::in_child_process;
using testing::read_pids;
using testing::start_child_process;
using testing::TempDir;
using testing::wait_child_process;
using testing::wait_for_file;

Command sh(const std::string& script) { return Command{"sh", {"-c", script}, {}, {}, {}}; }

std::string slurp(const stdfs::path& p) { return common::fs::read_bytes(p); }

std::string capture_error(Command command, const stdfs::path& log_base, uint64_t timeout,
                          bool own_group) {
  try {
    capture(std::move(command), log_base, timeout, own_group);
  } catch (const common::Error& e) {
    return e.joined();
  }
  return "no error";
}

TEST(Capture, OutcomeIsTheExitStatusAndOutputGoesToTheLogs) {
  TempDir dir;
  struct Case {
    std::string script;
    bool outcome;
  };
  for (const Case& c : {Case{"exit 0", true}, Case{"exit 3", false}, Case{"kill -9 $$", false}}) {
    EXPECT_EQ(capture(sh(c.script), dir.path() / "logs" / "step", 60, false), c.outcome)
        << c.script;
  }
  capture(sh("echo out; echo err >&2"), dir.path() / "logs" / "step", 60, true);
  EXPECT_EQ(slurp(dir.path() / "logs" / "step.stdout"), "out\n");
  EXPECT_EQ(slurp(dir.path() / "logs" / "step.stderr"), "err\n");
  // A second run with the same base overwrites both files.
  capture(sh("echo again"), dir.path() / "logs" / "step", 60, false);
  EXPECT_EQ(slurp(dir.path() / "logs" / "step.stdout"), "again\n");
  EXPECT_EQ(slurp(dir.path() / "logs" / "step.stderr"), "");
}

TEST(Capture, GivesTheChildItsDirectoryEnvironmentAndInput) {
  TempDir dir;
  stdfs::path input = dir.write("in.txt", "from stdin");
  stdfs::create_directories(dir.path() / "work");
  Command c = sh("pwd; echo \"$TOLVEX_CAPTURE_VAR\"; cat; echo");
  c.cwd = dir.path() / "work";
  c.env["TOLVEX_CAPTURE_VAR"] = "set by caller";
  c.stdin_file = input;
  ASSERT_TRUE(capture(c, dir.path() / "step", 60, false));
  EXPECT_EQ(slurp(dir.path() / "step.stdout"),
            (dir.path() / "work").string() + "\nset by caller\nfrom stdin\n");
  // Without an input file standard input is the null device.
  ASSERT_TRUE(capture(sh("cat"), dir.path() / "step", 60, false));
  EXPECT_EQ(slurp(dir.path() / "step.stdout"), "");
}

TEST(Capture, ProgramsAreFoundOnTheChildsPath) {
  TempDir dir;
  stdfs::path tool = dir.write("bin/only-here", "#!/bin/sh\necho found\n");
  stdfs::permissions(tool, stdfs::perms::owner_all);
  Command c{"only-here", {}, {}, {{"PATH", (dir.path() / "bin").string() + ":/usr/bin:/bin"}}, {}};
  ASSERT_TRUE(capture(c, dir.path() / "step", 60, false));
  EXPECT_EQ(slurp(dir.path() / "step.stdout"), "found\n");
}

TEST(Capture, StartAndLogFailures) {
  TempDir dir;
  struct Case {
    Command command;
    stdfs::path base;
    std::string error;
  };
  stdfs::path not_dir = dir.write("file", "");
  std::vector<Case> cases = {
      {Command{"tolvex-no-such-program", {}, {}, {}, {}}, dir.path() / "a",
       "start test process: No such file or directory (os error 2)"},
      {Command{"", {}, {}, {}, {}}, dir.path() / "a",
       "start test process: No such file or directory (os error 2)"},
      {Command{"true", {}, dir.path() / "missing", {}, {}}, dir.path() / "a",
       "start test process: No such file or directory (os error 2)"},
      {Command{"true", {}, {}, {}, {}}, stdfs::path("a"), "log directory"},
      {Command{"true", {}, {}, {}, {}}, not_dir / "a", "Not a directory (os error 20)"},
      {Command{"true", {}, {}, {}, dir.path() / "no-input"}, dir.path() / "a",
       "No such file or directory (os error 2)"},
  };
  for (auto& c : cases) {
    EXPECT_EQ(capture_error(c.command, c.base, 60, true), c.error) << c.command.program;
  }
}

TEST(Capture, TimeOutStopsTheWholeGroupAndNamesTheLogBase) {
  TempDir dir;
  stdfs::path pids = dir.path() / "pids";
  // Two grandchildren and a shell that waits for them.
  std::string tree = fmt::format("sleep 1000 & echo $! >>{0}; sleep 1000 & echo $! >>{0}; wait",
                                 pids.string());
  EXPECT_EQ(capture_error(sh(tree), dir.path() / "adapter", 1, true),
            fmt::format("test process cancelled or exceeded 1s; see {}",
                        (dir.path() / "adapter").string()));
  auto tree_pids = read_pids(pids);
  ASSERT_EQ(tree_pids.size(), 2u);
  for (pid_t p : tree_pids) EXPECT_FALSE(alive_after_a_while(p)) << p;

  // A time-out of 0 stops at the first poll, and the error names 0.
  EXPECT_EQ(capture_error(sh("sleep 1000"), dir.path() / "zero", 0, true),
            fmt::format("test process cancelled or exceeded 0s; see {}",
                        (dir.path() / "zero").string()));
}

TEST(Capture, MembersThatOutliveTheStoppedChildAreKilledWithItsGroup) {
  TempDir dir;
  stdfs::path pids = dir.path() / "pids";
  // The grandchild ignores SIGTERM; the shell itself ends on it.
  std::string tree = fmt::format(
      "sh -c 'trap \"\" TERM; while :; do sleep 1; done' & echo $! >>{0}; wait", pids.string());
  EXPECT_NE(capture_error(sh(tree), dir.path() / "t", 1, true), "no error");
  auto tree_pids = read_pids(pids);
  ASSERT_EQ(tree_pids.size(), 1u);
  EXPECT_FALSE(alive_after_a_while(tree_pids[0]));
}

TEST(Capture, ChildThatIgnoresTheStopIsKilledAfterTheGracePeriod) {
  // The one test that waits out the whole grace period.
  TempDir dir;
  stdfs::path pids = dir.path() / "pids";
  std::string tree = fmt::format(
      "trap '' TERM; sleep 1000 & echo $! >>{0}; echo $$ >>{0}; while :; do sleep 1; done",
      pids.string());
  EXPECT_EQ(capture_error(sh(tree), dir.path() / "t", 1, true),
            fmt::format("test process cancelled or exceeded 1s; see {}",
                        (dir.path() / "t").string()));
  auto tree_pids = read_pids(pids);
  ASSERT_EQ(tree_pids.size(), 2u);
  for (pid_t p : tree_pids) EXPECT_FALSE(alive_after_a_while(p)) << p;
}

TEST(Capture, CancelFlagStopsTheChildWithTheTimeOutMessage) {
  TempDir dir;
  CANCELLED.store(true);
  std::string error = capture_error(sh("sleep 1000"), dir.path() / "c", 1800, true);
  CANCELLED.store(false);
  EXPECT_EQ(error, fmt::format("test process cancelled or exceeded 1800s; see {}",
                               (dir.path() / "c").string()));
}

TEST(Capture, ChildStartsWithNoBlockedOrIgnoredSignals) {
  // In a process where the watcher blocks SIGINT and SIGTERM and SIGPIPE is ignored.
  TempDir dir;
  int status = in_child_process([&] {
    install_cancellation();
    ::signal(SIGPIPE, SIG_IGN);
    bool ok = capture(Command{"grep", {"-E", "^Sig(Blk|Ign)", "/proc/self/status"}, {}, {}, {}},
                      dir.path() / "sig", 60, true);
    return ok ? 0 : 1;
  });
  ASSERT_EQ(status, 0);
  EXPECT_EQ(slurp(dir.path() / "sig.stdout"),
            "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n");
}

TEST(Interrupt, SigintOrSigtermSetsTheFlagAndStopsTheRunningTree) {
  for (int sig : {SIGINT, SIGTERM}) {
    TempDir dir;
    stdfs::path pids = dir.path() / "pids";
    std::string tree = fmt::format(
        "sleep 1000 & echo $! >>{0}.tmp; sleep 1000 & echo $! >>{0}.tmp; mv {0}.tmp {0}; wait",
        pids.string());
    pid_t child = start_child_process([&] {
      install_cancellation();
      std::string error = capture_error(sh(tree), dir.path() / "adapter", 1800, true);
      bool expected = error == fmt::format("test process cancelled or exceeded 1800s; see {}",
                                           (dir.path() / "adapter").string());
      // Further signals neither end the process nor change anything.
      ::kill(::getpid(), SIGINT);
      ::kill(::getpid(), SIGTERM);
      return expected && CANCELLED.load() ? 0 : 1;
    });
    wait_for_file(pids);
    ::kill(child, sig);
    EXPECT_EQ(wait_child_process(child), 0) << sig;
    for (pid_t p : read_pids(pids)) EXPECT_FALSE(alive_after_a_while(p)) << p;
  }
}

}  // namespace
}  // namespace tolvex::adapters::process
