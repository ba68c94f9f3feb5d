/*
 * Answers read-only questions about a loaded VemTarConfig: a project's directory, an auth profile,
 * a package's kinds, runtime and phase runners, a project's diff base, and the compose files of a
 * set of projects. Two private finders turn a project key, and then a package key, into a pointer
 * or null, and every public query builds on them. Each query picks the package's own setting
 * first, then its project's, then a configured or built-in default. Queries that need a known name
 * throw common::Error; the others fall back without error.
 */
#include "core/config_queries.hpp"

#include "common/error.hpp"

namespace tolvex::core {

namespace stdfs = std::filesystem;

namespace {

const ProjectConfig* find_project(const VemTarConfig& config, std::string_view project) {
  auto it = config.projects.find(std::string(project));
  return it == config.projects.end() ? nullptr : &it->second;
}

// Passes a null project through as null, so find_package(find_project(...), ...) needs no separate
// check.
const PackageConfig* find_package(const ProjectConfig* project, std::string_view package) {
  if (!project) return nullptr;
  auto it = project->packages.find(std::string(package));
  return it == project->packages.end() ? nullptr : &it->second;
}

// The error is built here and thrown by the callers, so project_path and
// compose_files_for_projects report the same text.
common::Error unknown_project(std::string_view project) {
  return common::error("unknown tolvex-test project `{}` in tolvex-test.yaml", project);
}

// A package's own runner for a phase goes before its project's.
template <class PackageField, class ProjectField>
const ExternalRunner* runner(const VemTarConfig& config, std::string_view package,
                             std::string_view project, PackageField package_field,
                             ProjectField project_field) {
  const ProjectConfig* p = find_project(config, project);
  // package_field and project_field are pointers to optional runner members. A set optional on the
  // package wins even when the project also has one.
  if (const PackageConfig* pkg = find_package(p, package); pkg && (pkg->*package_field)) {
    // Returns the address of the value inside the optional, so the caller borrows the config's
    // runner rather than a copy.
    return &*(pkg->*package_field);
  }
  if (p && (p->*project_field)) return &*(p->*project_field);
  return nullptr;
}

}  // namespace

stdfs::path config_base(const VemTarConfig& config) {
  stdfs::path parent = stdfs::path(config.config_path).parent_path();
  // A bare file name has an empty parent, so the root is used. For example,
  // /repo/sub/tolvex-test.toml gives /repo/sub.
  if (!parent.empty()) return parent;
  return config.root;
}

const AuthProfileConfig& auth_profile(const VemTarConfig& config, std::string_view name) {
  auto it = config.auth.find(std::string(name));
  if (it == config.auth.end()) {
    throw common::error("unknown auth profile `{}` in tolvex-test.yaml", name);
  }
  return it->second;
}

stdfs::path project_path(const VemTarConfig& config, std::string_view project) {
  const ProjectConfig* p = find_project(config, project);
  if (!p) throw unknown_project(project);
  // operator/ drops the left side when the right side is absolute, so a path of /elsewhere/abs
  // ignores the root.
  return stdfs::path(config.root) / (p->path ? stdfs::path(*p->path) : stdfs::path(project));
}

std::vector<std::string> package_kinds(const VemTarConfig& config, std::string_view package,
                                       std::string_view project) {
  const ProjectConfig* p = find_project(config, project);
  // An unknown project gets all four kinds, which is wider than the default built below.
  if (!p) return {"unit", "integration", "functional", "ui"};
  // An empty kinds list counts as unset and falls through to the default derived from the project.
  if (const PackageConfig* pkg = find_package(p, package); pkg && !pkg->kinds.empty()) {
    return pkg->kinds;
  }
  std::vector<std::string> kinds = {"unit", "integration"};
  // Only the project's runners add kinds here; a package's own functional runner adds none.
  if (p->functional) kinds.emplace_back("functional");
  if (p->ui) kinds.emplace_back("ui");
  return kinds;
}

PackageRuntime package_runtime(const VemTarConfig& config, std::string_view package,
                               std::string_view project) {
  if (const PackageConfig* pkg = find_package(find_project(config, project), package)) {
    return pkg->runtime;
  }
  return PackageRuntime{};
}

const ExternalRunner* functional_runner(const VemTarConfig& config, std::string_view package,
                                        std::string_view project) {
  return runner(config, package, project, &PackageConfig::functional,
                &ProjectConfig::functional);
}

const ExternalRunner* ui_runner(const VemTarConfig& config, std::string_view package,
                                std::string_view project) {
  return runner(config, package, project, &PackageConfig::ui, &ProjectConfig::ui);
}

std::string diff_base_for_project(const VemTarConfig& config, std::string_view project) {
  const ProjectConfig* p = find_project(config, project);
  if (p && p->diff_base) return *p->diff_base;
  return config.defaults.diff_base;
}

std::vector<stdfs::path> compose_files_for_projects(const VemTarConfig& config,
                                                    const std::vector<std::string>& projects) {
  std::vector<stdfs::path> files;
  // Returning here, before the final check, makes an empty request give an empty list instead of
  // an error.
  if (projects.empty()) return files;
  for (const auto& name : projects) {
    const ProjectConfig* p = find_project(config, name);
    // Stops at the first unknown name, even when later names are known.
    if (!p) throw unknown_project(name);
    // A project named twice adds its file twice, in the order requested.
    if (p->compose) files.push_back(stdfs::path(config.root) / *p->compose);
  }
  // Reached only when every named project exists but none of them sets compose.
  if (files.empty()) throw common::Error("no compose files for scope projects");
  return files;
}

}  // namespace tolvex::core
