/*
 * Finds a node executable, builds a PATH for a package's node tools, strips the tool's own name
 * from user arguments, and reads Vitest and Playwright configurations as plain text without
 * running them. node_binary_candidates feeds two callers: resolve_node_binary, which probes each
 * candidate with --version, and augmented_path, which puts the candidates' directories ahead of
 * the inherited PATH. read_vitest_config locates the file through find_vitest_config and
 * option_value, then scans it with substring searches and regexes. Within that scan,
 * listed_reporters walks the brackets of the reporters setting. Each regex is compiled once into a
 * function-local static.
 */
#include "tool/node_runtime.hpp"

#include <algorithm>
#include <array>
#include <system_error>

#include "common/env.hpp"
#include "common/error.hpp"
#include "common/fs.hpp"
#include "common/regex.hpp"
#include "common/subprocess.hpp"

namespace tolvex::node_runtime {

namespace {

/// A variable's value when it is set and valid UTF-8.
std::optional<std::string> text_var(const std::string& name) {
  std::optional<std::string> value = common::env::get(name);
  // A set value that is not valid UTF-8 is treated the same as an unset variable.
  if (value && !common::fs::is_valid_utf8(*value)) return std::nullopt;
  return value;
}

/// True when `program --version` starts and exits with status 0; its output is discarded.
/// A program without a "/" is looked up on the tool's own `PATH`.
bool answers_version(const std::string& program) {
  try {
    // A common::Error thrown by the run counts as no answer, the same as a nonzero exit status.
    return common::subprocess::run_capture({program, "--version"}, std::nullopt).success();
  } catch (const common::Error&) {
    return false;
  }
}

std::vector<std::string> strip_tool_name(const std::vector<std::string>& args,
                                         const std::string& tool) {
  // The exec form needs at least three arguments, so {"exec","vitest"} is returned whole while
  // {"exec","vitest","run"} becomes {"run"}. Only the first one or two arguments are examined, so
  // the tool name later on is kept.
  if (args.size() >= 3 && args[0] == "exec" && args[1] == tool) {
    return {args.begin() + 2, args.end()};
  }
  // A leading bare tool name is dropped even when nothing follows: {"vitest"} gives {}.
  if (!args.empty() && args[0] == tool) return {args.begin() + 1, args.end()};
  return args;
}

namespace stdfs = std::filesystem;

// The names Vitest looks for in each directory, in its order.
constexpr std::array<std::string_view, 2> kVitestConfigNames = {"vitest.config", "vite.config"};
// The outer loop over names means every extension of "vitest.config" is tried before any
// "vite.config" file.
constexpr std::array<std::string_view, 6> kVitestConfigExtensions = {".ts", ".mts", ".cts",
                                                                     ".js", ".mjs", ".cjs"};

// The value of the user's option `long_name` (or `short_name`) in either of the forms
// "--name value" and "--name=value"; the last one given wins, as with Vitest's parser.
std::optional<std::string> option_value(const std::vector<std::string>& args,
                                        std::string_view long_name, std::string_view short_name) {
  std::optional<std::string> out;
  for (size_t i = 0; i < args.size(); ++i) {
    // Both spellings are checked at every position and a later match overwrites out, so "-c a
    // --config b" gives "b". A bare name as the last argument has no value and is ignored, and
    // "--config=" gives an empty string.
    for (std::string_view name : {long_name, short_name}) {
      if (args[i] == name && i + 1 < args.size()) {
        out = args[i + 1];
      } else if (args[i].size() > name.size() && args[i].starts_with(name) &&
                 args[i][name.size()] == '=') {
        out = args[i].substr(name.size() + 1);
      }
    }
  }
  return out;
}

std::optional<stdfs::path> find_vitest_config(const stdfs::path& cwd,
                                              const std::vector<std::string>& args) {
  // An explicit file is joined onto cwd without checking that it exists; an absolute argument
  // replaces cwd, as path joining does.
  if (auto given = option_value(args, "--config", "-c")) return cwd / *given;
  stdfs::path start = cwd;
  if (auto root = option_value(args, "--root", "-r")) start = cwd / *root;
  // The search climbs one parent per round and stops after searching a directory with no relative
  // part, which for an absolute path is the root.
  for (stdfs::path dir = start.lexically_normal();; dir = dir.parent_path()) {
    for (std::string_view name : kVitestConfigNames) {
      for (std::string_view ext : kVitestConfigExtensions) {
        stdfs::path file = dir / (std::string(name) + std::string(ext));
        if (common::fs::is_file(file)) return file;
      }
    }
    if (!dir.has_relative_path()) return std::nullopt;
  }
}

// The string literal that starts at `text[i]` (a quote), without its quotes; `i` moves past
// its end.
std::string string_literal(std::string_view text, size_t& i) {
  // text[i] must be the opening quote. A backslash only makes the next character literal, so \'
  // gives ' and \n gives n. An unterminated literal takes the rest of text and leaves i at
  // text.size() + 1.
  char quote = text[i++];
  std::string out;
  for (; i < text.size() && text[i] != quote; ++i) {
    if (text[i] == '\\' && i + 1 < text.size()) ++i;
    out.push_back(text[i]);
  }
  ++i;
  return out;
}

// The reporter names of the first "reporters:" setting in a configuration's text: a single
// string, or an array of strings and [name, options] pairs. Anything else tells nothing.
std::vector<std::string> listed_reporters(std::string_view text) {
  // The key is found anywhere, comments and strings included; \b keeps a name such as myreporters
  // from matching.
  static const common::Regex key = common::compile_regex(R"re(\breporters\s*:\s*)re");
  std::optional<common::RegexMatch> m = common::regex_find(key, text);
  if (!m) return {};
  size_t i = m->end();
  if (i >= text.size()) return {};
  auto is_quote = [](char c) { return c == '"' || c == '\'' || c == '`'; };
  if (is_quote(text[i])) return {string_literal(text, i)};
  // A value starting with neither a quote nor '[', such as a conditional expression, yields no
  // names.
  if (text[i] != '[') return {};
  std::vector<std::string> names;
  int depth = 0;
  // Trace of ['verbose', ['junit', {x:'y'}], "json"]: verbose at depth 1 is kept, junit is the
  // unnamed pair's first string at depth 2, 'y' at depth 3 is skipped, and json at depth 1 is
  // kept.
  bool pair_named = false;  // the [name, options] pair at depth 2 has its name
  while (i < text.size()) {
    char c = text[i];
    if (is_quote(c)) {
      std::string literal = string_literal(text, i);
      if (depth == 1 || (depth == 2 && !pair_named)) names.push_back(std::move(literal));
      if (depth == 2) pair_named = true;
      // string_literal has already moved i past the closing quote, so the ++i below must be
      // skipped.
      continue;
    }
    if (c == '[' || c == '{' || c == '(') {
      ++depth;
      // An object or call at depth 2 counts as already named, so its strings at that depth are not
      // taken as reporter names.
      if (depth == 2) pair_named = c != '[';
    } else if (c == ']' || c == '}' || c == ')') {
      // Bracket kinds are not matched against each other. Unbalanced text runs to the end and
      // returns the names found so far.
      if (--depth == 0) break;
    }
    ++i;
  }
  return names;
}

}  // namespace

std::vector<std::filesystem::path> node_binary_candidates() {
  std::vector<std::filesystem::path> out;
  if (auto nvm_bin = text_var("NVM_BIN")) out.push_back(std::filesystem::path(*nvm_bin) / "node");
  if (auto home = text_var("HOME")) {
    std::vector<std::filesystem::path> versions;
    std::error_code ec;
    std::filesystem::directory_iterator it(std::filesystem::path(*home) / ".nvm/versions/node", ec);
    // An error opening or advancing the directory just ends the listing, for example when there is
    // no .nvm. Entries of every kind are collected, files included.
    for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
      versions.push_back(it->path());
    }
    // std::filesystem::path orders component by component, each compared bytewise.
    std::sort(versions.begin(), versions.end());
    // Reversed bytewise order tries 9.11.2 before 20.11.0 and 18.19.0; versions are not compared
    // numerically.
    for (auto v = versions.rbegin(); v != versions.rend(); ++v) out.push_back(*v / "bin/node");
  }
  out.emplace_back("/opt/homebrew/bin/node");
  out.emplace_back("/usr/local/bin/node");
  return out;
}

std::optional<std::filesystem::path> resolve_node_binary() {
  // A working node on PATH is returned as the bare name "node", not as a resolved path.
  if (answers_version("node")) return std::filesystem::path("node");
  for (const auto& candidate : node_binary_candidates()) {
    // A candidate is a path, never looked up on PATH.
    std::string text = candidate.string();
    // A bare name would be looked up on PATH, so "./" makes it relative to the working directory
    // instead. The candidate itself is returned unchanged.
    if (text.find('/') == std::string::npos) text = "./" + text;
    if (answers_version(text)) return candidate;
  }
  return std::nullopt;
}

std::string augmented_path(const std::filesystem::path& package_dir) {
  std::vector<std::string> entries;
  push_unique(entries, common::fs::path_text(package_dir / "node_modules/.bin"));
  for (const auto& candidate : node_binary_candidates()) {
    // A candidate contributes its bin directory, so "/n/bin/node" adds "/n/bin".
    if (candidate.has_parent_path()) {
      push_unique(entries, common::fs::path_text(candidate.parent_path()));
    }
  }
  // The inherited PATH is pushed as one unsplit entry, so its parts are never deduplicated against
  // the entries before it. An unset PATH adds nothing.
  if (auto path = text_var("PATH")) push_unique(entries, *path);
  std::string out;
  for (const auto& entry : entries) {
    if (!out.empty()) out += ':';
    out += entry;
  }
  return out;
}

void push_unique(std::vector<std::string>& list, const std::string& entry) {
  // Entries are compared as exact text, so "a" and "a/" are different entries.
  if (entry.empty() || std::find(list.begin(), list.end(), entry) != list.end()) return;
  list.push_back(entry);
}

std::vector<std::string> vitest_run_args(const std::vector<std::string>& args) {
  return strip_tool_name(args, "vitest");
}

std::optional<std::filesystem::path> resolve_package(const std::filesystem::path& from,
                                                     std::string_view name) {
  // The walk starts at from itself and climbs to the root. A directory named node_modules is not
  // searched into, but its parents still are.
  for (stdfs::path dir = from.lexically_normal();; dir = dir.parent_path()) {
    if (dir.filename() != "node_modules") {
      stdfs::path candidate = dir / "node_modules" / name;
      // is_dir means a file of the package's name is skipped and the search goes on upward.
      if (common::fs::is_dir(candidate)) return candidate;
    }
    if (!dir.has_relative_path()) return std::nullopt;
  }
}

VitestConfig read_vitest_config(const std::filesystem::path& cwd,
                                const std::vector<std::string>& user_args) {
  VitestConfig config;
  config.file = find_vitest_config(cwd, user_args);
  if (!config.file) return config;
  std::string text;
  try {
    text = common::fs::read_utf8(*config.file);
  } catch (const common::Error&) {
    // An unreadable file keeps file set while every other field keeps its default.
    return config;
  }
  // These are plain substring searches, so a mention in a comment counts too.
  config.sends_report = text.find("VITEST_JSON_REPORT") != std::string::npos;
  config.sends_coverage = text.find("VITEST_COVERAGE_DIR") != std::string::npos;
  // Any quoted "json" anywhere counts, not only inside reporters. The unquoted key in outputFile:
  // { json: ... } does not count.
  static const common::Regex json_name = common::compile_regex(R"re(['"`]json['"`])re");
  config.has_json_reporter = common::regex_find(json_name, text).has_value();
  config.reporters = listed_reporters(text);
  static const common::Regex provider =
      common::compile_regex(R"re(\bprovider\s*:\s*['"`]([A-Za-z0-9_-]+)['"`])re");
  // The first provider key with a quoted name of letters, digits, _ or - is taken. A computed
  // value leaves the default "v8".
  if (auto m = common::regex_find(provider, text)) config.coverage_provider = m->group(text, 1);
  return config;
}

std::optional<std::filesystem::path> find_playwright_config(const std::filesystem::path& dir) {
  for (std::string_view ext : {".ts", ".js", ".mts", ".mjs", ".cts", ".cjs"}) {
    stdfs::path file = dir / ("playwright.config" + std::string(ext));
    if (common::fs::is_file(file)) return file;
  }
  return std::nullopt;
}

std::optional<std::filesystem::path> playwright_test_dir(const std::filesystem::path& config) {
  std::string text;
  try {
    text = common::fs::read_utf8(config);
  } catch (const common::Error&) {
    return std::nullopt;
  }
  static const common::Regex test_dir =
      common::compile_regex(R"re(\btestDir\s*:\s*['"`]([^'"`$]+)['"`])re");
  std::optional<common::RegexMatch> m = common::regex_find(test_dir, text);
  if (!m) return std::nullopt;
  // The path is resolved against the configuration's directory; an absolute testDir replaces that
  // directory.
  stdfs::path dir = (config.parent_path() / std::string(m->group(text, 1))).lexically_normal();
  // "e2e/" names the same directory as "e2e".
  return dir.has_filename() ? dir : dir.parent_path();
}

bool imports_playwright(std::string_view text) {
  // The forms matched are from '...', import '...', import('...') and require('...'). The closing
  // quote must follow directly, so "@playwright/test-utils" does not match, and backtick quotes
  // are not accepted.
  static const common::Regex import = common::compile_regex(
      R"re((?:\bfrom\s*|\bimport\s*\(?\s*|\brequire\s*\(\s*)['"]@playwright/test['"])re");
  return common::regex_find(import, text).has_value();
}

std::vector<std::string> playwright_run_args(const std::vector<std::string>& args) {
  return strip_tool_name(args, "playwright");
}

}  // namespace tolvex::node_runtime
