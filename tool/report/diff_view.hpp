#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/git_diff.hpp"
#include "tool/coverage.hpp"
#include "tool/coverage_ignore.hpp"

namespace tolvex::report {

/// Which side of a diff a line belongs to.
enum class DiffLineKind : uint8_t { Context = 0, Added = 1, Removed = 2 };

/// What the tests' coverage says about a line of the new file.
enum class CoverageMark : uint8_t { Covered = 0, Uncovered = 1, FailLine = 2, Unmeasured = 3 };

/// One line of a hunk.
struct DiffLine {
  /// Where its text stands in its hunk's `text`: the line without its first character; empty
  /// when the line is that one character or when its first character is not a single byte.
  uint32_t text_at = 0;
  uint32_t text_size = 0;
  /// Absent for added lines.
  std::optional<uint32_t> old_line;
  /// Absent for removed lines.
  std::optional<uint32_t> new_line;
  DiffLineKind kind = DiffLineKind::Context;
  CoverageMark mark = CoverageMark::Unmeasured;
  bool operator==(const DiffLine&) const = default;
};

/// One hunk of a unified diff.
struct DiffHunk {
  /// The whole "@@ " line as the diff holds it.
  std::string header;
  /// The texts of its lines one after another: a branch can change hundreds of thousands of
  /// lines, and one block for a hunk's texts weighs far less than one for each line.
  std::string text;
  std::vector<DiffLine> lines;
  /// The text of one of its lines.
  std::string_view text_of(const DiffLine& line) const {
    return std::string_view(text).substr(line.text_at, line.text_size);
  }
  bool operator==(const DiffHunk&) const = default;
};

/// Appends `line` to `hunk` with the text `text`.
void add_line(DiffHunk& hunk, std::string_view text, DiffLine line);

/// One changed file with its hunks and line marks.
struct FileDiffSection {
  /// The changed path as the package reports give it.
  std::string path;
  /// The path a renamed or copied file came from; empty otherwise.
  std::string old_path;
  /// How git lists the file.
  common::ChangeKind change = common::ChangeKind::Modified;
  /// In diff order; only hunks with at least one line.
  std::vector<DiffHunk> hunks;
  /// 100 × covered ÷ measured lines; NaN when nothing is measured.
  double covered_pct = 0;
  /// 100 − `covered_pct`; NaN with it.
  double uncovered_pct = 0;
  uint32_t added = 0;
  uint32_t removed = 0;
  /// Lines marked `FailLine`.
  uint32_t fail_lines = 0;
  /// Some line is `Uncovered` or `FailLine`; without hunks, some line-map entry is uncovered.
  bool has_uncovered = false;
  /// No hunks, but the diff is not blank (git's note on binary files, for example).
  bool unparsed = false;
};

/// The changed files of one module.
struct ModuleDiffSection {
  /// The module key (`module_path_for_file`).
  std::string module;
  /// In byte order of the path.
  std::vector<FileDiffSection> files;
  uint64_t file_count = 0;
  /// Mean of the files' percentages that are numbers; NaN when none is.
  double covered_pct = 0;
  double uncovered_pct = 0;
  bool has_uncovered = false;
};

/// One project with changes.
struct ProjectDiffSection {
  std::string project;
  /// In byte order of the module key.
  std::vector<ModuleDiffSection> modules;
  uint64_t file_count = 0;
  /// Mean of the modules' percentages that are numbers; NaN when none is.
  double covered_pct = 0;
  double uncovered_pct = 0;
  /// Every package report of the project passed.
  bool all_passed = true;
};

/// What the diff view reads of one package report: its keys, whether it passed and the
/// paths of its changed-file rows.
struct DiffPackage {
  std::string project;
  std::string package;
  bool passed = true;
  std::vector<std::string> changed;
};

/// The inputs of one project's sections that come from outside: the line map of a changed
/// file and its unified diff. Errors of either end the whole build.
struct DiffSources {
  /// (project, packages of the project in report order, path) → the file's line map.
  std::function<LineMap(const std::string&, const std::vector<std::string>&, const std::string&)>
      line_map;
  /// (project, path) → the file's unified diff against the project's base.
  std::function<std::string(const std::string&, const std::string&)> unified_diff;
  /// Project key → the project group's package prefixes; nothing for a project without a
  /// group, which fails the build with "unknown project {}".
  std::function<std::optional<std::vector<std::string>>(const std::string&)> prefixes;
  /// Path → how git lists it (a plain edit when unset).
  std::function<common::PathChange(const std::string&)> change;
};

/// The hunks of a unified diff, with each added or context line marked from `line_map`
/// (absent: the file has no line map, so every line is unmeasured). An uncovered line is a
/// `FailLine` when `failed_package` is set. An empty line is a blank context line (git writes
/// them so with diff.suppressBlankEmpty) while the header's counts still expect lines.
/// Malformed lines never fail.
std::vector<DiffHunk> parse_unified_diff(std::string_view diff,
                                         const std::optional<LineMap>& line_map,
                                         bool failed_package);

/// The section of one changed file: its hunks, counts and percentages. A coverage-ignored
/// file passes no line map and `ignored`; it keeps its hunks and counts, every mark becomes
/// `Unmeasured` and its percentages NaN. A deleted file is shown the same way, and a rename
/// without edits is not an unparsed diff.
FileDiffSection build_file_diff_section(std::string path, std::string_view diff,
                                        const std::optional<LineMap>& line_map, bool failed_package,
                                        bool ignored, const common::PathChange& change = {});

/// The file sections grouped into modules by `module_path_for_file` over `prefixes`: modules
/// in byte order of their key, files in byte order of their path, with the modules' counts
/// and mean percentages.
std::vector<ModuleDiffSection> group_file_sections(std::vector<FileDiffSection> files,
                                                   const std::vector<std::string>& prefixes);

/// By project, every file that its packages list: the files that `build_diff_sections` shows.
using ProjectFiles = std::map<std::string, std::set<std::string>>;
ProjectFiles changed_files_of(const std::vector<DiffPackage>& packages);

/// The diff sections of every project that the package reports name, in byte order of the
/// project key: per changed path a file section (those with nothing to show dropped), grouped
/// into modules. A project left without files gets no section.
std::vector<ProjectDiffSection> build_diff_sections(const std::vector<DiffPackage>& packages,
                                                    const CoverageIgnore& ignore,
                                                    const DiffSources& sources);
/// The same with `changed_files_of(packages)` made already.
std::vector<ProjectDiffSection> build_diff_sections(const std::vector<DiffPackage>& packages,
                                                    const ProjectFiles& files,
                                                    const CoverageIgnore& ignore,
                                                    const DiffSources& sources);

}  // namespace tolvex::report
