#pragma once

#include <string>
#include <vector>

#include "common/adapter.hpp"

namespace tolvex::adapters::builtins {

/// The arguments after "node" for the "vitest" or "playwright" adapter: the script in the
/// package's node_modules, then the user's arguments without the tool's own name (or the
/// default "run" / "test"), Playwright's JSON reporter and output directory, and "--coverage"
/// added for Vitest with coverage or removed by both without it.
std::vector<std::string> node_args(const std::string& name, const common::AdapterRequest& work);

/// The "vitest" and "playwright" adapters: run the package's own test tool through node
/// (found on the host, or "node" in the container), read its JSON report "results.json" from
/// the output directory, copy Playwright attachments from elsewhere in the repository into
/// "imported-attachments" (one outside the repository is refused), and list the LCOV ".info"
/// files below "coverage" in the output directory.
common::AdapterResponse node(const std::string& name, common::AdapterRequest work);

}  // namespace tolvex::adapters::builtins
