/*
 * Turns test runner and coverage reports into the tool's common records: JUnit, CTest, Playwright
 * and Vitest reports and cargo test output become TestResult lists, and JaCoCo XML becomes LCOV
 * text. XML is parsed by parse_xml, which refuses document type declarations, and is walked with
 * next_below, a pre-order traversal without a stack. JSON is read through member, which yields
 * null for anything missing or mistyped instead of throwing. Cargo output is read line by line:
 * RustReader carries one binary's pending tests and failure output until its summary settles them.
 * files collects report files by extension.
 */
#include "tool/adapters/formats.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <pugixml.hpp>
#include <system_error>
#include <unordered_set>

#include "common/error.hpp"
#include "common/fs.hpp"
#include "common/json_text.hpp"
#include "common/lines.hpp"
#include "common/number.hpp"
#include "common/unicode.hpp"

namespace tolvex::adapters {

namespace {

using common::Error;
using common::TestResult;
using common::TestStatus;
using nlohmann::json;

// ---- XML -------------------------------------------------------------------------------

// Text nodes that are only white space, comments and processing instructions are kept, so
// that "the element's first child" means what it means in the document.
constexpr unsigned kXmlOptions = pugi::parse_default | pugi::parse_ws_pcdata |
                                 pugi::parse_comments | pugi::parse_pi | pugi::parse_doctype;

// Counts a 1-based line and column (in bytes) up to the parser's offset, clamping an offset that
// is negative or past the end. For example, offset 5 in "ab\ncd" gives 2:3.
std::string line_column(std::string_view text, ptrdiff_t offset) {
  size_t line = 1;
  size_t column = 1;
  size_t end = std::min(static_cast<size_t>(std::max<ptrdiff_t>(offset, 0)), text.size());
  for (size_t i = 0; i < end; ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 1;
    } else {
      ++column;
    }
  }
  return fmt::format("{}:{}", line, column);
}

// Parses a report; a malformed document or one with a document type declaration is the error
// `action` caused by the reader's message. The whole document is held in memory; no node
// count limit applies.
void parse_xml(pugi::xml_document& doc, std::string_view text, const char* action) {
  // Forcing encoding_utf8 keeps the bytes from being read in a guessed encoding.
  pugi::xml_parse_result result =
      doc.load_buffer(text.data(), text.size(), kXmlOptions, pugi::encoding_utf8);
  if (!result) {
    throw Error(std::vector<std::string>{
        action, fmt::format("{} at {}", result.description(), line_column(text, result.offset))});
  }
  // The doctype check runs only after a successful parse and looks only at top-level nodes, where
  // a doctype can stand. parse_doctype in kXmlOptions is what keeps the doctype as a node that can
  // be found.
  for (pugi::xml_node node = doc.first_child(); node; node = node.next_sibling()) {
    if (node.type() == pugi::node_doctype) {
      throw Error(std::vector<std::string>{action, "document type declarations are not allowed"});
    }
  }
}

// Drops any namespace prefix, so "j:testcase" and "testcase" compare equal.
std::string_view local_name(const pugi::xml_node& node) {
  std::string_view name = node.name();
  size_t colon = name.rfind(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

bool is_element(const pugi::xml_node& node, std::string_view name) {
  return node.type() == pugi::node_element && local_name(node) == name;
}

// The next node after `node` in document order that lies below `top` (pre-order, without a
// stack, so that deep documents cannot exhaust it).
pugi::xml_node next_below(pugi::xml_node node, const pugi::xml_node& top) {
  // Descends first. Otherwise it climbs until an ancestor has a next sibling, stopping at `top`,
  // so nodes after `top` are never visited.
  if (node.first_child()) return node.first_child();
  while (node && node != top) {
    if (node.next_sibling()) return node.next_sibling();
    node = node.parent();
  }
  return {};
}

// Calls `fn` for every element strictly below `top`, in document order; stops when it
// returns false.
template <class F>
void each_element_below(const pugi::xml_node& top, F&& fn) {
  // Starting from next_below(top, top) leaves out `top` itself; read_junit visits its root
  // separately for that reason.
  for (pugi::xml_node n = next_below(top, top); n; n = next_below(n, top)) {
    if (n.type() == pugi::node_element && !fn(n)) return;
  }
}

// The element's text: its first child's when that is text or character data, with the text
// and character data right after it joined on; none otherwise.
std::optional<std::string> element_text(const pugi::xml_node& node) {
  auto is_text = [](const pugi::xml_node& n) {
    return n.type() == pugi::node_pcdata || n.type() == pugi::node_cdata;
  };
  pugi::xml_node child = node.first_child();
  if (!child || !is_text(child)) return std::nullopt;
  std::string text;
  // Adjacent text and CDATA children are joined, so "a<![CDATA[b]]>c" gives "abc". A first child
  // that is an element or a comment gives none, because kXmlOptions keeps comments as nodes.
  for (; child && is_text(child); child = child.next_sibling()) text += child.value();
  return text;
}

std::string attribute_or(const pugi::xml_node& node, const char* name, std::string fallback) {
  pugi::xml_attribute a = node.attribute(name);
  return a ? std::string(a.value()) : fallback;
}

// ---- JUnit -----------------------------------------------------------------------------

uint64_t junit_duration_ms(const std::string& time) {
  // A parse failure is prefixed with "JUnit duration". NaN, infinity and negative values are
  // rejected after parsing.
  double seconds = common::with_context("JUnit duration", [&] { return common::parse_f64(time); });
  if (!std::isfinite(seconds) || seconds < 0) throw Error("invalid JUnit duration");
  double ms = seconds * 1000.0;
  // The double literal rounds to 2^64, so any product that large saturates to the uint64 maximum
  // instead of overflowing the cast. Below that, the fraction is cut off; for example, "1.2345"
  // gives 1234.
  if (ms >= 18446744073709551615.0) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(ms);
}

TestResult junit_case(const pugi::xml_node& testcase) {
  pugi::xml_attribute name = testcase.attribute("name");
  if (!name) throw Error("JUnit testcase missing name");
  TestResult result;
  // A testcase without children keeps TestResult's default status. Otherwise, the first failure or
  // error anywhere below it wins over any skipped element, and the search stops there.
  if (testcase.first_child()) {
    pugi::xml_node failure;
    pugi::xml_node skipped;
    each_element_below(testcase, [&](const pugi::xml_node& n) {
      std::string_view local = local_name(n);
      if (local == "failure" || local == "error") {
        failure = n;
        return false;
      }
      if (local == "skipped" && !skipped) skipped = n;
      return true;
    });
    pugi::xml_node reason = failure ? failure : skipped;
    if (reason) {
      result.status = failure ? TestStatus::Failed : TestStatus::Skipped;
      // The message is the reason's message attribute, a newline, then its text, and either part
      // may be empty. A bare <skipped/> gives "\n".
      result.message = fmt::format("{}\n{}", attribute_or(reason, "message", ""),
                                   element_text(reason).value_or(""));
    }
  }
  // A missing time counts as 0 ms and a missing classname as "tests", so name "a" alone becomes
  // "tests::a".
  result.duration_ms = junit_duration_ms(attribute_or(testcase, "time", "0"));
  result.name = fmt::format("{}::{}", attribute_or(testcase, "classname", "tests"), name.value());
  if (pugi::xml_attribute file = testcase.attribute("file")) {
    result.source = stdfs::path(file.value());
  }
  if (pugi::xml_attribute line = testcase.attribute("line")) {
    result.line = common::parse_u32(line.value());
  }
  return result;
}

// Counts matching elements anywhere below the suite, nested suites included, so an outer suite's
// found count includes its inner suites' elements.
void check_suite_count(const pugi::xml_node& suite, const char* attribute, const char* element) {
  uint64_t declared = common::with_context(
      "JUnit suite count", [&] { return common::parse_u64(attribute_or(suite, attribute, "0")); });
  uint64_t found = 0;
  each_element_below(suite, [&](const pugi::xml_node& n) {
    if (local_name(n) == element) ++found;
    return true;
  });
  // Only a declared count above what is found is an error. For example, failures="2" with one
  // <failure> throws, while failures="0" with three does not.
  if (declared > found) {
    throw common::error("JUnit declares {} {} but reports only {}", declared, attribute, found);
  }
}

// "{suite}::{name}" with the nearest enclosing named "testsuite"; empty without one.
std::string suite_qualified_name(const pugi::xml_node& testcase) {
  // Walks up from the parent and skips testsuite elements without a name attribute, so the closest
  // named suite supplies the prefix.
  for (pugi::xml_node n = testcase.parent(); n; n = n.parent()) {
    if (!is_element(n, "testsuite")) continue;
    pugi::xml_attribute suite = n.attribute("name");
    if (!suite) continue;
    return fmt::format("{}::{}", suite.value(), testcase.attribute("name").value());
  }
  return {};
}

// ---- JSON ------------------------------------------------------------------------------

json parse_report_json(std::string_view text) {
  return common::value_to_json(common::parse_json_text(text));
}

// The member `key` of an object; null for a missing key or a value that is not an object.
const json& member(const json& value, const char* key) {
  // A single static null is returned by reference, so callers can chain member(member(x, "a"),
  // "b") on any input without checking each step.
  static const json null_value;
  if (!value.is_object()) return null_value;
  auto it = value.find(key);
  return it == value.end() ? null_value : *it;
}

std::string string_or_empty(const json& value) {
  return value.is_string() ? value.get<std::string>() : std::string();
}

// Accepts unsigned and non-negative signed integers only; floats such as 1.5, and negative
// numbers, give none.
std::optional<uint64_t> whole_number(const json& value) {
  if (value.is_number_unsigned()) return value.get<uint64_t>();
  if (value.is_number_integer() && value.get<int64_t>() >= 0) {
    return static_cast<uint64_t>(value.get<int64_t>());
  }
  return std::nullopt;
}

uint64_t saturating_add(uint64_t a, uint64_t b) {
  // The test b > max - a detects overflow without wrapping; max - 1 plus 5 gives max.
  return b > std::numeric_limits<uint64_t>::max() - a ? std::numeric_limits<uint64_t>::max()
                                                      : a + b;
}

// Runner text as plain text: names and messages keep no colour or cursor sequences.
std::string plain(const json& value) {
  // get_ref needs a string value, and every caller in this file checks is_string before calling.
  return common::strip_terminal_controls(value.get_ref<const std::string&>());
}

// What a flaky test went through: the retry that passed (its "retry" number, else its place
// among the attempts) and the error of the first attempt that failed.
std::string flaky_message(const json& results) {
  std::string out = "flaky";
  // The retry shown is the passing attempt's own "retry" when that is a whole number, else its
  // index in results. A passing third attempt without "retry" reads "passed on retry 2".
  for (size_t i = 0; i < results.size(); ++i) {
    if (member(results[i], "status") != "passed") continue;
    std::optional<uint64_t> retry = whole_number(member(results[i], "retry"));
    out += fmt::format(": passed on retry {}", retry.value_or(i));
    break;
  }
  for (const json& run : results) {
    const json& message = member(member(run, "error"), "message");
    if (!message.is_string()) continue;
    // The separator depends on whether a retry part was added: "flaky: first failure: X" versus
    // "flaky: passed on retry 1; first failure: X".
    out += (out == "flaky" ? ": " : "; ") + std::string("first failure: ") + plain(message);
    break;
  }
  return out;
}

TestResult playwright_test(const json& spec, const json& test, const json& root_dir) {
  const json& results = member(test, "results");
  if (!results.is_array()) throw Error("Playwright results missing");
  TestResult result;
  // The name is file:line:title [project]. line is dumped as JSON, so a missing line shows as
  // "null", and terminal controls are stripped from the whole name.
  result.name = common::strip_terminal_controls(fmt::format(
      "{}:{}:{} [{}]", string_or_empty(member(spec, "file")), member(spec, "line").dump(),
      string_or_empty(member(spec, "title")), string_or_empty(member(test, "projectName"))));
  const json& status = member(test, "status");
  // Only "expected" passes and only "skipped" skips; "unexpected", "flaky" and any unknown or
  // missing status count as failed.
  if (status == "expected") {
    result.status = TestStatus::Passed;
  } else if (status == "skipped") {
    result.status = TestStatus::Skipped;
  } else {
    result.status = TestStatus::Failed;
  }
  if (status == "flaky") {
    result.message = flaky_message(results);
  } else if (!results.empty()) {
    const json& message = member(member(results.back(), "error"), "message");
    if (message.is_string()) result.message = plain(message);
  }
  for (const json& run : results) {
    // Durations of all attempts are added with saturation, and a duration that is not a whole
    // number is ignored.
    if (auto ms = whole_number(member(run, "duration"))) {
      result.duration_ms = saturating_add(result.duration_ms, *ms);
    }
    const json& attachments = member(run, "attachments");
    if (!attachments.is_array()) continue;
    for (const json& a : attachments) {
      const json& path = member(a, "path");
      if (!path.is_string()) continue;
      const json& name = member(a, "name");
      const json& type = member(a, "contentType");
      // An attachment without a string path is skipped. A missing name or content type falls back
      // to "attachment" or "application/octet-stream".
      result.attachments.push_back(common::Attachment{
          name.is_string() ? plain(name) : std::string("attachment"),
          stdfs::path(path.get<std::string>()),
          type.is_string() ? type.get<std::string>() : std::string("application/octet-stream")});
    }
  }
  // The spec's file is relative to the run's root directory (the configured test directory),
  // not to the package.
  if (const json& file = member(spec, "file"); file.is_string()) {
    stdfs::path path(file.get<std::string>());
    result.source = root_dir.is_string() && path.is_relative()
                        ? stdfs::path(root_dir.get<std::string>()) / path
                        : path;
  }
  if (auto line = whole_number(member(spec, "line"));
      line && *line <= std::numeric_limits<uint32_t>::max()) {
    result.line = static_cast<uint32_t>(*line);
  }
  return result;
}

// ---- JaCoCo ----------------------------------------------------------------------------

std::string without_doctype(std::string_view xml) {
  // Only the first "<!DOCTYPE" is removed, up to and including its first '>'; text without one is
  // returned unchanged.
  size_t start = xml.find("<!DOCTYPE");
  if (start == std::string_view::npos) return std::string(xml);
  size_t close = xml.find('>', start);
  if (close == std::string_view::npos) throw Error("invalid JaCoCo doctype");
  // An internal subset in brackets may hold '>' itself, so cutting at the first '>' could leave
  // part of it behind, and such a doctype is refused.
  if (xml.substr(start, close - start).find('[') != std::string_view::npos) {
    throw Error("JaCoCo internal DTD is not supported");
  }
  std::string text(xml.substr(0, start));
  text.append(xml.substr(close + 1));
  return text;
}

// Rejects absolute paths and any ".." component, so root / path names a place lexically below
// root.
bool safe_relative(const stdfs::path& path) {
  if (!path.is_relative()) return false;
  for (const auto& part : path) {
    if (part == "..") return false;
  }
  return true;
}

// Appends one source file's record; with `unresolved` given, a source that does not resolve
// uniquely is named there and left out instead of failing the conversion.
void append_jacoco_source(std::string& out, const std::string& package,
                          const pugi::xml_node& sourcefile,
                          const std::vector<stdfs::path>& source_roots,
                          std::vector<std::string>* unresolved) {
  pugi::xml_attribute name = sourcefile.attribute("name");
  if (!name) throw Error("JaCoCo source name");
  // For example, package "a/b" with file "C.java" gives a/b/C.java, which is then looked up under
  // every source root.
  stdfs::path relative = stdfs::path(package) / name.value();
  if (!safe_relative(relative)) throw Error("invalid JaCoCo source path");
  std::vector<stdfs::path> candidates;
  for (const auto& root : source_roots) {
    stdfs::path candidate = root / relative;
    std::error_code ec;
    if (stdfs::is_regular_file(candidate, ec)) candidates.push_back(candidate);
  }
  // No match and several matches both count as unresolved; the same relative file under two roots
  // cannot be told apart.
  if (candidates.size() != 1) {
    if (unresolved) {
      unresolved->push_back(relative.string());
      return;
    }
    throw common::error("JaCoCo source {} must resolve uniquely", relative.string());
  }
  // Output is LCOV text: SF names the resolved file, each DA line gives a line number and a
  // covered flag, and end_of_record closes the file.
  out += fmt::format("SF:{}\n", candidates.front().string());
  // Only direct <line> children of the sourcefile are read, and any other child element is
  // skipped.
  for (pugi::xml_node line = sourcefile.first_child(); line; line = line.next_sibling()) {
    if (!is_element(line, "line")) continue;
    pugi::xml_attribute nr = line.attribute("nr");
    if (!nr) throw Error("JaCoCo line number");
    uint32_t number = common::parse_u32(nr.value());
    pugi::xml_attribute ci = line.attribute("ci");
    if (!ci) throw Error("JaCoCo covered instructions");
    uint64_t covered = common::parse_u64(ci.value());
    if (number == 0) throw Error("invalid JaCoCo line zero");
    out += fmt::format("DA:{},{}\n", number, covered > 0 ? 1 : 0);
  }
  out += "end_of_record\n";
}

std::string convert_jacoco(std::string_view xml, const std::vector<stdfs::path>& source_roots,
                           std::vector<std::string>* unresolved) {
  // The doctype is cut from the text first, so a report that declares one can still pass
  // parse_xml, which refuses any doctype.
  std::string text = without_doctype(xml);
  pugi::xml_document doc;
  parse_xml(doc, text, "parse JaCoCo XML");
  std::string out;
  // Packages are found at any depth, and their direct sourcefile children are appended in document
  // order, one record each.
  each_element_below(doc, [&](const pugi::xml_node& package) {
    if (local_name(package) != "package") return true;
    pugi::xml_attribute name = package.attribute("name");
    if (!name) throw Error("JaCoCo package name");
    for (pugi::xml_node source = package.first_child(); source; source = source.next_sibling()) {
      if (is_element(source, "sourcefile")) {
        append_jacoco_source(out, name.value(), source, source_roots, unresolved);
      }
    }
    return true;
  });
  return out;
}

// ---- files -----------------------------------------------------------------------------

bool has_extension(const stdfs::path& path, std::string_view extension) {
  // Compares without the dot and with case: "a.xml" matches "xml", but "a.XML" and a file named
  // just "xml" do not.
  std::string ext = path.extension().string();
  return !ext.empty() && std::string_view(ext).substr(1) == extension;
}

void collect_files(const stdfs::path& path, std::string_view extension,
                   std::vector<stdfs::path>& out) {
  std::error_code ec;
  stdfs::file_status status = stdfs::status(path, ec);
  // A path that does not exist, or whose status cannot be read, adds nothing.
  if (ec || status.type() == stdfs::file_type::not_found) return;
  if (status.type() == stdfs::file_type::regular) {
    if (has_extension(path, extension)) out.push_back(path);
    return;
  }
  // A named pipe, socket or device is no report: it is passed over without being opened.
  if (status.type() != stdfs::file_type::directory) return;
  stdfs::directory_iterator it(path, ec);
  if (ec) throw Error(common::os_error_text(ec));
  for (; it != stdfs::directory_iterator(); it.increment(ec)) {
    if (ec) throw Error(common::os_error_text(ec));
    stdfs::file_status own = it->symlink_status(ec);
    if (ec) throw Error(common::os_error_text(ec));
    // Symbolic links inside the tree are not followed, which also keeps a link loop from recursing
    // forever. The top path itself is followed, because stdfs::status was used for it.
    if (own.type() == stdfs::file_type::symlink) continue;
    collect_files(it->path(), extension, out);
  }
  if (ec) throw Error(common::os_error_text(ec));
}

// "running 3 tests" / "running 1 test": the first line of one test binary's run.
bool is_running_line(std::string_view line) {
  // "running 3 tests" and "running 1 test" match; "running tests", "running 3" and "running 3
  // tests here" do not.
  if (!line.starts_with("running ")) return false;
  std::string_view rest = line.substr(8);
  size_t digits = rest.find_first_not_of("0123456789");
  if (digits == 0 || digits == std::string_view::npos) return false;
  rest = rest.substr(digits);
  return rest == " test" || rest == " tests";
}

// The number before `label` (" passed", " failed") in a "test result:" line; 0 when absent.
uint64_t summary_count(std::string_view summary, std::string_view label) {
  size_t end = summary.find(label);
  if (end == std::string_view::npos) return 0;
  size_t start = end;
  while (start > 0 && summary[start - 1] >= '0' && summary[start - 1] <= '9') --start;
  if (start == end) return 0;
  return common::try_parse_u64(summary.substr(start, end - start)).value_or(0);
}

// One test binary's run: from its "running N tests" line to its "test result:" line.
struct RustBinary {
  std::vector<size_t> pending;                  // tests whose outcome has not come yet
  std::unordered_set<std::string> failed;       // named under the last "failures:"
  std::map<std::string, std::string> sections;  // "---- NAME stdout ----" texts
  // `first` lets settling and failure messages touch only this binary's slice of run.tests.
  // `pending` holds indices into run.tests.
  size_t first = 0;                             // its first test's index
};

// What the reader of `cargo test` output carries from one line to the next.
struct RustReader {
  RustTestRun run;
  RustBinary binary;
  size_t index = 0;  // the binary the next test lines belong to
  // `started` tells whether a "running" line has been seen, so the first such line does not close
  // an empty binary.
  bool started = false;
  bool in_failures = false;
  // `section` points into binary.sections, a std::map, so adding other names keeps it valid.
  // finish_binary clears it together with the binary.
  std::string* section = nullptr;  // the "---- NAME stdout ----" text being read
};

// Any outcome that begins with "ignored" skips, including "ignored, reason". "bench:" text and
// unknown outcomes give none.
std::optional<TestStatus> rust_outcome(std::string_view outcome) {
  if (outcome == "ok") return TestStatus::Passed;
  if (outcome == "FAILED") return TestStatus::Failed;
  if (outcome.starts_with("ignored")) return TestStatus::Skipped;
  return std::nullopt;
}

// A test still waiting for its outcome takes the one the binary's summary leaves for it
// ("test result: ok. 3 passed; 1 failed; ..."): failed when the "failures:" list names it,
// else passed while the summary has passed tests unaccounted for. A test line that no summary
// accounts for was no test line, and is dropped.
void settle_pending_tests(RustReader& reader, std::string_view summary) {
  RustTestRun& run = reader.run;
  RustBinary& binary = reader.binary;
  uint64_t passed = summary_count(summary, " passed");
  uint64_t failed = summary_count(summary, " failed");
  // First spends the summary's counts on tests already decided: a passed test takes one from
  // passed and a failed one from failed, while skipped tests take none. What remains is what the
  // pending tests can claim.
  for (size_t i = binary.first; i < run.tests.size(); ++i) {
    if (std::find(binary.pending.begin(), binary.pending.end(), i) != binary.pending.end()) {
      continue;
    }
    uint64_t& left = run.tests[i].status == TestStatus::Passed ? passed : failed;
    if (run.tests[i].status != TestStatus::Skipped && left > 0) --left;
  }
  std::vector<size_t> dropped;
  for (size_t i : binary.pending) {
    TestResult& test = run.tests[i];
    // For example, take the summary "2 passed; 1 failed", one test already ok, and pending tests a
    // (named under failures:), b and c. Then a takes the failure, b takes the last pass, and c is
    // dropped.
    if (binary.failed.count(test.name) && failed > 0) {
      test.status = TestStatus::Failed;
      --failed;
    } else if (passed > 0) {
      test.status = TestStatus::Passed;
      --passed;
    } else {
      dropped.push_back(i);
    }
  }
  // Erasing from the back keeps the earlier indices valid. The same index is erased from binaries
  // so that it stays parallel to tests.
  for (auto it = dropped.rbegin(); it != dropped.rend(); ++it) {
    run.tests.erase(run.tests.begin() + static_cast<ptrdiff_t>(*it));
    run.binaries.erase(run.binaries.begin() + static_cast<ptrdiff_t>(*it));
  }
}

// A failed test's message is the text its binary printed under "---- NAME stdout ----".
void attach_failure_sections(RustReader& reader) {
  for (size_t i = reader.binary.first; i < reader.run.tests.size(); ++i) {
    TestResult& test = reader.run.tests[i];
    if (test.status != TestStatus::Failed) continue;
    auto it = reader.binary.sections.find(test.name);
    if (it == reader.binary.sections.end()) continue;
    std::string_view text = it->second;
    while (text.starts_with('\n')) text.remove_prefix(1);
    while (text.ends_with("\n\n")) text.remove_suffix(1);
    if (!text.empty()) test.message = std::string(text);
  }
}

// Ends one binary's run, with its summary line (empty when the run was cut short).
void finish_binary(RustReader& reader, std::string_view summary) {
  settle_pending_tests(reader, summary);
  attach_failure_sections(reader);
  // Setting first to the current test count, after any dropped tests were erased, starts the next
  // binary's slice.
  reader.binary = RustBinary{};
  reader.binary.first = reader.run.tests.size();
  reader.in_failures = false;
  reader.section = nullptr;
}

// The lines that start or end a binary's run; false for any other line.
bool read_binary_bounds(RustReader& reader, std::string_view line) {
  if (is_running_line(line)) {
    if (reader.started) {
      // Every "running" line after the first closes the open binary with an empty summary. After a
      // "test result:" line that binary is already empty, but a run cut off without a summary
      // loses its pending tests, since both counts are 0.
      finish_binary(reader, {});
      ++reader.index;
    }
    reader.started = true;
    ++reader.run.binary_count;
    return true;
  }
  if (line.starts_with("test result: ")) {
    finish_binary(reader, line);
    return true;
  }
  return false;
}

// The "failures:" part after the tests: each failed test's output and the list of their
// names. False for a line outside it.
bool read_failures_part(RustReader& reader, std::string_view line) {
  // The name lies between "---- " (5 bytes) and " stdout ----" (12 bytes), and size > 17 requires
  // it to be non-empty. For example, "---- a::b stdout ----" gives "a::b".
  if (line.starts_with("---- ") && line.ends_with(" stdout ----") && line.size() > 17) {
    std::string name(line.substr(5, line.size() - 17));
    reader.section = &reader.binary.sections[name];
    return true;
  }
  if (line == "failures:" || line == "successes:") {
    // "successes:" ends the list of failed names, and either header ends any open output section.
    reader.in_failures = line == "failures:";
    reader.section = nullptr;
    return true;
  }
  // Inside a section every line belongs to the captured output, even one that looks like a test
  // line, until a header, another section or a binary bound ends it.
  if (reader.section) {
    *reader.section += line;
    *reader.section += '\n';
    return true;
  }
  // Names in the failures list are indented by four spaces.
  if (reader.in_failures && line.starts_with("    ")) {
    reader.binary.failed.insert(std::string(line.substr(4)));
    return true;
  }
  return false;
}

// "test NAME ... ok", or an outcome alone on its line after the test printed.
void read_test_line(RustReader& reader, std::string_view line) {
  RustTestRun& run = reader.run;
  std::string_view trimmed = common::trim_unicode(line);
  // While a test is pending, a bare outcome line goes to the oldest pending test.
  if (!reader.binary.pending.empty()) {
    // Output printed by a running test pushes its outcome onto a line of its own.
    if (std::optional<TestStatus> status = rust_outcome(trimmed)) {
      run.tests[reader.binary.pending.front()].status = *status;
      reader.binary.pending.erase(reader.binary.pending.begin());
      return;
    }
  }
  if (!line.starts_with("test ")) return;
  std::string_view rest = line.substr(5);
  size_t dots = rest.rfind(" ... ");
  std::string_view outcome;
  if (dots != std::string_view::npos) {
    // rfind takes the last " ... ", so a test name that contains that text stays whole.
    outcome = common::trim_unicode(rest.substr(dots + 5));
  } else if (rest.ends_with(" ...")) {
    dots = rest.size() - 4;  // the outcome's line was cut right after the dots
  } else {
    return;
  }
  std::optional<TestStatus> status = rust_outcome(outcome);
  // Benchmark lines are not tests; any other unrecognised or missing outcome makes the test
  // pending.
  if (!status && outcome.starts_with("bench:")) return;
  TestResult result;
  result.name = std::string(rest.substr(0, dots));
  // A pending test is stored as passed for now, until settle_pending_tests decides it from the
  // summary.
  result.status = status.value_or(TestStatus::Passed);
  if (status == TestStatus::Skipped) {
    // substr(7) drops "ignored", so ", needs network" becomes the message "needs network".
    std::string_view reason = outcome.substr(7);
    if (reason.starts_with(',')) reason.remove_prefix(1);
    reason = common::trim_unicode(reason);
    if (!reason.empty()) result.message = std::string(reason);
  }
  if (!status) reader.binary.pending.push_back(run.tests.size());
  run.tests.push_back(std::move(result));
  // binaries gets one entry per test, the index of the binary that ran it, and stays in step with
  // tests.
  run.binaries.push_back(reader.index);
}

}  // namespace

RustTestRun rust_test_run(std::string_view output) {
  RustReader reader;
  common::for_each_line(output, [&](std::string_view line) {
    // Bounds are tried first, so "running" and "test result:" lines end an open output section.
    // Failure-part lines come next, then test lines.
    if (read_binary_bounds(reader, line)) return;
    if (read_failures_part(reader, line)) return;
    read_test_line(reader, line);
  });
  // Output that ends in the middle of a binary is finished with an empty summary, which drops its
  // pending tests; its decided tests still get their failure messages.
  if (!reader.binary.pending.empty() || reader.binary.first < reader.run.tests.size()) {
    finish_binary(reader, {});
  }
  return std::move(reader.run);
}

std::vector<TestResult> rust_tests(std::string_view output) { return rust_test_run(output).tests; }

std::vector<CargoTestBinary> cargo_test_binaries(std::string_view log) {
  std::vector<CargoTestBinary> binaries;
  common::for_each_line(log, [&](std::string_view line) {
    std::string_view trimmed = common::trim_unicode(line);
    // "     Running ..." passes this check, while a line with "Running ..." at column 0, such as a
    // test's own output, does not.
    if (trimmed.size() == line.size()) return;  // cargo indents its status lines
    if (trimmed.starts_with("Doc-tests ")) {
      std::string crate(common::trim_unicode(trimmed.substr(10)));
      // The target is "{crate} (doc)", with no binary file and the crate name kept in the third
      // field.
      binaries.push_back({fmt::format("{} (doc)", crate), {}, crate});
      return;
    }
    if (!trimmed.starts_with("Running ") || !trimmed.ends_with(')')) return;
    size_t open = trimmed.rfind('(');
    if (open == std::string_view::npos) return;
    // Takes the text in the last parentheses, then its last path component. "Running tests/a.rs
    // (target/debug/deps/a-0123456789abcdef)" gives the file "a-0123456789abcdef" and the target
    // "a".
    std::string_view binary = trimmed.substr(open + 1, trimmed.size() - open - 2);
    size_t slash = binary.rfind('/');
    if (slash != std::string_view::npos) binary.remove_prefix(slash + 1);
    std::string file(binary);
    // Cargo names a test binary "{target}-{16 hex digits}".
    size_t dash = binary.rfind('-');
    // Only a suffix of exactly 16 lowercase hex digits is cut, so a target whose name has its own
    // dash keeps that dash.
    if (dash != std::string_view::npos && binary.size() - dash - 1 == 16 &&
        binary.substr(dash + 1).find_first_not_of("0123456789abcdef") == std::string_view::npos) {
      binary = binary.substr(0, dash);
    }
    binaries.push_back({std::string(binary), std::move(file), {}});
  });
  return binaries;
}

std::vector<std::string> cargo_test_targets(std::string_view log) {
  std::vector<std::string> targets;
  for (CargoTestBinary& binary : cargo_test_binaries(log))
    targets.push_back(std::move(binary.target));
  return targets;
}

// The JUnit reader; with `qualified` given, one suite-qualified name per record as well.
static std::vector<TestResult> read_junit(std::string_view xml,
                                          std::vector<std::string>* qualified) {
  pugi::xml_document doc;
  parse_xml(doc, xml, "parse JUnit XML");
  pugi::xml_node root = doc.document_element();
  // The root must be testsuite or testsuites, with or without a namespace prefix.
  if (local_name(root) != "testsuite" && local_name(root) != "testsuites") {
    throw Error("expected JUnit testsuite or testsuites");
  }
  std::vector<TestResult> tests;
  std::vector<pugi::xml_node> suites;
  auto visit_element = [&](const pugi::xml_node& n) {
    if (local_name(n) == "testcase") {
      tests.push_back(junit_case(n));
      if (qualified) qualified->push_back(suite_qualified_name(n));
    }
    if (local_name(n) == "testsuite") suites.push_back(n);
    return true;
  };
  // The root is visited explicitly because each_element_below skips it, so a root testsuite is
  // also counted and checked.
  visit_element(root);
  each_element_below(root, visit_element);
  for (const auto& suite : suites) {
    check_suite_count(suite, "failures", "failure");
    check_suite_count(suite, "errors", "error");
    // A failure or error that is a direct child of a suite, not inside a testcase, becomes its own
    // failed test named after the suite or "suite setup". These tests come after every testcase,
    // and `qualified` gets an empty name for each.
    for (pugi::xml_node child = suite.first_child(); child; child = child.next_sibling()) {
      if (!is_element(child, "failure") && !is_element(child, "error")) continue;
      TestResult result;
      result.name = attribute_or(suite, "name", "suite setup");
      result.status = TestStatus::Failed;
      result.message = element_text(child).value_or("suite failed");
      tests.push_back(std::move(result));
      if (qualified) qualified->emplace_back();
    }
  }
  return tests;
}

std::vector<TestResult> junit(std::string_view xml) { return read_junit(xml, nullptr); }

std::vector<TestResult> junit(std::string_view xml, std::vector<std::string>& qualified) {
  std::vector<std::string> names;
  std::vector<TestResult> tests = read_junit(xml, &names);
  // Names are collected apart and appended only after a successful read, so a parse error leaves
  // `qualified` as it was.
  qualified.insert(qualified.end(), names.begin(), names.end());
  return tests;
}

std::vector<TestResult> ctest_junit(std::string_view xml) {
  // The XML is parsed a second time here. Testcases are matched to junit's results by document
  // order, which is the order in which junit listed them, ahead of any suite-level failures.
  std::vector<TestResult> tests = junit(xml);
  pugi::xml_document doc;
  parse_xml(doc, xml, "parse JUnit XML");
  size_t index = 0;
  auto adjust = [&](const pugi::xml_node& testcase) {
    if (local_name(testcase) != "testcase") return true;
    TestResult& test = tests.at(index++);
    std::string status = attribute_or(testcase, "status", "");
    std::string out;
    pugi::xml_node skipped;
    pugi::xml_node failure;
    // Only direct children are looked at here, unlike junit_case, and the last child of each kind
    // wins.
    for (pugi::xml_node child = testcase.first_child(); child; child = child.next_sibling()) {
      if (is_element(child, "system-out")) out = element_text(child).value_or("");
      if (is_element(child, "skipped")) skipped = child;
      if (is_element(child, "failure") || is_element(child, "error")) failure = child;
    }
    std::string reason = skipped ? attribute_or(skipped, "message", "") : "";
    if (status == "disabled") {
      test.status = TestStatus::Skipped;
      test.message = out.empty() ? std::string("Disabled") : out;
    } else if (status == "notrun") {
      // CTest reports a test whose program it cannot start as not run; that test failed.
      bool unstartable = reason.starts_with("Unable to find executable") ||
                         out.starts_with("Unable to find executable");
      test.status = unstartable ? TestStatus::Failed : TestStatus::Skipped;
      if (unstartable || reason.empty()) {
        test.message = out.empty() ? reason : out;
      } else {
        test.message = out.empty() ? reason : fmt::format("{}\n{}", reason, out);
      }
    } else if (failure) {
      std::string said = attribute_or(failure, "message", "");
      std::string text = element_text(failure).value_or("");
      // A failure with its own text keeps junit_case's message. Without text, the message becomes
      // the failure's message attribute plus the captured output, or "failed without output".
      if (text.empty()) {
        if (out.empty()) out = "failed without output";
        test.message = said.empty() ? out : fmt::format("{}\n{}", said, out);
      }
    }
    return true;
  };
  pugi::xml_node root = doc.document_element();
  adjust(root);
  each_element_below(root, adjust);
  return tests;
}

// Without a root directory, spec files are kept as given.
void visit(const json& value, std::vector<TestResult>& out) { visit(value, json(), out); }

void visit(const json& value, const json& root_dir, std::vector<TestResult>& out) {
  // Walks nested suites with an explicit stack, pushing children in reverse so they pop in
  // document order. A node's own specs come before its child suites.
  std::vector<const json*> pending{&value};
  while (!pending.empty()) {
    const json& node = *pending.back();
    pending.pop_back();
    if (const json& specs = member(node, "specs"); specs.is_array()) {
      for (const json& spec : specs) {
        const json& tests = member(spec, "tests");
        // A spec without a tests array is an error, but a node with neither specs nor suites is
        // simply passed over.
        if (!tests.is_array()) throw Error("Playwright tests missing");
        for (const json& test : tests) out.push_back(playwright_test(spec, test, root_dir));
      }
    }
    if (const json& suites = member(node, "suites"); suites.is_array()) {
      for (auto it = suites.rbegin(); it != suites.rend(); ++it) pending.push_back(&*it);
    }
  }
}

std::vector<TestResult> playwright(std::string_view text) {
  json root = parse_report_json(text);
  std::vector<TestResult> tests;
  // config.rootDir, when it is a string, is joined in front of relative spec files.
  visit(root, member(member(root, "config"), "rootDir"), tests);
  // Each top-level error becomes a failed test named "Playwright setup", after all the spec tests.
  if (const json& errors = member(root, "errors"); errors.is_array()) {
    for (const json& e : errors) {
      TestResult result;
      result.name = "Playwright setup";
      result.status = TestStatus::Failed;
      if (const json& message = member(e, "message"); message.is_string()) {
        result.message = plain(message);
      }
      tests.push_back(std::move(result));
    }
  }
  return tests;
}

std::vector<TestResult> vitest(std::string_view text, const stdfs::path& base) {
  json root = parse_report_json(text);
  const json& files = member(root, "testResults");
  if (!files.is_array()) throw Error("Vitest testResults missing");
  std::vector<TestResult> tests;
  for (const json& file : files) {
    const json& assertions = member(file, "assertionResults");
    if (!assertions.is_array()) throw Error("Vitest assertionResults missing");
    for (const json& test : assertions) {
      TestResult result;
      const json& status = member(test, "status");
      if (status == "passed") {
        result.status = TestStatus::Passed;
      } else if (status == "skipped" || status == "pending" || status == "todo") {
        result.status = TestStatus::Skipped;
      } else {
        result.status = TestStatus::Failed;
      }
      if (const json& full = member(test, "fullName"); full.is_string()) {
        result.name = plain(full);
      } else if (const json& title = member(test, "title"); title.is_string()) {
        result.name = plain(title);
      } else {
        throw Error("Vitest test name missing");
      }
      if (const json& messages = member(test, "failureMessages"); messages.is_array()) {
        std::string joined;
        // Non-string entries are skipped and the rest joined by newlines; an empty array still
        // sets an empty message.
        bool first = true;
        for (const json& m : messages) {
          if (!m.is_string()) continue;
          if (!first) joined += '\n';
          joined += plain(m);
          first = false;
        }
        result.message = std::move(joined);
      }
      if (const json& duration = member(test, "duration"); duration.is_number()) {
        // Negative durations clamp to 0 and huge ones saturate, as in junit_duration_ms; fractions
        // are cut off.
        double ms = std::max(duration.get<double>(), 0.0);
        result.duration_ms = ms >= 18446744073709551615.0 ? std::numeric_limits<uint64_t>::max()
                                                          : static_cast<uint64_t>(ms);
      }
      if (const json& name = member(file, "name"); name.is_string()) {
        result.source = stdfs::path(name.get<std::string>());
      }
      tests.push_back(std::move(result));
    }
    // A file that failed to load has no tests at all, and a failing hook of the file belongs
    // to none of them: the file's own message is the only word of either.
    if (const json& message = member(file, "message");
        message.is_string() && !message.get_ref<const std::string&>().empty()) {
      TestResult result;
      result.status = TestStatus::Failed;
      result.message = plain(message);
      if (const json& name = member(file, "name"); name.is_string()) {
        stdfs::path path(name.get<std::string>());
        stdfs::path relative = base.empty() ? stdfs::path() : path.lexically_relative(base);
        bool below = !relative.empty() && *relative.begin() != "..";
        result.name =
            common::strip_terminal_controls(common::fs::path_text(below ? relative : path));
        result.source = path;
      } else {
        result.name = "test file";
      }
      tests.push_back(std::move(result));
    }
  }
  return tests;
}

// Without the unresolved list, a source file that matches no root, or several roots, throws.
std::string jacoco(std::string_view xml, const std::vector<stdfs::path>& source_roots) {
  return convert_jacoco(xml, source_roots, nullptr);
}

std::string jacoco(std::string_view xml, const std::vector<stdfs::path>& source_roots,
                   std::vector<std::string>& unresolved) {
  return convert_jacoco(xml, source_roots, &unresolved);
}

std::vector<stdfs::path> files(const stdfs::path& path, std::string_view extension) {
  std::vector<stdfs::path> found;
  collect_files(path, extension, found);
  // Sorting makes the result independent of the order in which directories are iterated.
  std::sort(found.begin(), found.end());
  return found;
}

}  // namespace tolvex::adapters
