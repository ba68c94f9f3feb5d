#pragma once

#include <string>
#include <vector>

#include "common/adapter.hpp"
#include "tool/node_runtime.hpp"

namespace tolvex::adapters::builtins {

/// The arguments after "node" for the "vitest" or "playwright" adapter: the runner's script as
/// Node resolves its package from the request's `cwd` (in a workspace it is often hoisted
/// above the package), then the user's arguments without the tool's own name (or the default
/// "run" / "test"), Playwright's JSON reporter and output directory; for Vitest the reporter,
/// output file and coverage settings that the package's configuration does not set itself
/// (`config`), and "--coverage" added with coverage or removed by both without it.
std::vector<std::string> node_args(const std::string& name, const common::AdapterRequest& work,
                                   const node_runtime::VitestConfig& config);

/// `node_args` with the Vitest configuration read from the package.
std::vector<std::string> node_args(const std::string& name, const common::AdapterRequest& work);

/// The "vitest" and "playwright" adapters: run the package's own test tool through node
/// (found on the host, or "node" in the container), read its JSON report "results.json" from
/// the output directory (when it is missing, the error carries what the tool said on its
/// error output), run Vitest without coverage when the provider package is missing (with a
/// diagnostic naming the package to install), copy Playwright attachments from elsewhere in the
/// repository into "imported-attachments" (one outside the repository is refused), and list the
/// LCOV ".info" files below "coverage" in the output directory.
common::AdapterResponse node(const std::string& name, common::AdapterRequest work);

}  // namespace tolvex::adapters::builtins
