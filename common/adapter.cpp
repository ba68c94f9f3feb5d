/*
 * Converts adapter requests, responses and result records between their C++ structs and JSON text
 * or the shared Value tree. Reading goes through static Record tables that tie each key to a
 * member, a presence rule and a reader. Writing builds text by hand or through nlohmann::json. A
 * response text is first offered to PlainResponse, a narrow hand parser for the common shape; when
 * it declines, the full tree parse runs, so its error messages are the ones the caller sees.
 * Result records come from RecordWriter when every string is valid UTF-8, and otherwise from the
 * tree's dump with replaced bytes; both use a two-space indent and sorted keys.
 */
#include "common/adapter.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <iterator>
#include <limits>
#include <optional>
#include <utility>

#include "common/error.hpp"
#include "common/fs.hpp"
#include "common/json_text.hpp"

namespace tolvex::common {

namespace {

// The order matters: read_execution_mode maps index 0 to Local and any other index to Container,
// and parse_execution_mode lists these words in its error.
constexpr std::string_view kModeNames[] = {"local", "container"};

using JsonMap = std::map<std::string, nlohmann::json>;
using TextMap = std::map<std::string, std::string>;

// Returns a reference to the path's own native string, so the result must not outlive `p`. A path
// that is not valid UTF-8 throws Error instead of producing broken JSON.
const std::string& path_utf8(const std::filesystem::path& p) {
  if (!fs::is_valid_utf8(p.native())) throw Error("path contains invalid UTF-8 characters");
  return p.native();
}

// Applies the same UTF-8 check, then copies the text into a JSON string value.
nlohmann::json path_json(const std::filesystem::path& p) { return path_utf8(p); }

// The word table is built once, on the first call, and is then shared by every later read.
TestStatus read_status(Reader& r, const Value& v) {
  static const auto read = enum_of<TestStatus>({{"passed", TestStatus::Passed},
                                                {"failed", TestStatus::Failed},
                                                {"skipped", TestStatus::Skipped}});
  return read(r, v);
}

const Record<Attachment>& attachment_record() {
  static const Record<Attachment> rec{
      "Attachment",
      {
          field("name", Presence::Required, &Attachment::name, read_string),
          field("path", Presence::Required, &Attachment::path, read_path),
          field("media_type", Presence::Required, &Attachment::media_type, read_string),
      }};
  return rec;
}

// Only name and status are Required here, and PlainResponse::test demands the same two keys, so
// both readers accept the same minimal test.
const Record<TestResult>& test_result_record() {
  static const Record<TestResult> rec{
      "TestResult",
      {
          field("name", Presence::Required, &TestResult::name, read_string),
          field("status", Presence::Required, &TestResult::status, read_status),
          field("duration_ms", Presence::Default, &TestResult::duration_ms, read_u64),
          field("message", Presence::Default, &TestResult::message, optional_of(read_string)),
          field("source", Presence::Default, &TestResult::source, optional_of(read_path)),
          field("line", Presence::Default, &TestResult::line, optional_of(read_u32)),
          field("attachments", Presence::Default, &TestResult::attachments,
                list_of(record_of(attachment_record()))),
      }};
  return rec;
}

// protocol and success are the two Required keys; PlainResponse::read returns nothing unless it
// has seen both.
const Record<AdapterResponse>& response_record() {
  static const Record<AdapterResponse> rec{
      "AdapterResponse",
      {
          field("protocol", Presence::Required, &AdapterResponse::protocol, read_u32),
          field("success", Presence::Required, &AdapterResponse::success, read_bool),
          field("tests", Presence::Default, &AdapterResponse::tests,
                list_of(record_of(test_result_record()))),
          field("coverage", Presence::Default, &AdapterResponse::coverage, list_of(read_path)),
          field("diagnostics", Presence::Default, &AdapterResponse::diagnostics,
                list_of(read_string)),
      }};
  return rec;
}

// The keys match those request_to_json_text writes, so a written request reads back with the same
// values.
const Record<AdapterRequest>& request_record() {
  static const Record<AdapterRequest> rec{
      "AdapterRequest",
      {
          field("protocol", Presence::Required, &AdapterRequest::protocol, read_u32),
          field("project", Presence::Required, &AdapterRequest::project, read_string),
          field("package", Presence::Required, &AdapterRequest::package, read_string),
          field("phase", Presence::Required, &AdapterRequest::phase, read_string),
          field("root", Presence::Required, &AdapterRequest::root, read_path),
          field("manifest", Presence::Required, &AdapterRequest::manifest, read_path),
          field("cwd", Presence::Required, &AdapterRequest::cwd, read_path),
          field("output", Presence::Required, &AdapterRequest::output, read_path),
          field("execution", Presence::Required, &AdapterRequest::execution, read_execution_mode),
          field("coverage", Presence::Required, &AdapterRequest::coverage, read_bool),
          field("strict", Presence::Required, &AdapterRequest::strict, read_bool),
          field("args", Presence::Default, &AdapterRequest::args, list_of(read_string)),
          field("env", Presence::Default, &AdapterRequest::env, map_of<TextMap>(read_string)),
          field("options", Presence::Default, &AdapterRequest::options,
                map_of<JsonMap>(read_json)),
      }};
  return rec;
}

}  // namespace

// Any value other than Container is written as "local".
std::string_view to_string(ExecutionMode mode) {
  return mode == ExecutionMode::Container ? "container" : "local";
}

// The match is exact and case-sensitive: "Local" throws, and the message names the accepted words.
ExecutionMode parse_execution_mode(std::string_view word) {
  if (word == "local") return ExecutionMode::Local;
  if (word == "container") return ExecutionMode::Container;
  throw error("unknown variant `{}`, expected {}", word, one_of(kModeNames));
}

// These lowercase words are the wire form used in JSON; the return after the switch covers values
// outside the enum.
std::string_view to_string(TestStatus status) {
  switch (status) {
    case TestStatus::Passed:
      return "passed";
    case TestStatus::Failed:
      return "failed";
    case TestStatus::Skipped:
      return "skipped";
  }
  return "passed";
}

// Capitalised names, kept apart from the lowercase wire words in to_string.
std::string_view status_name(TestStatus status) {
  switch (status) {
    case TestStatus::Passed:
      return "Passed";
    case TestStatus::Failed:
      return "Failed";
    case TestStatus::Skipped:
      return "Skipped";
  }
  return "Passed";
}

// Writes compact JSON with no whitespace, in the key order of request_record. For protocol 1 with
// no args, env or options, the text ends `"args":[],"env":{},"options":{}}`.
std::string request_to_json_text(const AdapterRequest& q) {
  std::string out = "{";
  auto key = [&out](std::string_view k) {
    // A comma goes before every key except the first, since only the first key follows a bare "{".
    if (out.size() > 1) out += ',';
    append_json_string(out, k);
    out += ':';
  };
  key("protocol");
  out += std::to_string(q.protocol);
  key("project");
  append_json_string(out, q.project);
  key("package");
  append_json_string(out, q.package);
  key("phase");
  append_json_string(out, q.phase);
  key("root");
  // A path that is not valid UTF-8 throws here, so no partial text is returned.
  append_json_string(out, path_utf8(q.root));
  key("manifest");
  append_json_string(out, path_utf8(q.manifest));
  key("cwd");
  append_json_string(out, path_utf8(q.cwd));
  key("output");
  append_json_string(out, path_utf8(q.output));
  key("execution");
  append_json_string(out, to_string(q.execution));
  key("coverage");
  out += q.coverage ? "true" : "false";
  key("strict");
  out += q.strict ? "true" : "false";
  key("args");
  out += '[';
  for (size_t i = 0; i < q.args.size(); ++i) {
    if (i) out += ',';
    append_json_string(out, q.args[i]);
  }
  out += ']';
  key("env");
  out += '{';
  bool first = true;
  for (const auto& [k, v] : q.env) {
    if (!first) out += ',';
    first = false;
    append_json_string(out, k);
    out += ':';
    append_json_string(out, v);
  }
  out += '}';
  key("options");
  out += '{';
  first = true;
  for (const auto& [k, v] : q.options) {
    if (!first) out += ',';
    first = false;
    append_json_string(out, k);
    out += ':';
    // dump(-1) gives compact output, and the replace handler writes bad UTF-8 inside option values
    // as replacement characters instead of throwing.
    out += v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
  out += '}';
  out += '}';
  return out;
}

// Builds a tree whose object keys nlohmann keeps sorted, so insertion order does not matter.
// Absent optionals are written as null rather than left out, so every key is always present. Paths
// still throw on bad UTF-8, while other strings are only repaired when the tree is dumped.
nlohmann::json response_to_json(const AdapterResponse& response) {
  nlohmann::json tests = nlohmann::json::array();
  for (const TestResult& t : response.tests) {
    nlohmann::json attachments = nlohmann::json::array();
    for (const Attachment& a : t.attachments) {
      attachments.push_back(
          {{"media_type", a.media_type}, {"name", a.name}, {"path", path_json(a.path)}});
    }
    nlohmann::json test = nlohmann::json::object();
    test["attachments"] = std::move(attachments);
    test["duration_ms"] = t.duration_ms;
    test["line"] = t.line ? nlohmann::json(*t.line) : nlohmann::json(nullptr);
    test["message"] = t.message ? nlohmann::json(*t.message) : nlohmann::json(nullptr);
    test["name"] = t.name;
    test["source"] = t.source ? path_json(*t.source) : nlohmann::json(nullptr);
    test["status"] = to_string(t.status);
    tests.push_back(std::move(test));
  }
  nlohmann::json coverage = nlohmann::json::array();
  for (const auto& p : response.coverage) coverage.push_back(path_json(p));
  nlohmann::json out = nlohmann::json::object();
  out["coverage"] = std::move(coverage);
  out["diagnostics"] = response.diagnostics;
  out["protocol"] = response.protocol;
  out["success"] = response.success;
  out["tests"] = std::move(tests);
  return out;
}

namespace {

// Writes the saved record's JSON as the tree's dump with an indent of two writes it, for
// strings that are all valid UTF-8 (the tree's dump replaces bad bytes).
class RecordWriter {
 public:
  explicit RecordWriter(std::string& out) : out_(out) {}

  // Resets first_ so the first member gets no comma, and adds two spaces of indent for the lines
  // inside.
  void open(char bracket) {
    out_ += bracket;
    depth_ += 2;
    first_ = true;
  }
  // An empty container closes on its own line, as in "[]", matching what dump writes for empty
  // arrays. Setting first_ makes the next sibling start with a comma.
  void close(char bracket, bool empty) {
    depth_ -= 2;
    if (!empty) line();
    out_ += bracket;
    first_ = false;
  }
  // The start of the next member or element.
  void next() {
    // With depth 6, a second coverage path is written as `,` then a newline, six spaces and the
    // string. The closing `]` goes back to four spaces.
    if (!first_) out_ += ',';
    first_ = false;
    line();
  }
  void key(std::string_view name) {
    next();
    append_json_string(out_, name);
    out_ += ": ";
  }
  void text(std::string_view value) { append_json_string(out_, value); }
  void word(std::string_view value) { out_ += value; }
  // Writes plain decimal digits, with no locale or separators.
  void number(uint64_t value) { fmt::format_to(std::back_inserter(out_), "{}", value); }
  template <class T, class F>
  void list(const std::vector<T>& items, F item) {
    open('[');
    for (const T& element : items) {
      next();
      item(element);
    }
    close(']', items.empty());
  }

 private:
  // A newline followed by depth_ spaces; every line break in the record comes from here.
  void line() {
    out_ += '\n';
    out_.append(depth_, ' ');
  }

  std::string& out_;
  size_t depth_ = 0;
  // True right after open, until the first member or element is written.
  bool first_ = true;
};

// Checks every free-text string. Paths are not checked here because path_utf8 throws on them on
// either writing route.
bool strings_valid(std::string_view project, std::string_view package, std::string_view phase,
                   const AdapterResponse& response) {
  auto valid = [](std::string_view s) { return fs::is_valid_utf8(s); };
  if (!valid(project) || !valid(package) || !valid(phase)) return false;
  for (const std::string& d : response.diagnostics) {
    if (!valid(d)) return false;
  }
  for (const TestResult& t : response.tests) {
    if (!valid(t.name) || (t.message && !valid(*t.message))) return false;
    for (const Attachment& a : t.attachments) {
      if (!valid(a.name) || !valid(a.media_type)) return false;
    }
  }
  return true;
}

}  // namespace

// Keys are written in sorted order and nested objects are indented by two spaces. This keeps the
// text the same as the dump in the fallback branch below.
std::string result_record_text(std::string_view project, std::string_view package,
                               std::string_view phase, const AdapterResponse& response) {
  if (!strings_valid(project, package, phase, response)) {
    nlohmann::json record = {{"package", package},
                             {"phase", phase},
                             {"project", project},
                             {"result", response_to_json(response)}};
    // Used only when some string has invalid UTF-8; the replace handler substitutes those bytes
    // instead of throwing.
    return record.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
  }
  std::string out;
  // Only a starting capacity guess of 512 bytes plus 256 per test; longer output still grows the
  // string.
  out.reserve(512 + response.tests.size() * 256);
  RecordWriter w(out);
  // Throws Error on a path that is not valid UTF-8, even on this route.
  auto path = [&](const std::filesystem::path& p) { w.text(path_utf8(p)); };
  w.open('{');
  w.key("package");
  w.text(package);
  w.key("phase");
  w.text(phase);
  w.key("project");
  w.text(project);
  w.key("result");
  w.open('{');
  w.key("coverage");
  w.list(response.coverage, path);
  w.key("diagnostics");
  w.list(response.diagnostics, [&](const std::string& d) { w.text(d); });
  w.key("protocol");
  w.number(response.protocol);
  w.key("success");
  w.word(response.success ? "true" : "false");
  w.key("tests");
  w.list(response.tests, [&](const TestResult& t) {
    w.open('{');
    w.key("attachments");
    w.list(t.attachments, [&](const Attachment& a) {
      w.open('{');
      w.key("media_type");
      w.text(a.media_type);
      w.key("name");
      w.text(a.name);
      w.key("path");
      path(a.path);
      // Objects are closed with `empty` false because each one written here always has members.
      w.close('}', false);
    });
    w.key("duration_ms");
    w.number(t.duration_ms);
    w.key("line");
    if (t.line) {
      w.number(*t.line);
    } else {
      w.word("null");
    }
    w.key("message");
    if (t.message) {
      w.text(*t.message);
    } else {
      w.word("null");
    }
    w.key("name");
    w.text(t.name);
    w.key("source");
    if (t.source) {
      path(*t.source);
    } else {
      w.word("null");
    }
    w.key("status");
    w.text(to_string(t.status));
    w.close('}', false);
  });
  w.close('}', false);
  w.close('}', false);
  return out;
}

// Requests have no fast path and always go through the tree and request_record, so malformed text
// throws with the tree reader's messages.
AdapterRequest request_from_json_text(std::string_view text) {
  return read_document(parse_json_text(text), Dialect::JsonText, request_record());
}

namespace {

// A reader of the response text most adapters write, straight into the response: one object
// with each known key at most once and no other, values of their exact types, tests without
// attachments, in valid UTF-8. For such a text it gives what the document tree's read gives;
// for any other text, or one it is not sure to read alike, it gives nothing, and the tree is
// read, with its messages. An adapter's output is read before the next adapter starts, and
// the tree made a node of a few hundred bytes for every value of every test.
class PlainResponse {
 public:
  explicit PlainResponse(std::string_view text) : s_(text) {}

  // The whole text is checked for UTF-8 once, so string() only has to handle escapes. An unknown
  // key, a repeated key, a wrong value type or trailing text makes it decline. A declined text is
  // not invalid; it is left to the tree.
  std::optional<AdapterResponse> read() {
    if (!fs::is_valid_utf8(s_)) return std::nullopt;
    AdapterResponse out;
    bool protocol = false;
    bool success = false;
    bool tests = false;
    bool coverage = false;
    bool diagnostics = false;
    bool ok = object([&](std::string_view key) {
      if (key == "protocol") {
        uint64_t value = 0;
        // The limit is the uint32 maximum, so the cast below cannot lose bits.
        if (!once(protocol) || !number(std::numeric_limits<uint32_t>::max(), value)) return false;
        out.protocol = static_cast<uint32_t>(value);
        return true;
      }
      if (key == "success") return once(success) && boolean(out.success);
      if (key == "tests") {
        // Each test is added before it is filled in; a half-filled one does no harm because a
        // failure discards the whole response.
        return once(tests) && list([&] { return test(out.tests.emplace_back()); });
      }
      if (key == "coverage") {
        return once(coverage) && list([&] {
                 std::string text;
                 if (!path_text(text)) return false;
                 out.coverage.emplace_back(std::move(text));
                 return true;
               });
      }
      if (key == "diagnostics") {
        return once(diagnostics) &&
               list([&] { return string(out.diagnostics.emplace_back()); });
      }
      return false;
    });
    skip_ws();
    // After the closing brace only whitespace may remain, so `{...} x` is declined.
    if (!ok || i_ != s_.size() || !protocol || !success) return std::nullopt;
    return out;
  }

 private:
  // True only the first time for a given flag, which makes a repeated key decline the read.
  static bool once(bool& seen) { return !std::exchange(seen, true); }

  // Only the four whitespace characters JSON allows are skipped.
  void skip_ws() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\n' || s_[i_] == '\t' || s_[i_] == '\r')) {
      ++i_;
    }
  }

  bool take(char c) {
    skip_ws();
    if (i_ >= s_.size() || s_[i_] != c) return false;
    ++i_;
    return true;
  }

  // substr stops at the end of the text, so a short remainder fails the comparison without reading
  // past it.
  bool word(std::string_view w) {
    skip_ws();
    if (s_.substr(i_, w.size()) != w) return false;
    i_ += w.size();
    return true;
  }

  // `{` members `}`, each key handed to `member` once its colon is read.
  template <class F>
  bool object(F member) {
    // The `member` callback must consume the value after the colon. A trailing comma is declined
    // because the next key read finds no string.
    if (!take('{')) return false;
    if (take('}')) return true;
    do {
      std::string key;
      if (!string(key) || !take(':') || !member(std::string_view(key))) return false;
    } while (take(','));
    return take('}');
  }

  template <class F>
  bool list(F element) {
    if (!take('[')) return false;
    if (take(']')) return true;
    do {
      if (!element()) return false;
    } while (take(','));
    return take(']');
  }

  // A string with the escapes the tree reads alike; "\u0000" and surrogates are left to it.
  bool string(std::string& out) {
    if (!take('"')) return false;
    while (true) {
      size_t run = i_;
      while (run < s_.size() && s_[run] != '"' && s_[run] != '\\' &&
             static_cast<unsigned char>(s_[run]) >= 0x20) {
        ++run;
      }
      out.append(s_.substr(i_, run - i_));
      i_ = run;
      if (i_ >= s_.size() || static_cast<unsigned char>(s_[i_]) < 0x20) return false;
      if (s_[i_++] == '"') return true;
      if (i_ >= s_.size()) return false;
      switch (s_[i_++]) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          uint32_t cp = 0;
          for (int k = 0; k < 4; ++k, ++i_) {
            const int digit = i_ < s_.size() ? hex_digit(s_[i_]) : -1;
            if (digit < 0) return false;
            cp = cp * 16 + static_cast<uint32_t>(digit);
          }
          // A surrogate half or a NUL code point declines, so the tree decides how such text
          // reads.
          if (cp == 0 || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
          append_utf8(out, cp);
          break;
        }
        default:
          return false;
      }
    }
  }

  bool path_text(std::string& out) {
    return string(out) && out.find('\0') == std::string::npos;
  }

  // A whole number from 0 to `max`, written as JSON writes it.
  bool number(uint64_t max, uint64_t& out) {
    skip_ws();
    const size_t start = i_;
    uint64_t value = 0;
    while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') {
      const auto digit = static_cast<uint64_t>(s_[i_] - '0');
      if (value > (max - digit) / 10) return false;
      value = value * 10 + digit;
      ++i_;
    }
    // s_[start] is only read when at least one digit was taken, so the index is in range.
    if (i_ == start || (s_[start] == '0' && i_ - start > 1)) return false;
    if (i_ < s_.size() && (s_[i_] == '.' || s_[i_] == 'e' || s_[i_] == 'E')) return false;
    out = value;
    return true;
  }

  // out is set to false before trying "false", so it is left false when neither word matches.
  bool boolean(bool& out) {
    if (word("true")) {
      out = true;
      return true;
    }
    out = false;
    return word("false");
  }

  bool null() { return word("null"); }

  // Reads one test with the same keys as test_result_record. attachments is accepted only as an
  // empty list, so any real attachment declines and is read by the tree. name and status must both
  // appear.
  bool test(TestResult& out) {
    bool name = false;
    bool status = false;
    bool duration = false;
    bool message = false;
    bool source = false;
    bool line = false;
    bool attachments = false;
    bool ok = object([&](std::string_view key) {
      if (key == "name") return once(name) && string(out.name);
      if (key == "status") {
        std::string text;
        if (!once(status) || !string(text)) return false;
        if (text == "passed") {
          out.status = TestStatus::Passed;
        } else if (text == "failed") {
          out.status = TestStatus::Failed;
        } else if (text == "skipped") {
          out.status = TestStatus::Skipped;
        } else {
          return false;
        }
        return true;
      }
      if (key == "duration_ms") {
        return once(duration) && number(std::numeric_limits<uint64_t>::max(), out.duration_ms);
      }
      if (key == "message") {
        if (!once(message)) return false;
        // A null message leaves the optional empty.
        if (null()) return true;
        return string(out.message.emplace());
      }
      if (key == "source") {
        if (!once(source)) return false;
        if (null()) return true;
        std::string text;
        if (!path_text(text)) return false;
        out.source = std::filesystem::path(std::move(text));
        return true;
      }
      if (key == "line") {
        if (!once(line)) return false;
        if (null()) return true;
        uint64_t value = 0;
        if (!number(std::numeric_limits<uint32_t>::max(), value)) return false;
        out.line = static_cast<uint32_t>(value);
        return true;
      }
      // Only an empty list is taken; `[` followed by anything but `]` fails here.
      if (key == "attachments") return once(attachments) && take('[') && take(']');
      return false;
    });
    return ok && name && status;
  }

  // A view of the caller's text, which must outlive the reader; i_ is the read position.
  std::string_view s_;
  size_t i_ = 0;
};

}  // namespace

// nullopt means the fast reader declined, not that the text is wrong.
std::optional<AdapterResponse> read_plain_response(std::string_view text) {
  return PlainResponse(text).read();
}

// Parses the whole text into a tree and reads it through response_record, throwing with its
// messages on bad input.
AdapterResponse read_response_tree(std::string_view text) {
  return read_document(parse_json_text(text), Dialect::JsonText, response_record());
}

AdapterResponse response_from_json_text(std::string_view text) {
  // The tree is parsed only when the plain reader declines, so valid common responses never build
  // a tree.
  if (std::optional<AdapterResponse> plain = read_plain_response(text)) return std::move(*plain);
  return read_response_tree(text);
}

// For a response already held as an nlohmann tree, read in the JsonTree dialect.
AdapterResponse response_from_json(const nlohmann::json& tree) {
  return read_document(json_to_value(tree), Dialect::JsonTree, response_record());
}

// Returns pointers into `record`, so the record must outlive the result. Keys other than these
// four are skipped, but a non-string key or a repeated known key gives nullopt.
std::optional<RecordMembers> record_members(const Value& record) {
  if (!record.is_mapping()) return std::nullopt;
  RecordMembers out;
  for (const Member& m : record.members) {
    if (m.key.kind != ValueKind::String) return std::nullopt;
    const Value** slot = m.key.text == "project"   ? &out.project
                         : m.key.text == "package" ? &out.package
                         : m.key.text == "phase"   ? &out.phase
                         : m.key.text == "result"  ? &out.result
                                                   : nullptr;
    if (!slot) continue;
    // A second project, package, phase or result key ends the read with nullopt.
    if (*slot) return std::nullopt;
    *slot = &m.value;
  }
  return out;
}

// nullopt tells the caller to fall back to the tree's read. Only Error is caught; other exceptions
// pass through.
std::optional<AdapterResponse> response_read_directly(const Value& result) {
  // Where the text repeats a field this read fails, while the tree, which kept the last one,
  // may not: the tree's read decides then.
  try {
    return read_document(result, Dialect::JsonTree, response_record());
  } catch (const Error&) {
    return std::nullopt;
  }
}

// Only command is Required.
const Record<AdapterConfig>& adapter_config_record() {
  static const Record<AdapterConfig> rec{
      "AdapterConfig",
      {
          field("command", Presence::Required, &AdapterConfig::command, read_string),
          field("args", Presence::Default, &AdapterConfig::args, list_of(read_string)),
          field("timeout_secs", Presence::Default, &AdapterConfig::timeout_secs, read_u64),
      }};
  return rec;
}

AdapterConfig read_adapter_config(Reader& r, const Value& v) {
  return read_record(r, v, adapter_config_record());
}

// Index 0 of kModeNames maps to Local and any other index to Container.
ExecutionMode read_execution_mode(Reader& r, const Value& v) {
  return read_variant(r, v, kModeNames) == 0 ? ExecutionMode::Local : ExecutionMode::Container;
}

// All three keys are always written, defaults included, and their order matches
// adapter_config_record, so reading the value back gives the same config.
Value adapter_config_to_value(const AdapterConfig& config) {
  Value out(ValueKind::Mapping);
  out.members.push_back({make_string("command"), make_string(config.command)});
  Value args(ValueKind::Sequence);
  for (const auto& a : config.args) args.items.push_back(make_string(a));
  out.members.push_back({make_string("args"), std::move(args)});
  out.members.push_back({make_string("timeout_secs"), make_uint(config.timeout_secs)});
  return out;
}

}  // namespace tolvex::common
