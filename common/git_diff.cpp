#include "common/git_diff.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>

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
    subprocess::Captured c = subprocess::run_capture(argv, dir);
    run.success = c.success();
    run.status = c.status;
    run.out = std::move(c.out);
    run.err = std::move(c.err);
  } catch (const Error& e) {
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

std::vector<std::string> changed_files_in(const stdfs::path& dir,
                                          const std::optional<stdfs::path>& top,
                                          std::string_view diff_base, GitWarnings& warnings);

}  // namespace

struct ToplevelMemo::Answers {
  std::mutex lock;
  std::map<std::string, GitRun> known;
  Answers* outer = nullptr;
};

namespace {

std::mutex memo_lock;
ToplevelMemo::Answers* active_memo = nullptr;

// `git rev-parse --show-toplevel` in `dir`, answered by the active memo when there is one.
GitRun toplevel_run(const stdfs::path& dir) {
  ToplevelMemo::Answers* memo = nullptr;
  {
    std::lock_guard<std::mutex> guard(memo_lock);
    memo = active_memo;
  }
  if (memo == nullptr) return run_git(dir, {"rev-parse", "--show-toplevel"});
  std::lock_guard<std::mutex> guard(memo->lock);
  std::string key = fs::path_text(dir);
  auto known = memo->known.find(key);
  if (known == memo->known.end()) {
    known = memo->known.emplace(key, run_git(dir, {"rev-parse", "--show-toplevel"})).first;
  }
  return known->second;
}

}  // namespace

ToplevelMemo::ToplevelMemo() : answers_(std::make_unique<Answers>()) {
  std::lock_guard<std::mutex> guard(memo_lock);
  answers_->outer = active_memo;
  active_memo = answers_.get();
}

ToplevelMemo::~ToplevelMemo() {
  std::lock_guard<std::mutex> guard(memo_lock);
  if (active_memo == answers_.get()) active_memo = answers_->outer;
}

std::optional<stdfs::path> git_toplevel(const stdfs::path& dir) {
  return toplevel_of(toplevel_run(dir));
}

bool git_rev_parse(const stdfs::path& cwd, std::string_view ref) {
  GitRun run = run_git(cwd, {"rev-parse", "--verify", std::string(ref)});
  return !run.start_error && run.success;
}

bool is_untracked(const stdfs::path& cwd, std::string_view path) {
  // Listing the index entries of the path asks no message of git: an empty answer is the
  // untracked case, whatever language git speaks, and a failure is not mistaken for it.
  GitRun run = run_git(cwd, {"ls-files", "-z", "--", std::string(path)});
  if (run.start_error) throw Error(std::vector<std::string>{"git ls-files", *run.start_error});
  if (!run.success) {
    throw Error(std::vector<std::string>{fmt::format("git ls-files -- {}", shown_path(path)),
                                         git_message(run)});
  }
  return run.out.empty();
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
                                      GitWarnings& warnings) {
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
  std::map<std::pair<std::string, std::string>, std::vector<std::string>> listings;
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
    for (const auto& file : listing->second) {
      std::string path = prefix_workspace_path(project.workspace_prefix, file);
      if (!in_package.matches(path)) continue;
      if (!separate && std::any_of(nested.begin(), nested.end(),
                                   [&](const std::string& n) { return path.starts_with(n); })) {
        continue;
      }
      kept.insert(std::move(path));
    }
    if (!kept.empty()) result[project.name] = std::vector<std::string>(kept.begin(), kept.end());
  }
  return result;
}

namespace {

std::vector<std::string> changed_files_in(const stdfs::path& dir,
                                          const std::optional<stdfs::path>& top,
                                          std::string_view diff_base, GitWarnings& warnings) {
  if (!top) return {};
  std::vector<std::string> files;
  if (auto ref = resolve_diff_base_for_scope(*top, diff_base, true)) {
    files = branch_range_changed_files(*top, *ref, warnings);
  }
  return finish_changed_file_paths(dir, *top, std::move(files));
}

}  // namespace

std::vector<std::string> collect_changed_files_inner(const stdfs::path& dir,
                                                     std::string_view diff_base,
                                                     GitWarnings& warnings) {
  return changed_files_in(dir, git_toplevel(dir), diff_base, warnings);
}

std::vector<std::string> branch_range_changed_files(const stdfs::path& toplevel,
                                                    std::string_view ref, GitWarnings& warnings) {
  if (!git_rev_parse(toplevel, "HEAD")) return {};
  std::string range = fmt::format("{}...HEAD", ref);
  GitRun run = run_git(toplevel, {"diff", "--name-only", "-z", "--no-ext-diff", "--no-textconv",
                                  "--no-relative", range, "--"});
  if (run.start_error || !run.success) {
    warnings.push_back(fmt::format("git could not list the changes {} in {}: {}", range,
                                   shown_path(fs::path_text(toplevel)),
                                   run.start_error ? *run.start_error : git_message(run)));
    return {};
  }
  require_utf8(run.out);
  return nul_fields(run.out);
}

std::vector<std::string> finish_changed_file_paths(const stdfs::path& dir,
                                                   const stdfs::path& toplevel,
                                                   std::vector<std::string> paths) {
  std::sort(paths.begin(), paths.end());
  paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
  // Each path is resolved on the disk, a branch can change thousands: they are resolved on
  // all cores, against the directory and the top level resolved once.
  const stdfs::path base = canonical_or_same(dir);
  const stdfs::path top = canonical_or_same(toplevel);
  std::vector<std::optional<std::string>> relative(paths.size());
  parallel::in_parallel(paths.size(),
                        [&](size_t i) { relative[i] = relative_below(base, top, paths[i]); });
  std::vector<std::string> out;
  for (const auto& path : relative) {
    if (path) out.push_back(normalize_changed_path(dir, *path));
  }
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
      base.range = fmt::format("{}...HEAD", *ref);
    } else if (merge_base.start_error || merge_base.status != 1) {
      base.failed = true;
      if (!merge_base.start_error) base.failure = git_message(merge_base);
    }
  }
  return base;
}

std::string git_unified_diff_scoped(const stdfs::path& workspace_root, const stdfs::path& git_root,
                                    std::string_view workspace_prefix, std::string_view path,
                                    std::string_view diff_base, uint32_t context_lines,
                                    GitWarnings& warnings) {
  std::string repo_path = workspace_prefix.empty()
                              ? workspace_path_in_git_repo(workspace_root, git_root, path)
                              : strip_workspace_path_prefix(workspace_prefix, path);
  std::string context = fmt::format("-U{}", context_lines);
  std::error_code ec;
  stdfs::file_status status = stdfs::status(workspace_root / stdfs::path(std::string(path)), ec);
  if (ec || !stdfs::exists(status)) return {};

  // Each step gives git's text (maybe blank), or none when git failed; a failure leaves one
  // warning, except when git cannot be started at all (the change listing reports that once).
  bool failed = false;
  auto warn_with = [&](const std::optional<std::string>& message) {
    failed = true;
    if (message) {
      warnings.push_back(fmt::format("git could not diff {}: {}", shown_path(path), *message));
    }
  };
  auto warn = [&](const GitRun& run) {
    warn_with(run.start_error ? std::nullopt : std::optional<std::string>(git_message(run)));
  };
  // The user's external diff program and text conversions would rewrite the lines whose
  // numbers the coverage marks follow, so git's own diff of the stored bytes is asked for.
  auto diff = [&](std::vector<std::string> args) -> std::optional<std::string> {
    args.insert(args.begin(), {"diff", context, "--no-color", "--no-ext-diff", "--no-textconv"});
    args.push_back("--");
    args.push_back(repo_path);
    GitRun run = run_git(git_root, args);
    if (run.start_error || !run.success) {
      warn(run);
      return std::nullopt;
    }
    require_utf8(run.out);
    return std::move(run.out);
  };
  auto against_nothing = [&]() -> std::optional<std::string> {
    GitRun run = run_git(git_root, {"diff", context, "--no-color", "--no-ext-diff", "--no-textconv",
                                    "--no-index", "--", "/dev/null", repo_path});
    // Without the index git exits with 1 when the two sides differ.
    if (run.start_error || (!run.success && run.status != 1)) {
      warn(run);
      return std::nullopt;
    }
    require_utf8(run.out);
    return std::move(run.out);
  };
  auto found = [&](const std::optional<std::string>& text) { return text && !is_blank(*text); };

  GitRun listed = run_git(git_root, {"ls-files", "-z", "--", repo_path});
  if (listed.start_error || !listed.success) {
    warn(listed);
    return {};
  }
  if (listed.out.empty()) {
    if (auto text = against_nothing(); found(text)) return *text;
  }
  for (std::vector<std::string> args :
       {std::vector<std::string>{"--cached"}, std::vector<std::string>{}}) {
    if (failed) return {};
    if (auto text = diff(std::move(args)); found(text)) return *text;
  }
  if (failed) return {};
  const BranchBase branch = branch_base(git_root, diff_base);
  if (!branch.head) return {};
  if (is_empty_tree_base(diff_base)) {
    if (auto text = against_nothing(); found(text)) return *text;
  } else if (branch.failed) {
    warn_with(branch.failure);
  } else if (branch.range) {
    // The branch's own edits: from the merge base with the base ref, as the listing counts.
    if (auto text = diff({*branch.range}); found(text)) return *text;
  }
  // Histories without a common commit (a shallow clone) have no branch diff; the work tree
  // against HEAD still shows.
  if (failed) return {};
  auto text = diff({"HEAD"});
  return found(text) ? *text : std::string();
}

namespace {

// A repository path whose diff header git writes as it stands and that no pathspec reads as a
// pattern: printable ASCII without quotes, backslashes and wildcards, no empty, "." or ".."
// component, not starting with ":".
bool plain_repo_path(std::string_view path) {
  if (path.empty() || path.front() == ':' || path.front() == '/' || path.back() == '/') {
    return false;
  }
  for (char c : path) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u >= 0x7f || c == '"' || c == '\\' || c == '*' || c == '?' || c == '[') {
      return false;
    }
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

// The sections of a many-file diff by the header line that starts each one.
std::map<std::string, std::string, std::less<>> diff_sections_by_header(std::string_view text) {
  std::map<std::string, std::string, std::less<>> out;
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

}  // namespace

IndexListing index_listing(const stdfs::path& git_root) {
  IndexListing out;
  const std::vector<std::string> changed{"diff",          "--name-only",   "-z",
                                         "--no-ext-diff", "--no-textconv", "--no-renames"};
  std::vector<std::string> staged = changed;
  staged.push_back("--cached");
  // The three are asked at once; the work-tree diff, which looks at every tracked file, takes
  // the longest. Each answer counts only where the ones before it were given.
  auto asking_staged = std::async(std::launch::async, git_text, git_root, staged);
  auto asking_unstaged = std::async(std::launch::async, git_text, git_root, changed);
  out.tracked = git_text(git_root, {"ls-files", "-z"});
  if (!out.tracked) return out;
  out.staged = asking_staged.get();
  if (!out.staged) return out;
  out.unstaged = asking_unstaged.get();
  return out;
}

std::map<std::string, std::string> git_unified_diffs_scoped(
    const stdfs::path& workspace_root, const stdfs::path& git_root,
    std::string_view workspace_prefix, const std::vector<std::string>& paths,
    std::string_view diff_base, uint32_t context_lines, std::shared_future<BranchBase> base,
    std::shared_future<IndexListing> listing) {
  std::map<std::string, std::string> out;
  // Repository path to the workspace paths that name it; only plain, existing, tracked files.
  // The roots are resolved once for all paths.
  std::map<std::string, std::vector<std::string>, std::less<>> wanted;
  std::optional<std::pair<stdfs::path, stdfs::path>> roots;
  if (workspace_prefix.empty()) {
    roots.emplace(canonical_or_same(workspace_root), canonical_or_same(git_root));
  }
  for (const auto& path : paths) {
    std::string repo_path = roots ? repo_path_below(roots->first, roots->second, path)
                                  : strip_workspace_path_prefix(workspace_prefix, path);
    std::error_code ec;
    stdfs::file_status status = stdfs::status(workspace_root / stdfs::path(path), ec);
    if (ec || !stdfs::exists(status)) {
      out[path] = std::string();
      continue;
    }
    if (plain_repo_path(repo_path)) wanted[repo_path].push_back(path);
  }
  if (wanted.empty()) return out;
  std::vector<std::string> pathspec;
  for (const auto& [repo_path, names] : wanted) pathspec.push_back(repo_path);

  // Git matches every index entry against every path of a pathspec, so commands over the
  // whole index (the listing of tracked files, the index and work-tree diffs) are asked
  // without one (`index_listing`), or only for the paths that such a listing names.
  auto answer = [&](std::vector<std::string> head,
                    const std::vector<std::string>* paths) -> std::optional<std::string> {
    if (paths) {
      head.push_back("--");
      head.insert(head.end(), paths->begin(), paths->end());
    }
    return git_text(git_root, head);
  };
  // The wanted paths among the NUL-separated names of a listing, in path order.
  auto wanted_among = [&](std::string_view listing) {
    std::set<std::string, std::less<>> named;
    for (size_t at = 0; at < listing.size();) {
      size_t end = listing.find('\0', at);
      if (end == std::string_view::npos) end = listing.size();
      std::string_view name = listing.substr(at, end - at);
      if (wanted.find(name) != wanted.end()) named.emplace(name);
      at = end + 1;
    }
    return std::vector<std::string>(named.begin(), named.end());
  };
  // The candidates in the order the one-file form tries them, with its options; a section of
  // one file is the same text as that file's own diff (renames are never paired within one
  // file either).
  std::string context = fmt::format("-U{}", context_lines);
  const std::vector<std::string> head_args{"diff",          context,         "--no-color",
                                           "--no-ext-diff", "--no-textconv", "--no-renames"};
  if (!base.valid()) {
    base = std::async(std::launch::async, [&] { return branch_base(git_root, diff_base); });
  }
  if (!listing.valid()) listing = std::async(std::launch::async, index_listing, git_root);
  using Sections = std::map<std::string, std::string, std::less<>>;
  auto sections_of = [](std::optional<std::string> text) -> std::optional<Sections> {
    if (!text) return std::nullopt;
    return diff_sections_by_header(*text);
  };
  // The branch's diff, the longest to make, is asked while the repository is listed, for
  // every existing plain path: an untracked one has no section of its own in it.
  std::future<std::optional<Sections>> branch_sections =
      std::async(std::launch::async, [&, every = pathspec, base]() -> std::optional<Sections> {
        const BranchBase& branch = base.get();
        if (branch.failed || !branch.range) return Sections{};
        std::vector<std::string> args = head_args;
        args.push_back(*branch.range);
        return sections_of(answer(std::move(args), &every));
      });

  // Tracked files only: an untracked one starts from its content against /dev/null.
  const IndexListing& listed = listing.get();
  if (!listed.tracked) return out;
  pathspec = wanted_among(*listed.tracked);
  for (auto it = wanted.begin(); it != wanted.end();) {
    it = std::binary_search(pathspec.begin(), pathspec.end(), it->first) ? std::next(it)
                                                                         : wanted.erase(it);
  }
  if (wanted.empty()) return out;
  // Only files with changes in the index or the work tree have a section in the diffs of the
  // index, the work tree or HEAD against the work tree.
  std::vector<std::string> local;
  for (const std::optional<std::string>* names : {&listed.staged, &listed.unstaged}) {
    if (!*names) return out;
    std::vector<std::string> more = wanted_among(**names);
    local.insert(local.end(), more.begin(), more.end());
  }
  std::sort(local.begin(), local.end());
  local.erase(std::unique(local.begin(), local.end()), local.end());

  // The same for the files with local changes only; none, no section.
  auto local_sections = [&](std::vector<std::string> extra) -> std::optional<Sections> {
    if (local.empty()) return Sections{};
    std::vector<std::string> args = head_args;
    args.insert(args.end(), extra.begin(), extra.end());
    return sections_of(answer(std::move(args), &local));
  };
  std::vector<Sections> found;
  for (std::vector<std::string> extra :
       {std::vector<std::string>{"--cached"}, std::vector<std::string>{}}) {
    auto answered = local_sections(std::move(extra));
    if (!answered) return out;
    found.push_back(std::move(*answered));
  }
  const BranchBase& branch = base.get();
  const bool empty_tree = is_empty_tree_base(diff_base);
  if (branch.failed) return out;  // the one-file form warns about it
  if (branch.range) {
    auto answered = branch_sections.get();
    if (!answered) return out;
    found.push_back(std::move(*answered));
  }
  std::optional<Sections> head_sections;
  if (branch.head) {
    head_sections = local_sections({"HEAD"});
    if (!head_sections) return out;
  }

  for (const auto& [repo_path, names] : wanted) {
    std::string header = fmt::format("diff --git a/{} b/{}", repo_path, repo_path);
    std::optional<std::string> text;
    auto first = [&](const Sections& answer) {
      if (text) return;
      auto it = answer.find(header);
      if (it != answer.end() && !is_blank(it->second)) text = it->second;
    };
    first(found[0]);
    first(found[1]);
    if (!text && !branch.head) text = std::string();
    // An empty-tree base compares with /dev/null, one file at a time.
    if (!text && empty_tree) continue;
    for (size_t k = 2; k < found.size(); ++k) first(found[k]);
    if (head_sections) first(*head_sections);
    for (const auto& name : names) out[name] = text.value_or(std::string());
  }
  return out;
}

}  // namespace tolvex::common
