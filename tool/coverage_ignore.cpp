/*
 * Decides whether a source path is left out of coverage figures by testing it against patterns
 * read from a per-root ignore file. parse_coverage_ignore splits the file's text into trimmed
 * pattern lines, and CoverageIgnore::load reads the file, giving an empty pattern list when the
 * read throws. is_ignored turns backslashes into slashes in the path and in each pattern, then
 * hands both to coverage_pattern_matches, which picks a single rule from the pattern's shape.
 */
#include "tool/coverage_ignore.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "common/fs.hpp"
#include "common/unicode.hpp"

namespace tolvex {

namespace {

std::string with_slashes(std::string_view text) {
  std::string out(text);
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

bool has_star(std::string_view text) { return text.find('*') != std::string_view::npos; }

// Needs a '/' right before the tail, so "x/src/gen" ends with "src/gen" after a slash and matches,
// while "mybuild.rs" does not match "build.rs".
bool ends_with_after_slash(std::string_view path, std::string_view tail) {
  return path.size() > tail.size() && path.ends_with(tail) &&
         path[path.size() - tail.size() - 1] == '/';
}

// Rule 5: the rest of "**/" holds stars in some other way than one leading star.
bool starred_rest_matches(std::string_view rest, std::string_view path) {
  std::string_view literal = rest;
  while (literal.starts_with('*')) literal.remove_prefix(1);
  // Only leading stars are stripped, so for "test*" the literal keeps its star and rarely ends a
  // path; the segment loop then does the work: "src/test_util.rs" has segment "test_util.rs"
  // starting with "test", while "src/contest.rs" has none.
  if (path.ends_with(literal)) return true;
  size_t start = 0;
  while (true) {
    size_t slash = path.find('/', start);
    size_t length = slash == std::string_view::npos ? std::string_view::npos : slash - start;
    std::string_view segment = path.substr(start, length);
    if (rest.ends_with('*')) {
      if (segment.starts_with(rest.substr(0, rest.size() - 1))) return true;
    } else if (segment == rest) {
      return true;
    }
    if (slash == std::string_view::npos) return false;
    start = slash + 1;
  }
}

}  // namespace

bool coverage_pattern_matches(std::string_view pattern, std::string_view path) {
  const bool deep_prefix = pattern.starts_with("**/");
  const bool deep_suffix = pattern.ends_with("/**");
  if (deep_prefix && deep_suffix && pattern.size() >= 6) {
    std::string_view dir = pattern.substr(3, pattern.size() - 6);
    if (!has_star(dir)) {
      std::string inner = fmt::format("/{}/", dir);
      // "/generated/" anywhere, or "generated/" at the very start for a top-level directory;
      // "src/generated" with no trailing slash matches neither.
      return path.find(inner) != std::string_view::npos ||
             path.starts_with(inner.substr(1));
    }
  }
  if (!has_star(pattern)) return path == pattern || ends_with_after_slash(path, pattern);
  if (deep_prefix) {
    std::string_view rest = pattern.substr(3);
    if (!has_star(rest)) return path.ends_with(rest);
    if (rest.starts_with('*') && !has_star(rest.substr(1))) return path.ends_with(rest.substr(1));
    return starred_rest_matches(rest, path);
  }
  size_t star = pattern.find('*');
  // Exactly one star: start and end are tested independently, so they may overlap, as "ab*ba"
  // matching "aba" shows.
  if (pattern.find('*', star + 1) == std::string_view::npos) {
    return path.starts_with(pattern.substr(0, star)) && path.ends_with(pattern.substr(star + 1));
  }
  return path == pattern;
}

std::vector<std::string> parse_coverage_ignore(std::string_view text) {
  std::vector<std::string> patterns;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    // With no newline left, length npos takes the rest of the text, so a final line without '\n'
    // is still kept.
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? nl : nl - pos);
    pos = nl == std::string_view::npos ? text.size() : nl + 1;
    // Trimming also drops the '\r' of CRLF lines and leading blanks, so an indented "#" line is
    // still skipped as a comment.
    line = common::trim_unicode(line);
    if (line.empty() || line.starts_with('#')) continue;
    patterns.emplace_back(line);
  }
  return patterns;
}

CoverageIgnore CoverageIgnore::load(const stdfs::path& root, const stdfs::path& file_name) {
  std::string text;
  try {
    text = common::fs::read_utf8(root / file_name);
  } catch (const std::exception&) {
    return {};
  }
  return CoverageIgnore{parse_coverage_ignore(text)};
}

CoverageIgnore CoverageIgnore::load(const stdfs::path& root, const core::VemTarConfig& config) {
  return load(root, config.defaults.coverage_ignore);
}

bool CoverageIgnore::is_ignored(std::string_view path) const {
  if (patterns.empty()) return false;
  // The path is normalised once; each pattern is normalised again on every call.
  std::string normal = with_slashes(path);
  for (const auto& pattern : patterns) {
    if (coverage_pattern_matches(with_slashes(pattern), normal)) return true;
  }
  return false;
}

}  // namespace tolvex
