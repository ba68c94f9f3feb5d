/*
 * Turns a project configuration into the directory prefixes that decide which changed files and
 * coverage sources belong to a project group, and lists each group's changed files through the
 * shared git helpers. prefix_project reads a configured project once; project_root and
 * package_prefixes each have one overload that takes the configuration and one that takes that
 * read result. changed_files_by_project builds a scope for each group from those two, then drops
 * untracked files that are not sources or that lie in the tool's own directories. check_diff_bases
 * and ask_branch_refs_ahead act before any listing.
 */
#include "tool/git_diff.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <set>

#include "common/error.hpp"
#include "common/fs.hpp"
#include "core/config_queries.hpp"

namespace tolvex {

namespace {

// Turns backslashes into "/" so manifest and coverage paths compare with prefixes written with
// "/".
std::string with_slashes(std::string text) {
  std::replace(text.begin(), text.end(), '\\', '/');
  return text;
}

// Removes every trailing slash, so "a//" and "a/" both become "a".
std::string_view without_trailing_slashes(std::string_view text) {
  while (text.ends_with('/')) text.remove_suffix(1);
  return text;
}

}  // namespace

// Returns nothing for an unknown id. Package keys follow the container's iteration order. A
// manifest that is set but empty counts as unset, so that package falls back to member or key
// placement.
std::optional<PrefixProject> prefix_project(const core::VemTarConfig& config,
                                            std::string_view group_id) {
  auto it = config.projects.find(std::string(group_id));
  if (it == config.projects.end()) return std::nullopt;
  PrefixProject project{it->second.path, {}, {}};
  for (const auto& [key, package] : it->second.packages) {
    project.package_keys.push_back(key);
    if (package.manifest && !package.manifest->empty()) project.manifests[key] = *package.manifest;
  }
  return project;
}

stdfs::path project_root(const stdfs::path& root, const core::VemTarConfig& config,
                         std::string_view group_id) {
  return project_root(root, group_id, prefix_project(config, group_id));
}

std::vector<std::string> package_prefixes(const core::VemTarConfig& config,
                                          std::string_view group_id,
                                          const std::vector<PrefixMember>& members) {
  return package_prefixes(group_id, prefix_project(config, group_id), members);
}

stdfs::path project_root(const stdfs::path& root, std::string_view group_id,
                         const std::optional<PrefixProject>& project) {
  // Only a set path replaces the group id; otherwise the id names the directory below the root.
  if (project && project->path) return root / *project->path;
  return root / group_id;
}

std::vector<std::string> package_prefixes(std::string_view group_id,
                                          const std::optional<PrefixProject>& project,
                                          const std::vector<PrefixMember>& members) {
  std::vector<std::string> prefixes;
  // A known manifest places its package: its directory is the prefix, the empty prefix for a
  // manifest at the root. Names stand in only for packages without one.
  auto manifest_prefix = [](const stdfs::path& manifest) {
    // "Cargo.toml" has an empty parent, giving the empty prefix, while "apps/web/package.json"
    // gives "apps/web/". The path is not normalised, so "web/sub/../Cargo.toml" keeps
    // "web/sub/../".
    stdfs::path dir = manifest.parent_path();
    if (dir.empty()) return std::string();
    return with_slashes(common::fs::path_text(dir)) + "/";
  };
  // Finds the first member with the key's name that has a manifest; members without one are
  // skipped, so a later match can still place the package.
  auto member_manifest = [&](std::string_view name) -> const stdfs::path* {
    for (const auto& member : members) {
      if (member.name == name && !member.manifest.empty()) return &member.manifest;
    }
    return nullptr;
  };
  // For each configured key the sources are tried in order: its own manifest, then a member's
  // manifest, then the key under the project path, where "" and "." mean the root. With no path
  // set the group id is the base, so key web in group shop gives "shop/web/".
  if (project) {
    std::string base = project->path ? *project->path : std::string(group_id);
    for (const auto& key : project->package_keys) {
      auto configured = project->manifests.find(key);
      if (configured != project->manifests.end()) {
        prefixes.push_back(manifest_prefix(configured->second));
      } else if (const stdfs::path* manifest = member_manifest(key)) {
        prefixes.push_back(manifest_prefix(*manifest));
      } else if (base.empty() || base == ".") {
        prefixes.push_back(fmt::format("{}/", key));
      } else {
        prefixes.push_back(fmt::format("{}/{}/", base, key));
      }
    }
  }
  // Every member also adds its own prefix, configured or not, so the same prefix can arrive twice;
  // the dedupe below removes the repeats.
  for (const auto& member : members) {
    if (member.manifest.empty()) {
      prefixes.push_back(fmt::format("{}/", member.name));
    } else {
      prefixes.push_back(manifest_prefix(member.manifest));
    }
  }
  // The group id serves only when neither the project nor the members gave anything, e.g.
  // "tools/".
  if (prefixes.empty()) prefixes.push_back(fmt::format("{}/", group_id));
  // std::unique drops only adjacent repeats, so sorting first is what leaves the list free of
  // duplicates.
  std::sort(prefixes.begin(), prefixes.end());
  prefixes.erase(std::unique(prefixes.begin(), prefixes.end()), prefixes.end());
  return prefixes;
}

std::string module_path_for_file(std::string_view path, const std::vector<std::string>& prefixes) {
  // Only one leading "./" is removed.
  if (path.starts_with("./")) path.remove_prefix(2);
  std::optional<std::string_view> best;
  for (const auto& prefix : prefixes) {
    if (!path_matches_prefix(path, prefix)) continue;
    std::string_view bare = without_trailing_slashes(prefix);
    // The root's prefix holds every path and names no module.
    if (bare.empty()) continue;
    // The strict comparison keeps the earlier of two prefixes whose stripped lengths are equal.
    if (!best || bare.size() > best->size()) best = bare;
  }
  if (best) return std::string(*best);
  // The fallback is the path's first two segments. A path with one slash or none comes back whole,
  // so "src/lib.rs" stays "src/lib.rs", while "tools/gen/main.rs" gives "tools/gen".
  size_t first = path.find('/');
  if (first == std::string_view::npos) return std::string(path);
  size_t second = path.find('/', first + 1);
  return std::string(path.substr(0, second));
}

bool is_instrumentable_source_path(std::string_view path) {
  size_t slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (name == "package.json" || name == "Cargo.toml") return false;
  // The extension is taken after the last dot of the whole path, not of the file name, and a path
  // with no dot is compared whole. So "h" counts, while "src.rs/Makefile" yields "rs/Makefile" and
  // does not; matching is case-sensitive.
  size_t dot = path.rfind('.');
  std::string_view ext = dot == std::string_view::npos ? path : path.substr(dot + 1);
  static constexpr std::array<std::string_view, 15> kSourceExtensions = {
      "c",   "h",   "rs",  "ts",  "js",  "kt",  "cc",  "tsx",
      "jsx", "vue", "cpp", "cxx", "hpp", "hxx", "java"};
  return std::find(kSourceExtensions.begin(), kSourceExtensions.end(), ext) !=
         kSourceExtensions.end();
}

std::vector<std::string> expand_changed_with_lcov_sources(
    std::vector<std::string> changed, const std::vector<FileCoverage>& records,
    const std::vector<std::string>& prefixes) {
  // The set sorts and deduplicates. Changed paths are kept whatever their prefix; only the
  // coverage records are filtered.
  std::set<std::string> paths(std::make_move_iterator(changed.begin()),
                              std::make_move_iterator(changed.end()));
  const common::PrefixSet under(prefixes);
  for (const auto& record : records) {
    // Records with no lines found, or that are not sources, add nothing; separators are normalised
    // before the prefix test.
    if (record.lines_found == 0 || !is_instrumentable_source_path(record.path)) continue;
    std::string path = with_slashes(record.path);
    if (under.matches(path)) paths.insert(std::move(path));
  }
  return {paths.begin(), paths.end()};
}

void check_diff_bases(const core::VemTarConfig& config) {
  // The message names the setting's path, e.g. "projects.api.diff_base", so it points at the line
  // to change.
  auto check = [](const std::string& setting, std::string_view base) {
    if (base.starts_with('-')) {
      throw common::error("{} `{}` begins with \"-\", which git would read as an option", setting,
                          base);
    }
  };
  // The default base is always checked; a project's base only when that project sets one.
  check("defaults.diff_base", config.defaults.diff_base);
  for (const auto& [key, project] : config.projects) {
    if (project.diff_base) check(fmt::format("projects.{}.diff_base", key), *project.diff_base);
  }
}

void ask_branch_refs_ahead(common::GitMemo& memo, const stdfs::path& root,
                           const std::vector<ProjectGroup>& groups,
                           const core::VemTarConfig& config) {
  // Directories and bases are resolved now, so the deferred task owns copies and never reads
  // config or groups later.
  std::vector<std::pair<stdfs::path, std::string>> projects;
  for (const auto& group : groups) {
    projects.emplace_back(project_root(root, config, group.id),
                          core::diff_base_for_project(config, group.id));
  }
  memo.ask_ahead([base = core::config_base(config), projects = std::move(projects)] {
    std::set<std::pair<std::string, std::string>> asked;
    for (const auto& [dir, diff_base] : projects) {
      stdfs::path git_root = common::resolve_project_git_scope(base, dir).first;
      // Groups that share a repository and a base ask only once; the key is the repository path
      // text paired with the base.
      if (asked.emplace(common::fs::path_text(git_root), diff_base).second) {
        common::ask_branch_refs(git_root, diff_base);
      }
    }
  });
}

common::ChangedFiles changed_files_by_project(const stdfs::path& root,
                                              const std::vector<ProjectGroup>& groups,
                                              const core::VemTarConfig& config,
                                              common::GitWarnings& warnings,
                                              common::PathChanges* changes,
                                              common::RepositoryChanges* listed) {
  stdfs::path base = core::config_base(config);
  std::vector<common::ChangedFilesProject> projects;
  for (const auto& group : groups) {
    std::vector<PrefixMember> members;
    for (const auto& member : group.members) members.push_back({member.name, member.manifest});
    // Each group's scope records the repository that holds its directory and the directory's
    // prefix inside it, so a project with its own repository is asked there.
    auto [git_root, workspace_prefix] =
        common::resolve_project_git_scope(base, project_root(root, config, group.id));
    projects.push_back(common::ChangedFilesProject{
        group.id, core::diff_base_for_project(config, group.id),
        package_prefixes(config, group.id, members), git_root, base, workspace_prefix});
  }
  common::PathChanges found;
  // found receives each path's kind of change; it is used below to recognise untracked files and
  // is then handed to the caller.
  common::ChangedFiles files = common::changed_files_by_project(projects, warnings, &found, listed);
  // Untracked files count as new sources: the tool's own files (a generated configuration,
  // its runs and builds below "target/tolvex-test" where a repository does not ignore them)
  // and the lock files and outputs that tools leave are not the branch's code.
  std::vector<std::string> own_dirs;
  // An own directory counts relative to root unless it is absolute, and its prefix is taken
  // relative to the configuration base. An empty prefix is skipped because it would match every
  // path.
  for (const stdfs::path& dir :
       {stdfs::path("target/tolvex-test"), config.defaults.runs_base, config.defaults.report_dir}) {
    std::string prefix = common::workspace_path_prefix(base, dir.is_absolute() ? dir : root / dir);
    if (!prefix.empty()) own_dirs.push_back(prefix);
  }
  // Only untracked paths can be dropped; tracked changes stay even inside the tool's directories
  // or when they are not sources.
  auto is_not_a_new_source = [&](const std::string& path) {
    auto change = found.find(path);
    if (change == found.end() || !change->second.untracked) return false;
    return !is_instrumentable_source_path(path) ||
           std::any_of(own_dirs.begin(), own_dirs.end(),
                       [&](const std::string& dir) { return path.starts_with(dir); });
  };
  // map::erase returns the next iterator, so groups that the filter emptied leave no entry and the
  // loop still advances.
  for (auto it = files.begin(); it != files.end();) {
    std::erase_if(it->second, is_not_a_new_source);
    it = it->second.empty() ? files.erase(it) : std::next(it);
  }
  // changes receives the whole found map, including the untracked paths filtered out of files.
  if (changes) *changes = std::move(found);
  return files;
}

}  // namespace tolvex
