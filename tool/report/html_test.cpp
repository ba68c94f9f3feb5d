/*
 * Tests the HTML report: when it opens, how it is launched, how its two pages are written, and
 * what the index page's sections contain. Small helpers at the top build an index page from
 * changed-file sections, cut out its changes section after expanding deferred blocks, count
 * deferred blocks, and save and restore environment variables. Many tests compare pieces made one
 * way with the page rendered whole, so render_report, write_report and render_test_case must stay
 * consistent byte for byte. Tests that change the environment or PATH rely on an EnvGuard going
 * out of scope to put the old values back.
 */
#include "tool/report/html.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>

#include "common/adapter.hpp"
#include "common/env.hpp"
#include "common/error.hpp"
#include "common/fs.hpp"
#include "common/report_shell.hpp"
#include "tests/support/test_support.hpp"
#include "tool/report/coverage_cell.hpp"

namespace tolvex::report {
namespace {

using testing::TempDir;

/// The number of deferred blocks of the page.
size_t deferred_blocks(const std::string& page) {
  // Each search starts one character past the last hit, so every opening tag is counted once. Only
  // the tag's start is matched, so any attributes after class="deferred" do not affect the count.
  size_t n = 0;
  const std::string open = "<script type=\"application/json\" class=\"deferred\"";
  for (size_t at = page.find(open); at != std::string::npos; at = page.find(open, at + 1)) ++n;
  return n;
}

// The index page of a run that changed `sections` and whose packages `projects` measured
// changed lines (as the report's snapshot holds them).
std::string page_with_changes(const std::vector<ProjectDiffSection>& sections,
                              const std::vector<ProjectReport>& projects = {}) {
  // Only the changed-file sections and the projects are filled in; every other part of the
  // snapshot keeps its default, empty state.
  ReportSnapshot s;
  s.diff_sections = sections;
  s.projects = projects;
  // A new JumpIndex is made for each call, so the page does not depend on any other page rendered
  // in the same test.
  JumpIndex index;
  return render_report(s, index);
}

// The changes section of an index page with its deferred blocks made, as the reader sees it.
std::string changes_section_of(const std::string& page) {
  // The deferred blocks are expanded first, because the changes markup may be held inside one of
  // them rather than in the page's plain text.
  std::string expanded = testing::expanded_index_page(page);
  // Searches backwards from the heading for the nearest "<section", so the result keeps the
  // section's own attributes. For "<section id=\"changes\"><h2>changes</h2>…", start is the
  // position of that tag.
  size_t start = expanded.rfind("<section", expanded.find("<h2>changes</h2>"));
  // The closing tag's length is added so that the returned text ends with "</section>" and not
  // just before it.
  size_t end = expanded.find("</section>", start) + std::string_view("</section>").size();
  return expanded.substr(start, end - start);
}

// Sets environment variables for one test and puts the old values back afterwards.
struct EnvGuard {
  // Holds each variable's value from before its first change, or nullopt if it was unset at that
  // point.
  std::map<std::string, std::optional<std::string>> saved;
  void set(const std::string& name, const std::optional<std::string>& value) {
    // Only the first change to a name records its value, so setting the same name twice in one
    // guard still restores the value the test started with.
    if (!saved.count(name)) saved[name] = common::env::get(name);
    if (value) {
      common::env::set(name, *value);
    } else {
      common::env::unset(name);
    }
  }
  // Values that were unset before are removed again instead of being set to an empty string.
  ~EnvGuard() {
    for (const auto& [name, value] : saved) {
      if (value) {
        common::env::set(name, *value);
      } else {
        common::env::unset(name);
      }
    }
  }
};

// The variables that the cases below cover. Every case clears all of them first, so only the one
// being tested can affect the result.
const std::vector<std::string> OPEN_VARS = {"CI", "GITHUB_ACTIONS", "GITLAB_CI", "BUILD_ID",
                                            "TOLVEX_TEST_NO_OPEN"};

// Going by these cases: CI stops the report opening only for "1" and "true", not for unset, empty,
// "0" or "FaLsE". Each listed value of GITHUB_ACTIONS, GITLAB_CI and BUILD_ID except "\xff" stops
// it. TOLVEX_TEST_NO_OPEN stops it only for "1" and "TRUE".
TEST(HtmlReport, WhenToOpen) {
  struct Case {
    std::string name;
    std::optional<std::string> value;
    bool opens;
  };
  std::vector<Case> cases = {
      {"CI", std::nullopt, true},
      {"CI", "", true},
      {"CI", "0", true},
      {"CI", "FaLsE", true},
      {"CI", "1", false},
      {"CI", "true", false},
      {"GITHUB_ACTIONS", "yes", false},
      {"GITLAB_CI", "x", false},
      {"BUILD_ID", "42", false},
      {"BUILD_ID", "\xff", true},
      {"TOLVEX_TEST_NO_OPEN", "1", false},
      {"TOLVEX_TEST_NO_OPEN", "TRUE", false},
      {"TOLVEX_TEST_NO_OPEN", "yes", true},
      {"TOLVEX_TEST_NO_OPEN", "0", true},
      {"TOLVEX_TEST_NO_OPEN", "", true},
  };
  core::Defaults defaults;
  for (const auto& c : cases) {
    // Each case gets its own guard, so its changes are undone before the next case clears the
    // variables again.
    EnvGuard env;
    for (const auto& v : OPEN_VARS) env.set(v, std::nullopt);
    env.set(c.name, c.value);
    EXPECT_EQ(should_open_report(false, defaults), c.opens)
        << c.name << "=" << c.value.value_or("<unset>");
  }
  // With all the variables cleared, only the two arguments decide the result: the report opens by
  // default, and the first argument set to true stops it, as does open_report set to false in the
  // defaults.
  EnvGuard env;
  for (const auto& v : OPEN_VARS) env.set(v, std::nullopt);
  EXPECT_TRUE(should_open_report(false, defaults));
  EXPECT_FALSE(should_open_report(true, defaults));
  defaults.open_report = false;
  EXPECT_FALSE(should_open_report(false, defaults));
}

// The script below appends each argument it receives on its own line to args.txt. It exits with 3
// when its first argument ends in bad.html, and with 0 otherwise.
TEST(HtmlReport, OpensWithTheDesktopOpener) {
  TempDir bin;
  stdfs::path record = bin.path() / "args.txt";
  // A stand-in opener that records its arguments and fails for a page named "bad.html".
  auto opener = bin.write("xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" + record.string() +
                                          "'\ncase \"$1\" in *bad.html) exit 3;; esac\nexit 0\n");
  // The script must be executable to be run by name through PATH.
  stdfs::permissions(opener, stdfs::perms::owner_all);
  EnvGuard env;
  // The temporary directory goes in front of the old PATH, so this xdg-open is found before any
  // installed one.
  env.set("PATH", bin.path().string() + ":" + common::env::get("PATH").value_or(""));
  // The directory name holds a space. A record of exactly one line shows the path reached the
  // opener as a single argument.
  auto page = bin.write("my report/index.html", "<html>");
  open_html_report(page);
  EXPECT_EQ(common::fs::read_bytes(record), page.string() + "\n");

  // A non-zero exit from the opener must become the error "open <path> failed".
  auto bad = bin.write("bad.html", "");
  try {
    open_html_report(bad);
    FAIL();
  } catch (const common::Error& e) {
    EXPECT_EQ(e.joined(), "open " + bad.string() + " failed");
  }
  try {
    // A missing page is reported before any opener is run, with its own message.
    open_html_report(bin.path() / "missing.html");
    FAIL();
  } catch (const common::Error& e) {
    EXPECT_EQ(e.joined(), "html report not found at " + (bin.path() / "missing.html").string());
  }
  // PATH now names a directory that was never created, so no opener can be found. Only the first
  // entry of the error chain is checked.
  env.set("PATH", (bin.path() / "empty").string());
  try {
    open_html_report(page);
    FAIL();
  } catch (const common::Error& e) {
    EXPECT_EQ(e.chain().front(), "open " + page.string());
  }
}

// The callback records whether phases.html already exists when the index content is made. This
// checks that the phases page is written first and that the missing run/reports directories are
// created.
TEST(HtmlReport, WritesPhasesThenIndex) {
  TempDir dir;
  stdfs::path html = dir.path() / "run" / "reports" / "index.html";
  bool phases_first = false;
  write_html_pages(html, dir.path(), [&](const JumpIndex& index, const PageSink& sink) {
    phases_first = common::fs::exists(html.parent_path() / "phases.html");
    // The two pieces handed to the sink are joined in order and nothing is added, as the read-back
    // "<p>index</p>" shows.
    sink("<p>index");
    sink("</p>");
  });
  EXPECT_TRUE(phases_first);
  EXPECT_EQ(common::fs::read_bytes(html), "<p>index</p>");

  // A directory in the way of the reports directory: "create {}".
  auto blocker = dir.write("file", "");
  try {
    // "file" is a regular file, so the reports directory cannot be created below it. The first
    // entry of the error chain names the directory that failed.
    write_html_pages(blocker / "reports" / "index.html", dir.path(),
                     [](const JumpIndex&, const PageSink&) {});
    FAIL();
  } catch (const common::Error& e) {
    EXPECT_EQ(e.chain().front(), "create " + (blocker / "reports").string());
  }
}

// The index page goes out in pieces, yet replaces the old one whole or not at all: a page
// that fails halfway leaves the old page and no partial file beside it.
TEST(HtmlReport, IndexReplacedWholeOrNotAtAll) {
  // Lists the file names in the reports directory, sorted, so that a leftover partial file would
  // show up as an extra entry.
  TempDir dir;
  stdfs::path html = dir.path() / "reports" / "index.html";
  auto entries = [&] {
    std::vector<std::string> names;
    for (const auto& e : stdfs::directory_iterator(html.parent_path())) {
      names.push_back(e.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  };
  // 3 << 20 is 3,145,728 bytes. Two pieces put over 6 MiB through the sink before the failure, so
  // the test covers a page that fails after large output.
  const std::string piece(3 << 20, 'x');
  write_html_pages(html, dir.path(), [&](const JumpIndex&, const PageSink& sink) { sink("old"); });
  try {
    write_html_pages(html, dir.path(), [&](const JumpIndex&, const PageSink& sink) {
      sink(piece);
      sink(piece);
      // The callback's error must reach the caller unchanged: its joined text is only "page
      // failed".
      throw common::Error("page failed");
    });
    FAIL();
  } catch (const common::Error& e) {
    EXPECT_EQ(e.joined(), "page failed");
  }
  // After the failure the old content "old" is still in place and the directory holds only the two
  // pages.
  EXPECT_EQ(common::fs::read_bytes(html), "old");
  EXPECT_EQ(entries(), (std::vector<std::string>{"index.html", "phases.html"}));

  // A successful write replaces the page fully, still without leaving any other file behind.
  write_html_pages(html, dir.path(), [&](const JumpIndex&, const PageSink& sink) {
    sink(piece);
    sink("end");
  });
  EXPECT_EQ(common::fs::read_bytes(html), piece + "end");
  EXPECT_EQ(entries(), (std::vector<std::string>{"index.html", "phases.html"}));
}

// The page written in pieces is the page rendered whole.
TEST(HtmlReport, WrittenReportIsRenderedReport) {
  // Builds a snapshot far larger than one piece: 20,000 test cases and 160 changed files of 500
  // lines each.
  ReportSnapshot s;
  s.ok = true;
  s.coverage_enabled = true;
  TestCaseView test_case;
  test_case.project = "api";
  test_case.suite = "suite";
  test_case.status = "ok";
  SuiteTestView suite{"suite", {}, {}};
  ProjectTestView project{"api", {}, {}};
  for (int i = 0; i < 20000; ++i) {
    // The "<i>" in each name means every case needs escaping, so escaped text is also checked
    // across piece boundaries.
    test_case.test = fmt::format("test number {} with a long enough name <{}>", i, i);
    suite.cases.push_back(test_case);
  }
  project.suites.push_back(suite);
  s.tests.projects.push_back(project);
  // Changed files of five hundred lines each weigh far more than a test case: they still go in
  // pieces of about a megabyte.
  ProjectDiffSection changes{"api", {}, 160, 100, 0, true};
  ModuleDiffSection module{"src", {}, 160, 100, 0, false};
  for (int f = 0; f < 160; ++f) {
    FileDiffSection file;
    file.path = fmt::format("src/file_{}.rs", f);
    DiffHunk hunk;
    hunk.header = "@@ -1,500 +1,500 @@";
    for (uint32_t line = 1; line <= 500; ++line) {
      add_line(hunk, fmt::format("let value_{} = {};", line, f),
               {0, 0, line, line, DiffLineKind::Context, CoverageMark::Covered});
    }
    file.hunks.push_back(std::move(hunk));
    module.files.push_back(std::move(file));
  }
  changes.modules.push_back(std::move(module));
  s.diff_sections.push_back(std::move(changes));
  JumpIndex index;
  std::string whole = render_report(s, index);
  // 8 << 20 is 8,388,608 bytes. The whole page must be larger than that so that it has to be split
  // into several pieces.
  ASSERT_GT(whole.size(), size_t{8} << 20);
  std::vector<std::string> pieces;
  write_report(s, index, [&](std::string_view text) { pieces.emplace_back(text); });
  // More than three pieces, each at most 2 << 20 (2,097,152) bytes, that join to exactly the page
  // render_report made.
  EXPECT_GT(pieces.size(), size_t{3});
  std::string joined;
  for (const std::string& piece : pieces) {
    EXPECT_LE(piece.size(), size_t{2} << 20);
    joined += piece;
  }
  EXPECT_EQ(joined, whole);

  // The pieces are handed on by a thread of their own: a sink that fails ends the page with
  // its error, and is handed nothing more.
  size_t handed = 0;
  try {
    write_report(s, index, [&](std::string_view) {
      // The sink throws on its second piece. The count staying at 2 afterwards shows that no
      // further piece was handed over after the failure.
      if (++handed == 2) throw common::Error("disk full");
    });
    FAIL();
  } catch (const common::Error& e) {
    EXPECT_EQ(e.joined(), "disk full");
  }
  EXPECT_EQ(handed, 2u);
}

// The phases page made ahead on its own thread gives the pages, links and warnings of the
// report made in one go; one that is never used leaves no page and no temp file behind.
TEST(HtmlReport, PhasesPageMadeAheadIsTheSame) {
  TempDir root;
  stdfs::path reports = root.path() / "runs" / "r1" / "reports";
  root.write("src/lib.rs", "pub fn helper() -> u8 {\n    1\n}\n");
  common::AdapterRequest request;
  request.project = "shop";
  request.package = "api";
  request.phase = "unit";
  request.root = root.path();
  request.cwd = root.path();
  request.output = reports / "adapters" / "shop" / "api" / "unit";
  common::fs::write_file(request.output / "coverage.info",
                         "SF:src/lib.rs\nDA:1,1\nDA:2,0\nend_of_record\nSF:gone.rs\nDA:1,1\n"
                         "end_of_record\n");
  common::AdapterResponse response;
  response.success = true;
  response.coverage = {request.output / "coverage.info", request.output / "missing.info"};
  // result.json holds the request and the response together in one JSON object, with the request
  // also written on its own as request.json.
  nlohmann::json record = {
      {"request", nlohmann::json::parse(common::request_to_json_text(request))},
      {"result", common::response_to_json(response)}};
  common::fs::write_file(request.output / "request.json", common::request_to_json_text(request));
  common::fs::write_file(request.output / "result.json", record.dump(2));

  ReportSnapshot s;
  s.ok = true;
  s.root = root.path();
  s.html_path = reports / "index.html";
  TestCaseView test_case;
  test_case.project = "shop";
  test_case.suite = "suite";
  test_case.test = "calls";
  test_case.status = "ok";
  // The test case's snippet gives the index page a link into the phases page, which is checked
  // below.
  test_case.snippet = {{"fn calls() { helper(); }", 1, true}};
  s.tests.projects.push_back({"shop", {{"suite", {test_case}, {}}}, {}});

  std::vector<std::string> warnings = write_html_report(s);
  // Warnings must not be empty, so that the later comparisons compare real warnings and not two
  // empty lists.
  ASSERT_FALSE(warnings.empty());
  const std::string index = common::fs::read_bytes(s.html_path);
  const std::string phases = common::fs::read_bytes(reports / "phases.html");
  ASSERT_NE(index.find("phases.html#cov-unit-src-lib-rs-L1"), std::string::npos);
  // Both pages are removed, so the checks below only see what the page made ahead writes.
  stdfs::remove(s.html_path);
  stdfs::remove(reports / "phases.html");

  // Only regular files are listed, so the adapters directory inside reports is not counted.
  auto pages = [&] {
    std::vector<std::string> names;
    for (const auto& e : stdfs::directory_iterator(reports)) {
      if (e.is_regular_file()) names.push_back(e.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  };
  {
    // A phases page that is started and then destroyed without being used must leave no page and
    // no temporary file.
    PhasesPage unused;
    unused.start(s.html_path, s.root);
  }
  EXPECT_TRUE(pages().empty());

  // Made ahead, the report gives the warnings and pages of the report made in one go.
  auto made_ahead = [&](const std::vector<std::string>& in_one_go, const std::string& index_page) {
    PhasesPage ahead;
    ahead.start(s.html_path, s.root);
    EXPECT_EQ(write_html_report(s, ahead), in_one_go);
    EXPECT_EQ(common::fs::read_bytes(s.html_path), index_page);
    EXPECT_EQ(common::fs::read_bytes(reports / "phases.html"), phases);
    EXPECT_EQ(pages(), (std::vector<std::string>{"index.html", "phases.html"}));
  };
  made_ahead(warnings, index);

  // Begun for another page, it is not used: the report is made in one go.
  PhasesPage other;
  // Started for a different index path, this phases page is ignored: the report is made in one go,
  // and nothing is written under elsewhere.
  other.start(root.path() / "elsewhere" / "index.html", s.root);
  EXPECT_EQ(write_html_report(s, other), warnings);
  EXPECT_EQ(common::fs::read_bytes(s.html_path), index);
  EXPECT_FALSE(common::fs::exists(root.path() / "elsewhere" / "phases.html"));

  // Tests without a snippet link nothing into the phases page: made ahead, the index page
  // still comes out as it does in one go.
  s.tests.projects[0].suites[0].cases[0].snippet.clear();
  const std::vector<std::string> plain_warnings = write_html_report(s);
  made_ahead(plain_warnings, common::fs::read_bytes(s.html_path));

  // Written at once after the phases page is started, before that page's thread may have made
  // the reports directory: the report still comes out whole.
  for (int round = 0; round < 20; ++round) {
    ReportSnapshot fresh = s;
    fresh.html_path = root.path() / fmt::format("fresh{}", round) / "reports" / "index.html";
    PhasesPage quick;
    quick.start(fresh.html_path, fresh.root);
    EXPECT_NO_THROW(write_html_report(fresh, quick)) << round;
    EXPECT_TRUE(common::fs::exists(fresh.html_path)) << round;
  }

  // A phases page that fails fails the report with its own error, not the index page's.
  ReportSnapshot blocked = s;
  const stdfs::path blocker = root.write("blocker", "");
  blocked.html_path = blocker / "reports" / "index.html";
  PhasesPage failing;
  failing.start(blocked.html_path, blocked.root);
  try {
    write_html_report(blocked, failing);
    FAIL();
  } catch (const common::Error& e) {
    EXPECT_EQ(e.chain().front(), "create " + (blocker / "reports").string());
  }
}

TEST(HtmlReport, SmallTexts) {
  // The text is escaped inside the span. A zero count stays plain, and a non-zero count is wrapped
  // in its accent class.
  EXPECT_EQ(span_accent("a<b>", "fail"), "<span class=\"fail\">a&lt;b&gt;</span>");
  EXPECT_EQ(count_token(0, "fail", "fail"), "0 fail");
  EXPECT_EQ(count_token(2, "skip", "skip"), "<span class=\"skip\">2 skip</span>");
  // 87.5 reads 88% while 12.5 reads 12%, so halves are not always rounded up. NaN percentages read
  // "-".
  EXPECT_EQ(diff_coverage_stats_html(87.5, 12.5),
            "<span class=\"covered\">88%</span> covered / <span class=\"uncovered\">12%</span> "
            "uncovered");
  EXPECT_EQ(diff_coverage_stats_html(std::nan(""), std::nan("")),
            "<span class=\"covered\">-</span> covered / <span class=\"uncovered\">-</span> "
            "uncovered");
}

// Test cases and changed files are made several at a time: the page still holds each list
// whole, in its order and without gaps, across every batch.
TEST(HtmlReport, CasesAndChangedFilesComeInPageOrder) {
  // The suites have 2,500 and 2,450 cases, and there are 2,500 changed files, so both lists span
  // many batches. Every seventh case fails, so statuses vary from case to case.
  ReportSnapshot s;
  ProjectTestView project{"api", {}, {}};
  for (int k = 0; k < 2; ++k) {
    SuiteTestView suite{fmt::format("suite {}", k), {}, {}};
    // The second suite's last block of cases is not full.
    for (int i = 0; i < 2500 - 50 * k; ++i) {
      TestCaseView test_case;
      test_case.project = "api";
      test_case.suite = suite.name;
      test_case.test = fmt::format("case {} of {}", i, k);
      test_case.status = i % 7 == 0 ? "FAIL" : "ok";
      test_case.elapsed_ms = static_cast<uint64_t>(i);
      suite.cases.push_back(test_case);
    }
    project.suites.push_back(suite);
  }
  s.tests.projects.push_back(project);
  std::vector<FileDiffSection> files;
  for (int i = 0; i < 2500; ++i) {
    // The zero padding keeps the file names in the same order as their numbers when they are
    // compared as text: f0009 comes before f0010.
    files.push_back(build_file_diff_section(fmt::format("web/f{:04}.ts", i),
                                            fmt::format("@@ -1 +1 @@\n-old\n+new {}\n", i),
                                            LineMap{{1, i % 2 == 0}}, false, false));
  }
  ProjectDiffSection changes;
  changes.project = "web";
  changes.modules = group_file_sections(files, {"web/"});
  s.diff_sections.push_back(changes);
  JumpIndex index;
  const std::string made = render_report(s, index);
  // A hundred cases a block: 25 and 25 for the suites, 25 for the files of the one module.
  EXPECT_EQ(deferred_blocks(made), 75u);
  const std::string page = testing::expanded_index_page(made);

  // Each list, as its parts rendered one by one, stands whole from its first part on.
  auto holds_in_order = [&page](const std::vector<std::string>& parts, const std::string& after) {
    size_t at = page.find(parts.front());
    if (at == std::string::npos) return false;
    for (const std::string& part : parts) {
      if (page.compare(at, part.size(), part) != 0) return false;
      at += part.size();
    }
    return page.compare(at, after.size(), after) == 0;
  };
  for (const SuiteTestView& suite : project.suites) {
    std::vector<std::string> grouped;
    for (size_t i = 0; i < suite.cases.size(); ++i) {
      // Each case is rendered on its own, with its index as the order value, to give the text the
      // page must hold in sequence.
      grouped.push_back(render_test_case(suite.cases[i], i, false, index));
    }
    EXPECT_TRUE(holds_in_order(grouped, "</details>")) << suite.name;
  }
  // The flat list is the page's to make from the grouped one.
  EXPECT_NE(page.find("</details></details></div><div id=\"test-list-flat\" "
                      "class=\"test-view\"></div></section>"),
            std::string::npos);
  std::vector<std::string> changed;
  // Each file is rendered alone in a page of its own, and its file markup is cut out up to the
  // closing tags of the module and the project.
  for (const FileDiffSection& file : files) {
    ProjectDiffSection one;
    one.project = "web";
    one.modules = group_file_sections({file}, {"web/"});
    std::string alone = changes_section_of(page_with_changes({one}));
    size_t start = alone.find("<details class=\"file\"");
    changed.push_back(alone.substr(start, alone.find("</details></details></section>") - start));
  }
  EXPECT_TRUE(holds_in_order(changed, "</details></details></section>"));
}

TEST(HtmlReport, ChangesSection) {
  // With no changes, the section has no id and holds only the "no changed files" note.
  EXPECT_EQ(changes_section_of(page_with_changes({})),
            "<section><h2>changes</h2><p class=\"muted\">no changed files</p></section>");

  FileDiffSection file =
      build_file_diff_section("web/<script>\x1b[31m.ts",  // a file name may hold terminal controls
                              "@@ -1,2 +1,2 @@\n \tconst é = 1;\n-old\n+new <b>\n@@ -9 +9 @@\n+x\n",
                              LineMap{{1, true}, {2, false}}, true, false);
  FileDiffSection binary =
      build_file_diff_section("web/logo.png", "Binary files differ\n", LineMap{}, false, false);
  ProjectDiffSection project;
  project.project = "web";
  project.all_passed = false;
  project.modules = group_file_sections({file, binary}, {"web/"});
  project.file_count = 2;
  project.covered_pct = 50;
  project.uncovered_pct = 50;
  std::string made = page_with_changes({project});
  // The module's files stand in one deferred block, whose text holds no markup of the names.
  EXPECT_EQ(deferred_blocks(made), 1u);
  EXPECT_EQ(made.find("web/<script>"), std::string::npos);
  std::string html = changes_section_of(made);
  // In the expected markup the terminal control sequence is gone from the title, and "<" and ">"
  // are escaped. The uncovered added line also carries fail-line and the "!" flag. The binary file
  // shows "+0 -0" and "-" for its coverage.
  std::string expected =
      "<section id=\"changes\"><h2>changes</h2>"
      "<details class=\"project\" id=\"project-web\" open><summary class=\"fold-summary\">"
      "<span class=\"fold-title\">web</span><span class=\"fold-stats\">2 files · "
      "<span class=\"covered\">50%</span> covered / <span class=\"uncovered\">50%</span> "
      "uncovered · <span class=\"fail\">FAIL</span></span></summary>"
      "<details class=\"module\" open><summary class=\"fold-summary\"><span "
      "class=\"fold-title\">web</span><span class=\"fold-stats\">2 files · <span "
      "class=\"covered\">50%</span> covered / <span class=\"uncovered\">50%</span> "
      "uncovered</span></summary>"
      "<details class=\"file\"><summary class=\"fold-summary\"><span class=\"fold-title\">"
      "web/&lt;script&gt;.ts</span><span class=\"fold-stats\">+2 -1 · <span "
      "class=\"covered\">50%</span> covered / <span class=\"uncovered\">50%</span> uncovered"
      " · <span class=\"fail\">1 fail</span></span></summary>"
      "<div class=\"diff\"><div class=\"row column-labels\"><span class=\"rail run\">run</span>"
      "<span class=\"no old\">old</span><span class=\"no new\">new</span><span "
      "class=\"mark\">±</span><span class=\"code\">code</span><span class=\"rail "
      "cov\">cov</span></div>"
      "<div class=\"row ctx covered\"><span class=\"rail run\"></span><span class=\"no "
      "old\">1</span><span class=\"no new\">1</span><span class=\"mark\"></span><span "
      "class=\"code\">\t<span class=\"tok-kw\">const</span> é = <span "
      "class=\"tok-num\">1</span>;</span><span class=\"rail cov\"></span></div>"
      "<div class=\"row del\"><span class=\"rail run\"></span><span class=\"no old\">2</span>"
      "<span class=\"no new\"></span><span class=\"mark\">--</span><span "
      "class=\"code\">old</span><span class=\"rail cov\"></span></div>"
      "<div class=\"row add uncovered fail-line\"><span class=\"rail run\"><button "
      "type=\"button\" class=\"flag bang\" aria-label=\"failed line\">!</button></span><span "
      "class=\"no old\"></span><span class=\"no new\">2</span><span class=\"mark\">++</span>"
      "<span class=\"code\"><span class=\"tok-kw\">new</span> &lt;b&gt;</span><span class=\"rail "
      "cov\"></span></div>"
      "<div class=\"row ellipsis\"><span class=\"rail run\"></span><span class=\"no "
      "old\"></span><span class=\"no new\"></span><span class=\"mark\"></span><span "
      "class=\"code\">…</span><span class=\"rail cov\"></span></div>"
      "<div class=\"row add\"><span class=\"rail run\"></span><span class=\"no old\"></span>"
      "<span class=\"no new\">9</span><span class=\"mark\">++</span><span "
      "class=\"code\">x</span><span class=\"rail cov\"></span></div></div>"
      "</details>"
      "<details class=\"file\"><summary class=\"fold-summary\"><span class=\"fold-title\">"
      "web/logo.png</span><span class=\"fold-stats\">+0 -0 · <span class=\"covered\">-</span>"
      " covered / <span class=\"uncovered\">-</span> uncovered</span></summary>"
      "<p class=\"muted\">binary or unparsed diff</p></details>"
      "</details></details></section>";
  EXPECT_EQ(html, expected);

  // A project whose packages measured changed lines shows their summed lines cell instead.
  ProjectReport measured;
  measured.project = "web";
  measured.changed_coverage.merged.lines_found = 4;
  measured.changed_coverage.merged.lines_hit = 1;
  ProjectReport other = measured;
  other.package = "other";
  other.changed_coverage.merged.lines_hit = 3;
  std::string with_cell = changes_section_of(page_with_changes({project}, {measured, other}));
  CoverageSummary sum = measured.changed_coverage.merged;
  sum += other.changed_coverage.merged;
  EXPECT_NE(
      with_cell.find("2 files · " + lines_cell_html(sum) + " · <span class=\"fail\">FAIL</span>"),
      std::string::npos)
      << with_cell;

  // A rename names the old path beside the new one; a deletion has no coverage figure.
  FileDiffSection renamed =
      build_file_diff_section("web/b&.ts", "@@ -1 +1 @@\n-a\n+b\n", LineMap{{1, true}}, false,
                              false, {common::ChangeKind::Renamed, "web/a<.ts"});
  // The deletion has no line map, and its stats show only "deleted · -2", with no coverage part.
  FileDiffSection deleted =
      build_file_diff_section("web/gone.ts", "@@ -1,2 +0,0 @@\n-a\n-b\n", std::nullopt, false,
                              false, {common::ChangeKind::Deleted});
  project.modules = group_file_sections({renamed, deleted}, {"web/"});
  html = changes_section_of(page_with_changes({project}));
  EXPECT_NE(html.find("<span class=\"fold-title\">web/b&amp;.ts <span class=\"muted\">(renamed "
                      "from web/a&lt;.ts)</span></span><span class=\"fold-stats\">renamed · +1 -1 "
                      "· <span class=\"covered\">100%</span>"),
            std::string::npos)
      << html;
  EXPECT_NE(html.find("<span class=\"fold-title\">web/gone.ts</span><span "
                      "class=\"fold-stats\">deleted · -2</span></summary>"),
            std::string::npos)
      << html;
}

bool has(const std::string& page, const std::string& fragment) {
  return page.find(fragment) != std::string::npos;
}

size_t occurrences(const std::string& page, const std::string& fragment) {
  size_t n = 0;
  // Each search starts after the end of the last match, so overlapping matches are counted only
  // once: "aa" in "aaa" counts 1.
  for (size_t at = page.find(fragment); at != std::string::npos;
       at = page.find(fragment, at + fragment.size())) {
    ++n;
  }
  return n;
}

// A failed case whose text fields hold HTML and JSON special characters, so that each place they
// appear in the page can be checked for escaping.
TestCaseView failing_case() {
  TestCaseView c;
  c.project = "shop";
  c.suite = "api";
  c.test = "<script>alert(1)</script>";
  c.scope = "local";
  c.target = "-";
  c.status = "FAIL";
  c.http = "500";
  c.method = "GET";
  c.url = "/a?x=\"1\"";
  c.tags = {"a\"b", "<t>"};
  c.elapsed_ms = 7;
  return c;
}

TEST(IndexPage, TestCaseIsEscapedEverywhere) {
  JumpIndex index;
  TestCaseView c = failing_case();
  std::string grouped = render_test_case(c, 2, false, index);
  EXPECT_FALSE(has(grouped, "<script>")) << grouped;
  // The tags attribute holds the JSON array, HTML-escaped. data-label joins the test, suite and
  // project names, and data-order is the index passed in (2).
  EXPECT_TRUE(has(grouped,
                  "<details class=\"test-case\" data-status=\"FAIL\" data-outcome=\"fail\" "
                  "data-ms=\"7\" data-order=\"2\" "
                  "data-tags=\"[&quot;a\\&quot;b&quot;,&quot;&lt;t&gt;&quot;]\" "
                  "data-label=\"&lt;script&gt;"
                  "alert(1)&lt;/script&gt; api shop\">"))
      << grouped;
  EXPECT_TRUE(has(grouped,
                  "<span class=\"fold-title\">&lt;script&gt;alert(1)&lt;/script&gt; <span "
                  "class=\"test-meta\">· scope local · target -</span></span>"))
      << grouped;
  EXPECT_TRUE(has(grouped,
                  "<span class=\"why-pop\" role=\"tooltip\">test failed</span></span> "
                  "<span class=\"fail\">FAIL</span> · 7ms"))
      << grouped;
  EXPECT_TRUE(has(grouped,
                  "<div class=\"test-detail\"><div class=\"test-meta\">GET "
                  "/a?x=&quot;1&quot; · HTTP 500</div></div></details>"))
      << grouped;

  // The flat form adds test-case-flat and puts the escaped project and suite path in front of the
  // test name.
  std::string flat = render_test_case(c, 9, true, index);
  EXPECT_TRUE(has(flat, "<details class=\"test-case test-case-flat\""));
  EXPECT_TRUE(has(flat, "data-order=\"9\""));
  EXPECT_TRUE(has(flat, "<span class=\"test-path\">shop &gt; api &gt;</span> &lt;script&gt;"));
}

// The tags attribute is the JSON array of the tags, escaped, whether the tags are plain text
// or need the JSON writer's escapes and replacements.
TEST(IndexPage, TagsAttributeIsTheJsonOfTheTags) {
  // Cases for an empty list, an empty tag, plain text, quotes, a backslash, control characters
  // including an embedded NUL (hence the explicit length 5), non-ASCII text, and bytes that are
  // not valid UTF-8.
  const std::vector<std::vector<std::string>> cases = {
      {},
      {""},
      {"api", "a b", "~x", "<t>&", "'q'"},
      {"plain", "quote\"d"},
      {"back\\slash"},
      {"line\nfeed", "tab\t", std::string("nul\0x", 5)},
      {"del\x7f"},
      {"caf\u00e9", "\u4e16"},
      {"bad\xff", "cut\xe4\xb8"},
  };
  JumpIndex index;
  for (const auto& tags : cases) {
    TestCaseView c = failing_case();
    c.tags = tags;
    // The expected JSON is compact, leaves non-ASCII characters unescaped, and replaces invalid
    // UTF-8 instead of throwing. That is what the attribute must hold after HTML escaping.
    const std::string json =
        nlohmann::json(tags).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    // Both the grouped and the flat rendering must give the same attribute.
    for (bool flat : {false, true}) {
      std::string page = render_test_case(c, 0, flat, index);
      EXPECT_TRUE(has(page, "data-tags=\"" + common::html_escape(json) + "\" data-label="))
          << json << "\n"
          << page;
    }
  }
}

TEST(IndexPage, TestCaseDetailParts) {
  JumpIndex index;
  TestCaseView ok = failing_case();
  ok.status = "ok";
  ok.reason = "why";
  // An ok case shows neither its reason nor its request, even though both are set.
  std::string page = render_test_case(ok, 0, false, index);
  EXPECT_FALSE(has(page, "why-pop"));
  EXPECT_FALSE(has(page, "test-detail")) << "no reason or request block for an ok case";

  TestCaseView skipped = ok;
  skipped.status = "skipped";
  skipped.reason = "no <docker>";
  // A skipped case shows its reason, escaped, in a detail block, but without the failure tooltip.
  page = render_test_case(skipped, 0, false, index);
  EXPECT_FALSE(has(page, "why-pop"));
  EXPECT_TRUE(has(page,
                  "<div class=\"test-detail\"><div class=\"test-reason\"><span "
                  "class=\"neutral\">reason</span>: no &lt;docker&gt;</div></div>"))
      << page;

  // Method and URL are cleared, so the detail holds only the snippet. The second snippet line is
  // flagged, so it alone gets highlight and fail-line, while both lines render as ctx rows.
  TestCaseView snippet = failing_case();
  snippet.method.clear();
  snippet.url.clear();
  snippet.snippet = {{"fn a() {}", 4, false}, {"fn b() {}", 5, true}};
  page = render_test_case(snippet, 0, false, index);
  EXPECT_TRUE(has(page, "<div class=\"test-snippet diff fail\">"));
  EXPECT_TRUE(has(page, "ctx highlight fail-line")) << page;
  EXPECT_EQ(occurrences(page, "row ctx"), 2u) << page;
}

TEST(IndexPage, EmptyRunAndHeader) {
  ReportSnapshot s;
  s.ok = true;
  JumpIndex index;
  // An empty run that succeeded shows "-" for the ok rate and the coverage, and empty notes for
  // the tests and the changes.
  std::string page = render_report(s, index);
  EXPECT_TRUE(has(page, "<title>tolvex-test report</title>")) << page.substr(0, 300);
  EXPECT_TRUE(has(page,
                  "<span class=\"ok\">tolvex-test OK</span> | pkg 0/0 | tests run:0 "
                  "skip:0 fail:0 ok:- | cov:-"))
      << page;
  EXPECT_TRUE(has(page,
                  "<th>status</th></tr></thead><tbody></tbody></table></div></section><p>"
                  "<a href=\"phases.html\">"));
  EXPECT_TRUE(has(page, "<p class=\"muted\">no integration tests recorded</p>"));
  EXPECT_TRUE(has(page, "<section><h2>changes</h2><p class=\"muted\">no changed files</p>"));

  s.ok = false;
  s.coverage_enabled = true;
  s.packages_total = 4;
  s.packages_passed = 3;
  s.packages_failed = 1;
  s.tests_run = 12;
  s.tests_failed = 2;
  // An empty unit summary reads 0.0%. The overall figure gets the low class, while the unit figure
  // stays neutral. 10 of 12 tests ok reads 83%.
  s.coverage.unit = CoverageSummary{};
  page = render_report(s, index);
  EXPECT_TRUE(has(page,
                  "<span class=\"fail\">tolvex-test FAIL</span> | pkg 3/4 <span "
                  "class=\"fail\">pkg-fail:1</span> | tests run:12 skip:0 <span "
                  "class=\"fail\">fail:2</span> ok:83% | all:<span class=\"low\">0.0%"
                  "</span> unit:<span class=\"neutral\">0.0%</span> it:<span "
                  "class=\"neutral\">-</span> | diff:-"))
      << page;
  EXPECT_TRUE(has(page, "<tr><td>ALL</td><td>(changed)</td>"));
  EXPECT_TRUE(has(page, "<td><span class=\"fail\">FAIL</span></td></tr></tbody>"));

  // While a test failed the rate is rounded down: 87.5 reads 87%, and 1 failure in 1,030
  // tests reads 99%, never 100%.
  for (auto [run, failed, shown] : {std::tuple{8, 1, " ok:87% |"}, std::tuple{1030, 1, " ok:99% |"},
                                    std::tuple{491, 1, " ok:99% |"}, std::tuple{5, 0, " ok:100% |"},
                                    std::tuple{3, 3, " ok:0% |"}}) {
    s.tests_run = run;
    s.tests_failed = failed;
    EXPECT_TRUE(has(render_report(s, index), shown)) << shown;
  }
}

TEST(IndexPage, TestsSectionListsEveryCaseOnce) {
  ReportSnapshot s;
  TestCaseView a = failing_case();
  TestCaseView b = failing_case();
  b.test = "second";
  b.status = "ok";
  // One failed and one ok case, each taking 7ms, so the suite title gets the fail class.
  SuiteTestView suite{"api", {a, b}, TimingStats{2, 1, 1, 0, 14, 7, 7, 7}};
  s.tests.projects = {ProjectTestView{"shop", {suite}, suite.stats}};
  // Tag options are escaped in both the value and the label, and an empty tag still gets its own
  // empty option.
  s.tests.tags = {"x\"<y>", ""};
  JumpIndex index;
  std::string page = testing::expanded_index_page(render_report(s, index));
  EXPECT_TRUE(has(page,
                  "<option value=\"x&quot;&lt;y&gt;\">x&quot;&lt;y&gt;</option>"
                  "<option value=\"\"></option></select>"));
  EXPECT_TRUE(has(page,
                  "<details class=\"test-suite\" data-suite=\"api\" open><summary "
                  "class=\"fold-summary\"><span class=\"fold-title\"><span "
                  "class=\"fail\">api</span></span><span class=\"fold-stats\">2 run · 1 "
                  "ok · <span class=\"fail\">1 fail</span> · 0 skip · 14ms total · 7ms "
                  "avg · 7ms fastest · 7ms slowest</span></summary>"))
      << page;
  // The flat list is made from the grouped one in the page.
  EXPECT_EQ(occurrences(page, "data-label=\"second api shop\""), 1u);
  EXPECT_TRUE(has(page, "data-status=\"ok\" data-outcome=\"ok\" data-ms=\"7\" data-order=\"1\""));
  EXPECT_FALSE(has(page, "<script>alert"));
}

TEST(IndexPage, WriteHtmlReportWritesBothPages) {
  TempDir dir;
  ReportSnapshot s;
  s.html_path = dir.path() / "reports" / "index.html";
  // Even for an empty snapshot, both pages are written and the missing reports directory is
  // created.
  write_html_report(s);
  EXPECT_TRUE(common::fs::exists(dir.path() / "reports" / "phases.html"));
  std::string index = common::fs::read_utf8(s.html_path);
  EXPECT_TRUE(has(index, "no integration tests recorded"));
}

}  // namespace
}  // namespace tolvex::report
