#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tolvex::core {

/// The configuration file names, in the order in which they are tried.
inline constexpr const char* kConfigFileNames[] = {"tolvex-test.yaml", "tolvex-test.yml",
                                                   "tolvex-test.toml"};

/// True when `dir` holds an entry named like a configuration file. Links are followed: a
/// dangling link or an entry whose metadata cannot be read does not count; a directory does.
bool has_config_file(const std::filesystem::path& dir);

/// The immediate subdirectories of `dir` (links followed) that hold a configuration file,
/// sorted by path. Build, VCS, editor and dependency folders (".git", ".idea", ".cursor",
/// "build", "dist", "node_modules", "target", "test") are never taken. An unreadable
/// directory or entry counts as absent, so this never fails.
std::vector<std::filesystem::path> find_nested_config_dirs(const std::filesystem::path& dir);

/// The configuration roots to run on, at least one, in order. Tried in turn: the explicit
/// root (made canonical, must be a directory); `TOLVEX_TEST_WORKSPACE_ROOT` when it names a
/// directory (taken as written when absolute, made canonical when relative); the current directory or its nearest ancestor with a
/// configuration file; the workspace that `cargo locate-project` reports, or the configured
/// folders one level below it, narrowed to those named `filter` when any is. When cargo fails
/// the canonical current directory is the root. Throws `common::Error` when the explicit
/// root or the current directory cannot be resolved.
std::vector<std::filesystem::path> resolve_config_roots(
    const std::optional<std::filesystem::path>& explicit_root,
    const std::optional<std::string>& filter);

/// The roots of `resolve_config_roots` and how they were found.
struct ConfigRoots {
  std::vector<std::filesystem::path> roots;
  /// The roots are configured folders one level below a workspace without a configuration.
  bool nested = false;
  /// Among those folders the filter named the roots: it has done its work and selects no
  /// project or package inside them.
  bool selected_by_filter = false;
};

/// `resolve_config_roots`, telling how the roots were found.
ConfigRoots find_config_roots(const std::optional<std::filesystem::path>& explicit_root,
                              const std::optional<std::string>& filter);

/// The first root that `resolve_config_roots` finds without a filter; for callers that need
/// the single workspace root.
std::filesystem::path resolve_repo_root(const std::optional<std::filesystem::path>& explicit_root);

}  // namespace tolvex::core
