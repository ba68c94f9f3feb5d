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
/// first failed root ends the run. An error of any root ends the command at once. A FILTER
/// that named configured folders below a workspace selects those roots and nothing inside
/// them; a FILTER that names a project or package is looked for in each root, and among
/// several such roots one that lacks it is skipped with a warning (all of them lacking it is
/// the error of the first).
int run_tests(const RunCli& cli);

/// How one root of a run ended.
enum class RootOutcome { Passed, Failed, Skipped };

/// One configuration root from loading its configuration to the terminal summary: loads or
/// regenerates the configuration, applies the command-line overrides, builds the plan,
/// creates and exports the run directory, runs the phase loop, merges the run's coverage,
/// writes the reports and points the "latest" link at the run. `roots` is the number of
/// roots of the run. With `skip_unknown_filter`, a FILTER that names no project and no package
/// of the root's configuration skips the root with a warning instead of failing the command.
RootOutcome run_tests_at_root(const std::filesystem::path& root, const RunCli& cli, size_t roots,
                              bool skip_unknown_filter = false);

/// Whether the run measures coverage: the configured switch, unless `no_coverage` is given
/// or `TOLVEX_TEST_SKIP_COVERAGE` is "1" or "true" in any letter case.
bool coverage_enabled(bool configured, bool no_coverage);

/// Whether some selected package may run through the cargo adapter (no adapter configured,
/// or "cargo"), so that the coverage tool is worth probing for. Node members never are.
bool uses_cargo_adapter(const std::vector<ProjectGroup>& groups,
                        const core::VemTarConfig& config);

}  // namespace tolvex
