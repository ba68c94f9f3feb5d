#include "tool/run.hpp"

#include "common/error.hpp"
#include "tool/adapters/adapters.hpp"
#include "tool/update.hpp"

namespace tolvex {

int run(const Cli& cli) {
  if (cli.command) {
    if (auto* a = std::get_if<AdapterCli>(&*cli.command)) return adapters::cli(*a);
    if (auto* u = std::get_if<UpdateCli>(&*cli.command)) return run_update(*u);
  }
  return run_tests(cli.run);
}

int run_tests(const RunCli&) {
  throw common::Error("the test run over configuration roots is not available in this build");
}

}  // namespace tolvex
