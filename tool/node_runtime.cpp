#include "tool/node_runtime.hpp"


#include <algorithm>
#include <system_error>

#include "common/env.hpp"
#include "common/error.hpp"
#include "common/fs.hpp"
#include "common/subprocess.hpp"

namespace tolvex::node_runtime {

namespace {

/// A variable's value when it is set and valid UTF-8.
std::optional<std::string> text_var(const std::string& name) {
  std::optional<std::string> value = common::env::get(name);
  if (value && !common::fs::is_valid_utf8(*value)) return std::nullopt;
  return value;
}

/// True when `program --version` starts and exits with status 0; its output is discarded.
/// A program without a "/" is looked up on the tool's own `PATH`.
bool answers_version(const std::string& program) {
  try {
    return common::subprocess::run_capture({program, "--version"}, std::nullopt).success();
  } catch (const common::Error&) {
    return false;
  }
}

std::vector<std::string> strip_tool_name(const std::vector<std::string>& args,
                                         const std::string& tool) {
  if (args.size() >= 3 && args[0] == "exec" && args[1] == tool) {
    return {args.begin() + 2, args.end()};
  }
  if (!args.empty() && args[0] == tool) return {args.begin() + 1, args.end()};
  return args;
}

}  // namespace

std::vector<std::filesystem::path> node_binary_candidates() {
  std::vector<std::filesystem::path> out;
  if (auto nvm_bin = text_var("NVM_BIN")) out.push_back(std::filesystem::path(*nvm_bin) / "node");
  if (auto home = text_var("HOME")) {
    std::vector<std::filesystem::path> versions;
    std::error_code ec;
    std::filesystem::directory_iterator it(std::filesystem::path(*home) / ".nvm/versions/node",
                                           ec);
    for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
      versions.push_back(it->path());
    }
    // std::filesystem::path orders component by component, each compared bytewise.
    std::sort(versions.begin(), versions.end());
    for (auto v = versions.rbegin(); v != versions.rend(); ++v) out.push_back(*v / "bin/node");
  }
  out.emplace_back("/opt/homebrew/bin/node");
  out.emplace_back("/usr/local/bin/node");
  return out;
}

std::optional<std::filesystem::path> resolve_node_binary() {
  if (answers_version("node")) return std::filesystem::path("node");
  for (const auto& candidate : node_binary_candidates()) {
    // A candidate is a path, never looked up on PATH.
    std::string text = candidate.string();
    if (text.find('/') == std::string::npos) text = "./" + text;
    if (answers_version(text)) return candidate;
  }
  return std::nullopt;
}

std::string augmented_path(const std::filesystem::path& package_dir) {
  std::vector<std::string> entries;
  push_unique(entries, common::fs::path_text(package_dir / "node_modules/.bin"));
  for (const auto& candidate : node_binary_candidates()) {
    if (candidate.has_parent_path()) {
      push_unique(entries, common::fs::path_text(candidate.parent_path()));
    }
  }
  if (auto path = text_var("PATH")) push_unique(entries, *path);
  std::string out;
  for (const auto& entry : entries) {
    if (!out.empty()) out += ':';
    out += entry;
  }
  return out;
}

void push_unique(std::vector<std::string>& list, const std::string& entry) {
  if (entry.empty() || std::find(list.begin(), list.end(), entry) != list.end()) return;
  list.push_back(entry);
}

std::vector<std::string> vitest_run_args(const std::vector<std::string>& args) {
  return strip_tool_name(args, "vitest");
}

std::vector<std::string> playwright_run_args(const std::vector<std::string>& args) {
  return strip_tool_name(args, "playwright");
}

}  // namespace tolvex::node_runtime
