#include "tool/adapters/adapters.hpp"

#include "common/error.hpp"

namespace tolvex::adapters {

int cli(const AdapterCli&) {
  throw common::Error("the adapter subcommand is not available in this build");
}

}  // namespace tolvex::adapters
