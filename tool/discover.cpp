/*
 * Builds the project groups of a configuration root from its configuration and the file system.
 * cargo_workspace_members runs cargo metadata on the root's Cargo.toml when it declares a
 * workspace, and workspace_members_from_metadata reduces that JSON to member package names.
 * discover_project_groups then checks each configured project and package against the file system
 * and, optionally, that name set. strip_root makes each stored manifest relative to the root.
 */
#include "tool/discover.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "common/env.hpp"
#include "common/error.hpp"
#include "common/fs.hpp"
#include "common/subprocess.hpp"

namespace tolvex {

stdfs::path strip_root(const stdfs::path& path, const stdfs::path& root) {
  // Walks the two component sequences in step; the first mismatch, or a path shorter than the
  // root, returns the path unchanged.
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    // A trailing separator of the root adds an empty last component; it matches anything.
    if (r->empty() && std::next(r) == root.end()) break;
    if (p == path.end() || *p != *r) return path;
  }
  stdfs::path rest;
  for (; p != path.end(); ++p) {
    // Skips empty components, so a trailing separator of the path leaves no empty tail on the
    // result.
    if (!p->empty()) rest /= *p;
  }
  return rest;
}

std::optional<std::set<std::string>> workspace_members_from_metadata(const std::string& json) {
  // Parsing without exceptions marks malformed text as discarded instead of throwing.
  nlohmann::json doc = nlohmann::json::parse(json, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  auto packages = doc.find("packages");
  auto members = doc.find("workspace_members");
  if (packages == doc.end() || !packages->is_array() || members == doc.end() ||
      !members->is_array()) {
    return std::nullopt;
  }
  std::set<std::string> ids;
  for (const auto& id : *members) {
    // One malformed entry rejects the whole document rather than yielding a partial set.
    if (!id.is_string()) return std::nullopt;
    ids.insert(id.get<std::string>());
  }
  std::set<std::string> names;
  for (const auto& package : *packages) {
    if (!package.is_object()) return std::nullopt;
    auto id = package.find("id");
    auto name = package.find("name");
    if (id == package.end() || !id->is_string() || name == package.end() || !name->is_string()) {
      return std::nullopt;
    }
    // Members are matched by package id, but names are returned; packages outside
    // workspace_members are dropped.
    if (ids.count(id->get<std::string>())) names.insert(name->get<std::string>());
  }
  return names;
}

std::optional<std::set<std::string>> cargo_workspace_members(const stdfs::path& root) {
  stdfs::path manifest = root / "Cargo.toml";
  if (!common::fs::exists(manifest)) return std::nullopt;
  std::string text = common::fs::read_utf8(manifest);
  // Only a plain substring test; a manifest without it never starts cargo.
  if (text.find("[workspace]") == std::string::npos) return std::nullopt;
  std::string cargo = common::env::get("CARGO").value_or("cargo");
  try {
    auto ran = common::subprocess::run_capture(
        {cargo, "metadata", "--format-version", "1", "--manifest-path",
         common::fs::path_text(manifest)},
        std::nullopt);
    // A non-zero exit yields none, like a failure to start, which surfaces as common::Error.
    if (!ran.success()) return std::nullopt;
    return workspace_members_from_metadata(ran.out);
  } catch (const common::Error&) {
    return std::nullopt;
  }
}

std::vector<ProjectGroup> discover_project_groups(
    const stdfs::path& root, const core::VemTarConfig& config,
    const std::optional<std::set<std::string>>& members) {
  std::vector<ProjectGroup> groups;
  for (const auto& [key, project] : config.projects) {
    stdfs::path project_dir = project.path ? stdfs::path(*project.path) : stdfs::path(key);
    stdfs::path dir = root / project_dir;
    if (!common::fs::is_dir(dir)) {
      throw common::error("project `{}` path `{}` does not exist", key,
                          common::fs::path_text(dir));
    }
    if (project.packages.empty()) {
      throw common::error("project `{}` has no packages configured", key);
    }
    ProjectGroup group{key, {}};
    for (const auto& [name, package] : project.packages) {
      bool rust = package.runtime == core::PackageRuntime::Rust;
      bool node = package.runtime == core::PackageRuntime::Node;
      // An empty or absent set disables the check, and packages with their own manifest are
      // exempt.
      if (members && !members->empty() && rust && !package.manifest && !members->count(name)) {
        throw common::error("package `{}` in project `{}` is not a workspace member", name, key);
      }
      stdfs::path manifest = package.manifest
                                 ? *package.manifest
                                 : project_dir / name / (node ? "package.json" : "Cargo.toml");
      // Relative manifests, including the default one, are taken from the root; absolute ones stay
      // as written.
      if (manifest.is_relative()) manifest = root / manifest;
      if (!common::fs::exists(manifest)) {
        throw common::error("manifest for `{}` not found at {}", name,
                            common::fs::path_text(manifest));
      }
      group.members.push_back(WorkspaceMember{name, strip_root(manifest, root), key, node});
    }
    // Sorting by name gives each group a stable member order whatever order the packages map
    // yields.
    std::sort(group.members.begin(), group.members.end(),
              [](const auto& a, const auto& b) { return a.name < b.name; });
    groups.push_back(std::move(group));
  }
  return groups;
}

}  // namespace tolvex
