#include "tool/report/adapter_view.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "common/adapter.hpp"
#include "common/error.hpp"
#include "common/fs.hpp"
#include "common/line_steps.hpp"
#include "common/report_shell.hpp"
#include "tests/support/test_support.hpp"
#include "tool/report/line_marks.hpp"
#include "tool/report/source_listing.hpp"

namespace tolvex::report::adapter_view {
namespace {

using testing::TempDir;

const std::string INTRO =
    "<p><a href=\"index.html\">Back to report</a></p><h1>Tests and coverage by phase</h1><p>"
    "Markers distinguish covered lines, uncovered lines, and lines with no coverage "
    "measurement. Each measured run is shown with the lines above and below it.</p>";

std::string body_of(const std::string& page) {
  size_t start = page.find("<main class=\"page\">\n") + 20;
  size_t end = page.find("\n</main>");
  return page.substr(start, end - start);
}

// The "data-marks" value of windows written "{first}:{states}" and joined by ";".
std::string marks_of(const std::string& readable) {
  std::vector<line_marks::Window> windows;
  for (std::string_view rest = readable; !rest.empty();) {
    std::string_view span = rest.substr(0, rest.find(';'));
    rest.remove_prefix(std::min(rest.size(), span.size() + 1));
    size_t colon = span.find(':');
    windows.push_back(
        {std::stoull(std::string(span.substr(0, colon))), std::string(span.substr(colon + 1))});
  }
  return line_marks::attribute(windows);
}

// One adapter run: request.json and result.json in its output directory.
stdfs::path write_run(const stdfs::path& reports, const common::AdapterRequest& request,
                      const common::AdapterResponse& response) {
  stdfs::path dir = reports / "adapters" / request.project / request.package / request.phase;
  common::fs::write_file(dir / "request.json", common::request_to_json_text(request));
  nlohmann::json record = {
      {"request", nlohmann::json::parse(common::request_to_json_text(request))},
      {"result", common::response_to_json(response)}};
  common::fs::write_file(dir / "result.json", record.dump(2));
  return dir;
}

common::AdapterRequest request_for(const stdfs::path& root, const stdfs::path& reports,
                                   std::string project, std::string package, std::string phase) {
  common::AdapterRequest request;
  request.project = std::move(project);
  request.package = std::move(package);
  request.phase = std::move(phase);
  request.root = root;
  request.cwd = root;
  request.output = reports / "adapters" / request.project / request.package / request.phase;
  return request;
}

// A passing run of `package` and `phase` in project "p" whose one coverage file holds `lcov`.
void write_covered_run(const stdfs::path& root, const stdfs::path& reports,
                       const std::string& package, const std::string& phase,
                       const std::string& lcov) {
  auto request = request_for(root, reports, "p", package, phase);
  common::fs::write_file(request.output / "c.info", lcov);
  common::AdapterResponse response;
  response.success = true;
  response.coverage = {request.output / "c.info"};
  write_run(reports, request, response);
}

TEST(PhasesPage, EmptyRunHasTheIntroOnly) {
  TempDir dir;
  EXPECT_EQ(INTRO.size(), 242u);
  std::vector<std::string> warnings;
  JumpIndex index = write(dir.path(), dir.path(), warnings);
  EXPECT_TRUE(warnings.empty());
  EXPECT_TRUE(index.empty());
  std::string page = common::fs::read_bytes(dir.path() / "phases.html");
  EXPECT_EQ(body_of(page), INTRO);
  EXPECT_NE(page.find("<title>tolvex-test test phases</title>"), std::string::npos);
  EXPECT_NE(page.find("<div class=\"status\"></div>"), std::string::npos);
}

TEST(PhasesPage, Windows) {
  std::string hundred;
  for (int i = 1; i <= 100; ++i) hundred += "l" + std::to_string(i) + "\n";
  auto spans = [&](const std::map<uint64_t, uint64_t>& lines) {
    std::string out;
    for (const auto& row : snippet_lines(hundred, lines)) {
      out += row.state == SnippetState::Gap ? std::string("|") : std::to_string(row.line) + " ";
    }
    return out;
  };
  struct Case {
    std::map<uint64_t, uint64_t> lines;
    std::string rows;
  };
  std::vector<Case> cases = {
      {{{10, 1}, {11, 0}}, "7 8 9 10 11 12 13 14 "},
      {{{10, 1}, {18, 1}}, "7 8 9 10 11 12 13 |15 16 17 18 19 20 21 "},
      {{{10, 1}, {17, 1}}, "7 8 9 10 11 12 13 14 15 16 17 18 19 20 "},
      {{{2, 1}}, "1 2 3 4 5 "},
      {{{100, 0}}, "97 98 99 100 "},
      {{{0, 1}, {101, 1}}, ""},
      {{}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(spans(c.lines), c.rows) << c.rows;
  // The page's marks of a run's file are those windows and their value, made without the
  // windows' letters; past the file's end as within it.
  for (const auto& c : cases) {
    line_marks::LineHits hits(c.lines.begin(), c.lines.end());
    line_marks::Marks marks = line_marks::marks_of(hits);
    for (uint64_t line_count : {100, 12, 2}) {
      std::vector<line_marks::Window> windows = line_marks::windows(line_count, marks);
      line_marks::Shown shown = line_marks::shown(line_count, marks);
      std::vector<line_marks::Span> want;
      for (const auto& w : windows) want.push_back({w.first, w.states.size()});
      EXPECT_EQ(shown.spans, want) << c.rows << " in " << line_count;
      EXPECT_EQ(shown.attribute, line_marks::attribute(windows)) << c.rows << " in " << line_count;
    }
  }
  auto rows = snippet_lines("a\r\nb\nc", {{1, 2}, {2, 0}});
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0], (SnippetRow{"a", 1, SnippetState::Covered}));
  EXPECT_EQ(rows[1], (SnippetRow{"b", 2, SnippetState::Uncovered}));
  EXPECT_EQ(rows[2], (SnippetRow{"c", 3, SnippetState::Unmeasured}));
  EXPECT_TRUE(snippet_lines("", {{1, 1}}).empty());
}

// A run's marks hold each line as its step from the line before and its flag, whether the
// lines lie close together or far apart.
TEST(PhasesPage, MarksOfLinesAnyDistanceApart) {
  const line_marks::LineHits cases[] = {
      {},
      {{1, 1}, {2, 0}, {3, 5}},
      {{63, 1}, {64, 0}},
      {{1, 0}, {65, 1}, {70, 0}, {100000, 2}},
  };
  for (const line_marks::LineHits& hits : cases) {
    std::string encoded;
    uint64_t last = 0;
    uint64_t covered = 0;
    for (const auto& [line, hit] : hits) {
      common::line_steps::append(encoded, line - last, hit > 0);
      last = line;
      covered += hit > 0 ? 1 : 0;
    }
    const line_marks::Marks marks = line_marks::marks_of(hits);
    EXPECT_EQ(marks.encoded, encoded);
    EXPECT_EQ(marks.measured, hits.size());
    EXPECT_EQ(marks.covered, covered);
    EXPECT_EQ(line_marks::windows(200000, marks), line_marks::windows(200000, hits));
  }
}

// The runs of a repository mostly measure the same lines of a file with other hits: the spans
// shown for one run's marks serve every run whose marks measure the same lines, and give the
// same spans and attribute as marks shown on their own. Far-apart lines take steps of several
// bytes, whose later bytes hold no hit flag.
TEST(PhasesPage, MarksThatMeasureTheSameLinesShareTheirSpans) {
  using line_marks::LineHits;
  struct Case {
    LineHits first;
    LineHits other;
    bool same_lines;
  };
  const std::vector<Case> cases = {
      {{}, {}, true},
      {{{1, 1}, {2, 0}, {9, 3}}, {{1, 0}, {2, 4}, {9, 0}}, true},
      {{{1, 1}, {2, 0}}, {{1, 1}, {3, 0}}, false},
      {{{1, 1}}, {{1, 1}, {2, 0}}, false},
      {{{0, 1}, {5, 1}}, {{0, 0}, {5, 0}}, true},
      // Steps 64 and 4160 differ only in bit 6 of their second byte.
      {{{64, 1}}, {{4160, 1}}, false},
      {{{64, 0}, {70, 1}}, {{64, 1}, {70, 0}}, true},
      {{{3, 1}, {100000, 0}, {100001, 1}}, {{3, 0}, {100000, 1}, {100001, 1}}, true},
      {{{3, 1}, {100000, 0}}, {{3, 1}, {100064, 0}}, false},
  };
  for (const Case& c : cases) {
    const line_marks::Marks first = line_marks::marks_of(c.first);
    const line_marks::Marks other = line_marks::marks_of(c.other);
    const std::string lines = line_marks::measured_lines(first);
    EXPECT_TRUE(line_marks::measures(first, lines));
    EXPECT_EQ(line_marks::measures(other, lines), c.same_lines) << other.encoded.size();
    if (!c.same_lines) continue;
    EXPECT_EQ(line_marks::measured_lines(other), lines);
    for (uint64_t line_count : {200000, 100, 6, 1}) {
      std::vector<line_marks::Span> spans = line_marks::spans(line_count, first);
      const line_marks::Shown alone = line_marks::shown(line_count, other);
      const line_marks::Shown shared = line_marks::shown(other, spans);
      EXPECT_EQ(shared.spans, alone.spans) << line_count;
      EXPECT_EQ(shared.attribute, alone.attribute) << line_count;
    }
  }
}

// A run's marks are written three lines to a character; the page's script reads back every
// window as it was, whatever its length, with a gap between windows.
TEST(PhasesPage, MarksReadBackAsTheirWindows) {
  struct Case {
    std::vector<line_marks::Window> windows;
    std::string value;
  };
  std::vector<Case> cases = {
      {{{1, "cu-"}}, "1:G"},
      {{{5, "c"}}, "5:P"},
      {{{7, "uu"}}, "7:X"},
      {{{1, "----"}, {12, "ccccccc"}}, "1:qv;12:AAP"},
      {{{100000, "-uc-cu-c-uuc-"}}, ""},
  };
  TempDir dir;
  std::string program = line_marks::script() + "const out = [];\n";
  for (const Case& c : cases) {
    std::string value = line_marks::attribute(c.windows);
    if (!c.value.empty()) {
      EXPECT_EQ(value, c.value);
    }
    program += "out.push(tolvexMarkWindows(\"" + value +
               "\").map((w) => w.first + ':' + w.states).join(';'));\n";
  }
  program += "process.stdout.write(out.join('\\n'));\n";
  testing::Ran ran = testing::run_program({"node", dir.write("marks.js", program).string()});
  ASSERT_EQ(ran.status, 0) << ran.err;
  std::string want;
  for (const Case& c : cases) {
    if (!want.empty()) want += '\n';
    std::string readable;
    for (const line_marks::Window& w : c.windows) {
      if (!readable.empty()) readable += ';';
      readable += std::to_string(w.first) + ":" + w.states;
    }
    want += readable;
  }
  EXPECT_EQ(ran.out, want);
}

TEST(PhasesPage, RelativeLinks) {
  TempDir dir;
  auto file = dir.write("a b/ü.txt", "x");
  EXPECT_EQ(relative_link(dir.path(), file), "a%20b/%C3%BC.txt");
  auto plain = dir.write("adapters/p/k/unit/x-1_a.log", "");
  EXPECT_EQ(relative_link(dir.path(), plain), "adapters/p/k/unit/x-1_a.log");
  TempDir other;
  auto outside = other.write("secret.txt", "");
  try {
    relative_link(dir.path(), outside);
    FAIL();
  } catch (const common::Error& e) {
    EXPECT_EQ(e.joined(), "report artifact outside reports");
  }
  // A link that leaves through a symbolic link is outside too.
  stdfs::create_symlink(outside, dir.path() / "link.txt");
  EXPECT_THROW(relative_link(dir.path(), dir.path() / "link.txt"), common::Error);
  EXPECT_THROW(relative_link(dir.path(), dir.path() / "missing.txt"), common::Error);
  EXPECT_EQ(escape("<a href='x'>&\"</a>"), "&lt;a href=&#39;x&#39;&gt;&amp;&quot;&lt;/a&gt;");
}

TEST(PhasesPage, SectionWithTestsLogsAndCoverage) {
  TempDir root;
  TempDir outside;
  stdfs::path reports = root.path() / "runs" / "r1" / "reports";
  root.write("src/lib.rs",
             "// lib\npub fn helper() -> u8 {\n    1\n}\n\nfn main() {\n    helper();\n}\n");
  outside.write("other.rs", "fn x() {}\n");
  auto request = request_for(root.path(), reports, "shop<1>", "api", "unit");
  stdfs::path out = request.output;
  common::fs::write_file(out / "coverage.info",
                         "SF:src/lib.rs\nDA:2,1\nDA:3,0\nDA:7,2\nDA:7,3\nDA:50,0\n"
                         "end_of_record\nSF:" +
                             (outside.path() / "other.rs").string() + "\nDA:1,1\nend_of_record\n");
  common::fs::write_file(out / "adapter.stdout", "");
  common::fs::write_file(out / "notes.txt", "");
  common::fs::write_file(out / "shot.png", "png");
  common::fs::write_file(out / "shot.jpg", "jpg");

  common::AdapterResponse response;
  response.success = false;
  response.diagnostics = {"cargo said <no>"};
  common::TestResult failing;
  failing.name = "checkout <script>alert(1)</script>";
  failing.status = common::TestStatus::Failed;
  failing.duration_ms = 12;
  failing.message = "expected 'a' & got \"b\"";
  failing.attachments = {{"shot", out / "shot.png", "image/png"},
                         {"photo", out / "shot.jpg", "image/jpeg"}};
  common::TestResult passing;
  passing.name = "ok_test";
  response.tests = {failing, passing};
  response.coverage = {out / "coverage.info"};
  write_run(reports, request, response);

  std::vector<std::string> warnings;
  auto sections = load_phase_sections(reports, root.path(), warnings);
  EXPECT_TRUE(warnings.empty());
  ASSERT_EQ(sections.size(), 1u);
  EXPECT_EQ(sections[0].phase, "unit");
  EXPECT_EQ(sections[0].html,
            "<section><h2>shop&lt;1&gt; / api / unit</h2>"
            "<a href=\"adapters/shop%3C1%3E/api/unit/adapter.stdout\">adapter.stdout</a> "
            "<pre>cargo said &lt;no&gt;</pre><ul>"
            "<li><strong>Failed</strong> checkout &lt;script&gt;alert(1)&lt;/script&gt; (12 ms)"
            "<pre>expected &#39;a&#39; &amp; got &quot;b&quot;</pre>"
            "<p><a href=\"adapters/shop%3C1%3E/api/unit/shot.png\">shot</a></p>"
            "<img style=\"max-width:100%\" src=\"adapters/shop%3C1%3E/api/unit/shot.png\" "
            "alt=\"shot\">"
            "<p><a href=\"adapters/shop%3C1%3E/api/unit/shot.jpg\">photo</a></p></li>"
            "<li><strong>Passed</strong> ok_test (0 ms)</li></ul>");
  ASSERT_EQ(sections[0].files.size(), 1u);  // the source outside the root is skipped
  const CoveredFile& file = sections[0].files[0];
  EXPECT_EQ(file.path, "src/lib.rs");
  EXPECT_EQ(file.lines, (std::map<uint64_t, uint64_t>{{2, 1}, {3, 0}, {7, 5}, {50, 0}}));
  EXPECT_TRUE(file.failed);

  JumpIndex index = write(reports, root.path(), warnings);
  ASSERT_EQ(index.size(), 2u);
  EXPECT_EQ(index.def(0).id, "cov-unit-src-lib-rs-L2");
  std::string body =
      body_of(testing::expanded_phases_page(common::fs::read_bytes(reports / "phases.html")));
  // The run's view of the file: its summary and its marks on the shared listing's lines, one
  // letter per row of the window 1-8 (covered, uncovered, not measured); a failed run.
  EXPECT_NE(body.find("<details data-source=\"src-1\" data-marks=\"" + marks_of("1:-cu---c-") +
                      "\" data-failed><summary>src/lib.rs: 2/4 covered "
                      "lines</summary></details></script></details></section>"),
            std::string::npos)
      << body;
  // The listing: the definition line carries its anchor; the call links to it.
  EXPECT_NE(body.find("<script type=\"text/html\" class=\"deferred\" data-for=\"src-1\">"
                      "<details class=\"source\" id=\"src-1\"><summary>src/lib.rs</summary>"
                      "<pre class=\"diff source\"><span><b>1</b><span class=\"tok-cmt\">// lib"
                      "</span></span>\n<span id=\"cov-unit-src-lib-rs-L2\"><b>2</b>"),
            std::string::npos)
      << body;
  EXPECT_NE(body.find("<span><b>7</b>    <a class=\"sym\" href=\"#cov-unit-src-lib-rs-L2\""),
            std::string::npos);
  EXPECT_EQ(body.find("<script>alert"), std::string::npos);
  // The rows are built in the browser from the one row builder; a failed run's uncovered
  // line gets the failed-line flag.
  std::string script = common::coverage_views_script();
  EXPECT_NE(body.find(script), std::string::npos);
  EXPECT_NE(script.find("f: \"<div class=\\\"row ctx uncovered fail-line\\\"><span class=\\\""
                        "rail run\\\"><button"),
            std::string::npos)
      << script;
  EXPECT_NE(body.find("</pre></details></script></section><script>\nvar LABELS = "
                      "[\"src/lib.rs\"];\nfunction tolvexExpandEntries("),
            std::string::npos);
  EXPECT_TRUE(
      body.ends_with(source_listing::script() + line_marks::script() + script + "</script>"))
      << body;
}

// A run's coverage is read line by line by the page's own rules, whatever the shape of the
// lines: numbers with leading zeros, a sign, extra pieces or widths near 64 bits, line ends with
// a carriage return or none, lines after a record's end or before any source.
TEST(PhasesPage, CoverageLinesAreReadByThePagesRules) {
  struct Case {
    std::string name;
    std::string lcov;
    std::map<uint64_t, uint64_t> lines;
  };
  const std::vector<Case> cases = {
      {"repeated lines are summed",
       "SF:src/lib.rs\nDA:1,1\nDA:3,0\nDA:1,2\nend_of_record\n",
       {{1, 3}, {3, 0}}},
      {"zeros and signs",
       "SF:src/lib.rs\nDA:007,2\nDA:+8,1\nDA:9,+4\nDA:00,5\nDA:3,000\n",
       {{0, 5}, {3, 0}, {7, 2}, {8, 1}, {9, 4}}},
      {"extra pieces and carriage returns",
       "SF:src/lib.rs\r\nDA:4,2,abc\r\nDA:5,1\r\nDA:6,3,\n",
       {{4, 2}, {5, 1}, {6, 3}}},
      {"after the record and without a final line feed",
       "SF:src/lib.rs\nDA:1,1\nend_of_record\nDA:2,1\nDA:3,4",
       {{1, 1}, {2, 1}, {3, 4}}},
      {"before any source", "DA:1,1\nSF:src/lib.rs\nDA:2,1\n", {{2, 1}}},
      {"widths near 64 bits",
       "SF:src/lib.rs\nDA:1,9999999999999999999\nDA:18446744073709551615,1\n"
       "DA:2,1\nDA:2,18446744073709551614\nDA:3,00000000000000000000000001\n",
       {{1, 9999999999999999999u}, {2, 18446744073709551615u}, {3, 1}, {18446744073709551615u, 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir root;
    stdfs::path reports = root.path() / "reports";
    root.write("src/lib.rs", "fn a() {}\n");
    write_covered_run(root.path(), reports, "a", "unit", c.lcov);
    std::vector<std::string> warnings;
    auto sections = load_phase_sections(reports, root.path(), warnings);
    EXPECT_TRUE(warnings.empty()) << warnings.front();
    ASSERT_EQ(sections.size(), 1u);
    ASSERT_EQ(sections[0].files.size(), 1u);
    EXPECT_EQ(sections[0].files[0].lines, c.lines);
  }
}

// A file that several runs cover is written once; each run's view carries its own marks and
// refers to that one listing, which holds the anchors of every phase that shows the line.
TEST(PhasesPage, AFileCoveredBySeveralRunsIsWrittenOnce) {
  TempDir root;
  stdfs::path reports = root.path() / "reports";
  root.write("src/lib.rs",
             "pub fn shared() {}\n// </SCRIPT><!--\nfn other() {\n    shared();\n}\n");
  struct Run {
    std::string package, phase, lcov, marks;
  };
  std::vector<Run> runs = {
      {"a", "unit", "SF:src/lib.rs\nDA:1,1\nDA:4,0\nend_of_record\n", "1:c--u-"},
      {"b", "unit", "SF:src/lib.rs\nDA:4,3\nend_of_record\n", "1:---c-"},
      {"a", "integration", "SF:src/lib.rs\nDA:1,0\nend_of_record\n", "1:u---"},
  };
  for (const Run& run : runs)
    write_covered_run(root.path(), reports, run.package, run.phase, run.lcov);
  std::vector<std::string> warnings;
  write(reports, root.path(), warnings);
  EXPECT_TRUE(warnings.empty());
  std::string page = common::fs::read_bytes(reports / "phases.html");
  // Source text cannot end a deferred block early.
  EXPECT_EQ(page.find("</SCRIPT"), std::string::npos);
  EXPECT_NE(page.find("&lt;/SCRIPT&gt;&lt;!--"), std::string::npos);
  std::string body = body_of(testing::expanded_phases_page(page));
  auto count = [&](const std::string& needle) {
    size_t n = 0;
    for (size_t at = body.find(needle); at != std::string::npos; at = body.find(needle, at + 1)) {
      ++n;
    }
    return n;
  };
  EXPECT_EQ(count("<details class=\"source\""), 1u);
  EXPECT_EQ(count("<b>1</b>"), 1u);
  EXPECT_EQ(count("shared"), 2u) << "the definition and the call, once each";
  EXPECT_EQ(count("data-source=\"src-1\""), 3u);
  for (const Run& run : runs) {
    EXPECT_EQ(count("data-marks=\"" + marks_of(run.marks) + "\">"), 1u) << run.package << run.phase;
  }
  // Sections in path order: p/a/integration, p/a/unit, p/b/unit; the integration run shows
  // the file first, so its anchor is the line's own id and the unit one stands beside it.
  EXPECT_NE(body.find("<span id=\"cov-integration-src-lib-rs-L1\"><b>1</b>"
                      "<i id=\"cov-unit-src-lib-rs-L1\"></i>"),
            std::string::npos)
      << body;
}

// A run whose covered files show no line (their coverage names only lines outside the
// files) still lists each of them with its totals once the reader opens the run's files.
TEST(PhasesPage, FilesThatShowNoLineAreStillListed) {
  TempDir root;
  stdfs::path reports = root.path() / "reports";
  root.write("src/lib.rs", "fn a() {}\n");
  write_covered_run(root.path(), reports, "a", "unit",
                    "SF:src/lib.rs\nDA:0,1\nDA:9,0\nend_of_record\n");
  std::vector<std::string> warnings;
  write(reports, root.path(), warnings);
  EXPECT_TRUE(warnings.empty());
  std::string page = common::fs::read_bytes(reports / "phases.html");
  EXPECT_NE(page.find(common::coverage_views_script()), std::string::npos)
      << "the page can open the run's files";
  EXPECT_NE(testing::expanded_phases_page(page).find(
                "<details class=\"covered-files\"><summary>1 covered files</summary><script "
                "type=\"text/html\" class=\"deferred\"><details><summary>src/lib.rs: 1/2 covered "
                "lines</summary></details></script></details>"),
            std::string::npos);
  EXPECT_EQ(page.find("<section class=\"sources\">"), std::string::npos);
}

// A file's listing is written in a short form; expanded by the page's script it is the
// highlighter's markup of every line that some run shows, with the anchors of each phase's
// first definition on the line: links within the file, to another file whose anchor stem
// collides with this one's, lines that only a later phase shows, gaps, text that looks like
// the short form, and every language.
TEST(PhasesPage, ListingsExpandToTheHighlightedMarkupOfEveryShownLine) {
  TempDir root;
  stdfs::path reports = root.path() / "reports";
  std::string filler;
  for (int i = 6; i <= 15; ++i) filler += fmt::format("let v{} = {};\n", i, i);
  root.write("src/a-b.rs",
             "fn far() {}\npub fn own() -> u32 { 1 }\n"
             "// a < b && c > d | \"<~1|>\" &amp; <*0| <@2|x> <k\n\n"
             "fn uses() { own(); twin(); Vec::new(); }\n" +
                 filler + "fn later() { far(); own() }\r\nlet cr = 1;\rlet more = 2;\n");
  root.write("src/a_b.rs", "pub fn twin() {}\nfn t2() { twin(); }\n");
  root.write("web/app.ts", "export function go(x: number) { return `a ${x} <b>`; }\ngo(1);\n");
  root.write("notes.txt", "plain <text> & more | <~3|\n");
  root.write("data.json", "{\"k\": true, \"n\": 1} # <c\n");
  write_covered_run(root.path(), reports, "a", "integration",
                    "SF:src/a-b.rs\nDA:2,1\nDA:5,0\nend_of_record\nSF:src/a_b.rs\nDA:1,1\n"
                    "end_of_record\nSF:web/app.ts\nDA:1,1\nDA:2,0\nend_of_record\n"
                    "SF:notes.txt\nDA:1,1\nend_of_record\nSF:data.json\nDA:1,0\nend_of_record\n");
  write_covered_run(root.path(), reports, "b", "unit",
                    "SF:src/a-b.rs\nDA:1,1\nDA:16,1\nend_of_record\nSF:src/a_b.rs\nDA:2,1\n"
                    "end_of_record\n");
  std::vector<std::string> warnings;
  JumpIndex index = write(reports, root.path(), warnings);
  EXPECT_TRUE(warnings.empty());
  std::string page = common::fs::read_bytes(reports / "phases.html");
  std::string expanded = testing::expanded_phases_page(page);

  // What each file shows: the union of its runs' windows, highlighted for the first phase.
  struct Shown {
    std::string text;
    std::vector<std::string> phases;
    std::set<uint64_t> lines;
  };
  std::map<std::string, Shown> files;
  for (const PhaseSection& section : load_phase_sections(reports, root.path(), warnings)) {
    for (const CoveredFile& file : section.files) {
      Shown& shown = files[file.path];
      shown.text = file.text;
      bool any = false;
      for (const SnippetRow& row : snippet_lines(file.text, file.lines)) {
        if (row.state == SnippetState::Gap) continue;
        shown.lines.insert(row.line);
        any = true;
      }
      if (any && std::find(shown.phases.begin(), shown.phases.end(), section.phase) ==
                     shown.phases.end()) {
        shown.phases.push_back(section.phase);
      }
    }
  }
  ASSERT_EQ(files.size(), 5u);
  EXPECT_EQ(files["src/a-b.rs"].phases, (std::vector<std::string>{"integration", "unit"}));
  for (const auto& [path, shown] : files) {
    std::vector<std::string_view> lines = split_source_lines(shown.text);
    std::string want;
    uint64_t last = 0;
    for (uint64_t n : shown.lines) {
      if (last != 0 && n != last + 1) want += "<span class=\"gap\"><b>…</b></span>\n";
      last = n;
      std::string own;
      std::string others;
      for (const std::string& phase : shown.phases) {
        std::optional<size_t> def = index.first_at(phase, path, n);
        if (!def) continue;
        if (phase == shown.phases.front()) {
          own = index.def(*def).id;
        } else {
          others += "<i id=\"" + index.def(*def).id + "\"></i>";
        }
      }
      want += own.empty() ? "<span>" : "<span id=\"" + own + "\">";
      want += fmt::format("<b>{}</b>", n) + others;
      want += highlight_linked(highlight_lang_for_path(path), lines[n - 1], index,
                               shown.phases.front(), path, n);
      want += "</span>\n";
    }
    std::string head = "<summary>" + path + "</summary><pre class=\"diff source\">";
    size_t at = expanded.find(head);
    ASSERT_NE(at, std::string::npos) << path;
    at += head.size();
    EXPECT_EQ(expanded.substr(at, expanded.find("</pre>", at) - at), want) << path;
  }
  // The cases the short form has to tell apart are all there.
  EXPECT_NE(expanded.find("href=\"#cov-integration-src-a-b-rs-2-L1\""), std::string::npos);
  EXPECT_NE(expanded.find("href=\"#cov-integration-src-a-b-rs-L2\""), std::string::npos);
  EXPECT_NE(expanded.find("<span><b>16</b><i id=\"cov-unit-src-a-b-rs-L16\"></i>"),
            std::string::npos);
  EXPECT_NE(expanded.find("<span id=\"cov-integration-src-a-b-rs-L1\"><b>1</b>"
                          "<i id=\"cov-unit-src-a-b-rs-L1\"></i>"),
            std::string::npos);
  EXPECT_NE(expanded.find("<span class=\"gap\">"), std::string::npos);
  // The short form is shorter than the markup it stands for.
  EXPECT_LT(page.size() + 1000, expanded.size());
}

// Files of one run are marked at once; their definitions still enter the jump index in the
// runs' order and, within a run, in path order, as recording each file in turn gives. A run
// that names one file twice (two spellings of its path) marks it in order.
TEST(PhasesPage, DefinitionsOfManyFilesAreRecordedInFileOrder) {
  TempDir root;
  stdfs::path reports = root.path() / "reports";
  std::vector<std::string> paths;
  for (int i = 0; i < 60; ++i) {
    std::string path = fmt::format("src/f{:02}.rs", 59 - i);  // written out of path order
    root.write(path, fmt::format("pub fn shared() {{}}\npub fn own_{}() {{}}\n", 59 - i));
    paths.push_back(path);
  }
  std::sort(paths.begin(), paths.end());
  std::string all;
  for (const std::string& path : paths) all += "SF:" + path + "\nDA:1,1\nDA:2,0\nend_of_record\n";
  std::string some =
      "SF:src/f07.rs\nDA:2,1\nend_of_record\nSF:./src/f07.rs\nDA:1,1\n"
      "end_of_record\nSF:src/f03.rs\nDA:1,1\nend_of_record\n";
  struct Run {
    std::string package, phase, lcov;
  };
  for (const Run& run : {Run{"a", "unit", all}, Run{"b", "integration", some}}) {
    write_covered_run(root.path(), reports, run.package, run.phase, run.lcov);
  }
  std::vector<std::string> warnings;
  JumpIndex index = write(reports, root.path(), warnings);
  EXPECT_TRUE(warnings.empty());

  // Sections in path order: p/a/unit, then p/b/integration.
  JumpIndex expected;
  for (const std::string& path : paths) {
    record_rendered_definitions(expected, "unit", path, common::fs::read_bytes(root.path() / path),
                                {1, 2});
  }
  std::string f03 = common::fs::read_bytes(root.path() / "src/f03.rs");
  std::string f07 = common::fs::read_bytes(root.path() / "src/f07.rs");
  // "./src/f07.rs" sorts first.
  record_rendered_definitions(expected, "integration", "src/f07.rs", f07, {1, 2});
  record_rendered_definitions(expected, "integration", "src/f03.rs", f03, {1, 2});
  auto listed = [](const JumpIndex& index) {
    std::string text;
    for (size_t i = 0; i < index.size(); ++i) {
      text += index.def(i).id + " " + index.def(i).name + "\n";
    }
    return text;
  };
  EXPECT_EQ(listed(index), listed(expected));
  std::string body =
      body_of(testing::expanded_phases_page(common::fs::read_bytes(reports / "phases.html")));
  size_t at = 0;
  for (const std::string& path : paths) {
    at = body.find(path + ": 1/2 covered lines", at);
    EXPECT_NE(at, std::string::npos) << path << " in path order";
  }
}

TEST(PhasesPage, SectionOrderAndSkippedResults) {
  TempDir root;
  stdfs::path reports = root.path() / "reports";
  for (std::string phase : {"visual", "unit", "ui", "integration", "functional"}) {
    write_run(reports, request_for(root.path(), reports, "p", "k", phase), {});
  }
  // A result without its request beside it is skipped.
  common::fs::write_file(reports / "adapters" / "p" / "lone" / "unit" / "result.json", "{}");
  std::vector<std::string> warnings;
  auto sections = load_phase_sections(reports, root.path(), warnings);
  std::vector<std::string> phases;
  for (const auto& s : sections) phases.push_back(s.phase);
  EXPECT_EQ(phases,
            (std::vector<std::string>{"functional", "integration", "ui", "unit", "visual"}));
  EXPECT_TRUE(sections[0].html.ends_with("<ul></ul>"));
}

// One item that cannot be shown is left out with one warning naming its file; the page is
// still written with everything else of the run.
TEST(PhasesPage, OneBadItemIsLeftOutWithAWarning) {
  struct Case {
    std::string name;
    // Prepares the run below `root`; returns the file the warning names.
    std::function<std::string(const stdfs::path& root, common::AdapterRequest& request,
                              common::AdapterResponse& response)>
        prepare;
    std::string reason;
  };
  auto lcov_case = [](std::string lcov) {
    return [lcov](const stdfs::path&, common::AdapterRequest& request,
                  common::AdapterResponse& response) {
      common::fs::write_file(request.output / "bad.info", lcov);
      response.coverage.push_back(request.output / "bad.info");
      return (request.output / "bad.info").string();
    };
  };
  std::vector<Case> cases = {
      {"hits missing", lcov_case("SF:a.rs\nDA:1\n"), "LCOV hits"},
      {"not a number", lcov_case("SF:a.rs\nDA:1,x\n"), "invalid digit found in string"},
      {"no count", lcov_case("SF:a.rs\nDA:1,\n"), "cannot parse integer from empty string"},
      {"a count beyond 64 bits", lcov_case("SF:a.rs\nDA:1,18446744073709551616\n"),
       "number too large to fit in target type"},
      {"overflow", lcov_case("SF:a.rs\nDA:1,18446744073709551615\nDA:1,1\n"),
       "coverage counter overflow"},
      {"covered source deleted during the run",
       [](const stdfs::path& root, common::AdapterRequest& request,
          common::AdapterResponse& response) {
         common::fs::write_file(request.output / "gone.info",
                                "SF:gone.rs\nDA:1,1\nend_of_record\n");
         response.coverage.push_back(request.output / "gone.info");
         return (root / "gone.rs").string();
       },
       "No such file or directory"},
      {"covered source that is not text",
       [](const stdfs::path& root, common::AdapterRequest& request,
          common::AdapterResponse& response) {
         common::fs::write_file(root / "bytes.rs", "fn \xff() {}\n");
         common::fs::write_file(request.output / "bytes.info",
                                "SF:bytes.rs\nDA:1,1\nend_of_record\n");
         response.coverage.push_back(request.output / "bytes.info");
         return (root / "bytes.rs").string();
       },
       "stream did not contain valid UTF-8"},
      {"missing attachment",
       [](const stdfs::path&, common::AdapterRequest& request, common::AdapterResponse& response) {
         response.tests[0].attachments.push_back(
             {"trace", request.output / "trace.zip", "application/zip"});
         return (request.output / "trace.zip").string();
       },
       "No such file or directory"},
      {"attachment outside the reports directory",
       [](const stdfs::path& root, common::AdapterRequest&, common::AdapterResponse& response) {
         common::fs::write_file(root / "secret.txt", "s");
         response.tests[0].attachments.push_back({"secret", root / "secret.txt", "text/plain"});
         return (root / "secret.txt").string();
       },
       "report artifact outside reports"},
      {"log linked outside the reports directory",
       [](const stdfs::path& root, common::AdapterRequest& request, common::AdapterResponse&) {
         common::fs::write_file(root / "elsewhere.log", "");
         stdfs::create_symlink(root / "elsewhere.log", request.output / "adapter.log");
         return (request.output / "adapter.log").string();
       },
       "report artifact outside reports"},
  };
  for (const auto& c : cases) {
    TempDir root;
    stdfs::path reports = root.path() / "reports";
    root.write("a.rs", "fn a() {}\n");
    auto request = request_for(root.path(), reports, "p", "k", "unit");
    common::fs::write_file(request.output / "good.info", "SF:a.rs\nDA:1,1\nend_of_record\n");
    common::AdapterResponse response;
    common::TestResult test;
    test.name = "still_listed";
    response.tests = {test};
    response.coverage = {request.output / "good.info"};
    std::string named = c.prepare(root.path(), request, response);
    write_run(reports, request, response);

    std::vector<std::string> warnings;
    write(reports, root.path(), warnings);
    ASSERT_EQ(warnings.size(), 1u) << c.name;
    EXPECT_NE(warnings[0].find(named), std::string::npos) << c.name << ": " << warnings[0];
    EXPECT_NE(warnings[0].find(c.reason), std::string::npos) << c.name << ": " << warnings[0];
    std::string page =
        testing::expanded_phases_page(common::fs::read_bytes(reports / "phases.html"));
    EXPECT_NE(page.find("still_listed"), std::string::npos) << c.name;
    EXPECT_NE(page.find("a.rs: 1/1 covered lines"), std::string::npos) << c.name;
  }

  // A record that does not read leaves out its own section only.
  TempDir root;
  stdfs::path reports = root.path() / "reports";
  write_run(reports, request_for(root.path(), reports, "p", "good", "unit"), {});
  auto request = request_for(root.path(), reports, "p", "k", "unit");
  write_run(reports, request, {});
  common::fs::write_file(request.output / "result.json", "{\"other\":1}");
  std::vector<std::string> warnings;
  write(reports, root.path(), warnings);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find((request.output / "result.json").string()), std::string::npos)
      << warnings[0];
  EXPECT_NE(common::fs::read_bytes(reports / "phases.html").find("p / good / unit"),
            std::string::npos);
}

// An adapter can rewrite its request.json; the page still reads sources only below the root
// the tool was given.
TEST(PhasesPage, SourcesOnlyBelowTheToolsRoot) {
  TempDir root;
  TempDir elsewhere;
  elsewhere.write("private.rs", "fn private_thing() {}\n");
  stdfs::path reports = root.path() / "reports";
  auto request = request_for(root.path(), reports, "p", "k", "unit");
  common::fs::write_file(request.output / "c.info",
                         "SF:" + (elsewhere.path() / "private.rs").string() +
                             "\nDA:1,1\nend_of_record\nSF:private.rs\nDA:1,1\nend_of_record\n");
  common::AdapterResponse response;
  response.coverage = {request.output / "c.info"};
  request.root = elsewhere.path();
  request.cwd = elsewhere.path();
  write_run(reports, request, response);
  std::vector<std::string> warnings;
  auto sections = load_phase_sections(reports, root.path(), warnings);
  ASSERT_EQ(sections.size(), 1u);
  EXPECT_TRUE(sections[0].files.empty());
  EXPECT_TRUE(warnings.empty());
}

// Names, messages and diagnostics reach the page without terminal controls.
TEST(PhasesPage, ControlsAreRemovedFromRunnerTexts) {
  TempDir root;
  stdfs::path reports = root.path() / "reports";
  auto request = request_for(root.path(), reports, "p", "k", "unit");
  common::AdapterResponse response;
  response.diagnostics = {
      "\x1b]0;pwned\x07"
      "cargo \x1b[31msaid"};
  common::TestResult test;
  test.name = "red\x1b[31m_name\x1b[0m";
  test.message = std::string("line\x01 one\r\nline two");
  response.tests = {test};
  write_run(reports, request, response);
  std::vector<std::string> warnings;
  auto sections = load_phase_sections(reports, root.path(), warnings);
  ASSERT_EQ(sections.size(), 1u);
  EXPECT_NE(sections[0].html.find("<pre>cargo said</pre>"), std::string::npos) << sections[0].html;
  EXPECT_NE(sections[0].html.find(" red_name (0 ms)<pre>line one\nline two</pre>"),
            std::string::npos)
      << sections[0].html;
  EXPECT_EQ(sections[0].html.find('\x1b'), std::string::npos);
}

// Coverage read as each run is saved gives the page that reading it at the end gives: when it
// was all held, when none was (past the bound), when a run was saved again after its first
// read, and when a file changed after it was read. A file that cannot be read is left for the
// page, which names it.
TEST(PhasesPage, CoverageReadAheadGivesTheSamePage) {
  struct Case {
    std::string name;
    uint64_t held = CoverageAhead::kHeldBytes;
    bool saved_again = false;
    bool changed = false;
  };
  for (const Case& c : std::vector<Case>{{"held"},
                                         {"none held", 0},
                                         {"saved again", CoverageAhead::kHeldBytes, true},
                                         {"changed", CoverageAhead::kHeldBytes, false, true}}) {
    TempDir root;
    stdfs::path reports = root.path() / "reports";
    root.write("src/lib.rs", "pub fn shared() {}\nfn other() {\n    shared();\n}\n");
    root.write("src/main.rs", "fn main() {\n    shared();\n}\n");
    CoverageAhead ahead(c.held);
    auto save = [&](const std::string& package, const std::string& phase, const std::string& lcov) {
      write_covered_run(root.path(), reports, package, phase, lcov);
      ahead.add({reports / "adapters" / "p" / package / phase / "c.info"});
    };
    for (const auto& [package, phase] : std::vector<std::pair<std::string, std::string>>{
             {"a", "unit"}, {"b", "unit"}, {"a", "integration"}}) {
      save(package, phase,
           "SF:src/lib.rs\nDA:1,1\nDA:3,0\nend_of_record\nSF:src/main.rs\nDA:2,1\nDA:3,0\n"
           "end_of_record\n");
    }
    auto lost = request_for(root.path(), reports, "p", "c", "unit");
    common::AdapterResponse response;
    response.coverage = {lost.output / "gone.info"};
    write_run(reports, lost, response);
    ahead.add(response.coverage);
    ahead.wait();
    if (c.saved_again) save("b", "unit", "SF:src/lib.rs\nDA:4,2\nend_of_record\n");
    if (c.changed) {
      common::fs::write_file(reports / "adapters/p/b/unit/c.info",
                             "SF:src/lib.rs\nDA:4,2\nend_of_record\n");
    }

    std::vector<std::string> ahead_warnings;
    PreparedPage prepared;
    prepare(prepared, reports, root.path(), ahead_warnings, &ahead);
    page_file::commit(prepared.page);
    std::string page = common::fs::read_bytes(reports / "phases.html");
    std::vector<std::string> warnings;
    JumpIndex index = write(reports, root.path(), warnings);
    EXPECT_EQ(page, common::fs::read_bytes(reports / "phases.html")) << c.name;
    EXPECT_EQ(ahead_warnings, warnings) << c.name;
    ASSERT_EQ(warnings.size(), 1u) << c.name;
    EXPECT_NE(warnings[0].find("gone.info"), std::string::npos) << warnings[0];
    EXPECT_EQ(prepared.index.size(), index.size()) << c.name;
    if (c.saved_again || c.changed) {
      EXPECT_NE(
          testing::expanded_phases_page(page).find("data-marks=\"" + marks_of("1:---c") + "\""),
          std::string::npos)
          << c.name;
    }
  }
}

// What was read is handed over once, as the marks of its hits summed over the run's files,
// and only while every file is as it was read.
TEST(PhasesPage, CoverageReadAheadIsTakenWhileItsFilesStand) {
  struct Case {
    std::string name;
    std::function<void(const stdfs::path& first)> after;
    bool taken;
  };
  std::vector<Case> cases = {
      {"untouched", [](const stdfs::path&) {}, true},
      {"rewritten",
       [](const stdfs::path& first) { common::fs::write_file(first, "SF:a.rs\nDA:1,1\n"); }, false},
      {"removed", [](const stdfs::path& first) { stdfs::remove(first); }, false},
      {"replaced by a link",
       [](const stdfs::path& first) {
         stdfs::path kept = first.string() + ".kept";
         stdfs::rename(first, kept);
         stdfs::create_symlink(kept, first);
       },
       false},
  };
  for (const Case& c : cases) {
    TempDir dir;
    std::vector<stdfs::path> files = {dir.path() / "one.info", dir.path() / "two.info"};
    common::fs::write_file(files[0], "SF:a.rs\nDA:1,1\nDA:2,0\nend_of_record\n");
    common::fs::write_file(files[1], "SF:a.rs\nDA:2,3\nend_of_record\nSF:b.rs\nDA:5,0\n");
    CoverageAhead ahead;
    ahead.add(files);
    ahead.wait();
    c.after(files[0]);
    std::optional<CoverageAhead::Ready> ready = ahead.take(files);
    ASSERT_EQ(ready.has_value(), c.taken) << c.name;
    if (!c.taken) continue;
    EXPECT_FALSE(ready->imported);
    EXPECT_TRUE(ready->left_out.empty());
    const CoveredMarks& covered = ready->covered;
    ASSERT_EQ(covered.size(), 2u);
    EXPECT_EQ(covered[0].first, "a.rs");
    EXPECT_EQ(line_marks::windows(9, covered[0].second),
              line_marks::windows(9, line_marks::LineHits{{1, 1}, {2, 3}}));
    EXPECT_EQ(covered[0].second.covered, 2u);
    EXPECT_EQ(covered[1].first, "b.rs");
    EXPECT_EQ(covered[1].second.measured, 1u);
    EXPECT_EQ(covered[1].second.covered, 0u);
    EXPECT_FALSE(ahead.take(files)) << "handed over once";
  }
  // Nothing is read of a file that cannot be, or held past the bound.
  TempDir dir;
  common::fs::write_file(dir.path() / "c.info", "SF:a.rs\nDA:1,1\nend_of_record\n");
  CoverageAhead unbound;
  unbound.add({dir.path() / "missing.info"});
  CoverageAhead bound(0);
  bound.add({dir.path() / "c.info"});
  unbound.wait();
  bound.wait();
  EXPECT_FALSE(unbound.take({dir.path() / "missing.info"}));
  EXPECT_FALSE(bound.take({dir.path() / "c.info"}));
}

// Runs that measure the same lines of a source share what they hold of it but its hits: each
// run hands over the marks of its own hits, for lines one, a few and thousands apart, and for
// more lines than one byte of hits holds.
TEST(PhasesPage, CoverageReadAheadKeepsEachRunsHitsOfSharedLines) {
  const std::vector<uint64_t> lines = {1, 2, 3, 5, 8, 13, 21, 34, 100, 101, 9000, 9001, 70000};
  std::vector<std::vector<uint64_t>> runs_hits = {
      {1, 0, 2, 0, 0, 5, 0, 0, 1, 1, 0, 0, 3},
      {0, 4, 0, 0, 7, 0, 0, 1, 0, 0, 2, 2, 0},
      {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
  };
  TempDir dir;
  std::vector<std::vector<stdfs::path>> files;
  CoverageAhead ahead;
  for (size_t r = 0; r < runs_hits.size(); ++r) {
    std::string lcov = "SF:a.rs\n";
    for (size_t i = 0; i < lines.size(); ++i) {
      lcov += fmt::format("DA:{},{}\n", lines[i], runs_hits[r][i]);
    }
    // Another source measures other lines in the second run only.
    lcov += r == 1 ? "end_of_record\nSF:b.rs\nDA:7,1\nDA:90,0\nend_of_record\n"
                   : "end_of_record\nSF:b.rs\nDA:7,0\nend_of_record\n";
    files.push_back({dir.path() / fmt::format("run{}.info", r)});
    common::fs::write_file(files.back()[0], lcov);
    ahead.add(files.back());
  }
  ahead.wait();
  for (size_t r = 0; r < runs_hits.size(); ++r) {
    std::optional<CoverageAhead::Ready> ready = ahead.take(files[r]);
    ASSERT_TRUE(ready) << r;
    ASSERT_EQ(ready->covered.size(), 2u) << r;
    line_marks::LineHits a;
    for (size_t i = 0; i < lines.size(); ++i) a.emplace_back(lines[i], runs_hits[r][i]);
    line_marks::LineHits b = r == 1 ? line_marks::LineHits{{7, 1}, {90, 0}}
                                    : line_marks::LineHits{{7, 0}};
    for (const auto& [path, hits] :
         std::vector<std::pair<std::string, line_marks::LineHits>>{{"a.rs", a}, {"b.rs", b}}) {
      const auto& [held_path, marks] = ready->covered[path == "a.rs" ? 0 : 1];
      const line_marks::Marks expected = line_marks::marks_of(hits);
      EXPECT_EQ(held_path, path);
      EXPECT_EQ(marks.encoded, expected.encoded) << r << path;
      EXPECT_EQ(marks.measured, expected.measured) << r << path;
      EXPECT_EQ(marks.covered, expected.covered) << r << path;
    }
  }
}

}  // namespace
}  // namespace tolvex::report::adapter_view
