// The reports of one run that holds every kind of row (tests/fixtures/report-run): passed,
// failed, skipped and made-up statuses, HTTP records, rows without a full name, names with
// markup, terminal escapes, wide characters and blanks, multi-line messages, attachments and
// covered sources. Its integration phase then spoils what the unit phase left behind: it
// deletes an attachment and a covered source, points the unit request at "/" and adds a
// source outside the repository to the unit coverage. The report has to get past all of it,
// in the terminal and in a real browser.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/git_support.hpp"
#include "tests/support/npm_support.hpp"
#include "tests/support/test_support.hpp"

namespace tolvex {
namespace {

using testing::slurp;

namespace stdfs = std::filesystem;
using testing::Ran;
using testing::RunOptions;
using testing::TempDir;

using testing::git;

Ran tolvex(const stdfs::path& root, const std::vector<std::string>& args) {
  return testing::tolvex(args, testing::tool_env(root));
}

// One repository made from the fixture, with a branch that changes a covered file, run once
// plain and once with -v. Every test of the suite reads these two runs.
class ReportRun : public ::testing::Test {
 protected:
  struct Runs {
    TempDir dir;
    stdfs::path root;
    Ran plain;
    stdfs::path plain_reports;
    Ran verbose;
  };
  static Runs* runs;

  static void SetUpTestSuite() {
    runs = new Runs;
    runs->root = runs->dir.path() / "repo";
    stdfs::copy(testing::source_dir() / "tests/fixtures/report-run", runs->root,
                stdfs::copy_options::recursive);
    git(runs->root, {"init", "-q", "-b", "main"});
    git(runs->root, {"add", "-A"});
    git(runs->root, {"commit", "-q", "-m", "base"});
    git(runs->root, {"checkout", "-q", "-b", "feature"});
    std::ofstream(runs->root / "shop/api/src/lib.rs", std::ios::app)
        << "\npub fn added() -> u32 {\n    discount(7)\n}\n";
    git(runs->root, {"commit", "-q", "-a", "-m", "work"});

    runs->plain = tolvex(runs->root, {});
    runs->plain_reports = stdfs::canonical(runs->root / "target/tolvex-test/latest/reports");
    // The first run deleted a covered source; the second run starts from the same tree.
    git(runs->root, {"checkout", "-q", "--", "shop/api/src/gone.rs"});
    runs->verbose = tolvex(runs->root, {"-v"});
  }
  static void TearDownTestSuite() {
    delete runs;
    runs = nullptr;
  }

  // The output with the repository path and the run ids replaced by placeholders.
  static std::string normalized(std::string text) {
    std::string root = runs->root.string();
    for (size_t at = text.find(root); at != std::string::npos; at = text.find(root, at)) {
      text.replace(at, root.size(), "{root}");
    }
    return std::regex_replace(text, std::regex("[0-9]{8}-[0-9]{6}-[0-9a-f]{6}"), "{run}");
  }
};

ReportRun::Runs* ReportRun::runs = nullptr;

// One bad input never loses the report: each is left out with a warning naming its file,
// both pages and the summary are written, and the root fails only because its tests did.
TEST_F(ReportRun, SpoiledInputsAreLeftOutWithAWarningAndTheReportStands) {
  const Ran& ran = runs->plain;
  EXPECT_EQ(ran.status, 1) << ran.out << ran.err;
  EXPECT_EQ(ran.err.find("html report failed"), std::string::npos) << ran.err;
  stdfs::path unit = runs->plain_reports / "adapters/shop/api/unit";
  EXPECT_NE(ran.err.find("warning: report skips attachment " + (unit / "trace.zip").string() +
                         ": No such file or directory"),
            std::string::npos)
      << ran.err;
  stdfs::path gone = runs->root / "shop/api/src/gone.rs";
  EXPECT_NE(ran.err.find("warning: report skips covered source " + gone.string() +
                         ": No such file or directory"),
            std::string::npos)
      << ran.err;

  std::string index = testing::expanded_index_page(slurp(runs->plain_reports / "index.html"));
  std::string phases = testing::expanded_phases_page(slurp(runs->plain_reports / "phases.html"));
  EXPECT_NE(index.find("shop/api/src/lib.rs"), std::string::npos);
  EXPECT_NE(phases.find("shop/api/src/lib.rs: 3/4 covered lines"), std::string::npos);
  // The rewritten request root does not open the rest of the machine to the page.
  EXPECT_EQ(phases.find("/etc/hostname"), std::string::npos);
  EXPECT_NE(phases.find("shot.png"), std::string::npos) << "the other attachment stays";

  // Made-up statuses count as failures; the two unnamed records stay two rows.
  EXPECT_NE(ran.out.find("tests run:13 skip:2 fail:6 ok:53%"), std::string::npos) << ran.out;
  const std::string label = "data-label=\"unnamed orders api shop\"";
  size_t unnamed = 0;
  for (size_t at = index.find(label); at != std::string::npos; at = index.find(label, at + 1)) {
    ++unnamed;
  }
  EXPECT_EQ(unnamed, 2u) << "two rows in the grouped list, of which the page makes the flat one";

  // No terminal control reaches the terminal or the pages.
  for (const std::string* text : {&ran.out, &ran.err, static_cast<const std::string*>(&index),
                                  static_cast<const std::string*>(&phases)}) {
    EXPECT_EQ(text->find('\x1b'), std::string::npos);
    EXPECT_EQ(text->find('\x07'), std::string::npos);
  }
  EXPECT_EQ(index.find("<script>alert"), std::string::npos);
  EXPECT_EQ(phases.find("<img src=x"), std::string::npos);
}

// The phases page the run made, which takes what each run's import found while the run's files
// stand as they were imported and reads them where the integration phase spoiled them, is the
// page that reading every file gives.
TEST_F(ReportRun, ThePhasesPageIsWhatReadingTheRunsFilesGives) {
  const stdfs::path reports = stdfs::canonical(runs->root / "target/tolvex-test/latest/reports");
  const std::string made = slurp(reports / "phases.html");
  EXPECT_EQ(testing::phases_page_made_again(reports, runs->root), made);
}

// The terminal summaries of the run, byte for byte: columns stay aligned around wide
// characters and emoji, escapes are gone, multi-line messages keep their indentation and the
// report path stands whole on its own line. TOLVEX_UPDATE_GOLDEN=1 rewrites the files.
TEST_F(ReportRun, TerminalSummariesMatchTheGoldenFiles) {
  struct Golden {
    const char* file;
    const Ran* ran;
  } goldens[] = {{"summary.txt", &runs->plain}, {"verbose.txt", &runs->verbose}};
  for (const Golden& g : goldens) {
    stdfs::path path = testing::source_dir() / "tests/fixtures/report-run-golden" / g.file;
    std::string got = normalized(g.ran->out);
    if (std::getenv("TOLVEX_UPDATE_GOLDEN") != nullptr) std::ofstream(path) << got;
    EXPECT_EQ(got, slurp(path)) << g.file << "\n" << got;
  }
}

// The pages in headless Chromium: filters, status, tags, sort, view and theme switches and a
// jump link work, a changed file's rows are built when it is opened and equal those built at
// load before, no script from a name runs, no console or page error appears, and nothing
// scrolls sideways at 1440 or 420 pixels. Screenshots go to report-screenshots in the build
// tree.
TEST_F(ReportRun, PagesWorkInABrowser) {
  stdfs::path package = testing::installed_npm_fixture("report-browser");
  // The installation is keyed by its lock file; the script itself is taken fresh each time.
  stdfs::copy_file(testing::npm_fixture_source("report-browser") / "check-report.mjs",
                   package / "check-report.mjs", stdfs::copy_options::overwrite_existing);
  stdfs::path shots = stdfs::path(TOLVEX_BIN_DIR) / "report-screenshots";
  RunOptions opts;
  opts.cwd = package;
  opts.set_env = testing::npm_env();
  // The changed files' rows as the index page built them at load, before it built them when a
  // file is opened, for this fixture's run.
  stdfs::path goldens = testing::source_dir() / "tests/fixtures/report-run-golden";
  // The test cases, likewise, as it built them at load before it built them as they come into
  // view.
  Ran ran = testing::run_program(
      {"node", "check-report.mjs", runs->plain_reports.string(), shots.string(),
       (goldens / "changes-rows.json").string(), (goldens / "test-cases.json").string()},
      opts);
  EXPECT_EQ(ran.status, 0) << ran.out << ran.err;
  for (const char* shot :
       {"index-1440.png", "index-420.png", "phases-1440.png", "phases-420.png"}) {
    EXPECT_TRUE(stdfs::is_regular_file(shots / shot)) << shot;
  }
}

}  // namespace
}  // namespace tolvex
