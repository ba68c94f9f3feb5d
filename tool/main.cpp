#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "common/parallel.hpp"
#include "tool/cli.hpp"
#include "tool/logging.hpp"
#include "tool/run.hpp"

int main(int argc, char** argv) {
  using namespace tolvex;
  // The phase loop's imports take and free parts of a megabyte at a time; the stages after it
  // free what it held (see `run_phase_loop`).
  common::parallel::keep_freed_pages_for(std::chrono::milliseconds(1));
  std::vector<std::string> args(argv, argv + argc);
  CliParse parsed = parse_cli(strip_cargo_word(std::move(args)));
  if (!parsed.cli) {
    std::fputs(parsed.out.c_str(), stdout);
    std::fputs(parsed.err.c_str(), stderr);
    return parsed.exit_status;
  }
  // The adapter subcommand answers on standard output, so its log events must not go there.
  bool adapter_role =
      parsed.cli->command && std::holds_alternative<AdapterCli>(*parsed.cli->command);
  install_logging(adapter_role ? LogTarget::Stderr : LogTarget::Stdout);
  try {
    int status = run(*parsed.cli);
    std::fflush(stdout);
    return status;
  } catch (...) {
    common::Error e = common::current_error();
    std::fflush(stdout);
    std::string text = common::format_fatal(e);
    std::fwrite(text.data(), 1, text.size(), stderr);
    return 1;
  }
}
