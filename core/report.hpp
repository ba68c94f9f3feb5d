#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <string_view>
#include <vector>

namespace tolvex::core {

/// Reads the integration result records that the tests of a run wrote: every ".jsonl" file
/// directly in `reports_dir`/"integration", one JSON value per non-blank line, file after file
/// in directory-listing order and line order within a file. A missing directory gives no
/// records. Throws `common::Error` with the system's or the JSON reader's message alone when
/// the directory or a file cannot be read or a line is not one JSON value; nothing read before
/// the failure is kept.
std::vector<nlohmann::json> read_all_records(const std::filesystem::path& reports_dir);

/// The records of one such file's text, by the same rules: one JSON value per non-blank line.
std::vector<nlohmann::json> parse_record_lines(std::string_view text);

}  // namespace tolvex::core
