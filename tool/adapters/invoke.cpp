#include "tool/adapters/invoke.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "common/error.hpp"
#include "common/fs.hpp"
#include "tool/adapters/adapters.hpp"
#include "tool/adapters/process.hpp"

namespace tolvex::adapters {

namespace {

std::filesystem::path own_executable() {
  std::error_code ec;
  std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) throw common::Error(common::os_error_text(ec));
  return self;
}

}  // namespace

common::AdapterResponse invoke(const std::string& name, const common::AdapterConfig* config,
                               const common::AdapterRequest& request, CoverageTexts* texts) {
  common::fs::create_dirs(request.output);
  process::Command command;
  uint64_t timeout = BUILTIN_TIMEOUT_SECS;
  if (config) {
    command.program = config->command;
    command.args = config->args;
    command.args.push_back("run");
    timeout = config->timeout_secs;
  } else {
    if (std::find(std::begin(BUILTIN_ADAPTERS), std::end(BUILTIN_ADAPTERS), name) ==
        std::end(BUILTIN_ADAPTERS)) {
      throw common::error("adapter `{}` is not registered", name);
    }
    command.program = own_executable().string();
    command.args = {"adapter", name, "run"};
  }
  std::filesystem::path request_file = request.output / "request.json";
  common::fs::write_file_replaced(request_file, common::request_to_json_text(request));
  command.stdin_file = request_file;
  command.cwd = request.root;
  command.guarded = true;

  int status =
      process::capture_status(std::move(command), request.output / "adapter", timeout, true);

  // The adapter's own files may have been swapped for a link or a FIFO while it ran: only a
  // regular file is read, and opening never waits.
  std::filesystem::path stdout_file = request.output / "adapter.stdout";
  std::string out = common::with_context(
      fmt::format("read {}", common::fs::path_text(stdout_file)),
      [&] { return common::fs::read_regular(stdout_file, MAX_RESPONSE_BYTES + 1); });
  if (out.size() > MAX_RESPONSE_BYTES) throw common::Error("adapter response exceeds 32 MiB");
  common::AdapterResponse response = common::with_context(
      "invalid adapter JSON response", [&] { return common::response_from_json_text(out); });
  if (status != 0) {
    // An answer of success from an adapter that then failed is not believed; its exit is the
    // cause, said before the adapter's own diagnostics.
    response.success = false;
    response.diagnostics.insert(
        response.diagnostics.begin(),
        fmt::format("adapter exited with status {}; see {}", status,
                    common::fs::path_text(request.output / "adapter.stderr")));
  }
  validate(request, response, texts);
  return response;
}

}  // namespace tolvex::adapters
