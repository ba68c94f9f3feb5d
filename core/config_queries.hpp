#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/config.hpp"

namespace tolvex::core {

// Read-only questions that the rest of the system asks a loaded configuration. Names are
// matched as whole, case-sensitive keys; a package is named before its project. None of these
// touches the file system.

/// The directory of the configuration file, or the root when the file path has none.
std::filesystem::path config_base(const VemTarConfig& config);

/// The auth profile stored under `name`. Throws `common::Error` for an unknown name.
const AuthProfileConfig& auth_profile(const VemTarConfig& config, std::string_view name);

/// The project's directory: the root joined with its `path`, or with its key when unset (an
/// absolute `path` stands alone). Throws `common::Error` for an unknown project.
std::filesystem::path project_path(const VemTarConfig& config, std::string_view project);

/// The phases a package takes part in: its own `kinds` as written when it lists any; else
/// unit and integration, plus functional and ui when its project has those runners; all four
/// for an unknown project. Never "visual" by default.
std::vector<std::string> package_kinds(const VemTarConfig& config, std::string_view package,
                                       std::string_view project);

/// The package's runtime, or rust when the project or package is unknown.
PackageRuntime package_runtime(const VemTarConfig& config, std::string_view package,
                               std::string_view project);

/// The functional-phase runner: the package's own, else its project's, else null.
const ExternalRunner* functional_runner(const VemTarConfig& config, std::string_view package,
                                        std::string_view project);

/// The ui-phase runner: the package's own, else its project's, else null.
const ExternalRunner* ui_runner(const VemTarConfig& config, std::string_view package,
                                std::string_view project);

/// The git ref a project's changes are measured against: its own `diff_base`, else
/// `defaults.diff_base` (also for an unknown project).
std::string diff_base_for_project(const VemTarConfig& config, std::string_view project);

/// The Docker Compose files of the named projects in the order named, each relative to the
/// root, repeats kept. No names give no files. Throws `common::Error` at the first unknown
/// project, or when the known projects have no compose file at all.
std::vector<std::filesystem::path> compose_files_for_projects(
    const VemTarConfig& config, const std::vector<std::string>& projects);

}  // namespace tolvex::core
