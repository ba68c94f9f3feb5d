#pragma once

#include "tool/cli.hpp"

namespace tolvex::adapters {

/// The `adapter` subcommand: acts as the named built-in adapter for one operation, with
/// JSON on standard input and standard output. Returns 0 when the operation completed.
int cli(const AdapterCli& args);

}  // namespace tolvex::adapters
