/*
 * Maps a scope name to the projects and services a test run uses. Special names are checked first,
 * ignoring ASCII case: "none", then the global names. Only after them are configured scopes and
 * then projects looked up by exact key. A scope named like a special word is never reached, and a
 * name that is both a scope and a project resolves as a scope in resolve_projects but admits every
 * service in service_filter.
 */
#include "core/scope.hpp"

#include <algorithm>
#include <set>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/error.hpp"
#include "common/unicode.hpp"

namespace tolvex::core {

namespace {

bool is_none(std::string_view scope) { return common::equals_ignore_ascii_case(scope, "none"); }

// Exact lookups by whole key; the maps are keyed by std::string.
template <class Map>
auto find_key(const Map& map, std::string_view key) {
  return map.find(std::string(key));
}

}  // namespace

bool needs_docker(std::string_view scope) { return !is_none(scope); }

bool is_global(std::string_view scope) {
  std::string lower = common::to_lower_ascii(scope);
  return lower == "all" || lower == "global" || lower == "workspace";
}

std::string effective_scope(const VemTarConfig& config, const std::optional<std::string>& scope) {
  if (scope) return *scope;
  return config.defaults.scope;
}

std::vector<std::string> resolve_projects(const VemTarConfig& config, std::string_view scope) {
  if (is_none(scope)) return {};
  if (is_global(scope)) {
    std::vector<std::string> all;
    for (const auto& [name, project] : config.projects) all.push_back(name);
    return all;
  }
  if (auto it = find_key(config.scopes, scope); it != config.scopes.end()) {
    return it->second.projects;
  }
  // The name is returned as given, which equals the matched key exactly.
  if (find_key(config.projects, scope) != config.projects.end()) return {std::string(scope)};
  std::set<std::string> known;
  // Gathering both key sets in a std::set sorts them and lists a name that is both a scope and a
  // project once.
  for (const auto& [name, s] : config.scopes) known.insert(name);
  for (const auto& [name, p] : config.projects) known.insert(name);
  throw common::error("unknown tolvex-test scope `{}`; known scopes/projects: {}", scope,
                      fmt::join(known, ", "));
}

bool service_filter(const VemTarConfig& config, std::string_view scope, std::string_view project,
                    std::string_view service_key) {
  if (is_none(scope) || is_global(scope)) return true;
  if (find_key(config.projects, scope) != config.projects.end()) return true;
  auto it = find_key(config.scopes, scope);
  if (it == config.scopes.end()) return true;
  const auto& services = it->second.services;
  // An empty services map leaves every service in, while an empty list for the project admits
  // none.
  if (services.empty()) return true;
  auto entry = find_key(services, project);
  // Projects the scope's services map does not name keep all their services.
  if (entry == services.end()) return true;
  const auto& keys = entry->second;
  return std::find(keys.begin(), keys.end(), service_key) != keys.end();
}

}  // namespace tolvex::core
