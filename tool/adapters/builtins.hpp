#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/adapter.hpp"
#include "common/error.hpp"

namespace tolvex::adapters::builtins {

/// The "run" operation of the tool acting as its own adapter: works on a copy of the request
/// whose `env` gets `TOLVEX_TEST_PHASE` (the phase) and `TOLVEX_TEST_ADAPTER_OUTPUT` (the
/// output directory), creates the output directory and runs the named built-in adapter.
/// Failing tests come back in the response; any other problem is an Error ("unknown bundled
/// adapter {}" for a name outside the seven).
common::AdapterResponse run(const std::string& name, const common::AdapterRequest& request);

/// `run` for each of several requests, answered in their order; only the cargo adapter
/// answers several at once (`cargo_each`), where each package's error is its own failed
/// response. One request is `run` itself.
std::vector<common::AdapterResponse> run_each(const std::string& name,
                                              const std::vector<common::AdapterRequest>& requests);

/// A failed response whose one diagnostic is the error's chain, as the adapter subcommand
/// gives an adapter's error.
common::AdapterResponse error_response(const common::Error& error);

/// The host path of a path that a test tool reported: "/workspace/..." is taken below the
/// request's mount root (whatever the execution mode), a relative path below its `cwd`.
std::filesystem::path source_path(const common::AdapterRequest& request, std::string_view text);
/// The text of `source_path(request, text)`.
std::string source_path_text(const common::AdapterRequest& request, std::string_view text);

/// The build tree a built-in adapter keeps across runs for one package and phase:
/// "{root}/target/tolvex-test/build/{project}/{package}/{phase}", each name encoded as an
/// adapter directory name. Kept outside the run directory so that a second run recompiles
/// nothing unchanged and the run directory holds only reports and logs.
std::filesystem::path build_dir(const common::AdapterRequest& request);

}  // namespace tolvex::adapters::builtins
