#pragma once

#include <filesystem>
#include <string>

#include "core/config.hpp"
#include "tool/preflight.hpp"

namespace tolvex {

/// Fetches (or takes from cache, or refreshes) the OAuth token of every auth profile that a
/// discovered test names, in byte order of the names, exporting the tokens for the tests to
/// come. A profile missing from the configuration or whose token cannot be had is reported
/// and its tests are added to the plan's skipped tests; it fails only with the cancel error
/// once the run is cancelled (a request in flight ends within a second). Unless `quiet`, the
/// warnings and skipped tests go to standard error and "auth preflight: profile `{}` ready"
/// to standard output.
void run_auth_preflight(const std::filesystem::path& root, const core::VemTarConfig& config,
                        PreflightPlan& plan, bool quiet);

/// Warns that the profile is unavailable (with `reason`, unless `quiet`) and marks every
/// discovered test of the profile that is not skipped yet as skipped with the reason
/// "auth unavailable".
void mark_auth_skip(PreflightPlan& plan, const std::string& profile, const std::string& reason,
                    bool quiet);

}  // namespace tolvex
