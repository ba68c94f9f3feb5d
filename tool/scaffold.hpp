#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/value.hpp"
#include "core/config.hpp"
#include "tool/package_discovery.hpp"

namespace tolvex {

/// True when a loaded configuration no longer matches the repository: it has no projects, a
/// project directory (root joined with `path`, else the key) is not a directory, or a package
/// `manifest` (joined to the root) is not a regular file. Never fails.
bool config_needs_scaffold(const core::VemTarConfig& config, const stdfs::path& root);

/// Generates a configuration from the packages below `root`: projects grouped by project id,
/// each with its Docker Compose file and the "db"/"api" services derived from it, and the scopes
/// inferred from the scope attributes of the Rust integration tests. Reads the file system only.
/// Errors: those of the package walk, "no supported test packages found under {}", "two
/// packages named `{}` in project `{}`: {} and {}" (both manifests), "read {}"
/// for an unreadable compose file, the YAML reader's, those of the scope inference.
core::VemTarConfig scaffold_config(const stdfs::path& root);

/// Generates the configuration of `root`, writes it as "tolvex-test.yaml" there and, unless
/// `quiet`, prints "tolvex-test: created {path} ({n} projects, {m} packages)". The file
/// starts with a comment line that holds a digest of the rest (`generated_header`). A file it
/// replaces is first copied to "tolvex-test.yaml.bak" (same permissions), unless it is the
/// tool's own output unchanged (its digest still matches), and the line then ends "; the old
/// file is kept as {path}.bak". So a second regeneration never replaces the copy of a
/// hand-written file with the tool's own output. Returns the generated configuration; the
/// first error is returned unchanged and nothing is written.
core::VemTarConfig scaffold_and_write(const stdfs::path& root, bool quiet);

/// The first line of a generated configuration whose following text is `body`: a YAML comment
/// with the 64-bit FNV-1a digest of `body` in hexadecimal.
std::string generated_header(std::string_view body);

/// True when `text` is a generated configuration as it was written: its first line is the
/// `generated_header` of the rest.
bool is_unchanged_generated(std::string_view text);

/// The container port of one Docker Compose service mapping: the first element of its "ports"
/// sequence that gives one (the text after the last ":" of a string, or an integer).
std::optional<uint16_t> extract_compose_port(const common::Value& service);

/// The scopes named by the scope attributes in the ".rs" files under each non-npm package's
/// "tests" directory, each listing the projects of the `.project("...")` calls that follow it,
/// or every project with a compose file when none does. `packages` are in sorted order.
/// Errors: the operating system's message for unlistable directories and unreadable files.
std::map<std::string, core::ScopeConfig> infer_scopes(
    const stdfs::path& root, const std::vector<DiscoveredPackage>& packages,
    const std::map<std::string, core::ProjectConfig>& projects);

}  // namespace tolvex
