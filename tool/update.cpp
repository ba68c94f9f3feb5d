#include "tool/update.hpp"

#include "common/error.hpp"

namespace tolvex {

int run_update(const UpdateCli&) {
  throw common::Error("self-update is not available in this build");
}

}  // namespace tolvex
