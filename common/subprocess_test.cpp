#include "common/subprocess.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "common/cancel.hpp"
#include "common/env.hpp"
#include "common/error.hpp"
#include "tests/support/process_support.hpp"
#include "tests/support/test_support.hpp"

namespace tolvex::common::subprocess {
namespace {

TEST(Subprocess, CapturesBothStreamsTheStatusAndRunsInTheGivenDirectory) {
  testing::TempDir dir;
  // More than a pipe's buffer on standard error must not stall the child.
  Captured ran = run_capture({"sh", "-c", "pwd; head -c 200000 /dev/zero >&2; exit 3"}, dir.path());
  EXPECT_EQ(ran.status, 3);
  EXPECT_EQ(ran.out, dir.path().string() + "\n");
  EXPECT_EQ(ran.err.size(), 200000u);
  EXPECT_EQ(run_inherit({"sh", "-c", "kill -TERM $$"}, std::nullopt), 128 + 15);
  EXPECT_EQ(run_inherit({"true"}, dir.path()), 0);
}

TEST(Subprocess, AChildThatCannotStartIsAnError) {
  testing::TempDir dir;
  auto message = [](auto&& f) {
    try {
      f();
    } catch (const Error& e) {
      return e.joined();
    }
    return std::string("<no error>");
  };
  EXPECT_EQ(message([] { run_capture({"tolvex-no-such-program"}, std::nullopt); }),
            "No such file or directory (os error 2)");
  EXPECT_EQ(message([&] { run_inherit({"true"}, dir.path() / "missing"); }),
            "No such file or directory (os error 2)");
}

TEST(Subprocess, ChildrenStartedWhileAnotherThreadSetsVariablesAllStart) {
  // The phase loop exports variables on the main thread while git runs on workers. Each new
  // name makes setenv move the environment's array and free the old one, which a child still
  // being started from it would read.
  std::atomic<bool> done{false};
  std::thread setter([&] {
    for (int round = 0; !done; ++round) {
      for (int i = 0; i < 200; ++i) env::set(fmt::format("TOLVEX_RACE_{}_{}", round, i), "x");
      for (int i = 0; i < 200; ++i) env::unset(fmt::format("TOLVEX_RACE_{}_{}", round, i));
    }
  });
  int started = 0;
  for (int i = 0; i < 300; ++i) {
    try {
      if (run_capture({"sh", "-c", "echo ok"}, std::nullopt).out == "ok\n") ++started;
    } catch (const Error& e) {
      ADD_FAILURE() << e.joined();
    }
  }
  done = true;
  setter.join();
  EXPECT_EQ(started, 300);
}

TEST(Subprocess, ACancelStopsTheChildUnlessItMustFinish) {
  // In a forked copy, whose cancel flag is set by SIGTERM as in a run.
  testing::TempDir dir;
  std::filesystem::path done = dir.path() / "done";
  std::string script = "sleep 0.5; touch '" + done.string() + "'";
  struct Case {
    OnCancel on_cancel;
    bool capture;
    std::string outcome;
    bool finished;
  } cases[] = {
      {OnCancel::Stop, false, "cancelled by SIGTERM", false},
      {OnCancel::Stop, true, "cancelled by SIGTERM", false},
      {OnCancel::Finish, false, "status 0", true},
      {OnCancel::Finish, true, "status 0", true},
  };
  for (const Case& c : cases) {
    std::filesystem::remove(done);
    testing::TempDir out;
    std::filesystem::path said = out.path() / "said";
    int status = testing::in_child_process([&] {
      cancel::request(SIGTERM);
      std::string outcome;
      try {
        int code = c.capture ? run_capture({"sh", "-c", script}, std::nullopt, c.on_cancel).status
                             : run_inherit({"sh", "-c", script}, std::nullopt, c.on_cancel);
        outcome = "status " + std::to_string(code);
      } catch (const Error& e) {
        outcome = e.joined();
      }
      out.write("said", outcome);
      return 0;
    });
    ASSERT_EQ(status, 0);
    std::ifstream in(said);
    std::string outcome((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(outcome, c.outcome) << c.capture;
    // A stopped child never got to the end of its work.
    EXPECT_EQ(std::filesystem::exists(done), c.finished) << c.capture;
  }
}

}  // namespace
}  // namespace tolvex::common::subprocess
