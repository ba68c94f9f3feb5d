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

// The adapter's command line and time-out, with `request`'s "request.json" as standard input.
process::Command adapter_command(const std::string& name, const common::AdapterConfig* config,
                                 const common::AdapterRequest& request, uint64_t& timeout) {
  process::Command command;
  timeout = BUILTIN_TIMEOUT_SECS;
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
  command.stdin_file = request.output / "request.json";
  command.cwd = request.root;
  command.guarded = true;
  return command;
}

void write_request(const common::AdapterRequest& request) {
  common::fs::create_dirs(request.output);
  common::fs::write_file_replaced(request.output / "request.json",
                                  common::request_to_json_text(request));
}

// The response in `answer` (the adapter's standard output, or the file it wrote for another
// request) for `request`, with the adapter's exit status taken in, validated.
common::AdapterResponse read_response(const common::AdapterRequest& request,
                                      const std::filesystem::path& answer, int status,
                                      const std::filesystem::path& adapter_log,
                                      CoverageTexts* texts) {
  // The adapter's own files may have been swapped for a link or a FIFO while it ran: only a
  // regular file is read, and opening never waits.
  std::string out = common::with_context(
      fmt::format("read {}", common::fs::path_text(answer)),
      [&] { return common::fs::read_regular(answer, MAX_RESPONSE_BYTES + 1); });
  if (out.size() > MAX_RESPONSE_BYTES) throw common::Error("adapter response exceeds 32 MiB");
  common::AdapterResponse response = common::with_context(
      "invalid adapter JSON response", [&] { return common::response_from_json_text(out); });
  if (status != 0) {
    // An answer of success from an adapter that then failed is not believed; its exit is the
    // cause, said before the adapter's own diagnostics.
    response.success = false;
    response.diagnostics.insert(response.diagnostics.begin(),
                                fmt::format("adapter exited with status {}; see {}", status,
                                            common::fs::path_text(adapter_log)));
  }
  validate(request, response, texts);
  return response;
}

}  // namespace

common::AdapterResponse invoke(const std::string& name, const common::AdapterConfig* config,
                               const common::AdapterRequest& request, CoverageTexts* texts) {
  common::fs::create_dirs(request.output);
  uint64_t timeout = 0;
  process::Command command = adapter_command(name, config, request, timeout);
  write_request(request);
  int status =
      process::capture_status(std::move(command), request.output / "adapter", timeout, true);
  return read_response(request, request.output / "adapter.stdout", status,
                       request.output / "adapter.stderr", texts);
}

std::vector<InvokeAnswer> invoke_each(const std::string& name,
                                      const std::vector<common::AdapterRequest>& requests) {
  std::vector<InvokeAnswer> answers(requests.size());
  if (requests.empty()) return answers;
  const common::AdapterRequest& first = requests.front();
  int status = 0;
  try {
    uint64_t timeout = 0;
    process::Command command = adapter_command(name, nullptr, first, timeout);
    for (const common::AdapterRequest& request : requests) write_request(request);
    // The others' answers of an earlier run are never taken for this one's.
    for (size_t i = 1; i < requests.size(); ++i) {
      std::error_code ec;
      std::filesystem::remove(requests[i].output / "adapter.stdout", ec);
    }
    status = process::capture_status(std::move(command), first.output / "adapter", timeout, true);
  } catch (const std::exception&) {
    for (InvokeAnswer& answer : answers) answer.error = std::current_exception();
    return answers;
  }
  const std::filesystem::path log = first.output / "adapter.stderr";
  for (size_t i = 0; i < requests.size(); ++i) {
    const common::AdapterRequest& request = requests[i];
    try {
      if (i > 0) {
        // The one adapter's log beside each answer it wrote.
        std::filesystem::copy_file(log, request.output / "adapter.stderr",
                                   std::filesystem::copy_options::overwrite_existing);
      }
      answers[i].response = read_response(request, request.output / "adapter.stdout", status,
                                          request.output / "adapter.stderr", &answers[i].texts);
    } catch (const std::exception&) {
      answers[i].error = std::current_exception();
    }
  }
  return answers;
}

}  // namespace tolvex::adapters
