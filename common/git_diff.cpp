#include "common/git_diff.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <thread>

#include "common/cancel.hpp"
#include "common/error.hpp"
#include "common/fs.hpp"
#include "common/parallel.hpp"
#include "common/subprocess.hpp"
#include "common/unicode.hpp"

namespace tolvex::common {

namespace {

struct GitRun {
  std::optional<std::string> start_error;  // the system's words when git could not be started
  bool success = false;
  int status = -1;
  std::string out;
  std::string err;
};

// Runs git in `cwd` with no input, the inherited environment and both outputs captured.
GitRun run_git(const stdfs::path& cwd, const std::vector<std::string>& args) {
  GitRun run;
  // Paths are given as they are named, never as patterns.
  std::vector<std::string> argv{"git", "--literal-pathspecs"};
  argv.insert(argv.end(), args.begin(), args.end());
  std::optional<stdfs::path> dir;
  if (!cwd.empty()) dir = cwd;
  try {
    // git starts nothing of its own here (no external diff, no text conversion).
    subprocess::Captured c = subprocess::run_capture(argv, dir, subprocess::OnCancel::Stop, {},
                                                     subprocess::Ending::Child);
    run.success = c.success();
    run.status = c.status;
    run.out = std::move(c.out);
    run.err = std::move(c.err);
  } catch (const Error& e) {
    // A git stopped by a cancel was started: the cancel goes on up.
    if (cancel::requested()) throw;
    run.start_error = e.joined();
  }
  return run;
}

// git's output when git ran, succeeded and wrote UTF-8; none otherwise.
std::optional<std::string> git_text(const stdfs::path& cwd, const std::vector<std::string>& args) {
  GitRun run = run_git(cwd, args);
  if (run.start_error || !run.success || !fs::is_valid_utf8(run.out)) return std::nullopt;
  return std::move(run.out);
}

// git's output when git ran and succeeded, invalid UTF-8 replaced (the diff of a file in
// another encoding keeps its lines); none otherwise.
std::optional<std::string> git_lossy_text(const stdfs::path& cwd,
                                          const std::vector<std::string>& args) {
  GitRun run = run_git(cwd, args);
  if (run.start_error || !run.success) return std::nullopt;
  if (!fs::is_valid_utf8(run.out)) return fs::utf8_lossy(run.out);
  return std::move(run.out);
}

std::string joined_args(const std::vector<std::string>& args) {
  std::string text;
  for (const auto& a : args) {
    if (!text.empty()) text += ' ';
    text += a;
  }
  return text;
}

GitRun started_git(const stdfs::path& cwd, const std::vector<std::string>& args) {
  GitRun run = run_git(cwd, args);
  if (run.start_error) {
    throw Error(
        std::vector<std::string>{fmt::format("git {}", joined_args(args)), *run.start_error});
  }
  return run;
}

void require_utf8(const std::string& text) {
  if (!fs::is_valid_utf8(text)) throw Error("git output is not valid UTF-8");
}

std::string_view without_dot_slash(std::string_view path) {
  if (path.starts_with("./")) path.remove_prefix(2);
  return path;
}

std::string with_slashes(std::string text) {
  std::replace(text.begin(), text.end(), '\\', '/');
  return text;
}

stdfs::path canonical_or_same(const stdfs::path& p) {
  std::error_code ec;
  stdfs::path c = stdfs::canonical(p, ec);
  return ec ? p : c;
}

// The components of a path, without "." and the empty name of a trailing separator.
std::vector<stdfs::path> components(const stdfs::path& p) {
  std::vector<stdfs::path> parts;
  for (const auto& part : p) {
    if (part.empty() || part == ".") continue;
    parts.push_back(part);
  }
  return parts;
}

// What is left of `path` after `base`, compared component by component; none when `path`
// does not lie under `base`.
std::optional<std::string> rest_under(const stdfs::path& path, const stdfs::path& base) {
  std::vector<stdfs::path> p = components(path);
  std::vector<stdfs::path> b = components(base);
  if (b.size() > p.size() || !std::equal(b.begin(), b.end(), p.begin())) return std::nullopt;
  std::string rest;
  for (size_t i = b.size(); i < p.size(); ++i) {
    if (!rest.empty()) rest += '/';
    rest += p[i].string();
  }
  return with_slashes(fs::utf8_lossy(rest));
}

bool is_blank(std::string_view text) { return trim_unicode(text).empty(); }

// What git said on standard error, on one line and without terminal controls, for a warning.
std::string git_message(const GitRun& run) {
  std::string text = strip_terminal_controls(fs::utf8_lossy(run.err));
  std::string line;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string_view part = trim_unicode(std::string_view(text).substr(start, end - start));
    if (!part.empty()) {
      if (!line.empty()) line += "; ";
      line += part;
    }
    start = end + 1;
  }
  if (line.empty()) line = fmt::format("exit status {}", run.status);
  return line;
}

std::string shown_path(std::string_view path) {
  return strip_terminal_controls(fs::utf8_lossy(path));
}

// The NUL-separated fields of git's "-z" output, in order; empty ones dropped.
std::vector<std::string> nul_fields(std::string_view text) {
  std::vector<std::string> fields;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\0', start);
    if (end == std::string_view::npos) end = text.size();
    if (end > start) fields.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return fields;
}

void refuse_option_like_base(std::string_view base) {
  if (base.starts_with('-')) {
    throw Error(
        fmt::format("diff_base `{}` begins with \"-\", which git would read as an option", base));
  }
}

}  // namespace

std::string git_output(const stdfs::path& cwd, const std::vector<std::string>& args) {
  GitRun run = started_git(cwd, args);
  if (!run.success) {
    std::string err = fs::utf8_lossy(run.err);
    for (const char* quiet : {"no such path", "does not exist", "bad revision"}) {
      if (err.find(quiet) != std::string::npos) return {};
    }
  }
  require_utf8(run.out);
  return run.out;
}

std::vector<std::string> git_name_only(const stdfs::path& cwd,
                                       const std::vector<std::string>& args) {
  GitRun run = started_git(cwd, args);
  if (!run.success) return {};
  require_utf8(run.out);
  return nul_fields(run.out);
}

namespace {

// The work tree's top directory that `git rev-parse --show-toplevel` answered, if any.
std::optional<stdfs::path> toplevel_of(const GitRun& run) {
  if (run.start_error || !run.success || !fs::is_valid_utf8(run.out)) return std::nullopt;
  std::string_view top = trim_unicode(run.out);
  if (top.empty()) return std::nullopt;
  return stdfs::path(std::string(top));
}

RepositoryListing changed_files_in(const stdfs::path& dir, const std::optional<stdfs::path>& top,
                                   std::string_view diff_base, GitWarnings& warnings);

}  // namespace

struct GitMemo::Answers {
  std::mutex lock;
  /// By directory and arguments; an answer being asked is waited for.
  std::map<std::pair<std::string, std::vector<std::string>>, std::shared_future<GitRun>> known;
  std::vector<std::thread> ahead;
  Answers* outer = nullptr;
};

namespace {

std::mutex memo_lock;
GitMemo::Answers* active_memo = nullptr;

// git in `dir` with `args`, answered by the active memo when there is one. Only for questions
// whose answers stay the same during a run.
GitRun remembered_git(const stdfs::path& dir, const std::vector<std::string>& args) {
  GitMemo::Answers* memo = nullptr;
  {
    std::lock_guard<std::mutex> guard(memo_lock);
    memo = active_memo;
  }
  if (memo == nullptr) return run_git(dir, args);
  std::promise<GitRun> asking;
  std::shared_future<GitRun> answer;
  bool unasked = false;
  {
    std::lock_guard<std::mutex> guard(memo->lock);
    auto [known, added] = memo->known.try_emplace({fs::path_text(dir), args});
    // Otherwise asked already, or being asked on another thread.
    if (added) known->second = asking.get_future().share();
    answer = known->second;
    unasked = added;
  }
  if (unasked) {
    try {
      asking.set_value(run_git(dir, args));
    } catch (...) {
      asking.set_exception(std::current_exception());
    }
  }
  return answer.get();
}

// `git rev-parse --show-toplevel` in `dir`.
GitRun toplevel_run(const stdfs::path& dir) {
  return remembered_git(dir, {"rev-parse", "--show-toplevel"});
}

}  // namespace

GitMemo::GitMemo() : answers_(std::make_unique<Answers>()) {
  std::lock_guard<std::mutex> guard(memo_lock);
  answers_->outer = active_memo;
  active_memo = answers_.get();
}

GitMemo::~GitMemo() {
  for (std::thread& thread : answers_->ahead) thread.join();
  std::lock_guard<std::mutex> guard(memo_lock);
  if (active_memo == answers_.get()) active_memo = answers_->outer;
}

void GitMemo::ask_ahead(std::function<void()> questions) {
  answers_->ahead.emplace_back([questions = std::move(questions)] {
    try {
      questions();
    } catch (...) {
    }
  });
}

std::optional<stdfs::path> git_toplevel(const stdfs::path& dir) {
  return toplevel_of(toplevel_run(dir));
}

bool git_rev_parse(const stdfs::path& cwd, std::string_view ref) {
  GitRun run = remembered_git(cwd, {"rev-parse", "--verify", std::string(ref)});
  return !run.start_error && run.success;
}

void ask_branch_refs(const stdfs::path& dir, std::string_view diff_base) {
  try {
    std::optional<stdfs::path> top = git_toplevel(dir);
    if (!top || is_empty_tree_base(diff_base)) return;
    // HEAD beside the base's candidates, which are asked in their order until one is taken.
    auto head = std::async(std::launch::async, git_rev_parse, *top, "HEAD");
    resolve_diff_base_for_scope(*top, diff_base, true);
    head.get();
  } catch (...) {
    // Asked again in its own place, where it reports what it meets.
  }
}

bool is_empty_tree_base(std::string_view base) {
  std::string word = to_lower_ascii(trim_unicode(base));
  return word == "root" || word == "empty" || word == "empty-tree";
}

std::vector<std::string> diff_base_ref_candidates(std::string_view base, bool fallbacks) {
  std::string local = base.empty() ? std::string("main") : std::string(base);
  std::vector<std::string> refs{local, "origin/" + local};
  if (!fallbacks) return refs;
  std::swap(refs[0], refs[1]);
  for (const char* extra : {"origin/master", "master", "origin/develop", "develop"}) {
    if (std::find(refs.begin(), refs.end(), extra) == refs.end()) refs.emplace_back(extra);
  }
  return refs;
}

std::optional<std::string> resolve_diff_base_for_scope(const stdfs::path& cwd,
                                                       std::string_view base, bool fallbacks) {
  if (fallbacks && is_empty_tree_base(base)) return std::nullopt;
  refuse_option_like_base(base);
  for (auto& ref : diff_base_ref_candidates(base, fallbacks)) {
    if (git_rev_parse(cwd, ref)) return ref;
  }
  return std::nullopt;
}

bool is_separate_git_repository(const stdfs::path& workspace_root, const stdfs::path& project_dir) {
  // Each question is a git process: none is asked whose answer cannot change the result.
  auto outer = git_toplevel(workspace_root);
  if (!outer ||
      components(canonical_or_same(workspace_root)) == components(canonical_or_same(project_dir))) {
    return false;
  }
  auto inner = git_toplevel(project_dir);
  return inner && components(*outer) != components(*inner);
}

std::string workspace_path_prefix(const stdfs::path& workspace_root, const stdfs::path& dir) {
  auto rest = rest_under(canonical_or_same(dir), canonical_or_same(workspace_root));
  if (!rest || rest->empty()) return {};
  return *rest + "/";
}

std::pair<stdfs::path, std::string> resolve_project_git_scope(const stdfs::path& workspace_root,
                                                              const stdfs::path& project_dir) {
  if (is_separate_git_repository(workspace_root, project_dir)) {
    return {project_dir, workspace_path_prefix(workspace_root, project_dir)};
  }
  return {workspace_root, std::string()};
}

bool separate_repo_scope(const ChangedFilesProject& project) {
  return components(canonical_or_same(project.workspace_root)) !=
         components(canonical_or_same(project.git_root));
}

std::string prefix_workspace_path(std::string_view workspace_prefix, std::string_view path) {
  path = without_dot_slash(path);
  if (workspace_prefix.empty()) return with_slashes(std::string(path));
  if (workspace_prefix.ends_with('/')) workspace_prefix.remove_suffix(1);
  return with_slashes(fmt::format("{}/{}", workspace_prefix, path));
}

bool path_matches_prefix(std::string_view path, std::string_view prefix) {
  if (path.starts_with(prefix)) return true;
  if (path.starts_with("./") && path.substr(2).starts_with(prefix)) return true;
  // The path with a "/" after it starts with the prefix: short of the cases above, only when
  // the prefix is that path and "/" (asked without making the longer text, as this runs for
  // every pair of measured source and package prefix).
  return prefix.size() == path.size() + 1 && prefix.back() == '/' && prefix.starts_with(path);
}

PrefixSet::PrefixSet(const std::vector<std::string>& prefixes)
    : prefixes_(prefixes.begin(), prefixes.end()) {
  for (const std::string& prefix : prefixes_) lengths_.push_back(prefix.size());
  std::sort(lengths_.begin(), lengths_.end());
  lengths_.erase(std::unique(lengths_.begin(), lengths_.end()), lengths_.end());
}

bool PrefixSet::matches(std::string_view path) const {
  // A prefix of the path, or of the path after "./", is one of its heads.
  auto has_head_of = [&](std::string_view text) {
    for (size_t length : lengths_) {
      if (length > text.size()) break;
      if (prefixes_.find(text.substr(0, length)) != prefixes_.end()) return true;
    }
    return false;
  };
  if (has_head_of(path)) return true;
  if (path.starts_with("./") && has_head_of(path.substr(2))) return true;
  // A directory's own prefix: the path and "/".
  if (!std::binary_search(lengths_.begin(), lengths_.end(), path.size() + 1)) return false;
  std::string own(path);
  own += '/';
  return prefixes_.find(own) != prefixes_.end();
}

namespace {

/// `path_relative_to_workspace` with the directory and the top level already made canonical.
std::optional<std::string> relative_below(const stdfs::path& base, const stdfs::path& top,
                                          std::string_view path) {
  path = without_dot_slash(path);
  return rest_under(canonical_or_same(top / stdfs::path(std::string(path))), base);
}

}  // namespace

std::optional<std::string> path_relative_to_workspace(const stdfs::path& dir,
                                                      const stdfs::path& toplevel,
                                                      std::string_view path) {
  return relative_below(canonical_or_same(dir), canonical_or_same(toplevel), path);
}

std::string normalize_changed_path(const stdfs::path& dir, std::string_view path) {
  path = without_dot_slash(path);
  auto rest = rest_under(dir / stdfs::path(std::string(path)), dir);
  return rest ? *rest : with_slashes(fs::utf8_lossy(path));
}

ChangedFiles changed_files_by_project(const std::vector<ChangedFilesProject>& projects,
                                      GitWarnings& warnings, PathChanges* changes,
                                      RepositoryChanges* listed) {
  if (projects.empty()) return {};
  std::vector<std::string> nested;
  for (const auto& project : projects) {
    if (separate_repo_scope(project) && !project.workspace_prefix.empty()) {
      nested.push_back(project.workspace_prefix);
    }
  }
  std::sort(nested.begin(), nested.end());
  nested.erase(std::unique(nested.begin(), nested.end()), nested.end());

  ChangedFiles result;
  // Projects of one repository with one base share its listing: git is asked once for them.
  RepositoryChanges listings;
  for (const auto& project : projects) {
    bool separate = separate_repo_scope(project);
    std::set<std::string> kept;
    auto key = std::make_pair(fs::path_text(project.git_root), project.diff_base);
    auto listing = listings.find(key);
    if (listing == listings.end()) {
      // The first question to git also tells whether it can be started at all.
      GitRun top = toplevel_run(project.git_root);
      if (top.start_error) {
        warnings.push_back(
            fmt::format("git could not be started ({}); no changed files", *top.start_error));
        return {};
      }
      listing = listings
                    .emplace(key, changed_files_in(project.git_root, toplevel_of(top),
                                                   project.diff_base, warnings))
                    .first;
    }
    const PrefixSet in_package(project.package_prefixes);
    for (const auto& file : listing->second.changes) {
      std::string path = prefix_workspace_path(project.workspace_prefix, file.path);
      if (!in_package.matches(path)) continue;
      if (!separate && std::any_of(nested.begin(), nested.end(),
                                   [&](const std::string& n) { return path.starts_with(n); })) {
        continue;
      }
      if (changes && file.change != PathChange{}) {
        PathChange change = file.change;
        if (!change.old_path.empty()) {
          change.old_path = prefix_workspace_path(project.workspace_prefix, change.old_path);
        }
        (*changes)[path] = std::move(change);
      }
      kept.insert(std::move(path));
    }
    if (!kept.empty()) result[project.name] = std::vector<std::string>(kept.begin(), kept.end());
  }
  if (listed) *listed = std::move(listings);
  return result;
}

namespace {

RepositoryListing changed_files_in(const stdfs::path& dir, const std::optional<stdfs::path>& top,
                                   std::string_view diff_base, GitWarnings& warnings) {
  if (!top || is_empty_tree_base(diff_base)) return {};
  RepositoryListing out;
  std::vector<ListedChange> files;
  if (auto ref = resolve_diff_base_for_scope(*top, diff_base, true)) {
    files = branch_range_changed_files(*top, *ref, true, warnings, &out.base);
  } else {
    // Without a base ref the branch's own commits are not known; the work tree's changes are.
    files = branch_range_changed_files(*top, "HEAD", false, warnings, &out.base);
  }
  out.changes = finish_changed_file_paths(dir, *top, std::move(files));
  return out;
}

// The changes of a "--name-status -z" listing: a status field, then one path, or two (the
// old path first) for a rename or a copy.
std::vector<ListedChange> name_status_changes(std::string_view text) {
  std::vector<std::string> fields = nul_fields(text);
  std::vector<ListedChange> out;
  for (size_t i = 0; i < fields.size();) {
    const std::string& status = fields[i++];
    if (i >= fields.size()) break;
    ListedChange listed;
    char letter = status.empty() ? 'M' : status[0];
    if (letter == 'R' || letter == 'C') {
      if (i + 1 >= fields.size()) break;
      listed.change.kind = letter == 'R' ? ChangeKind::Renamed : ChangeKind::Copied;
      listed.change.old_path = fields[i++];
    } else if (letter == 'A') {
      listed.change.kind = ChangeKind::Added;
    } else if (letter == 'D') {
      listed.change.kind = ChangeKind::Deleted;
    }
    listed.path = fields[i++];
    out.push_back(std::move(listed));
  }
  return out;
}

}  // namespace

std::vector<std::string> collect_changed_files_inner(const stdfs::path& dir,
                                                     std::string_view diff_base,
                                                     GitWarnings& warnings) {
  std::vector<std::string> out;
  for (auto& listed : changed_files_in(dir, git_toplevel(dir), diff_base, warnings).changes) {
    out.push_back(std::move(listed.path));
  }
  return out;
}

std::vector<ListedChange> branch_range_changed_files(const stdfs::path& toplevel,
                                                     std::string_view rev, bool merge_base,
                                                     GitWarnings& warnings,
                                                     std::optional<BranchBase>* base) {
  if (!git_rev_parse(toplevel, "HEAD")) return {};
  std::vector<std::string> args{"diff",          "--name-status", "-z", "--no-ext-diff",
                                "--no-textconv", "--no-relative", "-M"};
  if (merge_base) args.push_back("--merge-base");
  args.push_back(std::string(rev));
  args.push_back("--");
  // The untracked files are listed while git compares the work tree.
  auto asking_untracked = std::async(
      std::launch::async, run_git, toplevel,
      std::vector<std::string>{"ls-files", "-z", "--others", "--exclude-standard", "--full-name"});
  GitRun run = run_git(toplevel, args);
  GitRun untracked = asking_untracked.get();
  auto refused = [&](const GitRun& failed, std::string_view what) {
    warnings.push_back(fmt::format("git could not list {} in {}: {}", what,
                                   shown_path(fs::path_text(toplevel)),
                                   failed.start_error ? *failed.start_error : git_message(failed)));
  };
  std::string what = merge_base ? fmt::format("the changes since the merge base with {}", rev)
                                : fmt::format("the changes against {}", rev);
  if (run.start_error || !run.success) {
    refused(run, what);
    return {};
  }
  if (base) {
    // git found HEAD and, with a ref, their merge base.
    BranchBase& answered = base->emplace();
    answered.head = true;
    if (merge_base) answered.merge_base_ref = std::string(rev);
  }
  std::vector<ListedChange> out = name_status_changes(run.out);
  if (untracked.start_error || !untracked.success) {
    refused(untracked, "the untracked files");
  } else {
    for (auto& path : nul_fields(untracked.out)) {
      ListedChange listed;
      listed.path = std::move(path);
      listed.change.kind = ChangeKind::Added;
      listed.change.untracked = true;
      out.push_back(std::move(listed));
    }
  }
  // A name that is not UTF-8 is listed as the report can show it, with its invalid bytes
  // replaced; git cannot be asked for its diff by that name.
  for (ListedChange& listed : out) {
    for (std::string* name : {&listed.path, &listed.change.old_path}) {
      if (fs::is_valid_utf8(*name)) continue;
      *name = fs::utf8_lossy(*name);
      warnings.push_back(
          fmt::format("{}: the file name is not valid UTF-8; its diff is not shown", *name));
    }
  }
  return out;
}

namespace {

// In byte order of the path, the first of each path kept.
void sort_by_path(std::vector<ListedChange>& changes) {
  std::stable_sort(changes.begin(), changes.end(),
                   [](const ListedChange& a, const ListedChange& b) { return a.path < b.path; });
  changes.erase(
      std::unique(changes.begin(), changes.end(),
                  [](const ListedChange& a, const ListedChange& b) { return a.path == b.path; }),
      changes.end());
}

/// The directories of listed paths resolved on the disk, by their text relative to the top
/// level: none for one that does not resolve.
using ResolvedDirs = std::map<std::string, std::optional<stdfs::path>, std::less<>>;

/// A listed path's directory and name, when the path is plain: components joined by single
/// "/", none of them empty, "." or "..".
std::optional<std::pair<std::string_view, std::string_view>> dir_and_name(std::string_view path) {
  path = without_dot_slash(path);
  if (path.empty()) return std::nullopt;
  for (size_t at = 0;;) {
    size_t end = path.find('/', at);
    std::string_view part = path.substr(at, end == std::string_view::npos ? end : end - at);
    if (part.empty() || part == "." || part == "..") return std::nullopt;
    if (end == std::string_view::npos) break;
    at = end + 1;
  }
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return std::make_pair(std::string_view(), path);
  return std::make_pair(path.substr(0, slash), path.substr(slash + 1));
}

/// The directories of the plain paths among `paths`, resolved on all cores.
ResolvedDirs resolved_dirs(const stdfs::path& top, const std::vector<std::string_view>& paths) {
  ResolvedDirs dirs;
  for (std::string_view path : paths) {
    if (auto parts = dir_and_name(path)) dirs.try_emplace(std::string(parts->first));
  }
  std::vector<std::pair<const std::string, std::optional<stdfs::path>>*> each;
  for (auto& entry : dirs) each.push_back(&entry);
  parallel::in_parallel(each.size(), [&](size_t i) {
    auto& [text, resolved] = *each[i];
    if (text.empty()) {
      resolved = top;
      return;
    }
    std::error_code ec;
    stdfs::path found = stdfs::canonical(top / stdfs::path(text), ec);
    if (!ec) resolved = std::move(found);
  });
  return dirs;
}

/// `relative_below(base, top, path)` with the path's directory looked up in `dirs`: the file
/// itself is resolved only when it is a symbolic link. A path that does not resolve stays as
/// the top level joined with it, as `canonical_or_same` leaves it.
std::optional<std::string> relative_in(const stdfs::path& base, const stdfs::path& top,
                                       const ResolvedDirs& dirs, std::string_view path) {
  auto parts = dir_and_name(path);
  auto found = parts ? dirs.find(parts->first) : dirs.end();
  if (found == dirs.end()) return relative_below(base, top, path);
  auto as_given = [&] {
    return rest_under(top / stdfs::path(std::string(without_dot_slash(path))), base);
  };
  if (!found->second) return as_given();
  stdfs::path file = *found->second / stdfs::path(std::string(parts->second));
  struct stat st {};
  if (::lstat(file.c_str(), &st) != 0) return as_given();
  if (S_ISLNK(st.st_mode)) {
    std::error_code ec;
    stdfs::path target = stdfs::canonical(file, ec);
    if (ec) return as_given();
    return rest_under(target, base);
  }
  // Most files lie below the base by their text already.
  const std::string& base_text = base.native();
  const std::string& dir_text = found->second->native();
  if (base_text.size() > 1 && dir_text.starts_with(base_text)) {
    if (dir_text.size() == base_text.size()) return with_slashes(fs::utf8_lossy(parts->second));
    if (dir_text[base_text.size()] == '/') {
      return with_slashes(
          fs::utf8_lossy(dir_text.substr(base_text.size() + 1) + "/" + std::string(parts->second)));
    }
  }
  return rest_under(file, base);
}

}  // namespace

std::vector<ListedChange> finish_changed_file_paths(const stdfs::path& dir,
                                                    const stdfs::path& toplevel,
                                                    std::vector<ListedChange> paths) {
  sort_by_path(paths);
  // Each path is resolved on the disk, a branch can change thousands: each directory is
  // resolved once, then the files on all cores, against the directory and the top level
  // resolved once.
  const stdfs::path base = canonical_or_same(dir);
  const stdfs::path top = canonical_or_same(toplevel);
  std::vector<std::string_view> listed;
  for (const ListedChange& change : paths) {
    listed.push_back(change.path);
    if (!change.change.old_path.empty()) listed.push_back(change.change.old_path);
  }
  const ResolvedDirs dirs = resolved_dirs(top, listed);
  std::vector<std::optional<std::string>> relative(paths.size());
  std::vector<std::optional<std::string>> relative_old(paths.size());
  parallel::in_parallel(paths.size(), [&](size_t i) {
    relative[i] = relative_in(base, top, dirs, paths[i].path);
    if (!paths[i].change.old_path.empty()) {
      relative_old[i] = relative_in(base, top, dirs, paths[i].change.old_path);
    }
  });
  std::vector<ListedChange> out;
  for (size_t i = 0; i < paths.size(); ++i) {
    if (!relative[i] && relative_old[i] && paths[i].change.kind == ChangeKind::Renamed) {
      // Moved out of the workspace: here it is gone.
      out.push_back({normalize_changed_path(dir, *relative_old[i]), {ChangeKind::Deleted}});
      continue;
    }
    if (!relative[i]) continue;
    ListedChange listed;
    listed.path = normalize_changed_path(dir, *relative[i]);
    listed.change = std::move(paths[i].change);
    if (relative_old[i]) {
      listed.change.old_path = normalize_changed_path(dir, *relative_old[i]);
    } else if (!listed.change.old_path.empty()) {
      // Renamed from outside the workspace: here it is a new file.
      listed.change.old_path.clear();
      listed.change.kind = ChangeKind::Added;
    }
    out.push_back(std::move(listed));
  }
  // A file moved out of the workspace can meet a path listed for itself.
  sort_by_path(out);
  return out;
}

std::string strip_workspace_path_prefix(std::string_view workspace_prefix, std::string_view path) {
  path = without_dot_slash(path);
  if (workspace_prefix.empty()) return with_slashes(std::string(path));
  if (workspace_prefix.ends_with('/')) workspace_prefix.remove_suffix(1);
  if (path == workspace_prefix) return {};
  if (path.starts_with(workspace_prefix) && path.substr(workspace_prefix.size()).starts_with('/')) {
    return with_slashes(std::string(path.substr(workspace_prefix.size() + 1)));
  }
  return with_slashes(std::string(path));
}

namespace {

/// `workspace_path_in_git_repo` with the workspace root and the git root already made
/// canonical.
std::string repo_path_below(const stdfs::path& root, const stdfs::path& git_root,
                            std::string_view path) {
  auto rest = rest_under(root / stdfs::path(std::string(path)), git_root);
  return rest ? *rest : with_slashes(fs::utf8_lossy(path));
}

}  // namespace

std::string workspace_path_in_git_repo(const stdfs::path& workspace_root,
                                       const stdfs::path& git_root, std::string_view path) {
  return repo_path_below(canonical_or_same(workspace_root), canonical_or_same(git_root), path);
}

BranchBase branch_base(const stdfs::path& git_root, std::string_view diff_base) {
  BranchBase base;
  base.head = git_rev_parse(git_root, "HEAD");
  if (!base.head || is_empty_tree_base(diff_base)) return base;
  if (auto ref = resolve_diff_base_for_scope(git_root, diff_base, true)) {
    GitRun merge_base = run_git(git_root, {"merge-base", *ref, "HEAD"});
    if (merge_base.success) {
      base.merge_base_ref = *ref;
    } else if (merge_base.start_error || merge_base.status != 1) {
      base.failed = true;
      if (!merge_base.start_error) base.failure = git_message(merge_base);
    }
  }
  return base;
}

namespace {

// The options of every diff the diff view shows: git's own diff of the stored bytes (the
// user's external diff program and text conversions would rewrite the lines whose numbers
// the coverage marks follow), renames paired, the usual "a/" and "b/" prefixes whatever the
// user's configuration says, paths from the top level.
std::vector<std::string> diff_head(uint32_t context_lines) {
  return {"diff",
          fmt::format("-U{}", context_lines),
          "--no-color",
          "--no-ext-diff",
          "--no-textconv",
          "-M",
          "--src-prefix=a/",
          "--dst-prefix=b/",
          "--no-relative"};
}

// What the work tree is compared with for a branch base: the merge base with the base ref, or
// HEAD without one (also when the histories have no common commit).
std::vector<std::string> base_revision(const BranchBase& base) {
  if (base.merge_base_ref) return {"--merge-base", *base.merge_base_ref};
  return {"HEAD"};
}

// The sections of a many-file diff by the header line that starts each one.
DiffSections diff_sections_by_header(std::string_view text) {
  DiffSections out;
  size_t at = 0;
  std::string* open = nullptr;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    size_t next = end == std::string_view::npos ? text.size() : end + 1;
    std::string_view line = text.substr(at, next - at);
    if (line.starts_with("diff --git ")) {
      std::string_view header = line;
      if (header.ends_with('\n')) header.remove_suffix(1);
      open = &out[std::string(header)];
    }
    if (open) open->append(line);
    at = next;
  }
  return out;
}

// The section of a diff asked for a path and the path it came from that is the path's own:
// the pair when git paired them, else the one that is not the old path's deletion.
std::string own_section(std::string text, std::string_view old_path) {
  if (old_path.empty()) return text;
  DiffSections sections = diff_sections_by_header(text);
  if (sections.size() < 2) return text;
  for (auto& [header, section] : sections) {
    if (section.find("\nrename to ") != std::string::npos ||
        section.find("\ncopy to ") != std::string::npos) {
      return std::move(section);
    }
  }
  for (auto& [header, section] : sections) {
    if (section.find("\ndeleted file mode ") == std::string::npos) return std::move(section);
  }
  return {};
}

}  // namespace

std::string git_unified_diff_scoped(const stdfs::path& workspace_root, const stdfs::path& git_root,
                                    std::string_view workspace_prefix, std::string_view path,
                                    std::string_view diff_base, uint32_t context_lines,
                                    GitWarnings& warnings, std::string_view old_path) {
  auto in_repo = [&](std::string_view p) {
    return workspace_prefix.empty() ? workspace_path_in_git_repo(workspace_root, git_root, p)
                                    : strip_workspace_path_prefix(workspace_prefix, p);
  };
  std::string repo_path = in_repo(path);
  std::string repo_old = old_path.empty() ? std::string() : in_repo(old_path);
  std::error_code ec;
  stdfs::file_status status = stdfs::status(workspace_root / stdfs::path(std::string(path)), ec);
  const bool exists = !ec && stdfs::exists(status);

  // A failure leaves one warning, except when git cannot be started at all (the change
  // listing reports that once).
  auto warn_with = [&](const std::optional<std::string>& message) {
    if (message) {
      warnings.push_back(fmt::format("git could not diff {}: {}", shown_path(path), *message));
    }
  };
  auto warn = [&](const GitRun& run) {
    warn_with(run.start_error ? std::nullopt : std::optional<std::string>(git_message(run)));
  };
  auto answered = [&](GitRun run, bool differ_fails) -> std::string {
    // Without the index git exits with 1 when the two sides differ.
    if (run.start_error || (!run.success && !(differ_fails && run.status == 1))) {
      warn(run);
      return {};
    }
    // A file that is not UTF-8 shows with its invalid bytes replaced, its lines as they are.
    std::string text = fs::is_valid_utf8(run.out) ? std::move(run.out) : fs::utf8_lossy(run.out);
    return is_blank(text) ? std::string() : text;
  };
  auto against_nothing = [&]() -> std::string {
    std::vector<std::string> args = diff_head(context_lines);
    args.insert(args.end(), {"--no-index", "--", "/dev/null", repo_path});
    return answered(run_git(git_root, args), true);
  };

  if (exists) {
    GitRun listed = run_git(git_root, {"ls-files", "-z", "--", repo_path});
    if (listed.start_error || !listed.success) {
      warn(listed);
      return {};
    }
    if (listed.out.empty()) return against_nothing();
  }
  const BranchBase branch = branch_base(git_root, diff_base);
  if (!branch.head || is_empty_tree_base(diff_base)) return exists ? against_nothing() : "";
  if (branch.failed) {
    warn_with(branch.failure);
    return {};
  }
  std::vector<std::string> args = diff_head(context_lines);
  for (auto& arg : base_revision(branch)) args.push_back(std::move(arg));
  args.push_back("--");
  if (!repo_old.empty()) args.push_back(repo_old);
  args.push_back(repo_path);
  return own_section(answered(run_git(git_root, args), false), repo_old);
}

namespace {

// A repository path whose diff header git writes as it stands: printable ASCII without
// quotes and backslashes, no empty, "." or ".." component, not starting with ":".
bool plain_repo_path(std::string_view path) {
  if (path.empty() || path.front() == ':' || path.front() == '/' || path.back() == '/') {
    return false;
  }
  for (char c : path) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u >= 0x7f || c == '"' || c == '\\') return false;
  }
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(start, end - start);
    if (part.empty() || part == "." || part == "..") return false;
    start = end + 1;
  }
  return true;
}

}  // namespace

namespace {

/// Changed files below this many are diffed by one git.
constexpr size_t kDiffPart = 128;
/// Pathspecs beyond this many bytes in all are not passed on command lines: one git then
/// writes the whole diff.
constexpr size_t kMaxPathspecBytes = 256 * 1024;

/// A part of a branch diff: the pathspecs, and whether git pairs renames among them.
struct DiffPart {
  std::vector<std::string> paths;
  bool renames = false;
};

// The parts that split the diff of the listed changes into about the same number of files for
// gits side by side: whole directories (git matches each index entry against each path of a
// pathspec, so few short ones) with renames not paired, since git would pair a deletion and an
// addition of one part that the whole tree pairs otherwise; files at the top level by name; and
// the renamed and copied files with their old paths in a part of their own, where git pairs
// them as the listing did. Untracked files are not in git's diff. None when the pathspecs would
// not fit on command lines.
std::vector<DiffPart> diff_parts(const std::vector<ListedChange>& changes) {
  std::map<std::string, size_t> by_dir;
  DiffPart pairs{{}, true};
  DiffPart top;
  size_t files = 0;
  size_t bytes = 0;
  for (const ListedChange& listed : changes) {
    if (listed.change.untracked) continue;
    ++files;
    if (!listed.change.old_path.empty()) {
      pairs.paths.push_back(listed.change.old_path);
      pairs.paths.push_back(listed.path);
      bytes += listed.change.old_path.size() + listed.path.size() + 2;
    }
    size_t slash = listed.path.rfind('/');
    if (slash == std::string::npos) {
      top.paths.push_back(listed.path);
      bytes += listed.path.size() + 1;
    } else if (++by_dir[listed.path.substr(0, slash)] == 1) {
      bytes += slash + 1;
    }
  }
  if (bytes > kMaxPathspecBytes) return {};
  size_t count = std::clamp<size_t>(files / kDiffPart, 1, parallel::worker_count());
  std::vector<DiffPart> parts(count);
  std::vector<size_t> sizes(count, 0);
  for (const auto& [dir, in_dir] : by_dir) {
    size_t least =
        static_cast<size_t>(std::min_element(sizes.begin(), sizes.end()) - sizes.begin());
    parts[least].paths.push_back(dir);
    sizes[least] += in_dir;
  }
  parts.push_back(std::move(top));
  parts.push_back(std::move(pairs));
  std::erase_if(parts, [](const DiffPart& part) { return part.paths.empty(); });
  return parts;
}

}  // namespace

BranchDiff branch_diff(const stdfs::path& git_root, std::string_view diff_base,
                       uint32_t context_lines, std::optional<RepositoryListing> listed) {
  BranchDiff out;
  out.base = listed && listed->base ? *listed->base : branch_base(git_root, diff_base);
  if (!out.base.head || out.base.failed || is_empty_tree_base(diff_base)) return out;
  std::vector<std::string> head = diff_head(context_lines);
  std::vector<std::string> revision = base_revision(out.base);
  revision.push_back("--");
  std::vector<DiffPart> parts;
  if (listed) parts = diff_parts(listed->changes);
  if (parts.size() <= 1) {
    // One git writes it all; a large branch's diff takes it a good part of a second.
    head.insert(head.end(), revision.begin(), revision.end());
    if (auto text = git_lossy_text(git_root, head)) {
      out.sections = diff_sections_by_header(*text);
    }
    return out;
  }
  std::vector<std::future<std::optional<std::string>>> asking;
  for (const DiffPart& part : parts) {
    std::vector<std::string> args = head;
    if (!part.renames) args.push_back("--no-renames");
    args.insert(args.end(), revision.begin(), revision.end());
    args.insert(args.end(), part.paths.begin(), part.paths.end());
    asking.push_back(std::async(std::launch::async, git_lossy_text, git_root, std::move(args)));
  }
  DiffSections sections;
  bool answered = true;
  for (auto& part : asking) {
    std::optional<std::string> text = part.get();
    if (!text) answered = false;
    if (answered) sections.merge(diff_sections_by_header(*text));
  }
  if (answered) out.sections = std::move(sections);
  return out;
}

IndexListing index_listing(const stdfs::path& git_root) {
  IndexListing out;
  out.tracked = git_text(git_root, {"ls-files", "-z"});
  return out;
}

std::map<std::string, std::string> git_unified_diffs_scoped(
    const stdfs::path& workspace_root, const stdfs::path& git_root,
    std::string_view workspace_prefix, const std::vector<std::string>& paths,
    std::string_view diff_base, uint32_t context_lines, std::shared_future<BranchDiff> branch,
    std::shared_future<IndexListing> listing, const std::map<std::string, std::string>& old_paths) {
  std::map<std::string, std::string> out;
  if (!branch.valid()) {
    branch = std::async(std::launch::async, branch_diff, git_root, std::string(diff_base),
                        context_lines, std::nullopt);
  }
  if (!listing.valid()) listing = std::async(std::launch::async, index_listing, git_root);
  // The roots are resolved once for all paths.
  std::optional<std::pair<stdfs::path, stdfs::path>> roots;
  if (workspace_prefix.empty()) {
    roots.emplace(canonical_or_same(workspace_root), canonical_or_same(git_root));
  }
  auto in_repo = [&](std::string_view path) {
    return roots ? repo_path_below(roots->first, roots->second, path)
                 : strip_workspace_path_prefix(workspace_prefix, path);
  };
  // Repository path to the workspace path and the header of its section; only plain names.
  struct Wanted {
    std::vector<const std::string*> paths;
    std::string header;
    bool exists = false;
  };
  std::map<std::string, Wanted, std::less<>> wanted;
  for (const auto& path : paths) {
    std::string repo_path = in_repo(path);
    std::string repo_old = repo_path;
    if (auto old = old_paths.find(path); old != old_paths.end()) repo_old = in_repo(old->second);
    if (!plain_repo_path(repo_path) || !plain_repo_path(repo_old)) continue;
    std::error_code ec;
    stdfs::file_status status = stdfs::status(workspace_root / stdfs::path(path), ec);
    Wanted& want = wanted[repo_path];
    want.paths.push_back(&path);
    want.header = fmt::format("diff --git a/{} b/{}", repo_old, repo_path);
    want.exists = !ec && stdfs::exists(status);
  }
  if (wanted.empty()) return out;

  // Existing files that the index does not hold are untracked: diffed against /dev/null.
  const IndexListing& listed = listing.get();
  if (!listed.tracked) return out;
  std::set<std::string_view> tracked;
  std::string_view names = *listed.tracked;
  for (size_t at = 0; at < names.size();) {
    size_t end = names.find('\0', at);
    if (end == std::string_view::npos) end = names.size();
    std::string_view name = names.substr(at, end - at);
    if (wanted.find(name) != wanted.end()) tracked.insert(name);
    at = end + 1;
  }
  const BranchDiff& diff = branch.get();
  const bool against_nothing = !diff.base.head || is_empty_tree_base(diff_base);
  for (const auto& [repo_path, want] : wanted) {
    if (want.exists && !tracked.count(repo_path)) continue;
    std::string text;
    if (against_nothing) {
      // The one-file form compares existing files with /dev/null.
      if (want.exists) continue;
    } else {
      if (!diff.sections) continue;
      auto it = diff.sections->find(want.header);
      if (it != diff.sections->end() && !is_blank(it->second)) text = it->second;
    }
    for (const std::string* path : want.paths) out[*path] = text;
  }
  return out;
}

std::vector<std::string> git_z_fields(std::string_view text) { return nul_fields(text); }

std::map<std::string, std::string, std::less<>> git_diff_sections(std::string_view text) {
  return diff_sections_by_header(text);
}

}  // namespace tolvex::common
