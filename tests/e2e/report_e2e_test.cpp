// The reports of a run: the HTML pages in the run's reports directory and the terminal summary.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/test_support.hpp"

namespace tolvex {
namespace {

using testing::slurp;

namespace stdfs = std::filesystem;

// The default script exits 1, so the single package fails; the second test passes its own script
// to get a passing package.
void write_repo(const testing::TempDir& dir, const std::string& script = "exit 1\n") {
  testing::write_command_package(dir, script);
}

testing::Ran tolvex(const stdfs::path& cwd, const std::vector<std::string>& args) {
  return testing::tolvex(args, testing::tool_env(cwd));
}

// Expects exactly one run directory under runs and returns it, or an empty path when there is none
// so the caller never indexes an empty vector; directory_iterator throws if the runs directory is
// missing.
stdfs::path only_run(const stdfs::path& root) {
  std::vector<stdfs::path> runs;
  for (const auto& entry : stdfs::directory_iterator(root / "target/tolvex-test/runs")) {
    runs.push_back(entry.path());
  }
  EXPECT_EQ(runs.size(), 1u);
  return runs.empty() ? stdfs::path() : runs[0];
}

TEST(Reports, ARunWritesBothPagesAndPrintsTheSummary) {
  testing::TempDir dir;
  write_repo(dir);
  testing::Ran ran = tolvex(dir.path(), {});
  EXPECT_EQ(ran.status, 1) << ran.out << ran.err;
  // Both report steps are announced in this order, back to back.
  EXPECT_NE(ran.out.find("==> report snapshot\n==> html report\n"), std::string::npos) << ran.out;
  stdfs::path run = only_run(dir.path());
  std::string id = run.filename().string();
  // The run id is searched for only after the summary header, so the match comes from the summary
  // line and not from earlier output.
  size_t head = ran.out.find("\ntolvex-test FAIL ");
  ASSERT_NE(head, std::string::npos) << ran.out;
  EXPECT_NE(ran.out.find("run:" + id, head), std::string::npos) << ran.out;
  EXPECT_NE(ran.out.find("pkg 0/1 fail:1"), std::string::npos) << ran.out;
  EXPECT_EQ(ran.err.find("warning: could not open html report"), std::string::npos) << ran.err;

  stdfs::path reports = run / "reports";
  EXPECT_TRUE(stdfs::is_regular_file(reports / "phases.html"));
  std::string index = testing::expanded_index_page(slurp(reports / "index.html"));
  EXPECT_NE(index.find("<title>tolvex-test report</title>"), std::string::npos);
  EXPECT_NE(index.find("<span class=\"fail\">tolvex-test FAIL</span> | pkg 0/1 <span "
                       "class=\"fail\">pkg-fail:1</span>"),
            std::string::npos)
      << index.substr(0, 2000);
  EXPECT_NE(index.find("<tr><td>tools</td><td>checks</td>"), std::string::npos);
  EXPECT_NE(index.find("<a href=\"phases.html\">"), std::string::npos);
}

// The package passes, so the exit status of 1 can come only from the failed page write.
TEST(Reports, AFailedWriteFailsThePassingRootButTheSummaryFollows) {
  testing::TempDir dir;
  // The test leaves a directory where the index page goes.
  write_repo(dir, "mkdir -p \"$TOLVEX_TEST_REPORT_DIR/index.html\"\n");
  testing::Ran ran = tolvex(dir.path(), {});
  EXPECT_EQ(ran.status, 1) << ran.out << ran.err;
  stdfs::path run = only_run(dir.path());
  EXPECT_NE(ran.err.find("warning: html report failed: write " +
                         (run / "reports" / "index.html").string() + ": "),
            std::string::npos)
      << ran.err;
  // The summary still reports OK, since it reflects the tests, not the report write.
  EXPECT_NE(ran.out.find("\ntolvex-test OK "), std::string::npos) << ran.out;
  // The latest link is still made even though the report failed.
  EXPECT_TRUE(stdfs::is_symlink(dir.path() / "target/tolvex-test/latest"));
}

TEST(Reports, NoHtmlAndQuiet) {
  testing::TempDir dir;
  write_repo(dir);
  // --quiet drops the "==> " step lines and --no-html skips the pages, but the run directory is
  // still created, which only_run relies on.
  testing::Ran ran = tolvex(dir.path(), {"--no-html", "--quiet"});
  EXPECT_EQ(ran.status, 1) << ran.out << ran.err;
  EXPECT_EQ(ran.out.find("==> "), std::string::npos) << ran.out;
  EXPECT_NE(ran.out.find("tolvex-test FAIL"), std::string::npos) << "the summary is always printed";
  EXPECT_FALSE(stdfs::exists(only_run(dir.path()) / "reports" / "index.html"));
}

}  // namespace
}  // namespace tolvex
