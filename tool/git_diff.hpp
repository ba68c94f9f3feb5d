#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/git_diff.hpp"
#include "core/config.hpp"
#include "tool/coverage.hpp"
#include "tool/discover.hpp"

namespace tolvex {

namespace stdfs = std::filesystem;

/// What the prefixes of a project group read of its configured project: the project's
/// directory relative to the root (nothing when unset) and its package keys in key order.
struct PrefixProject {
  std::optional<std::string> path;
  std::vector<std::string> package_keys;
  /// The manifests that packages name, relative to the root, by package key.
  std::map<std::string, stdfs::path> manifests;
};

/// What the prefixes read of one member of a project group: the package name and its
/// manifest's path relative to the root.
struct PrefixMember {
  std::string name;
  stdfs::path manifest;
};

/// What the prefixes read of the configured project `group_id`; nothing when the configuration
/// lists no such project.
std::optional<PrefixProject> prefix_project(const core::VemTarConfig& config,
                                            std::string_view group_id);

/// The directory of a project group: the root joined with the configured project's path when
/// the group is a configured project that sets one, else the root joined with the group's id.
stdfs::path project_root(const stdfs::path& root, std::string_view group_id,
                         const std::optional<PrefixProject>& project);
/// `project_root` of a group by its id, with the configured project read from `config`.
stdfs::path project_root(const stdfs::path& root, const core::VemTarConfig& config,
                         std::string_view group_id);

/// The directory prefixes ("dir/") under which changed files and coverage sources count for
/// a project group: the directory of every package's manifest, configured or found (the
/// empty prefix, matching every path, for a manifest at the root); for a package without a
/// manifest its key below the project's path, for a member without one its name; the group's
/// id when there is nothing else. Sorted by bytes, without duplicates. `project` is the
/// configured project of the group's id, if any.
std::vector<std::string> package_prefixes(std::string_view group_id,
                                          const std::optional<PrefixProject>& project,
                                          const std::vector<PrefixMember>& members);
/// `package_prefixes` of a group by its id, with the configured project read from `config`.
std::vector<std::string> package_prefixes(const core::VemTarConfig& config,
                                          std::string_view group_id,
                                          const std::vector<PrefixMember>& members);

/// The prefix rule shared with change detection.
using common::path_matches_prefix;

/// The module under which the diff view groups a changed file: the longest matching prefix
/// without its trailing "/" (the root's empty prefix names none), else the first two segments
/// of the path.
std::string module_path_for_file(std::string_view path, const std::vector<std::string>& prefixes);

/// Starts asking git, in the background of `memo`, what the change listing of the groups
/// asks before it lists anything (the repositories of their directories, HEAD, the base refs),
/// so that a run has the answers while its tests run. The listing itself waits for the tests:
/// what they write into the work tree is part of it.
void ask_branch_refs_ahead(common::GitMemo& memo, const stdfs::path& root,
                           const std::vector<ProjectGroup>& groups,
                           const core::VemTarConfig& config);

/// Whether a path names a source file that coverage tools measure, by its extension
/// (c, h, rs, ts, js, kt, cc, tsx, jsx, vue, cpp, cxx, hpp, hxx, java; case-sensitive).
bool is_instrumentable_source_path(std::string_view path);

/// The changed paths of a project plus the measured source files of its coverage records
/// (lines found, an instrumentable source, under one of the prefixes; backslashes written as
/// "/"), sorted by bytes and without duplicates.
std::vector<std::string> expand_changed_with_lcov_sources(std::vector<std::string> changed,
                                                          const std::vector<FileCoverage>& records,
                                                          const std::vector<std::string>& prefixes);

/// The changed files of every selected project group, asked of git against the project's
/// base ref in the repository that holds the project (a project kept in a repository of its
/// own is asked there), limited to the group's prefixes; paths are relative to the
/// configuration base directory. Untracked files count when they are instrumentable sources
/// outside the tool's own directories. Groups without changes have no entry; git's problems are
/// added to `warnings`; `changes`, when given, receives the paths that are not plain edits, and
/// `listed` what git listed for each repository and base. Fails only for a base that begins
/// with "-".
common::ChangedFiles changed_files_by_project(const stdfs::path& root,
                                              const std::vector<ProjectGroup>& groups,
                                              const core::VemTarConfig& config,
                                              common::GitWarnings& warnings,
                                              common::PathChanges* changes = nullptr,
                                              common::RepositoryChanges* listed = nullptr);

/// Refuses, before anything runs, a `diff_base` setting that begins with "-": git would read
/// it as an option. The error names the setting.
void check_diff_bases(const core::VemTarConfig& config);

}  // namespace tolvex
