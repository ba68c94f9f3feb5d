#include "tool/report/model.hpp"

#include <fmt/format.h>

#include <map>

#include "common/unicode.hpp"
#include "tool/report/terminal.hpp"

namespace tolvex::report {

namespace {

const std::string* text_member(const nlohmann::json& row, const char* key) {
  auto it = row.find(key);
  if (it == row.end() || !it->is_string()) return nullptr;
  return it->get_ptr<const std::string*>();
}

std::string text_or_empty(const nlohmann::json& row, const char* key) {
  const std::string* text = text_member(row, key);
  return text ? *text : std::string();
}

/// A member that is a non-negative whole JSON number, as an unsigned value.
std::optional<uint64_t> unsigned_member(const nlohmann::json& row, const char* key) {
  auto it = row.find(key);
  if (it == row.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<uint64_t>();
  if (it->is_number_integer()) {
    int64_t value = it->get<int64_t>();
    if (value >= 0) return static_cast<uint64_t>(value);
  }
  return std::nullopt;
}

bool has_line(std::string_view lines, std::string_view value) {
  size_t start = 0;
  while (true) {
    size_t end = lines.find('\n', start);
    if (lines.substr(start, end == std::string_view::npos ? end : end - start) == value) {
      return true;
    }
    if (end == std::string_view::npos) return false;
    start = end + 1;
  }
}

void append_line(std::string& present, const std::string& value) {
  if (value.empty() || has_line(present, value)) return;
  if (!present.empty()) present += '\n';
  present += value;
}

}  // namespace

std::string generated_failure_reason(const nlohmann::json& row, uint64_t code) {
  std::string head = code == 0 ? std::string("HTTP ERR") : fmt::format("HTTP {}", code);
  if (const std::string* body = text_member(row, "response_body")) {
    std::string_view trimmed = common::trim_unicode(*body);
    if (!trimmed.empty()) {
      return fmt::format("{}: {}", head, trimmed.substr(0, scalar_prefix_bytes(trimmed, 500)));
    }
  }
  return head;
}

std::optional<IntegrationRow> integration_row_from_json(const nlohmann::json& row) {
  if (!row.is_object()) return std::nullopt;
  const std::string* project = text_member(row, "project");
  const std::string* suite = text_member(row, "suite");
  const std::string* test = text_member(row, "test");
  if (!project || !suite || !test) return std::nullopt;

  IntegrationRow out;
  out.project = *project;
  out.suite = *suite;
  out.test = *test;
  out.scope = text_or_empty(row, "scope");
  if (const std::string* full = text_member(row, "full_name")) {
    out.full_name = *full;
  } else {
    out.full_name = fmt::format("{}_project_{}_suite_{}_test", *project, *suite, *test);
  }
  out.elapsed_ms = unsigned_member(row, "elapsed_ms").value_or(0);
  out.method = text_or_empty(row, "method");
  out.url = text_or_empty(row, "url");
  out.tags = derive_tags(out.project, out.suite, out.scope, out.test);

  std::string target_project = text_or_empty(row, "target_project");
  out.target = target_project.empty()
                   ? std::string("-")
                   : fmt::format("{}.{}", target_project, text_or_empty(row, "target_service"));

  std::string reason = text_or_empty(row, "reason");
  std::optional<std::string> given_reason;
  if (!reason.empty()) given_reason = reason;

  auto status = row.find("status");
  if (status != row.end() && status->is_string()) {
    const std::string& text = status->get_ref<const std::string&>();
    if (text == "skipped") {
      out.status = "skipped";
      out.http = reason;
    } else {
      out.status = text;
      out.http = text;
    }
    out.reason = given_reason;
    return out;
  }

  uint64_t code = 0;
  if (status != row.end()) code = unsigned_member(row, "status").value_or(0);
  out.http = code == 0 ? std::string("ERR") : std::to_string(code);
  bool passed;
  auto passed_member = row.find("passed");
  if (passed_member != row.end() && passed_member->is_boolean()) {
    passed = passed_member->get<bool>();
  } else {
    passed = code >= 200 && code <= 299;
  }
  if (passed) {
    out.status = "ok";
  } else {
    out.status = "FAIL";
    out.reason = given_reason ? *given_reason : generated_failure_reason(row, code);
  }
  return out;
}

std::vector<IntegrationRow> merge_integration_rows(const std::vector<IntegrationRow>& rows) {
  std::map<std::string, IntegrationRow> merged;
  for (const IntegrationRow& row : rows) {
    auto [it, inserted] = merged.try_emplace(row.full_name, row);
    if (inserted) continue;
    IntegrationRow& present = it->second;
    present.elapsed_ms = row.elapsed_ms > UINT64_MAX - present.elapsed_ms
                             ? UINT64_MAX
                             : present.elapsed_ms + row.elapsed_ms;
    if (row.status == "FAIL") {
      present.status = "FAIL";
      present.reason = row.reason;
    } else if (row.status == "skipped" && present.status != "FAIL") {
      present.status = "skipped";
      present.reason = row.reason;
    }
    append_line(present.method, row.method);
    append_line(present.url, row.url);
  }
  std::vector<IntegrationRow> out;
  out.reserve(merged.size());
  for (auto& [name, row] : merged) out.push_back(std::move(row));
  return out;
}

std::string format_status_line(const ReportSnapshot& snapshot, size_t max_chars) {
  std::string row = format_status_row(snapshot);
  size_t chars = scalar_count(row);
  if (chars <= max_chars) return row;
  if (max_chars <= 3) return std::string("...").substr(0, max_chars);
  return std::string(row.substr(0, scalar_prefix_bytes(row, max_chars - 3))) + "...";
}

}  // namespace tolvex::report
