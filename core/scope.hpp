#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/config.hpp"

namespace tolvex::core {

/// False only for "none" in any ASCII letter case: every other scope, global or named (the
/// empty name included), boots Docker Compose services.
bool needs_docker(std::string_view scope);

/// True for "all", "global" and "workspace" in any ASCII letter case, the names of the scope
/// that covers every configured project. Not trimmed; the empty name is not global.
bool is_global(std::string_view scope);

/// The scope a test runs in: the one it names (even an empty one), else `defaults.scope`.
std::string effective_scope(const VemTarConfig& config, const std::optional<std::string>& scope);

/// The projects a scope covers: none for "none"; every project in key order for a global
/// name; a configured scope's `projects` as written (a scope key wins over a project key);
/// a project key alone. Throws `common::Error` naming the sorted known scopes and projects for
/// any other name.
std::vector<std::string> resolve_projects(const VemTarConfig& config, std::string_view scope);

/// Whether the service stored under `service_key` in `project`'s services is booted with
/// `scope`. Only a configured scope (not also reached as "none", a global name or a project)
/// whose `services` lists `project` narrows the set, to exactly the keys in that list.
bool service_filter(const VemTarConfig& config, std::string_view scope, std::string_view project,
                    std::string_view service_key);

}  // namespace tolvex::core
