/*
 * Exercises each report reader and the file search by feeding them literal report text, or the
 * output of a real cargo or ctest run where that tool is on the path, and comparing what comes
 * back. The `show` helpers turn expected and actual records into strings, so a failed comparison
 * prints every field. `failure_of` turns a thrown common::Error into its joined message chain, so
 * refusals compare as plain text. Tests that touch the file system build their trees in a TempDir
 * of their own. The JaCoCo tests share one fixed source tree, JacocoTree, which has one file under
 * both roots to make its resolution ambiguous.
 */
#include "tool/adapters/formats.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "tests/support/test_support.hpp"

namespace tolvex::adapters {
namespace {

using common::Error;
using common::TestResult;
using common::TestStatus;
using testing::TempDir;

// Builds an expected record. Source, line and attachments keep their defaults, which `show` prints
// as "none" and no brackets, so a case that expects them sets them on the returned value
// afterwards.
TestResult result(std::string name, TestStatus status, std::optional<std::string> message = {},
                  uint64_t duration_ms = 0) {
  TestResult r;
  r.name = std::move(name);
  r.status = status;
  r.message = std::move(message);
  r.duration_ms = duration_ms;
  return r;
}

// A record as text, so that a failed comparison shows what differs.
std::string show(const TestResult& r) {
  // The name and message use fmt's debug form, which quotes and escapes them, so a stray line feed
  // or escape byte shows in a failed comparison. An absent message, source or line prints as
  // "none", which keeps it apart from an empty one.
  std::string text = fmt::format(
      "{{{:?}, {}, {}ms, message {}, source {}, line {},", r.name, common::to_string(r.status),
      r.duration_ms, r.message ? fmt::format("{:?}", *r.message) : "none",
      r.source ? r.source->string() : "none", r.line ? std::to_string(*r.line) : "none");
  // Each attachment adds its name, path and media type in order, so a missing, extra or reordered
  // attachment changes the text.
  for (const auto& a : r.attachments) {
    text += fmt::format(" [{} {} {}]", a.name, a.path.string(), a.media_type);
  }
  return text + "}";
}

// Comparing lists of these strings makes gtest print both lists field by field instead of opaque
// records.
std::vector<std::string> show(const std::vector<TestResult>& results) {
  std::vector<std::string> texts;
  for (const auto& r : results) texts.push_back(show(r));
  return texts;
}

// The joined error chain of `fn`, or "no error".
std::string failure_of(const std::function<void()>& fn) {
  // Only common::Error is caught: any other exception escapes and fails the test. A call that
  // returns normally yields "no error", which no expected message equals.
  try {
    fn();
  } catch (const Error& e) {
    return e.joined();
  }
  return "no error";
}

// ---- cargo test text ---------------------------------------------------------------------

TEST(RustTests, ReadsARealCargoTestRun) {
  // The run needs the real tool, so a machine without cargo skips the test instead of failing it.
  if (!testing::on_path("cargo")) GTEST_SKIP() << "cargo is not installed";
  TempDir dir;
  dir.write("Cargo.toml",
            "[package]\nname = \"tiny\"\nversion = \"0.1.0\"\nedition = \"2021\"\n\n[lib]\n"
            "path = \"lib.rs\"\n");
  dir.write("lib.rs",
            "#[cfg(test)]\nmod tests {\n"
            "    #[test]\n    fn passes() { assert_eq!(1 + 1, 2); }\n"
            "    #[test]\n    fn fails() { assert_eq!(1 + 1, 3, \"arithmetic\"); }\n"
            "    #[test]\n    #[ignore = \"needs a database\"]\n    fn later() {}\n"
            "}\n");
  testing::RunOptions options;
  options.cwd = dir.path();
  // The target directory inside the temporary directory keeps the build inside it, and colour is
  // turned off so no terminal escapes reach the output that is read below.
  options.set_env = {{"CARGO_TARGET_DIR", (dir.path() / "target").string()},
                     {"CARGO_TERM_COLOR", "never"}};
  // --offline suffices because the crate has no dependencies; the exit status must be non-zero
  // since `fails` fails.
  testing::Ran ran = testing::run_program({"cargo", "test", "--offline"}, options);
  ASSERT_NE(ran.status, 0) << ran.err;  // one test fails

  std::vector<TestResult> tests = rust_tests(ran.out);
  // The harness runs tests in parallel, so their lines may come in any order. Sorting by name
  // fixes the order: fails, later, passes.
  std::sort(tests.begin(), tests.end(),
            [](const TestResult& a, const TestResult& b) { return a.name < b.name; });
  ASSERT_EQ(tests.size(), 3u) << ran.out;
  // The failure's message is its stdout section: panic text and location.
  ASSERT_TRUE(tests[0].message.has_value()) << ran.out;
  // Only fragments of the message are checked: the panic location and the assertion's own text
  // with its left and right values. The message is then reset, so the remaining fields compare
  // exactly against a record without one.
  EXPECT_NE(tests[0].message->find("panicked at lib.rs:6:"), std::string::npos)
      << *tests[0].message;
  EXPECT_NE(tests[0].message->find("arithmetic\n  left: 2\n right: 3"), std::string::npos)
      << *tests[0].message;
  tests[0].message.reset();
  EXPECT_EQ(show(tests), show(std::vector<TestResult>{
                             result("tests::fails", TestStatus::Failed),
                             result("tests::later", TestStatus::Skipped, "needs a database"),
                             result("tests::passes", TestStatus::Passed)}))
      << ran.out;
}

TEST(RustTests, PicksTestLinesOnly) {
  struct Case {
    const char* text;
    std::vector<TestResult> expected;
  };
  // Each case pairs raw standard output with the records expected in line order. a::c failed
  // without a failures section, so it has no message. The "\r\n" case shows carriage returns and
  // trailing blanks dropped before the outcome is read, and "test  ... ok" keeps an empty name.
  const Case cases[] = {
      {"running 2 tests\ntest a::b ... ok\ntest a::c ... FAILED\n\ntest result: FAILED. 1 "
       "passed; 1 failed\n",
       {result("a::b", TestStatus::Passed), result("a::c", TestStatus::Failed)}},
      // The last " ... " splits, so a name may hold one.
      {"test wait ... for it ... ok", {result("wait ... for it", TestStatus::Passed)}},
      {"test slow ... ignored, needs a database\r\ntest fast ... ok  \r\n",
       {result("slow", TestStatus::Skipped, "needs a database"),
        result("fast", TestStatus::Passed)}},
      {"test  ... ok", {result("", TestStatus::Passed)}},
      {"test src/lib.rs - add (line 3) ... ok",
       {result("src/lib.rs - add (line 3)", TestStatus::Passed)}},
      // Benchmark figures, indentation and wrong case are no test lines; an outcome that
      // output pushed onto a line of its own still belongs to its test.
      {"test bench_add ... bench:   12 ns/iter (+/- 1)\ntest noisy ... \nok\n"
       " test x ... ok\nTest y ... ok\ntest z ... Ok\ntest result: ok. 1 passed",
       {result("noisy", TestStatus::Passed)}},
      {"", {}},
  };
  // The cases share one assertion, so SCOPED_TRACE prints the input with any failure.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(show(rust_tests(c.text)), show(c.expected));
  }
}

// Fragments of real cargo test output: failure sections, ignore reasons, output that a test
// printed with --nocapture between its name and its outcome, several test binaries.
TEST(RustTests, FragmentsOfRealRuns) {
  struct Case {
    const char* what;
    const char* text;
    std::vector<TestResult> expected;
    // For each expected test, the index of the "running N tests" block it came from.
    std::vector<size_t> binaries;
  };
  // The message is the section after its "---- NAME stdout ----" heading without the blank line
  // that follows it. It keeps the thread number and panic location as printed and ends at the
  // backtrace note with one line feed.
  const Case cases[] = {
      {"a failure's stdout section is its message",
       "\nrunning 2 tests\ntest tests::ok ... ok\ntest tests::breaks ... FAILED\n\nfailures:\n\n"
       "---- tests::breaks stdout ----\n\nthread 'tests::breaks' (26017) panicked at "
       "src/lib.rs:54:9:\nassertion `left == right` failed: the error names\nthe wrong item\n"
       "  left: 1\n right: 2\nnote: run with `RUST_BACKTRACE=1` environment variable to display "
       "a backtrace\n\n\nfailures:\n    tests::breaks\n\ntest result: FAILED. 1 passed; 1 failed; "
       "0 ignored; 0 measured; 0 filtered out; finished in 0.00s\n\n",
       {result("tests::ok", TestStatus::Passed),
        result("tests::breaks", TestStatus::Failed,
               "thread 'tests::breaks' (26017) panicked at src/lib.rs:54:9:\nassertion `left == "
               "right` failed: the error names\nthe wrong item\n  left: 1\n right: 2\nnote: run "
               "with `RUST_BACKTRACE=1` environment variable to display a backtrace\n")},
       {0, 0}},
      {"an ignore reason is the message; a plain ignore has none",
       "running 2 tests\ntest a ... ignored, needs a network share\ntest b ... ignored\n"
       "test result: ok. 0 passed; 0 failed; 2 ignored\n",
       {result("a", TestStatus::Skipped, "needs a network share"),
        result("b", TestStatus::Skipped)},
       {0, 0}},
      {"--nocapture with one thread: output between the name and the outcome",
       "running 3 tests\ntest tests::parses ... ok\ntest tests::prints ... looking up b\n"
       "found b\nok\ntest tests::breaks ... FAILED\n\nfailures:\n\nfailures:\n    tests::breaks\n\n"
       "test result: FAILED. 2 passed; 1 failed; 0 ignored\n",
       {result("tests::parses", TestStatus::Passed), result("tests::prints", TestStatus::Passed),
        result("tests::breaks", TestStatus::Failed)},
       {0, 0, 0}},
      {"output without a final line feed runs into the outcome; the summary settles it",
       "running 2 tests\ntest quiet ... ok\ntest loud ... dots...ok\n"
       "test result: ok. 2 passed; 0 failed; 0 ignored\n",
       {result("quiet", TestStatus::Passed), result("loud", TestStatus::Passed)},
       {0, 0}},
      {"a failing test whose outcome output swallowed is failed by the failures list",
       "running 1 test\ntest loud ... boomFAILED\n\nfailures:\n\nfailures:\n    loud\n\n"
       "test result: FAILED. 0 passed; 1 failed; 0 ignored\n",
       {result("loud", TestStatus::Failed)},
       {0}},
      {"test binaries are counted by their running lines, an empty one too",
       "\nrunning 1 test\ntest tests::parses ... ok\n\ntest result: ok. 1 passed\n\n"
       "running 0 tests\n\ntest result: ok. 0 passed\n\n"
       "running 1 test\ntest tests::parses ... ok\n\ntest result: ok. 1 passed\n",
       {result("tests::parses", TestStatus::Passed), result("tests::parses", TestStatus::Passed)},
       {0, 2}},
  };
  // In the last case the three running blocks hold 1, 0 and 1 tests, so the two tests come from
  // blocks 0 and 2. The empty block still takes up an index.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RustTestRun run = rust_test_run(c.text);
    EXPECT_EQ(show(run.tests), show(c.expected));
    EXPECT_EQ(run.binaries, c.binaries);
  }
  // Two running lines give 2 even though neither block lists a test line.
  EXPECT_EQ(rust_test_run("running 1 test\n\nrunning 0 tests\n").binary_count, 2u);
}

TEST(RustTests, TargetsFromCargosStatusLines) {
  // The target name comes from the binary's file name, not the source path: tests/my-tool.rs gives
  // my_tool, and a target directory given as an absolute path still gives parse_a. Compiling,
  // Finished and error lines add nothing. A Running line without cargo's indentation, as a test
  // might print it, is ignored.
  const char* log =
      "   Compiling alpha v0.1.0 (/tmp/cw/alpha)\n"
      "    Finished `test` profile [unoptimized + debuginfo] target(s) in 0.67s\n"
      "     Running unittests src/lib.rs (target/debug/deps/alpha-e62994b938fd5803)\n"
      "     Running tests/parse_a.rs (/t/llvm-cov-target/debug/deps/parse_a-0cb76b21e13e0dff)\n"
      "     Running tests/my-tool.rs (target/debug/deps/my_tool-9303da36cab0cde0)\n"
      "   Doc-tests alpha\n"
      "Running tests/printed.rs (by a test, not indented)\n"
      "error: test failed, to rerun pass `-p alpha --lib`\n";
  EXPECT_EQ(cargo_test_targets(log),
            (std::vector<std::string>{"alpha", "parse_a", "my_tool", "alpha (doc)"}));
}

// ---- JUnit -------------------------------------------------------------------------------

TEST(Junit, ReadsCasesAndSuiteFailures) {
  const char* xml = R"(<?xml version="1.0" encoding="UTF-8"?>
<ns:testsuites xmlns:ns="urn:x">
  <ns:testsuite name="first" failures="1">
    <testcase classname="pkg.A" name="adds" time="0.0015" file="src/a.rs" line="+12"/>
    <testcase classname="pkg.A" name="breaks" time="1e3">
      <failure message="boom">trace <![CDATA[<here>]]> end</failure>
      <skipped/>
    </testcase>
    <testcase name="later"><skipped/></testcase>
    <testcase name="talks" time="-0"><system-out>noise</system-out></testcase>
    <testcase name="empty"></testcase>
  </ns:testsuite>
  <testsuite errors="2">
    <error>setup exploded</error>
    <testcase classname="pkg.B" name="errs"><error message="m"/></testcase>
  </testsuite>
  <testsuite name="bare"><failure/></testsuite>
</ns:testsuites>)";
  std::vector<TestResult> expected;
  TestResult adds = result("pkg.A::adds", TestStatus::Passed, std::nullopt, 1);
  adds.source = "src/a.rs";
  adds.line = 12;
  expected.push_back(adds);
  // A case with both failure and skipped is failed. Its message is the failure's message
  // attribute, a line feed, then the element text, with the markup inside the CDATA section kept
  // literally.
  expected.push_back(
      result("pkg.A::breaks", TestStatus::Failed, "boom\ntrace <here> end", 1000000));
  // A case without classname is named under "tests", and a bare skipped element gives the message
  // "\n" rather than none.
  expected.push_back(result("tests::later", TestStatus::Skipped, "\n"));
  expected.push_back(result("tests::talks", TestStatus::Passed));
  expected.push_back(result("tests::empty", TestStatus::Passed));
  // An error with only a message attribute gives that message followed by a line feed, because its
  // text is empty.
  expected.push_back(result("pkg.B::errs", TestStatus::Failed, "m\n"));
  // Suite-level records come after the test cases, even though this error precedes errs in the
  // document. The unnamed suite's record is "suite setup" with the element's text. The suite named
  // "bare" gives a record under its own name, and its empty failure element becomes "suite
  // failed".
  expected.push_back(result("suite setup", TestStatus::Failed, "setup exploded"));
  expected.push_back(result("bare", TestStatus::Failed, "suite failed"));
  EXPECT_EQ(show(junit(xml)), show(expected));
}

TEST(Junit, RefusesWhatItCannotTrust) {
  struct Case {
    const char* xml;
    const char* error;
  };
  // Number problems carry the number reader's own message, prefixed "JUnit duration:" for times
  // but bare for line numbers. A comma decimal is refused instead of read. Negative, NaN and
  // infinite times parse but are then refused. 4294967296 is one more than the largest 32-bit
  // unsigned value, so it does not fit a line number. A failure count that is not a number is
  // refused like any other.
  const Case cases[] = {
      {"<report/>", "expected JUnit testsuite or testsuites"},
      {"<testsuite><testcase classname=\"a\"/></testsuite>", "JUnit testcase missing name"},
      {"<testsuite><testcase name=\"a\" time=\"abc\"/></testsuite>",
       "JUnit duration: invalid float literal"},
      {"<testsuite><testcase name=\"a\" time=\"0,5\"/></testsuite>",
       "JUnit duration: invalid float literal"},
      {"<testsuite><testcase name=\"a\" time=\"\"/></testsuite>",
       "JUnit duration: cannot parse float from empty string"},
      {"<testsuite><testcase name=\"a\" time=\"-1\"/></testsuite>", "invalid JUnit duration"},
      {"<testsuite><testcase name=\"a\" time=\"NaN\"/></testsuite>", "invalid JUnit duration"},
      {"<testsuite><testcase name=\"a\" time=\"inf\"/></testsuite>", "invalid JUnit duration"},
      {"<testsuite><testcase name=\"a\" line=\"12a\"/></testsuite>",
       "invalid digit found in string"},
      {"<testsuite><testcase name=\"a\" line=\"\"/></testsuite>",
       "cannot parse integer from empty string"},
      {"<testsuite><testcase name=\"a\" line=\"4294967296\"/></testsuite>",
       "number too large to fit in target type"},
      {"<testsuite failures=\"2\"><testcase name=\"a\"><failure/></testcase></testsuite>",
       "JUnit declares 2 failures but reports only 1"},
      {"<testsuites><testsuite errors=\"1\"><testcase name=\"a\"/></testsuite></testsuites>",
       "JUnit declares 1 errors but reports only 0"},
      {"<testsuite failures=\"x\"/>", "JUnit suite count: invalid digit found in string"},
      // A nested suite's failures count for the outer suite too, so only the inner one fails.
      {"<testsuite failures=\"1\"><testsuite failures=\"2\"><testcase name=\"a\"><failure/>"
       "</testcase></testsuite></testsuite>",
       "JUnit declares 2 failures but reports only 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.xml);
    EXPECT_EQ(failure_of([&] { junit(c.xml); }), c.error);
  }
}

TEST(Junit, MalformedXmlAndDoctypesAreParseErrors) {
  // Each input must fail in the XML stage, with a chain of two entries headed "parse JUnit XML":
  // an unclosed root, empty text, an external DOCTYPE and one with an internal entity.
  const char* cases[] = {
      "<testsuite>",
      "",
      "<!DOCTYPE testsuite SYSTEM \"junit.dtd\"><testsuite/>",
      "<!DOCTYPE testsuite [<!ENTITY x \"y\">]><testsuite>&x;</testsuite>",
  };
  for (const char* xml : cases) {
    SCOPED_TRACE(xml);
    try {
      junit(xml);
      ADD_FAILURE() << "no error";
    } catch (const Error& e) {
      ASSERT_EQ(e.chain().size(), 2u) << e.joined();
      EXPECT_EQ(e.chain()[0], "parse JUnit XML");
    }
  }
}

TEST(Junit, ReadsARealCtestReport) {
  // Both cmake and ctest are needed. The project enables no language, so nothing is compiled, and
  // the two tests run the system's true and false commands.
  if (!testing::on_path("cmake") || !testing::on_path("ctest")) GTEST_SKIP() << "no cmake";
  TempDir dir;
  dir.write("CMakeLists.txt",
            "cmake_minimum_required(VERSION 3.21)\nproject(tiny NONE)\nenable_testing()\n"
            "add_test(NAME passes COMMAND true)\nadd_test(NAME fails COMMAND false)\n");
  testing::Ran configured = testing::run_program(
      {"cmake", "-S", dir.path().string(), "-B", (dir.path() / "build").string()});
  ASSERT_EQ(configured.status, 0) << configured.err;
  testing::RunOptions options;
  options.cwd = dir.path() / "build";
  testing::Ran ran = testing::run_program({"ctest", "--output-junit", "junit.xml"}, options);
  // ctest exits non-zero because one test fails, but the report is still written. Read with plain
  // `junit`, each name appears twice as "name::name" because ctest writes the test name into
  // classname too.
  ASSERT_NE(ran.status, 0);
  std::string xml;
  {
    std::ifstream in(dir.path() / "build" / "junit.xml");
    xml.assign(std::istreambuf_iterator<char>(in), {});
  }
  std::vector<TestResult> tests = junit(xml);
  ASSERT_EQ(tests.size(), 2u) << xml;
  EXPECT_EQ(tests[0].name, "passes::passes");
  EXPECT_EQ(tests[0].status, TestStatus::Passed);
  EXPECT_EQ(tests[1].name, "fails::fails");
  EXPECT_EQ(tests[1].status, TestStatus::Failed);
}

// ---- Playwright --------------------------------------------------------------------------

TEST(Playwright, ReadsSpecsSuitesAndSetupErrors) {
  // Records follow the walk: the root's own spec, then the cart suite's spec, then the specs of
  // its nested suite, then the second top-level suite, then the two setup errors, seven in all.
  const char* report = R"({
    "specs": [{"file": "root.spec.ts", "line": 1, "title": "top",
               "tests": [{"projectName": "chromium", "status": "expected", "results": []}]}],
    "suites": [
      {"title": "cart",
       "specs": [{"file": "cart.spec.ts", "line": 12, "title": "adds items",
                  "tests": [{"projectName": "chromium", "status": "unexpected",
                             "results": [
                               {"duration": 100, "error": {"message": "first"},
                                "attachments": [{"name": "shot", "path": "/o/a.png",
                                                 "contentType": "image/png"},
                                                {"name": "inline", "body": "aGk="}]},
                               {"duration": 12.5}, {"duration": -4}, {"duration": "9"},
                               {"duration": 250, "error": {"message": "last"},
                                "attachments": [{"path": "/o/trace.zip"}]}]}]}],
       "suites": [{"specs": [{"title": "nested", "tests": [
                    {"status": "flaky", "results": [{}]},
                    {"status": "skipped", "projectName": 3, "results": []}]}]}]},
      {"specs": [{"file": "b.spec.ts", "line": "7", "title": "later",
                  "tests": [{"projectName": "firefox", "results": []}]}]}
    ],
    "errors": [{"message": "global setup failed"}, {"stack": "no message"}]
  })";
  std::vector<TestResult> tests = playwright(report);
  ASSERT_EQ(tests.size(), 7u);
  EXPECT_EQ(tests[0].name, "root.spec.ts:1:top [chromium]");
  EXPECT_EQ(tests[0].status, TestStatus::Passed);
  EXPECT_EQ(tests[0].message, std::nullopt);

  // Only the integer durations 100 and 250 add up to 350; the fractional 12.5, the negative -4 and
  // the string "9" add nothing. The message is the last attempt's error. The attachment with only
  // a body and no path is dropped, and the one with only a path takes the name "attachment" and
  // the type application/octet-stream.
  TestResult cart =
      result("cart.spec.ts:12:adds items [chromium]", TestStatus::Failed, "last", 350);
  cart.source = "cart.spec.ts";
  cart.line = 12;
  cart.attachments = {{"shot", "/o/a.png", "image/png"},
                      {"attachment", "/o/trace.zip", "application/octet-stream"}};
  EXPECT_EQ(show(tests[1]), show(cart));

  // A spec without file or line is named with an empty file and the word null for the line, and
  // has no source. A test whose projectName is missing or not a string gets "[]". A flaky test
  // without a passing retry among its results keeps only "flaky" as its message.
  EXPECT_EQ(show(tests[2]), show(result(":null:nested []", TestStatus::Failed, "flaky")));
  EXPECT_EQ(show(tests[3]), show(result(":null:nested []", TestStatus::Skipped)));
  // A line given as a string goes into the name as JSON text, quotes included, and is not taken as
  // the record's line.
  EXPECT_EQ(tests[4].name, "b.spec.ts:\"7\":later [firefox]");
  EXPECT_EQ(tests[4].status, TestStatus::Failed);  // no status at all
  EXPECT_EQ(tests[4].line, std::nullopt);
  EXPECT_EQ(show(tests[5]),
            show(result("Playwright setup", TestStatus::Failed, "global setup failed")));
  // A setup error without a message still gives a failed record, with no message.
  EXPECT_EQ(show(tests[6]), show(result("Playwright setup", TestStatus::Failed)));
}

TEST(Playwright, AFlakyTestFailsWithItsFirstFailure) {
  struct Case {
    const char* results;
    const char* message;
  };
  // The retry number in the message is the passing attempt's retry field, or its position among
  // the results when the field is absent. The first failure's error loses its colour codes. A
  // timedOut attempt counts as a failure, and a later failure such as "later" is not the one
  // reported. When the first failure has no error, the message stops after the retry number.
  const Case cases[] = {
      // As Playwright reports a test that failed once and passed on its retry.
      {R"([{"retry": 0, "status": "failed", "error": {"message": "Error: \u001b[31mfirst\u001b[39m"}},
           {"retry": 1, "status": "passed"}])",
       "flaky: passed on retry 1; first failure: Error: first"},
      {R"([{"retry": 0, "status": "timedOut", "error": {"message": "Timeout 30000ms"}},
           {"retry": 1, "status": "failed", "error": {"message": "later"}},
           {"retry": 2, "status": "passed"}])",
       "flaky: passed on retry 2; first failure: Timeout 30000ms"},
      // Without retry numbers the attempt's place counts.
      {R"([{"status": "failed", "error": {"message": "x"}}, {"status": "passed"}])",
       "flaky: passed on retry 1; first failure: x"},
      {R"([{"status": "failed"}, {"status": "passed", "retry": 1}])", "flaky: passed on retry 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.results);
    // Each results array is wrapped into one flaky chromium test of one spec, so only the message
    // differs between cases.
    std::string report = std::string(R"({"specs": [{"file": "a.spec.ts", "line": 3, "title": "t",
        "tests": [{"projectName": "chromium", "status": "flaky", "results": )") +
                         c.results + "}]}]}";
    std::vector<TestResult> tests = playwright(report);
    ASSERT_EQ(tests.size(), 1u);
    EXPECT_EQ(tests[0].status, TestStatus::Failed);
    EXPECT_EQ(tests[0].message, c.message);
  }
}

TEST(Playwright, DeeplyNestedSuitesDoNotExhaustTheStack) {
  std::string report;
  // The suites nest 20000 deep around a single spec, and the read must still finish and find it.
  // The spec has no file, line or project, which gives its name.
  const int depth = 20000;
  for (int i = 0; i < depth; ++i) report += "{\"suites\":[";
  report += R"({"specs":[{"title":"deep","tests":[{"status":"expected","results":[]}]}]})";
  for (int i = 0; i < depth; ++i) report += "]}";
  std::vector<TestResult> tests = playwright(report);
  ASSERT_EQ(tests.size(), 1u);
  EXPECT_EQ(tests[0].name, ":null:deep []");
}

TEST(Playwright, MissingArraysEndTheRead) {
  struct Case {
    const char* text;
    const char* error;
  };
  // The read stops at a spec without a tests array even after a valid spec, and a tests value that
  // is an object counts as missing. A test without a results array fails the same way. A report
  // with neither suites, specs nor errors gives no records at all.
  const Case cases[] = {
      {R"({"suites":[{"specs":[{"title":"a"}]}]})", "Playwright tests missing"},
      {R"({"specs":[{"tests":[{"status":"expected","results":[]}]},{"tests":{}}]})",
       "Playwright tests missing"},
      {R"({"specs":[{"tests":[{"status":"expected"}]}]})", "Playwright results missing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(failure_of([&] { playwright(c.text); }), c.error);
  }
  EXPECT_TRUE(playwright(R"({"config":{}})").empty());
  try {
    // Truncated JSON gives a chain of one entry holding the reader's own message, which includes
    // the position.
    playwright("{\"suites\": [");
    ADD_FAILURE() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(e.chain().size(), 1u);
    EXPECT_NE(e.message().find("line 1"), std::string::npos) << e.message();
  }
}

TEST(Playwright, SourcesStartAtTheReportsRootDir) {
  struct Case {
    const char* config;
    const char* file;
    const char* source;
  };
  // Relative files, nested ones too, are joined onto rootDir, and an absolute file stays as it is.
  // A rootDir that is not a string, or no config at all, leaves the file as written.
  const Case cases[] = {
      {R"("config": {"rootDir": "/w/app/tests"},)", "page.spec.ts", "/w/app/tests/page.spec.ts"},
      {R"("config": {"rootDir": "/workspace/app/e2e"},)", "sub/a.spec.ts",
       "/workspace/app/e2e/sub/a.spec.ts"},
      {R"("config": {"rootDir": "/w/app/tests"},)", "/elsewhere/b.spec.ts", "/elsewhere/b.spec.ts"},
      {R"("config": {"rootDir": 4},)", "page.spec.ts", "page.spec.ts"},
      {"", "page.spec.ts", "page.spec.ts"},
  };
  for (const Case& c : cases) {
    std::string report =
        std::string("{") + c.config + R"("suites": [{"specs": [{"file": ")" + c.file +
        R"(", "line": 3, "title": "t", "tests": [)" +
        R"({"projectName": "chromium", "status": "expected", "results": []}]}]}]})";
    SCOPED_TRACE(report);
    std::vector<TestResult> tests = playwright(report);
    ASSERT_EQ(tests.size(), 1u);
    EXPECT_EQ(tests[0].source, stdfs::path(c.source));
    // The name keeps the file as Playwright wrote it.
    EXPECT_EQ(tests[0].name, std::string(c.file) + ":3:t [chromium]");
  }
}

// Fragments of real reports: Playwright colours its expectation messages, and tests may put
// escapes into titles and errors of their own.
TEST(RunnerText, NamesAndMessagesArePlain) {
  // Colour sequences are removed from the title and the error message. An operating-system-command
  // sequence ended by a bell is removed from the attachment name. The setup error's "\r\n" ends up
  // as "\n".
  const char* playwright_report =
      R"({"suites": [{"specs": [{"file": "a.spec.ts", "line": 1,
    "title": "\u001b[1mbold\u001b[22m title", "tests": [{"projectName": "chromium",
    "status": "unexpected", "results": [{"error": {"message":
    "Error: \u001b[2mexpect(\u001b[22m\u001b[31mlocator\u001b[39m\u001b[2m).)"
      R"(\u001b[22mtoHaveText\nExpected: \u001b[32m\"visitor\"\u001b[39m"},
    "attachments": [{"name": "\u001b]0;title\u0007shot", "path": "/o/a.png"}]}]}]}]}],
    "errors": [{"message": "\u001b[31mglobal setup\u001b[39m\r\n"}]})";
  std::vector<TestResult> pw = playwright(playwright_report);
  ASSERT_EQ(pw.size(), 2u);
  EXPECT_EQ(pw[0].name, "a.spec.ts:1:bold title [chromium]");
  EXPECT_EQ(pw[0].message, "Error: expect(locator).toHaveText\nExpected: \"visitor\"");
  EXPECT_EQ(pw[0].attachments.at(0).name, "shot");
  EXPECT_EQ(pw[1].message, "global setup\n");

  // Vitest's failure messages are cleaned, then joined with line feeds. The erase-line and
  // cursor-column sequences in front of "second" vanish too.
  const char* vitest_report = R"({"testResults": [{"name": "/w/a.test.ts", "assertionResults": [
    {"fullName": "math \u001b[33madds\u001b[39m", "status": "failed", "failureMessages": [
     "AssertionError: expected 4 to be 5\n\n\u001b[32m- Expected\u001b[39m\n)"
                              R"(\u001b[31m+ Received\u001b[39m",
     "\u001b[2K\u001b[1Gsecond"]}]}]})";
  std::vector<TestResult> vt = vitest(vitest_report);
  ASSERT_EQ(vt.size(), 1u);
  EXPECT_EQ(vt[0].name, "math adds");
  EXPECT_EQ(vt[0].message, "AssertionError: expected 4 to be 5\n\n- Expected\n+ Received\nsecond");
}

// ---- Vitest ------------------------------------------------------------------------------

TEST(Vitest, ReadsFilesAndTests) {
  const char* report = R"({"testResults": [
    {"name": "/w/web/src/a.test.ts", "assertionResults": [
      {"fullName": "math adds", "title": "adds", "status": "passed", "duration": 12.9},
      {"title": "subtracts", "status": "failed", "failureMessages": ["one", 2, "two"],
       "duration": -5},
      {"fullName": "", "title": "ignored title", "status": "todo", "failureMessages": []},
      {"fullName": 7, "title": "pending one", "status": "pending", "duration": "3"},
      {"title": "odd", "status": "weird"}]},
    {"name": 5, "assertionResults": [{"title": "skips", "status": "skipped"}]}]})";
  std::vector<TestResult> expected;
  expected.push_back(result("math adds", TestStatus::Passed, std::nullopt, 12));
  // Failure messages that are not strings are skipped and the rest are joined with a line feed:
  // "one", then "two".
  expected.push_back(result("subtracts", TestStatus::Failed, "one\ntwo"));
  expected.push_back(result("", TestStatus::Skipped, ""));
  expected.push_back(result("pending one", TestStatus::Skipped));
  // A status the reader does not know, such as "weird", is failed.
  expected.push_back(result("odd", TestStatus::Failed));
  // Every test of the first file takes that file as its source. The second file's name is a
  // number, so its test has no source.
  for (auto& r : expected) r.source = "/w/web/src/a.test.ts";
  expected.push_back(result("skips", TestStatus::Skipped));
  EXPECT_EQ(show(vitest(report)), show(expected));
}

TEST(Vitest, AFileThatFailsOnItsOwnIsAFailedResult) {
  // A file whose import fails has no tests; one whose hook fails has passing ones.
  const char* report = R"({"testResults": [
    {"name": "/w/web/test/broken.test.ts", "status": "failed", "assertionResults": [],
     "message": "Cannot find module '../src/missing' imported from '/w/web/test/broken.test.ts'"},
    {"name": "/w/web/test/fine.test.ts", "status": "passed", "message": "",
     "assertionResults": [{"fullName": "fine", "status": "passed"}]},
    {"name": "/w/web/test/hook.test.ts", "status": "failed", "message": "afterAll: \u001b[31mboom\u001b[39m",
     "assertionResults": [{"fullName": "ok", "status": "passed"}]},
    {"name": "/elsewhere/x.test.ts", "status": "failed", "message": "no", "assertionResults": []},
    {"status": "failed", "message": "nameless", "assertionResults": []}]})";
  // The file's own record comes after its tests, as hook.test.ts shows. It is named relative to
  // base only when the file lies below it, takes the file as source and loses its colour codes. An
  // empty message adds no record, and a file without a name is called "test file" and has no
  // source.
  std::vector<TestResult> expected;
  expected.push_back(result("test/broken.test.ts", TestStatus::Failed,
                            "Cannot find module '../src/missing' imported from "
                            "'/w/web/test/broken.test.ts'"));
  expected.back().source = "/w/web/test/broken.test.ts";
  expected.push_back(result("fine", TestStatus::Passed));
  expected.back().source = "/w/web/test/fine.test.ts";
  expected.push_back(result("ok", TestStatus::Passed));
  expected.back().source = "/w/web/test/hook.test.ts";
  expected.push_back(result("test/hook.test.ts", TestStatus::Failed, "afterAll: boom"));
  expected.back().source = "/w/web/test/hook.test.ts";
  expected.push_back(result("/elsewhere/x.test.ts", TestStatus::Failed, "no"));
  expected.back().source = "/elsewhere/x.test.ts";
  expected.push_back(result("test file", TestStatus::Failed, "nameless"));
  EXPECT_EQ(show(vitest(report, "/w/web")), show(expected));
}

TEST(Vitest, MissingPartsEndTheRead) {
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {R"({})", "Vitest testResults missing"},
      {R"({"testResults": {}})", "Vitest testResults missing"},
      {R"({"testResults": [{"assertionResults": [{"title": "fine", "status": "passed"}]},
                           {"name": "b.test.ts"}]})",
       "Vitest assertionResults missing"},
      {R"({"testResults": [{"assertionResults": [{"status": "passed"}]}]})",
       "Vitest test name missing"},
      {"[1, 2", "EOF while parsing a list at line 1 column 5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(failure_of([&] { vitest(c.text); }), c.error);
  }
}

// ---- JaCoCo ------------------------------------------------------------------------------

struct JacocoTree {
  TempDir dir;
  // Roots are searched Java first, then Kotlin.
  std::vector<stdfs::path> roots{dir.path() / "src/main/java", dir.path() / "src/main/kotlin"};

  JacocoTree() {
    dir.write("src/main/java/com/ex/App.java", "class App {}\n");
    dir.write("src/main/kotlin/com/ex/Util.kt", "object Util\n");
    // Both.java exists under both roots, so it resolves to two files. Top.java sits in the default
    // package, directly under the Java root.
    dir.write("src/main/java/com/ex/Both.java", "");
    dir.write("src/main/kotlin/com/ex/Both.java", "");
    dir.write("src/main/java/Top.java", "");
  }
};

TEST(Jacoco, ConvertsLinesToLcov) {
  JacocoTree tree;
  // Elements match by local name, so the j: prefix changes nothing, and the public DOCTYPE is cut
  // before parsing. Class, method and counter elements are not read. A line is 1 when ci, its
  // covered instructions, is above zero and 0 otherwise: nr 3 with ci 5 gives DA:3,1, and nr 4
  // with ci 0 gives DA:4,0 whatever mi says.
  std::string xml = R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>
<!DOCTYPE report PUBLIC "-//JACOCO//DTD Report 1.1//EN" "report.dtd">
<j:report xmlns:j="urn:jacoco" name="demo">
  <j:package name="com/ex">
    <class name="com/ex/App"><method name="main" line="3"/></class>
    <sourcefile name="App.java">
      <line nr="3" mi="0" ci="5" mb="0" cb="0"/>
      <line nr="4" mi="7" ci="0"/>
      <counter type="LINE" missed="1" covered="1"/>
    </sourcefile>
    <sourcefile name="Util.kt"/>
  </j:package>
  <group name="g">
    <package name=""><sourcefile name="Top.java"><line nr="+1" ci="1"/></sourcefile></package>
  </group>
</j:report>)";
  std::string java = (tree.dir.path() / "src/main/java").string();
  std::string kotlin = (tree.dir.path() / "src/main/kotlin").string();
  EXPECT_EQ(jacoco(xml, tree.roots), "SF:" + java +
                                         "/com/ex/App.java\nDA:3,1\nDA:4,0\nend_of_record\n" +
                                         "SF:" + kotlin + "/com/ex/Util.kt\nend_of_record\n" +
                                         "SF:" + java + "/Top.java\nDA:1,1\nend_of_record\n");
  // A report without source files gives empty text.
  EXPECT_EQ(jacoco("<report/>", tree.roots), "");
}

TEST(Jacoco, RefusesWhatItCannotPlace) {
  JacocoTree tree;
  auto source = [](const char* package, const char* line) {
    return fmt::format(
        "<report><package name=\"{}\"><sourcefile name=\"App.java\">{}"
        "</sourcefile></package></report>",
        package, line);
  };
  struct Case {
    std::string xml;
    std::string error;
  };
  // A DOCTYPE that is never closed and one with an internal subset are refused before parsing. A
  // package that is absolute or holds ".." is refused as a path. A name found under both roots, or
  // under none, must resolve uniquely. A line needs nr and ci as integers, and line zero is
  // refused. An empty expected error marks a case that must fail in the XML stage instead.
  const Case cases[] = {
      {"<!DOCTYPE report PUBLIC \"x\" \"y\"", "invalid JaCoCo doctype"},
      {"<!DOCTYPE report [<!ENTITY e \"x\">]><report/>", "JaCoCo internal DTD is not supported"},
      {"<report><package name=\"a\"></report>", ""},  // parse error, checked below
      {"<report><package><sourcefile name=\"A.java\"/></package></report>", "JaCoCo package name"},
      {"<report><package name=\"com/ex\"><sourcefile/></package></report>", "JaCoCo source name"},
      {source("/com/ex", ""), "invalid JaCoCo source path"},
      {source("com/../ex", ""), "invalid JaCoCo source path"},
      {"<report><package name=\"com/ex\"><sourcefile name=\"Both.java\"/></package></report>",
       "JaCoCo source com/ex/Both.java must resolve uniquely"},
      {"<report><package name=\"com/ex\"><sourcefile name=\"Gone.java\"/></package></report>",
       "JaCoCo source com/ex/Gone.java must resolve uniquely"},
      {source("com/ex", "<line ci=\"1\"/>"), "JaCoCo line number"},
      {source("com/ex", "<line nr=\"x\" ci=\"1\"/>"), "invalid digit found in string"},
      {source("com/ex", "<line nr=\"4294967296\" ci=\"1\"/>"),
       "number too large to fit in target type"},
      {source("com/ex", "<line nr=\"3\"/>"), "JaCoCo covered instructions"},
      {source("com/ex", "<line nr=\"3\" ci=\"\"/>"), "cannot parse integer from empty string"},
      {source("com/ex", "<line nr=\"0\" ci=\"1\"/>"), "invalid JaCoCo line zero"},
      {"<!DOCTYPE report><!DOCTYPE again><report/>", ""},  // parse error, checked below
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.xml);
    try {
      jacoco(c.xml, tree.roots);
      ADD_FAILURE() << "no error";
    } catch (const Error& e) {
      // A parse failure is a chain of two entries: "parse JaCoCo XML", then the parser's own
      // message.
      if (c.error.empty()) {
        ASSERT_EQ(e.chain().size(), 2u) << e.joined();
        EXPECT_EQ(e.chain()[0], "parse JaCoCo XML");
      } else {
        EXPECT_EQ(e.joined(), c.error);
      }
    }
  }
}

TEST(Jacoco, ASymbolicLinkToASourceCounts) {
  JacocoTree tree;
  // The link lives under the Kotlin root and points into the Java root. It counts as the single
  // match, and SF keeps the link's own path, not its target.
  stdfs::create_symlink(tree.dir.path() / "src/main/java/com/ex/App.java",
                        tree.dir.path() / "src/main/kotlin/com/ex/Linked.kt");
  std::string out =
      jacoco("<report><package name=\"com/ex\"><sourcefile name=\"Linked.kt\"/></package></report>",
             tree.roots);
  EXPECT_EQ(out, "SF:" + (tree.dir.path() / "src/main/kotlin/com/ex/Linked.kt").string() +
                     "\nend_of_record\n");
}

// Fragments as the JVM builds write them: surefire 3.5 with display names (the class's display
// name in "classname", its real name only in the suite), Gradle 4.4 with a JUnit 4
// parameterised class whose cases share one name, and JaCoCo 0.8.12 naming a generated source
// beside a real one.
TEST(JvmReports, QualifiedNamesAndUnresolvedSourcesFromRealFragments) {
  struct Case {
    const char* build;
    std::string xml;
    std::vector<std::string> names;
    std::vector<std::string> qualified;
  };
  // Surefire puts the display name "Calculator" in classname, so the names use it, while the
  // qualified names use the suite's name. The suite's declared failure matches its one failure
  // element. Gradle's two cases share a name and stay identical in both lists; nothing renames
  // duplicates. The suite-level record gets an empty qualified entry, which keeps the two lists
  // the same length.
  const Case cases[] = {
      {"surefire",
       R"(<?xml version="1.0" encoding="UTF-8"?>
<testsuite xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance" version="3.0.2" name="org.example.calc.CalculatorTest" time="0.353" tests="3" errors="0" skipped="1" failures="1">
  <properties>
  </properties>
  <testcase name="addsZero(int) same" classname="Calculator" time="0.122"/>
  <testcase name="dividesWrongly" classname="Calculator" time="0.016">
    <failure message="seven halves ==&gt; expected: &lt;4&gt; but was: &lt;3&gt;" type="org.opentest4j.AssertionFailedError"><![CDATA[org.opentest4j.AssertionFailedError: seven halves ==> expected: <4> but was: <3>
	at org.example.calc.CalculatorTest.dividesWrongly(CalculatorTest.java:22)
]]></failure>
  </testcase>
  <testcase name="negates" classname="Calculator" time="0.0">
    <skipped message="negation is not ready"/>
  </testcase>
</testsuite>)",
       {"Calculator::addsZero(int) same", "Calculator::dividesWrongly", "Calculator::negates"},
       {"org.example.calc.CalculatorTest::addsZero(int) same",
        "org.example.calc.CalculatorTest::dividesWrongly",
        "org.example.calc.CalculatorTest::negates"}},
      {"gradle",
       R"(<?xml version="1.0" encoding="UTF-8"?>
<testsuite name="org.example.calc.AddsZeroTest" tests="2" skipped="0" failures="0" errors="0" timestamp="2026-12-15T07:28:32" hostname="vm" time="0.006">
  <properties/>
  <testcase name="addsZero[same]" classname="org.example.calc.AddsZeroTest" time="0.005"/>
  <testcase name="addsZero[same]" classname="org.example.calc.AddsZeroTest" time="0.0"/>
  <system-out><![CDATA[]]></system-out>
  <system-err><![CDATA[]]></system-err>
</testsuite>)",
       {"org.example.calc.AddsZeroTest::addsZero[same]",
        "org.example.calc.AddsZeroTest::addsZero[same]"},
       {"org.example.calc.AddsZeroTest::addsZero[same]",
        "org.example.calc.AddsZeroTest::addsZero[same]"}},
      {"suite failure",
       R"(<testsuites><testsuite name="s" errors="1"><error>boom</error></testsuite></testsuites>)",
       {"s"},
       {""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.build);
    // The list starts with an entry of its own to show that entries are appended after what it
    // already holds.
    std::vector<std::string> qualified = {"earlier"};
    std::vector<TestResult> tests = junit(c.xml, qualified);
    std::vector<std::string> names;
    for (const auto& t : tests) names.push_back(t.name);
    EXPECT_EQ(names, c.names);
    std::vector<std::string> expected = {"earlier"};
    expected.insert(expected.end(), c.qualified.begin(), c.qualified.end());
    EXPECT_EQ(qualified, expected);  // appended, one per record
  }

  JacocoTree tree;
  std::string report =
      R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?><!DOCTYPE report PUBLIC "-//JACOCO//DTD Report 1.1//EN" "report.dtd"><report name="calc"><sessioninfo id="vm-1" start="1" dump="2"/><package name="com/ex/gen"><class name="com/ex/gen/Version" sourcefilename="Version.java"><method name="get" desc="()Ljava/lang/String;" line="4"><counter type="INSTRUCTION" missed="0" covered="2"/></method></class><sourcefile name="Version.java"><line nr="4" mi="0" ci="2" mb="0" cb="0"/></sourcefile></package><package name="com/ex"><sourcefile name="App.java"><line nr="3" mi="0" ci="3" mb="0" cb="0"/><line nr="5" mi="4" ci="0" mb="0" cb="0"/><counter type="LINE" missed="1" covered="1"/></sourcefile><sourcefile name="Both.java"><line nr="1" mi="0" ci="1" mb="0" cb="0"/></sourcefile></package></report>)";
  std::vector<std::string> unresolved;
  EXPECT_EQ(jacoco(report, tree.roots, unresolved),
            "SF:" + (tree.dir.path() / "src/main/java/com/ex/App.java").string() +
                "\nDA:3,1\nDA:5,0\nend_of_record\n");
  // Each unresolved entry is the package joined with the file name, in report order.
  EXPECT_EQ(unresolved, (std::vector<std::string>{"com/ex/gen/Version.java", "com/ex/Both.java"}));
  // Without the list the first unresolved source is still the error, and an unsafe path is
  // refused either way.
  EXPECT_EQ(failure_of([&] { jacoco(report, tree.roots); }),
            "JaCoCo source com/ex/gen/Version.java must resolve uniquely");
  // Passing the list does not relax the path check: a package of "../x" still fails.
  EXPECT_EQ(failure_of([&] {
              jacoco(
                  "<report><package name=\"../x\"><sourcefile name=\"A.java\"/></package>"
                  "</report>",
                  tree.roots, unresolved);
            }),
            "invalid JaCoCo source path");
}

// ---- CTest JUnit -------------------------------------------------------------------------

// Reports written by ctest --output-junit (CMake 3.25) for the cases a real project has.
TEST(CtestJunit, StatusesAndMessagesOfRealReports) {
  const char* library = R"xml(<?xml version="1.0" encoding="UTF-8"?>
<testsuite name="(empty)"
	tests="5"
	failures="1"
	disabled="1"
	skipped="1"
	hostname=""
	time="0"
	timestamp="2026-12-15T07:26:32"
	>
	<testcase name="kv.parses" classname="kv.parses" time="0.00318283" status="run">
		<system-out></system-out>
	</testcase>
	<testcase name="kv.rejects" classname="kv.rejects" time="0.00299569" status="fail">
		<failure message=""/>
		<system-out>counting "a=1,b"
check failed: kv_count("a=1,b") == 1
</system-out>
	</testcase>
	<testcase name="kv.remote" classname="kv.remote" time="0" status="disabled">
		<system-out>Disabled</system-out>
	</testcase>
	<testcase name="kv.helper" classname="kv.helper" time="0" status="notrun">
		<skipped message="Unable to find executable"/>
		<system-out>Unable to find executable: /b/kv-helper</system-out>
	</testcase>
</testsuite>)xml";
  const char* fixtures = R"xml(<?xml version="1.0" encoding="UTF-8"?>
<testsuite name="(empty)" tests="3" failures="1" disabled="0" skipped="2" hostname="" time="0">
	<testcase name="skips" classname="skips" time="0.00885978" status="notrun">
		<skipped message="SKIP_RETURN_CODE=77"/>
		<system-out>no database
</system-out>
	</testcase>
	<testcase name="setup" classname="setup" time="0.00174903" status="fail">
		<failure message=""/>
		<system-out></system-out>
	</testcase>
	<testcase name="needs_db" classname="needs_db" time="0" status="notrun">
		<skipped message="Fixture dependency failed"/>
		<system-out>Failed test dependencies: setup</system-out>
	</testcase>
</testsuite>)xml";
  struct Case {
    const char* xml;
    std::vector<TestResult> expected;
  };
  // Durations are truncated, not rounded: 0.00318283 s gives 3 ms and 0.00299569 s gives 2.
  // kv.rejects has an empty failure message, so its captured output becomes the message. kv.remote
  // is disabled and takes its output "Disabled". kv.helper did not run because its program is
  // missing, so it fails with its output and without the skip reason. The suite's declared failure
  // count of 1 matches its one failure element, since kv.helper's failure comes from its status.
  const Case cases[] = {
      {library,
       {result("kv.parses::kv.parses", TestStatus::Passed, std::nullopt, 3),
        result("kv.rejects::kv.rejects", TestStatus::Failed,
               "counting \"a=1,b\"\ncheck failed: kv_count(\"a=1,b\") == 1\n", 2),
        result("kv.remote::kv.remote", TestStatus::Skipped, "Disabled"),
        result("kv.helper::kv.helper", TestStatus::Failed,
               "Unable to find executable: /b/kv-helper")}},
      {fixtures,
       {result("skips::skips", TestStatus::Skipped, "SKIP_RETURN_CODE=77\nno database\n", 8),
        result("setup::setup", TestStatus::Failed, "failed without output", 1),
        result("needs_db::needs_db", TestStatus::Skipped,
               "Fixture dependency failed\nFailed test dependencies: setup")}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(show(ctest_junit(c.xml)), show(c.expected));
  }
  // A root that is not a JUnit one gets the same refusal as in plain `junit`.
  EXPECT_EQ(failure_of([] { ctest_junit("<results/>"); }),
            "expected JUnit testsuite or testsuites");
}

// ---- files -------------------------------------------------------------------------------

TEST(Files, FindsMatchingFilesSortedWithoutLinks) {
  TempDir dir;
  stdfs::path b = dir.write("reports/b.xml", "");
  stdfs::path a = dir.write("reports/a.xml", "");
  stdfs::path nested = dir.write("reports/sub/deeper/z.xml", "");
  // Component order puts a/c.xml before a.xml, although "/" sorts after "." as a byte.
  stdfs::path dash = dir.write("reports/a/c.xml", "");
  // Near misses: upper.XML differs by case, .xml is a hidden name with no extension, notes.xml.txt
  // ends in txt, and link.xml and linkdir are symbolic links below the start.
  dir.write("reports/upper.XML", "");
  dir.write("reports/.xml", "");
  dir.write("reports/notes.xml.txt", "");
  dir.write("elsewhere/linked.xml", "");
  stdfs::create_symlink(dir.path() / "elsewhere/linked.xml", dir.path() / "reports/link.xml");
  stdfs::create_directory_symlink(dir.path() / "elsewhere", dir.path() / "reports/linkdir");

  // Of the entries only these four match, sorted component by component, and nothing is reached
  // through linkdir or link.xml.
  EXPECT_EQ(files(dir.path() / "reports", "xml"), (std::vector<stdfs::path>{dash, a, b, nested}));
  // A start path that is itself a matching file gives just that file, and with another extension
  // it gives nothing. A start path that does not exist gives an empty list, not an error.
  EXPECT_EQ(files(a, "xml"), std::vector<stdfs::path>{a});
  EXPECT_TRUE(files(a, "json").empty());
  EXPECT_TRUE(files(dir.path() / "missing", "xml").empty());
  // A start path that is a link is followed; only the links below it are skipped.
  EXPECT_EQ(files(dir.path() / "reports/linkdir", "xml"),
            std::vector<stdfs::path>{dir.path() / "reports/linkdir/linked.xml"});
}

TEST(Files, PipesSocketsAndDevicesAreSkipped) {
  TempDir dir;
  stdfs::path a = dir.write("out/a.xml", "");
  // A named pipe, a bound Unix socket and a link to the null device all end in .xml, so only their
  // file type can keep them out. Opening the pipe for reading would wait for a writer that never
  // comes.
  ASSERT_EQ(::mkfifo((dir.path() / "out/pipe.xml").c_str(), 0600), 0);
  int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::string socket_path = (dir.path() / "out/sock.xml").string();
  // The path must fit sun_path with room for a terminating zero, which the zero-initialised
  // address supplies after the copy.
  ASSERT_LT(socket_path.size(), sizeof address.sun_path);
  std::copy(socket_path.begin(), socket_path.end(), address.sun_path);
  // Binding creates the socket's file in the directory.
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  stdfs::create_symlink("/dev/null", dir.path() / "out/null.xml");
  // Neither blocks on the pipe nor fails on what is no directory.
  EXPECT_EQ(files(dir.path() / "out", "xml"), std::vector<stdfs::path>{a});
  // A start path that is a pipe, or the null device itself, gives an empty list instead of an
  // error or a hang.
  EXPECT_TRUE(files(dir.path() / "out/pipe.xml", "xml").empty());
  EXPECT_TRUE(files("/dev/null", "xml").empty());
  ::close(sock);
}

}  // namespace
}  // namespace tolvex::adapters
