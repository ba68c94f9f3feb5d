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

sigset_t stop_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}

void end_by_signal(int sig) {
  ::signal(sig, SIG_DFL);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, sig);
  ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  ::raise(sig);
  std::_Exit(128 + sig);
}

namespace {

void watch(sigset_t set) {
  int sig = 0;
  // sigwait fails only for an invalid set; either way the wait is over.
  if (sigwait(&set, &sig) != 0) sig = 0;
  common::cancel::request(sig);
  // A second stop signal means now: the children go at once and so does the tool.
  int again = 0;
  if (sigwait(&set, &again) != 0) return;
  std::fputs("tolvex-test: stopping at once\n", stderr);
  common::cancel::stop_children();
  end_by_signal(again);
}

}  // namespace

void install_cancellation() {
  sigset_t set = stop_signals();
  if (int err = pthread_sigmask(SIG_BLOCK, &set, nullptr); err != 0) {
    throw common::Error(common::os_error_text(err));
  }
  try {
    std::thread(watch, set).detach();
  } catch (const std::system_error& e) {
    std::string text = "failed to spawn thread: " + common::os_error_text(e.code()) + "\n";
    std::fputs(text.c_str(), stderr);
    std::abort();
  }
}

}  // namespace tolvex::adapters
