#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tolvex::node_runtime {

/// Places where a node executable may be installed outside `PATH`, in the order they are
/// tried: "$NVM_BIN/node", each "$HOME/.nvm/versions/node/*/bin/node" (version directories
/// in reverse bytewise order of their names), "/opt/homebrew/bin/node", "/usr/local/bin/node".
std::vector<std::filesystem::path> node_binary_candidates();

/// A node executable that answers "--version" with status 0: "node" itself when the tool's
/// own `PATH` has a working one, else the first working candidate; nothing when none works.
std::optional<std::filesystem::path> resolve_node_binary();

/// The `PATH` value for the node tools of the package in `package_dir`: its
/// "node_modules/.bin", the directories of the node candidates, then the tool's own `PATH`,
/// joined with ":" (whole entries that repeat are left out).
std::string augmented_path(const std::filesystem::path& package_dir);

/// Appends `entry` to `list` unless it is empty or already there.
void push_unique(std::vector<std::string>& list, const std::string& entry);

/// The user's Vitest arguments without a leading "vitest" or "exec vitest" (the latter only
/// when something follows it).
std::vector<std::string> vitest_run_args(const std::vector<std::string>& args);

/// The user's Playwright arguments without a leading "playwright" or "exec playwright" (the
/// latter only when something follows it).
std::vector<std::string> playwright_run_args(const std::vector<std::string>& args);

}  // namespace tolvex::node_runtime
