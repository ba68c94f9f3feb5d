/*
 * Turns Vitest JSON reports into report rows: read_unit_rows reads each ".json" entry of the
 * reports directory's "unit" subdirectory and hands its text and file stem to parse_vitest_json,
 * which yields one unit_row per entry of each "assertionResults" array under "testResults".
 * Lookups go through member, so absent or mistyped parts give fewer rows or default fields rather
 * than errors.
 */
#include "tool/vitest_report.hpp"

#include <fmt/format.h>

#include <cmath>
#include <limits>
#include <string>
#include <system_error>

#include "common/error.hpp"
#include "common/fs.hpp"
#include "common/json_text.hpp"
#include "common/unicode.hpp"

namespace tolvex {

namespace {

using nlohmann::json;

// Returns a reference to a function-local static null when value is not an object or lacks key, so
// callers can chain lookups and type checks on any input without copying.
const json& member(const json& value, const char* key) {
  static const json null_value;
  if (!value.is_object()) return null_value;
  auto it = value.find(key);
  return it == value.end() ? null_value : *it;
}

bool ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Lower-case ASCII letters and digits; every run of anything else becomes one "_", and "_" at
// either end goes, so a title fits the integration naming scheme.
std::string safe_test_name(std::string_view title) {
  std::string out;
  bool gap = false;
  for (char c : title) {
    if (!ascii_alnum(c)) {
      gap = true;
      continue;
    }
    // A gap becomes "_" only when a later letter or digit follows earlier output, so leading and
    // trailing runs vanish: "Adds 2 items (fast)!" gives "adds_2_items_fast".
    if (gap && !out.empty()) out += '_';
    gap = false;
    out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  return out.empty() ? std::string("unnamed") : out;
}

uint64_t elapsed_ms(const json& duration) {
  if (duration.is_number_unsigned()) return duration.get<uint64_t>();
  if (duration.is_number_integer()) return std::max<int64_t>(duration.get<int64_t>(), 0);
  if (duration.is_number_float()) {
    double rounded = std::round(duration.get<double>());  // halves away from zero
    // std::round sends 12.5 to 13 and -2.5 to -3, which then becomes 0; the negated comparison
    // also sends NaN to 0.
    if (!(rounded > 0)) return 0;
    // Doubles at or above this bound cannot convert to uint64_t, so they saturate at its maximum.
    if (rounded >= 18446744073709551615.0) return std::numeric_limits<uint64_t>::max();
    return static_cast<uint64_t>(rounded);
  }
  return 0;
}

json unit_row(const std::string& project, const json& test) {
  const json& title = member(test, "title");
  std::string name = safe_test_name(title.is_string() ? title.get<std::string>() : "unnamed");
  const json& status = member(test, "status");
  std::string word = "FAIL";
  json reason;  // null
  // A missing or non-string status fails every comparison and ends as "FAIL"; such a test keeps a
  // null reason unless its first failure message is a string.
  if (status == "passed") {
    word = "ok";
  } else if (status == "skipped" || status == "pending" || status == "todo") {
    word = "skipped";
    reason = "skipped";
  } else {
    const json& messages = member(test, "failureMessages");
    if (messages.is_array() && !messages.empty() && messages.front().is_string()) {
      // Runner text: kept as plain text, without colour or cursor sequences.
      reason = common::strip_terminal_controls(messages.front().get_ref<const std::string&>());
    }
  }
  json row = json::object();
  row["project"] = project;
  row["suite"] = "unit";
  row["test"] = name;
  row["full_name"] = fmt::format("{}_project_unit_suite_{}_test", project, name);
  row["scope"] = "none";
  row["target_project"] = "";
  row["target_service"] = "";
  row["elapsed_ms"] = elapsed_ms(member(test, "duration"));
  row["method"] = "";
  row["url"] = "";
  row["status"] = word;
  row["reason"] = reason;
  return row;
}

}  // namespace

std::vector<json> parse_vitest_json(std::string_view text, std::string_view stem) {
  json root = common::value_to_json(common::parse_json_text(text));
  // find gives npos when there is no "-", so the whole stem is used; "-x" gives an empty project.
  std::string project(stem.substr(0, stem.find('-')));
  std::vector<json> rows;
  const json& files = member(root, "testResults");
  if (!files.is_array()) return rows;
  for (const json& file : files) {
    const json& tests = member(file, "assertionResults");
    if (!tests.is_array()) continue;
    for (const json& test : tests) rows.push_back(unit_row(project, test));
  }
  return rows;
}

std::vector<json> read_unit_rows(const std::filesystem::path& reports_dir) {
  namespace stdfs = std::filesystem;
  stdfs::path unit = reports_dir / "unit";
  std::error_code ec;
  (void)stdfs::status(unit, ec);
  if (ec) return {};
  stdfs::directory_iterator it(unit, ec);
  if (ec) throw common::Error(common::os_error_text(ec));
  std::vector<json> rows;
  // increment reports failures through ec; the loop stops and the error is thrown after it,
  // discarding rows gathered so far.
  for (; it != stdfs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const stdfs::path& path = it->path();
    // The comparison is case-sensitive, and a file named ".json" has no extension, so "upper.JSON"
    // and ".json" are both skipped.
    if (path.extension() != ".json") continue;
    std::string text = common::with_context(fmt::format("read {}", path.string()),
                                            [&] { return common::fs::read_utf8(path); });
    std::string stem = path.stem().string();
    // A stem that is not valid UTF-8 is dropped, leaving an empty project name.
    if (!common::fs::is_valid_utf8(stem)) stem.clear();
    for (auto& row : parse_vitest_json(text, stem)) rows.push_back(std::move(row));
  }
  if (ec) throw common::Error(common::os_error_text(ec));
  return rows;
}

}  // namespace tolvex
