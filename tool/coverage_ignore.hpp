#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/config.hpp"

namespace tolvex {

namespace stdfs = std::filesystem;

/// The coverage-ignore patterns of one configuration root: source files that no coverage
/// figure counts (generated code, build scripts, test support). The patterns look like globs
/// but follow fixed rules of their own (see `coverage_pattern_matches`).
struct CoverageIgnore {
  /// The patterns in file order, trimmed, without blank lines and "#" comments.
  std::vector<std::string> patterns;

  /// Reads the coverage-ignore file `file_name` (the configuration's `coverage_ignore`
  /// setting) joined to `root`; an absolute name stands for itself. A file that is missing,
  /// unreadable, a directory or not UTF-8 ignores nothing. Never fails.
  static CoverageIgnore load(const stdfs::path& root, const stdfs::path& file_name);
  /// `load` with the file that the configuration names in `defaults.coverage_ignore`.
  static CoverageIgnore load(const stdfs::path& root, const core::VemTarConfig& config);

  /// True when any pattern matches `path` (a source path or changed path as the caller
  /// holds it). Backslashes count as "/" in the path and in the patterns.
  bool is_ignored(std::string_view path) const;
};

/// The patterns of a coverage-ignore file's text: one per line, trimmed, blank lines and lines
/// starting with "#" left out.
std::vector<std::string> parse_coverage_ignore(std::string_view text);

/// Whether one pattern matches one path, both already written with "/" separators. The
/// pattern's shape picks its rule: "**/D/**" (D without stars, at least 6 characters in all)
/// matches paths holding the directory D; a pattern without stars matches the path or a path
/// ending in "/" and the pattern; "**/R" matches by the end of the path (with one leading star
/// in R standing for anything, other stars also by path segments); any other pattern with one
/// star matches by its start and end; a pattern with more stars only matches itself.
bool coverage_pattern_matches(std::string_view pattern, std::string_view path);

}  // namespace tolvex
