#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/adapter.hpp"

namespace tolvex {

namespace stdfs = std::filesystem;

/// Applies a ".env.test" file's text to the process environment: trimmed "KEY=VALUE" lines,
/// split at the first "=", key and value trimmed, quotes kept; blank lines, "#" comments, lines
/// without "=" or with an empty key, and keys or values holding NUL are passed over.
void apply_env_text(std::string_view text);

/// Applies the ".env.test" of a project: the root's own when it is a file, else the one in
/// the directory named after the project key under the root. A file that cannot be read or
/// is not UTF-8 is passed over without a message.
void apply_env_file(const stdfs::path& root, std::string_view project);

/// The environment handed to adapters: every process variable whose name begins with
/// "TOLVEX_TEST_" and contains none of "AUTH", "TOKEN" and "SECRET" (case-sensitive), by
/// name. Variables whose name or value is not UTF-8 are left out.
std::map<std::string, std::string> request_env();

/// Imports an adapter's coverage files into `target` (one file per package and phase): keeps
/// the records of sources under the request's root with their paths made canonical and
/// relative to it, drops the others, and normalises the file with the strict LCOV merge.
/// Errors: the read error of a file, "coverage source {}" for a source that cannot be made
/// canonical, "no measured source lines inside selected workspace", the write and merge errors.
void normalize_coverage(const common::AdapterRequest& request,
                        const std::vector<stdfs::path>& coverage, const stdfs::path& target);

}  // namespace tolvex
