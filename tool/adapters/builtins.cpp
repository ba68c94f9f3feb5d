/*
 * Runs the tool's bundled adapters by name and maps the paths they report. run and run_each give
 * each adapter a prepared copy from working_request and never the caller's request. Only cargo may
 * take several requests at once, all passed to cargo_each. error_response wraps an Error's joined
 * chain as a failed response. source_path and build_dir place files relative to a request's root,
 * mount and cwd.
 */
#include "tool/adapters/builtins.hpp"

#include "common/error.hpp"
#include "common/fs.hpp"
#include "tool/adapters/adapters.hpp"
#include "tool/adapters/cargo.hpp"
#include "tool/adapters/command.hpp"
#include "tool/adapters/jvm.hpp"
#include "tool/adapters/native.hpp"
#include "tool/adapters/node.hpp"
#include "tool/adapters/process.hpp"

namespace tolvex::adapters::builtins {

namespace {

// The working copy of a request that a built-in adapter runs with.
common::AdapterRequest working_request(const common::AdapterRequest& request) {
  common::AdapterRequest work = request;
  // Made before run checks the adapter name, so an unknown name still leaves this directory; a
  // failure here throws with the system's message.
  common::fs::create_dirs(work.output);
  work.env.insert_or_assign("TOLVEX_TEST_PHASE", work.phase);
  work.env.insert_or_assign("TOLVEX_TEST_ADAPTER_OUTPUT", common::fs::path_text(work.output));
  return work;
}

}  // namespace

common::AdapterResponse error_response(const common::Error& error) {
  common::AdapterResponse response;
  response.protocol = common::PROTOCOL_VERSION;
  response.success = false;
  response.diagnostics.push_back(error.joined());
  return response;
}

std::vector<common::AdapterResponse> run_each(const std::string& name,
                                              const std::vector<common::AdapterRequest>& requests) {
  if (requests.size() == 1) return {run(name, requests.front())};
  // Several requests reach only cargo; any other name throws before any directory is created.
  if (name != "cargo") throw common::error("adapter {} answers one request a run", name);
  std::vector<common::AdapterRequest> works;
  for (const common::AdapterRequest& request : requests) works.push_back(working_request(request));
  return cargo_each(std::move(works));
}

common::AdapterResponse run(const std::string& name, const common::AdapterRequest& request) {
  common::AdapterRequest work = working_request(request);
  if (name == "cargo") return cargo(std::move(work));
  if (name == "maven" || name == "gradle") return jvm(name, work);
  if (name == "vitest" || name == "playwright") return node(name, std::move(work));
  if (name == "command") return command(work);
  if (name == "cmake") return native(std::move(work));
  throw common::error("unknown bundled adapter {}", name);
}

std::filesystem::path source_path(const common::AdapterRequest& request, std::string_view text) {
  constexpr std::string_view prefix = "/workspace/";
  // The prefix needs its slash: "/workspace" and "/workspaces/x" are kept as given, while
  // "/workspace/" maps to the mount root itself.
  std::filesystem::path path = text.starts_with(prefix)
                                   ? process::mount_root(request) / text.substr(prefix.size())
                                   : std::filesystem::path(text);
  if (path.is_absolute()) return path;
  // A relative text, even an empty one, is joined to cwd, so "" gives cwd with a trailing
  // separator.
  return request.cwd / path;
}

std::string source_path_text(const common::AdapterRequest& request, std::string_view text) {
  // An absolute path outside the mount is its own host path, as most reported paths are: the
  // phases page asks this of every source of every run.
  if (text.starts_with('/') && !text.starts_with("/workspace/")) return std::string(text);
  return source_path(request, text).native();
}

std::filesystem::path build_dir(const common::AdapterRequest& request) {
  // dir_name encodes each name, so package "../../x" becomes the single component "..%2F..%2Fx"
  // and stays inside the tree.
  return request.root / "target" / "tolvex-test" / "build" / dir_name(request.project, "project") /
         dir_name(request.package, "package") / dir_name(request.phase, "phase");
}

}  // namespace tolvex::adapters::builtins
