#pragma once

#include "common/adapter.hpp"

namespace tolvex::adapters::builtins {

/// The "command" adapter: runs the program named by `options.command` (one JSON string, no
/// shell, no splitting) with the request's `args` as the step "tests". When the program writes
/// its own response to "result.json" in the output directory (or `strict` demands one), that
/// response is returned with `success` also requiring exit status 0; otherwise the response
/// holds one test "command: {program}" passed or failed by the exit status.
common::AdapterResponse command(const common::AdapterRequest& work);

}  // namespace tolvex::adapters::builtins
