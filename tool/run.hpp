#pragma once

#include <cstddef>
#include <filesystem>
#include <vector>

#include "core/config.hpp"
#include "tool/cli.hpp"
#include "tool/discover.hpp"

namespace tolvex {

/// Runs the parsed command line: the `adapter` subcommand, the `update` subcommand or the
/// test run over the configuration roots. Returns the exit status; errors are thrown as
/// `common::Error` and end the command.
int run(const Cli& cli);

/// The test run: starts the interrupt watcher, resolves the configuration roots and runs
/// them in order. 0 when every root passed, 1 once one failed; without `keep_going` the
/// first failed root ends the run. An error of any root ends the command at once.
int run_tests(const RunCli& cli);

/// One configuration root from loading its configuration to the terminal summary: loads or
/// regenerates the configuration, applies the command-line overrides, builds the plan,
/// creates and exports the run directory, runs the phase loop, merges the run's coverage,
/// writes the reports and points the "latest" link at the run. `roots` is the number of
/// roots of the run. Returns whether the root passed.
bool run_tests_at_root(const std::filesystem::path& root, const RunCli& cli, size_t roots);

/// Whether the run measures coverage: the configured switch, unless `no_coverage` is given
/// or `TOLVEX_TEST_SKIP_COVERAGE` is "1" or "true" in any letter case.
bool coverage_enabled(bool configured, bool no_coverage);

/// Whether some selected package may run through the cargo adapter (no adapter configured,
/// or "cargo"), so that the coverage tool is worth probing for. Node members never are.
bool uses_cargo_adapter(const std::vector<ProjectGroup>& groups,
                        const core::VemTarConfig& config);

}  // namespace tolvex
