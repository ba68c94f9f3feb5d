#include "tool/adapters/invoke.hpp"

#include <fcntl.h>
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

// Reads at most `limit` bytes, however much more the file holds or keeps getting.
std::string read_at_most(const std::filesystem::path& p, uint64_t limit) {
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw common::Error(common::os_error_text(errno));
  std::string out;
  char buf[65536];
  while (out.size() < limit) {
    size_t want = std::min<uint64_t>(sizeof buf, limit - out.size());
    ssize_t n = ::read(fd, buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      throw common::Error(common::os_error_text(err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace

common::AdapterResponse invoke(const std::string& name, const common::AdapterConfig* config,
                               const common::AdapterRequest& request) {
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
  common::fs::write_file(request_file, common::request_to_json_text(request));
  command.stdin_file = request_file;
  command.cwd = request.root;

  bool ok = process::capture(std::move(command), request.output / "adapter", timeout, true);

  std::string out = read_at_most(request.output / "adapter.stdout", MAX_RESPONSE_BYTES + 1);
  if (out.size() > MAX_RESPONSE_BYTES) throw common::Error("adapter response exceeds 32 MiB");
  common::AdapterResponse response = common::with_context(
      "invalid adapter JSON response", [&] { return common::response_from_json_text(out); });
  if (!ok) response.success = false;
  validate(request, response);
  return response;
}

}  // namespace tolvex::adapters
