/*
 * Checks run identifiers against fixed instants around leap days and the non-leap 2100. Also
 * checks the layout create makes under relative and absolute runs bases, the error context when a
 * file blocks creation, the environment export of paths with invalid UTF-8, and the "latest" link
 * being replaced by a later run and refused when a real directory stands in its place.
 */
#include "tool/run_dir.hpp"

#include <gtest/gtest.h>

#include <regex>

#include "common/env.hpp"
#include "common/error.hpp"
#include "common/fs.hpp"
#include "tests/support/process_support.hpp"
#include "tests/support/test_support.hpp"
#include "tool/coverage.hpp"

namespace tolvex {
namespace {

using testing::TempDir;

TEST(RunId, UtcCalendarAndHexPart) {
  struct Case {
    uint64_t secs;
    uint32_t nanos;
    std::string id;
  };
  std::vector<Case> cases = {
      {0, 0, "19700101-000000-000000"},
      {951782400, 255, "20000229-000000-0000ff"},
      {4107542399, 999999999, "21000228-235959-9ac9ff"},
      {4107542400, 0, "21000301-000000-000000"},  // 2100 is no leap year
      {1735689599, 0, "20241231-235959-000000"},  // day 366 of a leap year
      {1709251199, 0x10000ff, "20240229-235959-0000ff"},
      {1709251200, 0, "20240301-000000-000000"},
  };
  for (const auto& c : cases) EXPECT_EQ(run_id_at(c.secs, c.nanos), c.id) << c.secs;
}

TEST(RunId, ClockNowHasTheShape) {
  EXPECT_TRUE(std::regex_match(new_run_id(), std::regex(R"(\d{8}-\d{6}-[0-9a-f]{6})")));
}

TEST(RunDirCreate, RelativeBaseUnderRootAndAbsoluteBaseAlone) {
  TempDir root;
  RunDir run = RunDir::create(root.path(), "target/tolvex-test/runs");
  EXPECT_EQ(run.dir, root.path() / "target/tolvex-test/runs" / run.id);
  EXPECT_EQ(run.reports, run.dir / "reports");
  EXPECT_EQ(run.coverage, run.dir / "coverage");
  EXPECT_TRUE(common::fs::is_dir(run.reports));
  EXPECT_TRUE(common::fs::is_dir(run.coverage));
  // create makes no targets directory; targets_dir only joins names.
  EXPECT_FALSE(common::fs::exists(run.dir / "targets"));
  EXPECT_EQ(run.targets_dir("api"), run.dir / "targets" / "api");
  // The coverage paths of a project agree with the run's own names.
  auto paths = CoveragePaths::make(run, "api");
  EXPECT_EQ(paths.targets, run.targets_dir("api"));
  EXPECT_EQ(paths.coverage, run.coverage / "api");

  TempDir elsewhere;
  // With an absolute base the root is never joined, so a root that does not exist is harmless, and
  // the link lands in the base's parent.
  RunDir absolute = RunDir::create("/nonexistent-root", elsewhere.path() / "runs");
  EXPECT_EQ(absolute.dir, elsewhere.path() / "runs" / absolute.id);
  EXPECT_TRUE(common::fs::is_dir(absolute.coverage));
  absolute.update_latest_symlink("/nonexistent-root", elsewhere.path() / "runs");
  EXPECT_EQ(stdfs::read_symlink(elsewhere.path() / "latest"), absolute.dir);
}

TEST(RunDirCreate, UncreatableDirectoryNamesIt) {
  TempDir root;
  // A regular file where a directory is needed makes creation under "blocked/runs" fail.
  root.write("blocked", "a file where the runs base should be");
  try {
    RunDir::create(root.path(), "blocked/runs");
    FAIL() << "no error";
  } catch (const common::Error& e) {
    // The chain holds the "create" context and the underlying OS error beneath it.
    ASSERT_GE(e.chain().size(), 2u);
    EXPECT_TRUE(e.message().starts_with("create " + (root.path() / "blocked/runs").string()))
        << e.message();
    // The reports directory is created first, so it is the one named.
    EXPECT_TRUE(e.message().ends_with("/reports")) << e.message();
  }
}

TEST(RunDirEnv, ExportsRunAndReportDirectories) {
  testing::ScopedEnv run_dir("TOLVEX_TEST_RUN_DIR", std::nullopt);
  testing::ScopedEnv report_dir("TOLVEX_TEST_REPORT_DIR", std::nullopt);
  RunDir run{"x", "/tmp/runs/x", "/tmp/runs/x/reports", "/tmp/runs/x/coverage"};
  run.export_env();
  EXPECT_EQ(common::env::get("TOLVEX_TEST_RUN_DIR"), "/tmp/runs/x");
  EXPECT_EQ(common::env::get("TOLVEX_TEST_REPORT_DIR"), "/tmp/runs/x/reports");
  // Byte 0xff is not valid UTF-8 and comes back as the three bytes of U+FFFD.
  RunDir odd{"y", "/tmp/r\xff", "/tmp/r\xff/reports", "/tmp/r\xff/coverage"};
  odd.export_env();
  EXPECT_EQ(common::env::get("TOLVEX_TEST_RUN_DIR"), "/tmp/r\xEF\xBF\xBD");
}

TEST(RunDirLatest, SecondRunReplacesTheLinkAndADirectoryInTheWayFails) {
  TempDir root;
  const stdfs::path base = "target/tolvex-test/runs";
  const stdfs::path link = root.path() / "target/tolvex-test/latest";
  // update_latest_symlink reads only dir, so reports and coverage stay empty.
  RunDir first{"a", root.path() / base / "a", {}, {}};
  RunDir second{"b", root.path() / base / "b", {}, {}};
  first.update_latest_symlink(root.path(), base);
  EXPECT_EQ(stdfs::read_symlink(link), first.dir);
  second.update_latest_symlink(root.path(), base);
  EXPECT_EQ(stdfs::read_symlink(link), second.dir);
  // A trailing separator names the same runs base.
  first.update_latest_symlink(root.path(), "target/tolvex-test/runs/");
  EXPECT_EQ(stdfs::read_symlink(link), first.dir);

  // A real directory in place of the link survives unlink, so create_symlink fails, and the final
  // check confirms the directory was left alone.
  stdfs::remove(link);
  stdfs::create_directories(link);
  try {
    second.update_latest_symlink(root.path(), base);
    FAIL() << "no error";
  } catch (const common::Error& e) {
    // The message is the symlink context alone, naming the link and its target.
    EXPECT_EQ(e.message(),
              "symlink " + link.string() + " -> " + second.dir.string());
  }
  EXPECT_TRUE(common::fs::is_dir(link));
}

}  // namespace
}  // namespace tolvex
