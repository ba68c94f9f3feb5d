/*
 * Finds Node unit tests without running them. `walk_test_files` collects files with test suffixes
 * below a package directory, skipping node_modules and entering each directory once.
 * `node_test_names` scans a file's text with a regex for it( or test( calls with a quoted first
 * argument. `discover_package_node_tests` turns each match into a DiscoveredTest record. Files
 * below the Playwright test directory are skipped before they are read, and files importing
 * Playwright are skipped after reading.
 */
#include "tool/node_discover.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <system_error>

#include "common/cancel.hpp"
#include "common/error.hpp"
#include "common/fs.hpp"
#include "common/regex.hpp"
#include "tool/node_runtime.hpp"

namespace tolvex {

namespace fs = common::fs;
using common::Error;

namespace {

// Needs a word boundary before it or test, optional whitespace after the parenthesis, then a
// single or double quote. The name runs to the next quote of either kind, so it('it''s') yields
// "it"; backquotes and empty names never match.
constexpr std::string_view kTestCallPattern = R"re((?m)(?:\bit|\btest)\(\s*['"]([^'"]+)['"])re";

constexpr std::array<std::string_view, 6> kSuffixes = {".test.ts",  ".spec.ts",  ".test.tsx",
                                                       ".spec.tsx", ".test.vue", ".spec.vue"};

// Names that are not valid UTF-8 are never test files; suffixes match exactly and
// case-sensitively.
bool is_test_file_name(const std::string& name) {
  if (!fs::is_valid_utf8(name)) return false;
  return std::any_of(kSuffixes.begin(), kSuffixes.end(), [&](std::string_view suffix) {
    return name.size() >= suffix.size() &&
           name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
  });
}

void walk_into(const stdfs::path& dir, std::vector<stdfs::path>& out, fs::VisitedDirs& visited) {
  common::cancel::throw_if_requested();
  // Each directory once, however many links lead to it.
  if (!fs::first_entry(visited, dir)) return;
  std::error_code ec;
  stdfs::directory_iterator it(dir, ec);
  if (ec) throw Error(common::os_error_text(ec));
  for (stdfs::directory_iterator end; it != end;) {
    stdfs::path entry = it->path();
    std::string name = entry.filename().string();
    // Directories, links to directories included, are entered unless named exactly node_modules;
    // Node_modules is still walked.
    if (fs::is_dir(entry)) {
      if (name != "node_modules") walk_into(entry, out, visited);
    } else if (is_test_file_name(name) && fs::is_file(entry)) {
      out.push_back(entry);
    }
    // The error_code overload turns a failed step into an Error carrying the operating system's
    // message.
    it.increment(ec);
    if (ec) throw Error(common::os_error_text(ec));
  }
}

bool is_ascii_alnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// The Playwright configuration's test directory when it is a directory of its own below the
// package (Playwright's default, the package itself, tells nothing).
std::optional<stdfs::path> playwright_dir(const stdfs::path& package_dir) {
  std::optional<stdfs::path> config = node_runtime::find_playwright_config(package_dir);
  if (!config) return std::nullopt;
  std::optional<stdfs::path> dir = node_runtime::playwright_test_dir(*config);
  if (!dir) return std::nullopt;
  stdfs::path relative = dir->lexically_relative(package_dir.lexically_normal());
  if (relative.empty() || relative == "." || *relative.begin() == "..") return std::nullopt;
  return dir;
}

// True only for paths strictly inside dir, compared lexically without resolving links; dir itself
// and paths outside it are not below.
bool below(const stdfs::path& file, const stdfs::path& dir) {
  stdfs::path relative = file.lexically_normal().lexically_relative(dir);
  return !relative.empty() && *relative.begin() != ".." && relative != ".";
}

}  // namespace

std::vector<stdfs::path> walk_test_files(const stdfs::path& dir) {
  std::vector<stdfs::path> out;
  fs::VisitedDirs visited;
  if (fs::is_dir(dir)) walk_into(dir, out, visited);
  return out;
}

// Works byte by byte, so each byte of a non-ASCII letter acts as a separator: "über" gives "ber".
// Example: "Adds 2 + 2" becomes adds, "_", 2, one "_" for " + ", then 2, giving adds_2_2.
std::string sanitize_test_name(std::string_view raw) {
  std::string out;
  for (unsigned char c : raw) {
    if (is_ascii_alnum(c)) {
      out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c));
    } else if (out.empty() || out.back() != '_') {
      out.push_back('_');
    }
  }
  size_t first = out.find_first_not_of('_');
  if (first == std::string::npos) return "unnamed";
  size_t last = out.find_last_not_of('_');
  return out.substr(first, last - first + 1);
}

std::vector<std::pair<std::string, size_t>> node_test_names(std::string_view text) {
  const common::Regex pattern = common::compile_regex(kTestCallPattern);
  std::vector<std::pair<std::string, size_t>> out;
  size_t line = 1;
  size_t counted = 0;  // line feeds before this offset are in `line`
  for (const auto& m : common::regex_find_all(pattern, text)) {
    // Counts line feeds only between the previous match start and this one, so the scan stays
    // linear. The line is that of the match start, the it or test, not the line of the name.
    line += static_cast<size_t>(std::count(text.begin() + static_cast<ptrdiff_t>(counted),
                                           text.begin() + static_cast<ptrdiff_t>(m.start()), '\n'));
    counted = m.start();
    out.emplace_back(sanitize_test_name(m.group(text, 1)), line);
  }
  return out;
}

std::vector<DiscoveredTest> discover_package_node_tests(const stdfs::path& root,
                                                        const WorkspaceMember& member,
                                                        const std::string& project) {
  stdfs::path parent = member.manifest.parent_path();
  // A manifest without a directory part, such as package.json, makes the root itself the package
  // directory.
  stdfs::path package_dir = parent.empty() ? root : root / parent;
  if (!fs::is_dir(package_dir)) return {};
  // Looked up once per package, before the walk.
  std::optional<stdfs::path> browser_dir = playwright_dir(package_dir);
  std::vector<DiscoveredTest> out;
  for (const auto& file : walk_test_files(package_dir)) {
    // Playwright's specs share the suffixes of unit tests; its runner runs them, not Vitest.
    if (browser_dir && below(file, *browser_dir)) continue;
    stdfs::path relative = strip_root(file, root);
    std::string text = fs::read_utf8(file);
    // Checked only after reading, so a file that is not UTF-8 still raises an error even if it
    // imports Playwright.
    if (node_runtime::imports_playwright(text)) continue;
    for (auto& [name, line] : node_test_names(text)) {
      DiscoveredTest test;
      test.package = member.name;
      // Ids are not deduplicated: the same name twice in a package gives the same id twice.
      test.id = fmt::format("{}_project_unit_suite_{}_test", project, name);
      test.scope = "none";
      test.project = project;
      test.suite = "unit";
      test.test = std::move(name);
      test.file = relative;
      test.line = line;
      out.push_back(std::move(test));
    }
  }
  return out;
}

}  // namespace tolvex
