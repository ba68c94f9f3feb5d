#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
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

/// The directory of the npm package `name` as Node resolves it from `from`: the first
/// "node_modules/{name}" directory in `from` or one of the directories above it, up to the
/// file-system root, so that packages hoisted to a workspace root (npm, yarn) or linked from
/// a store (pnpm) are found. Directories named "node_modules" are not searched into, as Node
/// does not. Nothing when no directory has it.
std::optional<std::filesystem::path> resolve_package(const std::filesystem::path& from,
                                                     std::string_view name);

/// What the Vitest configuration that a run in `cwd` uses says of the settings the adapter
/// needs, read from its text without running it.
struct VitestConfig {
  /// The file: the user's "--config"/"-c" argument (relative to `cwd`), else the first of
  /// "vitest.config.*" and "vite.config.*" (.ts, .mts, .cts, .js, .mjs, .cjs) in `cwd` or a
  /// directory above it, as Vitest looks for it. None when there is no such file.
  std::optional<std::filesystem::path> file;
  /// The file names VITEST_JSON_REPORT: it sends the JSON report there itself.
  bool sends_report = false;
  /// It names the "json" reporter somewhere.
  bool has_json_reporter = false;
  /// The file names VITEST_COVERAGE_DIR: it puts the LCOV coverage there itself.
  bool sends_coverage = false;
  /// The reporters its "reporters" setting lists by name; empty when it sets none (Vitest
  /// then uses "default") or lists them in a way that text cannot tell.
  std::vector<std::string> reporters;
  /// Its coverage "provider": "v8" unless the file names another.
  std::string coverage_provider = "v8";
};

/// The Vitest configuration that `vitest {user_args}` run in `cwd` loads (see `VitestConfig`).
/// A file that cannot be read counts as setting nothing.
VitestConfig read_vitest_config(const std::filesystem::path& cwd,
                                const std::vector<std::string>& user_args);

/// The Playwright configuration file of the package in `dir`: the first regular file of
/// "playwright.config" with the extension ".ts", ".js", ".mts", ".mjs", ".cts" or ".cjs", the
/// names Playwright looks for there. None when the package has none.
std::optional<std::filesystem::path> find_playwright_config(const std::filesystem::path& dir);

/// The directory that the Playwright configuration `config` names as its "testDir", joined
/// onto the configuration's directory, when its text sets it to a plain string.
std::optional<std::filesystem::path> playwright_test_dir(const std::filesystem::path& config);

/// True when a test file's text imports "@playwright/test": a browser test for Playwright's
/// runner, not a unit test.
bool imports_playwright(std::string_view text);

/// The user's Playwright arguments without a leading "playwright" or "exec playwright" (the
/// latter only when something follows it).
std::vector<std::string> playwright_run_args(const std::vector<std::string>& args);

}  // namespace tolvex::node_runtime
