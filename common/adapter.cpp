#include "common/adapter.hpp"

#include <fmt/format.h>

#include "common/error.hpp"
#include "common/fs.hpp"
#include "common/json_text.hpp"

namespace tolvex::common {

namespace {

constexpr std::string_view kModeNames[] = {"local", "container"};

using JsonMap = std::map<std::string, nlohmann::json>;
using TextMap = std::map<std::string, std::string>;

const std::string& path_utf8(const std::filesystem::path& p) {
  if (!fs::is_valid_utf8(p.native())) throw Error("path contains invalid UTF-8 characters");
  return p.native();
}

// JSON string escaping: the quotation mark, the reverse solidus and U+0000 to U+001F.
void write_string(std::string& out, std::string_view s) {
  out += '"';
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20) {
          out += fmt::format("\\u{:04x}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

nlohmann::json path_json(const std::filesystem::path& p) { return path_utf8(p); }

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

std::string_view to_string(ExecutionMode mode) {
  return mode == ExecutionMode::Container ? "container" : "local";
}

ExecutionMode parse_execution_mode(std::string_view word) {
  if (word == "local") return ExecutionMode::Local;
  if (word == "container") return ExecutionMode::Container;
  throw error("unknown variant `{}`, expected {}", word, one_of(kModeNames));
}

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

std::string request_to_json_text(const AdapterRequest& q) {
  std::string out = "{";
  auto key = [&out](std::string_view k) {
    if (out.size() > 1) out += ',';
    write_string(out, k);
    out += ':';
  };
  key("protocol");
  out += std::to_string(q.protocol);
  key("project");
  write_string(out, q.project);
  key("package");
  write_string(out, q.package);
  key("phase");
  write_string(out, q.phase);
  key("root");
  write_string(out, path_utf8(q.root));
  key("manifest");
  write_string(out, path_utf8(q.manifest));
  key("cwd");
  write_string(out, path_utf8(q.cwd));
  key("output");
  write_string(out, path_utf8(q.output));
  key("execution");
  write_string(out, to_string(q.execution));
  key("coverage");
  out += q.coverage ? "true" : "false";
  key("strict");
  out += q.strict ? "true" : "false";
  key("args");
  out += '[';
  for (size_t i = 0; i < q.args.size(); ++i) {
    if (i) out += ',';
    write_string(out, q.args[i]);
  }
  out += ']';
  key("env");
  out += '{';
  bool first = true;
  for (const auto& [k, v] : q.env) {
    if (!first) out += ',';
    first = false;
    write_string(out, k);
    out += ':';
    write_string(out, v);
  }
  out += '}';
  key("options");
  out += '{';
  first = true;
  for (const auto& [k, v] : q.options) {
    if (!first) out += ',';
    first = false;
    write_string(out, k);
    out += ':';
    out += v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
  out += '}';
  out += '}';
  return out;
}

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

AdapterRequest request_from_json_text(std::string_view text) {
  return read_document(parse_json_text(text), Dialect::JsonText, request_record());
}

AdapterResponse response_from_json_text(std::string_view text) {
  return read_document(parse_json_text(text), Dialect::JsonText, response_record());
}

AdapterResponse response_from_json(const nlohmann::json& tree) {
  return read_document(json_to_value(tree), Dialect::JsonTree, response_record());
}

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
    if (*slot) return std::nullopt;
    *slot = &m.value;
  }
  return out;
}

std::optional<AdapterResponse> response_read_directly(const Value& result) {
  // Where the text repeats a field this read fails, while the tree, which kept the last one,
  // may not: the tree's read decides then.
  try {
    return read_document(result, Dialect::JsonTree, response_record());
  } catch (const Error&) {
    return std::nullopt;
  }
}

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

ExecutionMode read_execution_mode(Reader& r, const Value& v) {
  return read_variant(r, v, kModeNames) == 0 ? ExecutionMode::Local : ExecutionMode::Container;
}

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
