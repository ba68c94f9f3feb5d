#include "common/subprocess.hpp"

#include <gtest/gtest.h>

#include "common/error.hpp"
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

}  // namespace
}  // namespace tolvex::common::subprocess
