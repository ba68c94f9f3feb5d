#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "common/adapter.hpp"
#include "tool/adapters/adapters.hpp"

namespace tolvex::adapters {

/// Names of the adapters that the tool itself provides.
inline constexpr const char* BUILTIN_ADAPTERS[] = {"cargo",  "maven",   "cmake",     "vitest",
                                                   "gradle", "command", "playwright"};

/// Largest adapter response that is read, in bytes.
inline constexpr uint64_t MAX_RESPONSE_BYTES = 32ull * 1024 * 1024;

/// Time-out of an adapter process that has no configured adapter.
inline constexpr uint64_t BUILTIN_TIMEOUT_SECS = 1800;

/// Runs one adapter for one package and phase. Writes the request compact to "request.json"
/// in its `output` directory and starts, with that file as standard input and the request's
/// `root` as working directory, in a process group of its own: the configured program with
/// its `args` and "run", or, without `config`, this executable with "adapter", `name` and
/// "run" (then `name` must be built in, else "adapter `{}` is not registered"). Its output is
/// kept as "adapter.stdout" and "adapter.stderr". The response read from standard output gets
/// `success` false when the adapter exited with another status than 0, and is validated
/// against the request (which gives its coverage files' texts to `texts`, when given, and then
/// leaves their LCOV check to the caller, as `validate` says). Every failure is an Error.
common::AdapterResponse invoke(const std::string& name, const common::AdapterConfig* config,
                               const common::AdapterRequest& request,
                               CoverageTexts* texts = nullptr);

/// One request's outcome of `invoke_each`: its validated response, or the error that stands
/// for it, and the texts of its coverage files.
struct InvokeAnswer {
  std::optional<common::AdapterResponse> response;
  std::exception_ptr error;
  CoverageTexts texts;
};

/// One run of the built-in adapter `name` that answers several requests (the cargo packages of
/// a phase that share one step): writes every request's "request.json" and runs the adapter as
/// `invoke` does for the first, whose environment names the others. The adapter answers each
/// other request in "adapter.stdout" of that request's own output directory, which also gets
/// a copy of the adapter's "adapter.stderr". Each response is validated against its own
/// request, and its exit status taken in, as `invoke` does; a response that cannot be read or
/// is refused fails its request only.
std::vector<InvokeAnswer> invoke_each(const std::string& name,
                                      const std::vector<common::AdapterRequest>& requests);

}  // namespace tolvex::adapters
