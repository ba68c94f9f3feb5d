#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/record_reader.hpp"
#include "common/value.hpp"

namespace tolvex::common {

/// The version of the adapter protocol that this system speaks; every request and response
/// it builds carries it.
inline constexpr uint32_t PROTOCOL_VERSION = 1;

/// Whether a package's test tool runs on the host or in a Docker container.
enum class ExecutionMode { Local, Container };

/// The outcome of one test.
enum class TestStatus { Passed, Failed, Skipped };

/// A file attached to a test result.
struct Attachment {
  std::string name;
  std::filesystem::path path;
  std::string media_type;

  bool operator==(const Attachment&) const = default;
};

/// One test of a response.
struct TestResult {
  std::string name;
  TestStatus status = TestStatus::Passed;
  uint64_t duration_ms = 0;
  std::optional<std::string> message;
  std::optional<std::filesystem::path> source;
  std::optional<uint32_t> line;
  std::vector<Attachment> attachments;

  bool operator==(const TestResult&) const = default;
};

/// What the phase loop hands an adapter for one package and phase.
struct AdapterRequest {
  uint32_t protocol = PROTOCOL_VERSION;
  std::string project;
  std::string package;
  std::string phase;
  std::filesystem::path root;
  std::filesystem::path manifest;
  std::filesystem::path cwd;
  /// The adapter output directory; attachments and coverage files must lie in it.
  std::filesystem::path output;
  ExecutionMode execution = ExecutionMode::Local;
  bool coverage = false;
  bool strict = false;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
  std::map<std::string, nlohmann::json> options;

  bool operator==(const AdapterRequest&) const = default;
};

/// An adapter's answer for one package and phase.
struct AdapterResponse {
  uint32_t protocol = PROTOCOL_VERSION;
  bool success = false;
  std::vector<TestResult> tests;
  /// LCOV files that the adapter wrote.
  std::vector<std::filesystem::path> coverage;
  std::vector<std::string> diagnostics;

  bool operator==(const AdapterResponse&) const = default;
};

/// The configuration's description of an external adapter program.
struct AdapterConfig {
  std::string command;
  /// Arguments given ahead of the operation word.
  std::vector<std::string> args;
  uint64_t timeout_secs = 1800;

  bool operator==(const AdapterConfig&) const = default;
};

/// "local" or "container".
std::string_view to_string(ExecutionMode mode);
/// The mode named exactly by `word`; otherwise the error "unknown variant `{}`, expected
/// `local` or `container`".
ExecutionMode parse_execution_mode(std::string_view word);
/// "passed", "failed" or "skipped", the protocol's words.
std::string_view to_string(TestStatus status);
/// "Passed", "Failed" or "Skipped", the words where a status is shown by its name.
std::string_view status_name(TestStatus status);

/// The request as compact JSON text: all fourteen keys in declared order, `env` and
/// `options` in ascending key order, no whitespace and no final newline. Fails with "path
/// contains invalid UTF-8 characters" for such a path.
std::string request_to_json_text(const AdapterRequest& request);
/// The response as a JSON tree (objects keep their keys in ascending order); every field is
/// present, absent optional values as null. Fails like `request_to_json_text` on paths.
nlohmann::json response_to_json(const AdapterResponse& response);

/// The saved record of a response, "package", "phase", "project" and "result" (the response
/// as `response_to_json` gives it), as the JSON tree's dump with an indent of two writes it,
/// invalid UTF-8 replaced; written straight, without the tree, when every string is valid.
/// Fails like `response_to_json` on paths.
std::string result_record_text(std::string_view project, std::string_view package,
                               std::string_view phase, const AdapterResponse& response);

/// Reads a request from JSON text (object or array form); messages end with the position.
AdapterRequest request_from_json_text(std::string_view text);
/// Reads a response from JSON text, such as an adapter's standard output.
AdapterResponse response_from_json_text(std::string_view text);
/// The response of a text in the plain form most adapters write, read without a document
/// tree, as `read_response_tree` reads it; nothing for any other text.
std::optional<AdapterResponse> read_plain_response(std::string_view text);
/// The response of any text, read through its document tree, with the messages of the
/// record reader.
AdapterResponse read_response_tree(std::string_view text);
/// Reads a response from a JSON tree, such as the "result" member of a saved record.
AdapterResponse response_from_json(const nlohmann::json& tree);

/// The members of a saved record's parsed text that its JSON tree would hold: each of
/// "project", "package", "phase" and "result" when it appears at most once (a tree keeps only
/// the last of repeated keys); null for one that is absent. Nothing when `record` is no
/// object or repeats one of them.
struct RecordMembers {
  const Value* project = nullptr;
  const Value* package = nullptr;
  const Value* phase = nullptr;
  const Value* result = nullptr;
};
std::optional<RecordMembers> record_members(const Value& record);
/// The response `response_from_json` reads from the JSON tree of `result`, read from the
/// parsed text itself; nothing where that read would fail, so that the tree's read says why.
/// A tree differs from the text only in the order and repeats of keys and in positions, none
/// of which changes a read that succeeds.
std::optional<AdapterResponse> response_read_directly(const Value& result);

/// The field table of `AdapterConfig`, for configuration tables that nest it
/// (`record_of(adapter_config_record())`).
const Record<AdapterConfig>& adapter_config_record();
/// Reads adapter settings from a configuration value of the reader's dialect (YAML or TOML).
AdapterConfig read_adapter_config(Reader& r, const Value& v);
/// Reads an execution mode from a value of the reader's dialect.
ExecutionMode read_execution_mode(Reader& r, const Value& v);
/// The adapter settings as a mapping for the YAML writer: "command" (string), "args"
/// (sequence of strings, empty when none) and "timeout_secs" (integer), always all three,
/// in that order.
Value adapter_config_to_value(const AdapterConfig& config);

}  // namespace tolvex::common
