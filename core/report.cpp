/*
 * Collects the JSON records a run's integration tests wrote. read_all_records lists the
 * integration subdirectory, keeps the names has_jsonl_extension accepts and passes each file's
 * UTF-8 text to append_records, which parse_record_lines also uses for one text. Records build up
 * in one vector, and any error throws it away.
 */
#include "core/report.hpp"

#include <string>
#include <string_view>
#include <system_error>

#include "common/error.hpp"
#include "common/fs.hpp"
#include "common/unicode.hpp"

namespace tolvex::core {

namespace stdfs = std::filesystem;

namespace {

// The part of the file name after its last dot; a name whose only dot leads it has none.
bool has_jsonl_extension(const stdfs::path& p) {
  std::string name = p.filename().string();
  size_t dot = name.rfind('.');
  // A dot at index 0, as in ".jsonl", is a hidden name with no extension, and "a.jsonl.bak" ends
  // in "bak".
  if (dot == std::string::npos || dot == 0) return false;
  return std::string_view(name).substr(dot + 1) == "jsonl";
}

void append_records(std::string_view text, std::vector<nlohmann::json>& out) {
  size_t start = 0;
  // The <= runs the loop once more after a final "\n", on an empty line that is skipped as blank;
  // an empty text runs it once.
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    std::string_view line =
        text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    // Only a CR directly before an LF is dropped; a last line without an LF keeps any trailing CR.
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    if (!common::trim_unicode(line).empty()) {
      try {
        out.push_back(nlohmann::json::parse(line));
      } catch (const nlohmann::json::exception& e) {
        throw common::Error(e.what());
      }
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
}

}  // namespace

std::vector<nlohmann::json> read_all_records(const stdfs::path& reports_dir) {
  std::vector<nlohmann::json> records;
  stdfs::path dir = reports_dir / "integration";
  std::error_code ec;
  (void)stdfs::status(dir, ec);
  // A status that cannot be read, a missing directory included, gives no records; a file in its
  // place passes here and fails at the listing.
  if (ec) return records;
  stdfs::directory_iterator it(dir, ec);
  if (ec) throw common::Error(common::os_error_text(ec));
  for (; it != stdfs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const stdfs::path& p = it->path();
    if (!has_jsonl_extension(p)) continue;
    append_records(common::fs::read_utf8(p), records);
  }
  if (ec) throw common::Error(common::os_error_text(ec));
  return records;
}

std::vector<nlohmann::json> parse_record_lines(std::string_view text) {
  std::vector<nlohmann::json> out;
  append_records(text, out);
  return out;
}

}  // namespace tolvex::core
