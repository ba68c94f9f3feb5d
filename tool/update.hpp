#pragma once

#include "tool/cli.hpp"

namespace tolvex {

/// Reinstalls the tool with cargo install; returns 0 on success.
int run_update(const UpdateCli& cli);

}  // namespace tolvex
