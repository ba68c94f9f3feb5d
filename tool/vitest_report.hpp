#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <string_view>
#include <vector>

namespace tolvex {

/// The report rows of the Vitest JSON reports that a repository's own test setup left in the
/// "unit" directory of the run's reports directory (only "*.json" entries, in directory
/// order), so that JavaScript unit tests show in the report beside the adapters' results. A
/// missing directory gives no rows; an unreadable directory or entry, a report that cannot be
/// read ("read {}") or is not JSON is the error, and no rows are returned then.
std::vector<nlohmann::json> read_unit_rows(const std::filesystem::path& reports_dir);

/// The unit rows of one Vitest report: one row per test of every file result, named in the
/// integration scheme "{project}_project_unit_suite_{test}_test" with the project taken from
/// the report's file stem up to its first "-" and the test from its title made safe (lower
/// case ASCII letters and digits, other runs as "_", "unnamed" when nothing is left). Missing
/// or mistyped parts give fewer rows, never an error; only text that is not JSON fails.
std::vector<nlohmann::json> parse_vitest_json(std::string_view text, std::string_view stem);

}  // namespace tolvex
