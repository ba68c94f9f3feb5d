#include "tool/adapters/interrupt.hpp"

#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <system_error>
#include <thread>

#include "common/error.hpp"

namespace tolvex::adapters {

std::atomic<bool> CANCELLED{false};

namespace {

sigset_t stop_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

void install_cancellation() {
  sigset_t set = stop_signals();
  if (int err = pthread_sigmask(SIG_BLOCK, &set, nullptr); err != 0) {
    throw common::Error(common::os_error_text(err));
  }
  try {
    std::thread([set] {
      int sig = 0;
      // sigwait fails only for an invalid set; either way the wait is over.
      sigwait(&set, &sig);
      CANCELLED.store(true, std::memory_order_seq_cst);
    }).detach();
  } catch (const std::system_error& e) {
    std::string text = "failed to spawn thread: " + common::os_error_text(e.code()) + "\n";
    std::fputs(text.c_str(), stderr);
    std::abort();
  }
}

}  // namespace tolvex::adapters
