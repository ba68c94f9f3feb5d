#pragma once

#include "tool/cli.hpp"

namespace tolvex {

/// Runs the parsed command line: the `adapter` subcommand, the `update` subcommand or the
/// test run over the configuration roots. Returns the exit status; errors are thrown as
/// `common::Error` and end the command.
int run(const Cli& cli);

/// The test run over every configuration root: 0 when every root passed, 1 otherwise.
int run_tests(const RunCli& cli);

}  // namespace tolvex
