#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/config.hpp"
#include "tool/discover.hpp"

namespace tolvex {

/// Builds the workspace plan of one root from its configuration (taken over): the project
/// groups checked against the file system and cargo's workspace members, narrowed by
/// `filter`, and the preflight of their tests. Unless `quiet`, checks once that node works
/// when a node package is selected and prints the plan's summary. Every failure is an error
/// and gives no plan ("no projects configured; add projects to {}", the checks of
/// `discover_project_groups`, `apply_filter` and the preflight).
TestPlan initialize_with_config(const stdfs::path& root, core::VemTarConfig config,
                                const std::optional<std::string>& filter, bool quiet);

/// The groups selected by `filter`: all without one; else the groups whose id is the filter;
/// else each group reduced to its members named so. Nothing selected is the error "unknown
/// filter '{}'. Valid project groups: [{}]. Valid packages: [{}]".
std::vector<ProjectGroup> apply_filter(std::vector<ProjectGroup> groups,
                                       const std::optional<std::string>& filter);

/// The summary of a plan that the run prints before testing: the header line with the counts
/// of groups, packages and discovered tests, one line per member with its phases and tests,
/// and an empty line.
std::string plan_summary(const core::VemTarConfig& config, const std::vector<ProjectGroup>& groups,
                         const PreflightPlan& preflight);

}  // namespace tolvex
