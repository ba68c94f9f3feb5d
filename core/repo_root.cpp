/*
 * Decides which directories hold the tool's configuration. `find_config_roots` tries in turn an
 * explicit root, the `TOLVEX_TEST_WORKSPACE_ROOT` variable, the current directory and its
 * ancestors, and finally the workspace that cargo reports, with configured folders one level below
 * it optionally narrowed by a filter. `resolve_config_roots` and `resolve_repo_root` are narrower
 * views of its result. Helpers turn file-system and subprocess failures either into
 * `common::Error` with context or into plain absence.
 */
#include "core/repo_root.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <string_view>
#include <system_error>

#include "common/env.hpp"
#include "common/error.hpp"
#include "common/fs.hpp"
#include "common/subprocess.hpp"
#include "common/unicode.hpp"

namespace tolvex::core {

namespace stdfs = std::filesystem;

namespace {

// Names are matched exactly and case-sensitively, so "Target" or "Build" is not skipped.
constexpr std::array<std::string_view, 8> kSkippedDirs = {
    ".git", ".idea", ".cursor", "build", "dist", "node_modules", "target", "test"};

// Runs `argv` (looked up on PATH) in the current directory with standard input empty and
// gives its standard output when it exits with status 0; nothing when it cannot be started
// or fails in any way.
std::optional<std::string> run_for_output(const std::vector<std::string>& argv) {
  // A program that cannot be started surfaces as common::Error and is treated like one that fails.
  try {
    common::subprocess::Captured c = common::subprocess::run_capture(argv, std::nullopt);
    if (!c.success()) return std::nullopt;
    return std::move(c.out);
  } catch (const common::Error&) {
    return std::nullopt;
  }
}

// The workspace directory that cargo reports for the current directory, if it reports one.
std::optional<stdfs::path> cargo_workspace_dir() {
  auto out = run_for_output({"cargo", "locate-project", "--workspace", "--message-format=plain"});
  // Output that is not valid UTF-8 is ignored as if cargo had failed.
  if (!out || !common::fs::is_valid_utf8(*out)) return std::nullopt;
  // Trimming drops the trailing newline; the output names the workspace manifest, so its parent is
  // the workspace directory.
  stdfs::path manifest(std::string(common::trim_unicode(*out)));
  // An empty path or a bare file-system root has no parent.
  if (!manifest.has_relative_path()) return std::nullopt;
  return manifest.parent_path();
}

stdfs::path current_directory() {
  try {
    return common::env::current_dir();
  } catch (const stdfs::filesystem_error& e) {
    // The filesystem exception is rewrapped so the error chain reads "current directory" and then
    // the OS text.
    throw common::Error(common::os_error_text(e.code())).context("current directory");
  }
}

stdfs::path canonical_or_error(const stdfs::path& p) {
  std::error_code ec;
  // canonical needs the path to exist and resolves links, "." and "..", so "../link" through a
  // symlink ends at the link's target.
  stdfs::path c = stdfs::canonical(p, ec);
  if (ec) {
    // The context holds the path as given, not the resolved one, since resolution failed.
    throw common::Error(common::os_error_text(ec))
        .context(fmt::format("resolve repo root {}", common::fs::path_text(p)));
  }
  return c;
}

bool is_skipped_name(const std::string& name) {
  // A name that is not UTF-8 can match no listed name and is never skipped.
  if (!common::fs::is_valid_utf8(name)) return false;
  return std::find(kSkippedDirs.begin(), kSkippedDirs.end(), name) != kSkippedDirs.end();
}

}  // namespace

// Stops at the first name found, in the order of kConfigFileNames.
bool has_config_file(const stdfs::path& dir) {
  for (const char* name : kConfigFileNames) {
    if (common::fs::exists(dir / name)) return true;
  }
  return false;
}

std::vector<stdfs::path> find_nested_config_dirs(const stdfs::path& dir) {
  std::vector<stdfs::path> found;
  std::error_code ec;
  stdfs::directory_iterator it(dir, ec);
  // An unreadable or missing directory yields an empty list instead of an error.
  if (ec) return found;
  // increment with an error code ends the loop on a read error instead of throwing; the entries
  // gathered so far are kept.
  for (; it != stdfs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    stdfs::path name = it->path().filename();
    stdfs::path candidate = dir / name;
    if (!common::fs::is_dir(candidate)) continue;
    if (is_skipped_name(name.string())) continue;
    if (has_config_file(candidate)) found.push_back(std::move(candidate));
  }
  // Byte-wise path order puts uppercase and dot names first: ".hidden", "B", "api", "web".
  std::sort(found.begin(), found.end());
  return found;
}

namespace {

ConfigRoots single(stdfs::path root) {
  ConfigRoots out;
  out.roots.push_back(std::move(root));
  return out;
}

}  // namespace

ConfigRoots find_config_roots(const std::optional<stdfs::path>& explicit_root,
                              const std::optional<std::string>& filter) {
  if (explicit_root) {
    stdfs::path root = canonical_or_error(*explicit_root);
    // Canonicalising proves the path exists but not that it is a directory, so a file is rejected
    // here.
    if (!common::fs::is_dir(root)) {
      throw common::error("repo root `{}` is not a directory", common::fs::path_text(root));
    }
    return single(root);
  }

  if (auto env_root = common::env::get("TOLVEX_TEST_WORKSPACE_ROOT")) {
    // An empty, non-UTF-8 or non-directory value is ignored and the search goes on to the current
    // directory.
    if (!env_root->empty() && common::fs::is_valid_utf8(*env_root) &&
        common::fs::is_dir(*env_root)) {
      // A relative root ("." or "..") would mean another directory to every adapter started
      // elsewhere and leave the "latest" link dangling: it is made absolute first.
      stdfs::path env_path(*env_root);
      if (env_path.is_relative()) return single(canonical_or_error(env_path));
      return single(env_path);
    }
  }

  stdfs::path cwd = current_directory();
  // Walks from the absolute current directory up to the file-system root, where has_relative_path
  // turns false and the loop ends after checking it.
  for (stdfs::path dir = cwd;; dir = dir.parent_path()) {
    if (has_config_file(dir)) return single(dir);
    if (!dir.has_relative_path()) break;
  }

  auto workspace = cargo_workspace_dir();
  // Without cargo there is no workspace to search below; nested folders under the current
  // directory are not looked at.
  if (!workspace) return single(canonical_or_error(cwd));
  if (has_config_file(*workspace)) return single(*workspace);

  std::vector<stdfs::path> nested = find_nested_config_dirs(*workspace);
  if (nested.empty()) return single(*workspace);
  if (filter) {
    std::vector<stdfs::path> named;
    for (const auto& dir : nested) {
      std::string last = dir.filename().string();
      // The filter must equal the folder's last component exactly; when none matches, every nested
      // folder is returned and selected_by_filter stays false.
      if (common::fs::is_valid_utf8(last) && last == *filter) named.push_back(dir);
    }
    if (!named.empty()) {
      ConfigRoots out;
      out.roots = std::move(named);
      out.nested = true;
      out.selected_by_filter = true;
      return out;
    }
  }
  ConfigRoots out;
  out.roots = std::move(nested);
  out.nested = true;
  return out;
}

std::vector<stdfs::path> resolve_config_roots(const std::optional<stdfs::path>& explicit_root,
                                              const std::optional<std::string>& filter) {
  return find_config_roots(explicit_root, filter).roots;
}

stdfs::path resolve_repo_root(const std::optional<stdfs::path>& explicit_root) {
  // front is always valid because every branch of find_config_roots returns at least one root.
  return resolve_config_roots(explicit_root, std::nullopt).front();
}

}  // namespace tolvex::core
