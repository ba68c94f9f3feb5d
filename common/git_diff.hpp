#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/text_hash.hpp"

namespace tolvex::common {

namespace stdfs = std::filesystem;

/// What the change listing needs of one project group.
struct ChangedFilesProject {
  /// The project key; the key of the result map.
  std::string name;
  /// The base ref as configured, or an empty-tree keyword ("root", "empty", "empty-tree").
  std::string diff_base;
  /// The project's prefixes, each ending in "/".
  std::vector<std::string> package_prefixes;
  /// Where git is asked: the workspace root, or the project's directory when that is a
  /// separate repository.
  stdfs::path git_root;
  /// The configuration base directory.
  stdfs::path workspace_root;
  /// For a separate repository its directory relative to the workspace root with a trailing
  /// "/"; otherwise empty.
  std::string workspace_prefix;
};

/// Changed paths per project key, each list sorted by bytes without duplicates.
using ChangedFiles = std::map<std::string, std::vector<std::string>>;

/// How git lists a changed path.
enum class ChangeKind { Modified, Added, Deleted, Renamed, Copied };

/// What git says of one changed path besides its name.
struct PathChange {
  ChangeKind kind = ChangeKind::Modified;
  /// The path it was renamed or copied from, relative to the workspace root like the path
  /// itself; empty otherwise.
  std::string old_path;
  /// Not known to git's index (an untracked file), so `kind` is `Added`.
  bool untracked = false;
  bool operator==(const PathChange&) const = default;
};

/// The changes of the listed paths that are not plain edits, by workspace path.
using PathChanges = std::map<std::string, PathChange>;

/// Warnings gathered while git is asked, one line each, naming what was asked and git's own
/// words; the caller shows them.
using GitWarnings = std::vector<std::string>;

// ---- git commands: "git" in `cwd`, no input, inherited environment, output captured; paths
// ---- are taken literally, never as patterns ----

/// Git's standard output. A failed git whose standard error says "no such path", "does not
/// exist" or "bad revision" gives the empty text; any other failure still gives its output.
/// Errors only when git cannot be started ("git {args}") or its output is not UTF-8.
std::string git_output(const stdfs::path& cwd, const std::vector<std::string>& args);
/// The non-empty NUL-separated fields of git's standard output (a "-z" listing), exactly as
/// git wrote them; a failed git gives none. Errors as `git_output`.
std::vector<std::string> git_name_only(const stdfs::path& cwd,
                                       const std::vector<std::string>& args);
/// The top-level directory of the work tree holding `dir`; none outside a work tree or when
/// git is missing. Never fails. While a `GitMemo` lives, each directory is asked once.
std::optional<stdfs::path> git_toplevel(const stdfs::path& dir);

/// While one lives (on any thread), git is asked which work tree holds each directory and
/// whether it accepts each ref once, and later questions get the first answer (waiting for it
/// while it is being asked): a run asks about the workspace root and each project's directory
/// for every project and report, and the base refs and HEAD for its listings and diffs; work
/// trees and refs do not move during it. Memos nest; the innermost one answers.
class GitMemo {
 public:
  GitMemo();
  /// Waits for the work started with `ask_ahead`.
  ~GitMemo();
  GitMemo(const GitMemo&) = delete;
  GitMemo& operator=(const GitMemo&) = delete;
  /// Runs `questions` on a thread of its own while the caller goes on, so that what they ask
  /// of git is answered when it is asked again; what they throw is dropped (the question,
  /// asked again, meets it in its own place).
  void ask_ahead(std::function<void()> questions);
  struct Answers;

 private:
  std::unique_ptr<Answers> answers_;
};
/// What the change listing of the repository holding `dir` asks of git before it lists
/// anything, asked now: the work tree's top level, whether HEAD names a commit and which
/// candidate of `diff_base` git accepts. Only useful while a `GitMemo` lives. Never fails.
void ask_branch_refs(const stdfs::path& dir, std::string_view diff_base);
/// Whether git accepts `ref` (rev-parse --verify). Never fails.
bool git_rev_parse(const stdfs::path& cwd, std::string_view ref);

// ---- base refs ----

/// Whether the base (trimmed, ASCII case ignored) is "root", "empty" or "empty-tree", which
/// names no base ref.
bool is_empty_tree_base(std::string_view base);
/// The refs to try for a base: the base and "origin/{base}" ("main" and "origin/main" for an
/// empty base); with fallbacks the remote one first, then origin/master, master,
/// origin/develop and develop where not already listed.
std::vector<std::string> diff_base_ref_candidates(std::string_view base, bool fallbacks);
/// The first candidate that git accepts in `cwd`; none when git accepts none, or, with
/// fallbacks, for an empty-tree keyword. Errors naming the `diff_base` setting for a base that
/// begins with "-", which git would read as an option.
std::optional<std::string> resolve_diff_base_for_scope(const stdfs::path& cwd,
                                                       std::string_view base, bool fallbacks);

// ---- repositories and paths ----

/// Whether `project_dir` lies in another git work tree than `workspace_root` (both must be
/// in one).
bool is_separate_git_repository(const stdfs::path& workspace_root, const stdfs::path& project_dir);
/// `dir` relative to the workspace root with a trailing "/" (both made canonical where they
/// can be); empty for the root itself or a directory outside it.
std::string workspace_path_prefix(const stdfs::path& workspace_root, const stdfs::path& dir);
/// The `git_root` and `workspace_prefix` of a project: its own directory and prefix when it
/// is a separate repository, else the workspace root and "".
std::pair<stdfs::path, std::string> resolve_project_git_scope(const stdfs::path& workspace_root,
                                                              const stdfs::path& project_dir);
/// Whether the project is asked in a repository other than the workspace root's.
bool separate_repo_scope(const ChangedFilesProject& project);
/// A path of a separate repository as a path of the workspace ("{prefix}/{path}").
std::string prefix_workspace_path(std::string_view workspace_prefix, std::string_view path);
/// Whether a path lies under a prefix ending in "/" (also with a leading "./"; a directory
/// matches its own prefix).
bool path_matches_prefix(std::string_view path, std::string_view prefix);
/// A set of prefixes asked of many paths whether any of them matches one as
/// `path_matches_prefix` has it: a hash lookup per distinct prefix length instead of a
/// comparison per prefix, as a project of hundreds of packages asks it of every measured
/// source of every package.
class PrefixSet {
 public:
  explicit PrefixSet(const std::vector<std::string>& prefixes);
  bool matches(std::string_view path) const;

 private:
  std::unordered_set<std::string, TextHash, std::equal_to<>> prefixes_;
  /// The lengths of the prefixes, each once, ascending.
  std::vector<size_t> lengths_;
};
/// A path relative to the git top level as a path relative to `dir`; none when it lies
/// outside `dir`. Existing files are compared by their canonical paths.
std::optional<std::string> path_relative_to_workspace(const stdfs::path& dir,
                                                      const stdfs::path& toplevel,
                                                      std::string_view path);
/// The path without a leading "./", relative to `dir` where it lies under it, with "/" as
/// separator and invalid UTF-8 replaced.
std::string normalize_changed_path(const stdfs::path& dir, std::string_view path);

// ---- listing ----

/// One path of a change listing with what git says of it.
struct ListedChange {
  std::string path;
  PathChange change;
  bool operator==(const ListedChange&) const = default;
};

/// What a repository's branch diffs are taken against, the same for every file: whether HEAD
/// names a commit and, unless the base is an empty-tree keyword, the base ref whose merge base
/// with HEAD the work tree is compared with.
struct BranchBase {
  bool head = false;
  /// The ref; none without a base ref or a common commit.
  std::optional<std::string> merge_base_ref;
  /// git failed on the merge base otherwise than for histories without a common commit.
  bool failed = false;
  /// Then git's words, when it could be started.
  std::optional<std::string> failure;
};
/// What git listed of one repository against one base.
struct RepositoryListing {
  /// What the listing was taken against, when git answered it.
  std::optional<BranchBase> base;
  /// Every changed path of the repository relative to the git root, before any project's
  /// prefixes.
  std::vector<ListedChange> changes;
};
/// The listings of a run by repository and base: the git root as `fs::path_text` writes it,
/// and the base as configured.
using RepositoryChanges = std::map<std::pair<std::string, std::string>, RepositoryListing>;

/// The files of each project that the branch changed, as git lists them: the work tree
/// (committed, staged and unstaged edits) against the merge base of HEAD with the project's
/// base ref, renames paired as `git diff` pairs them (-M), and the untracked files that are
/// not ignored; limited to the project's prefixes. A separate repository is asked on its own
/// and its files are left out of the enclosing repository's projects. Projects without
/// changes have no entry; `changes`, when given, receives the paths that are not plain edits,
/// and `listed` each repository's whole listing.
/// Without a base ref the work tree is compared with HEAD; an empty-tree base, no work tree
/// and no commits give no files; git that cannot be started gives one warning and no files,
/// a listing git refuses (no merge base, say) a warning and no files for that project; a name
/// that is not UTF-8 is listed with its invalid bytes replaced, with a warning. Errors only
/// for a base that begins with "-".
ChangedFiles changed_files_by_project(const std::vector<ChangedFilesProject>& projects,
                                      GitWarnings& warnings, PathChanges* changes = nullptr,
                                      RepositoryChanges* listed = nullptr);
/// The changed files of `dir`'s repository against the base, relative to `dir`.
std::vector<std::string> collect_changed_files_inner(const stdfs::path& dir,
                                                     std::string_view diff_base,
                                                     GitWarnings& warnings);
/// The paths of the work tree that differ from `rev` (the merge base of HEAD with a ref when
/// `merge_base` is set, else a commit), renames paired, followed by the untracked files that
/// are not ignored; read from git's NUL-separated listings so that any file name comes back as
/// it is; none in a repository without commits. A listing that git refuses gives a warning and
/// no paths. `base`, when given, receives what git compared with when it answered.
std::vector<ListedChange> branch_range_changed_files(const stdfs::path& toplevel,
                                                     std::string_view rev, bool merge_base,
                                                     GitWarnings& warnings,
                                                     std::optional<BranchBase>* base = nullptr);
/// Top-level-relative paths as `dir`-relative ones, sorted, deduplicated, outside ones
/// dropped; an old path outside `dir` makes the change an addition.
std::vector<ListedChange> finish_changed_file_paths(const stdfs::path& dir,
                                                    const stdfs::path& toplevel,
                                                    std::vector<ListedChange> paths);

// ---- unified diffs ----

/// The unified diff of one changed file for the diff view, in the line numbers of the work
/// tree that the tests ran on: an untracked file against /dev/null; otherwise the work tree
/// against the merge base of HEAD with the base ref that the listing resolves (HEAD without
/// one; /dev/null for an empty-tree base), renames followed (-M) from `old_path` when it is
/// given. Git's own diff of the stored bytes: no external diff program, no text conversion.
/// A repository without commits or a file without differences give "", and so does a missing
/// file that git does not know as deleted. A failing git (a corrupt index, say) adds one
/// warning naming the file and gives ""; git that cannot be started gives "" without one.
/// A text that is not UTF-8 comes with its invalid bytes replaced. Errors for a base that
/// begins with "-".
std::string git_unified_diff_scoped(const stdfs::path& workspace_root, const stdfs::path& git_root,
                                    std::string_view workspace_prefix, std::string_view path,
                                    std::string_view diff_base, uint32_t context_lines,
                                    GitWarnings& warnings, std::string_view old_path = {});
/// Asks git for the branch base of `git_root`. Errors for a base that begins with "-".
BranchBase branch_base(const stdfs::path& git_root, std::string_view diff_base);
/// The sections of a many-file diff, by the header line ("diff --git a/{old} b/{new}") that
/// starts each one.
using DiffSections = std::map<std::string, std::string, std::less<>>;
/// The whole work tree's diff against a repository's branch base, once for all its files: the
/// base, and git's diff split into sections (none when git failed or there is no base to
/// diff against in one command: no commits, an empty-tree base, a failed merge base).
struct BranchDiff {
  BranchBase base;
  std::optional<DiffSections> sections;
};
/// Asks git for the branch diff of `git_root` with `context_lines` of context. With the
/// repository's listing of the same base, its base is taken as the listing found it and a
/// large diff is shared among gits side by side by directory.
BranchDiff branch_diff(const stdfs::path& git_root, std::string_view diff_base,
                       uint32_t context_lines,
                       std::optional<RepositoryListing> listed = std::nullopt);
/// The names of the tracked files of a whole repository, as git writes them, NUL-separated;
/// none when git failed.
struct IndexListing {
  std::optional<std::string> tracked;
};
/// Asks git for the listing of `git_root`, without paths: git matches every index entry
/// against every path of a pathspec.
IndexListing index_listing(const stdfs::path& git_root);
/// `git_unified_diff_scoped` of many files of one project with one diff of the whole work
/// tree for all of them, split at each file's own header. Gives the diffs of the paths it
/// could answer, exactly as the one-file form gives them; paths it leaves out (names git
/// would quote, untracked files, files to diff against /dev/null, or every path when git
/// fails, which the one-file form then reports) are for `git_unified_diff_scoped` itself.
/// `old_paths` names the path each renamed or copied one came from. `branch` is `branch_diff`
/// of the same repository, base and context, and `listing` its `index_listing`, which the
/// parts of one repository share; without them, they are asked here, beside each other.
std::map<std::string, std::string> git_unified_diffs_scoped(
    const stdfs::path& workspace_root, const stdfs::path& git_root,
    std::string_view workspace_prefix, const std::vector<std::string>& paths,
    std::string_view diff_base, uint32_t context_lines, std::shared_future<BranchDiff> branch = {},
    std::shared_future<IndexListing> listing = {},
    const std::map<std::string, std::string>& old_paths = {});
/// A workspace path as a path of the separate repository at `workspace_prefix`.
std::string strip_workspace_path_prefix(std::string_view workspace_prefix, std::string_view path);
/// A workspace path relative to the git root when it lies there, else unchanged.
std::string workspace_path_in_git_repo(const stdfs::path& workspace_root,
                                       const stdfs::path& git_root, std::string_view path);

/// The fields of git's "-z" listings, in order, empty ones dropped.
std::vector<std::string> git_z_fields(std::string_view text);

/// The sections of a diff of many files by the "diff --git" line that starts each one.
std::map<std::string, std::string, std::less<>> git_diff_sections(std::string_view text);

}  // namespace tolvex::common
