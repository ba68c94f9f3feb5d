#pragma once

#include <signal.h>

#include <atomic>

#include "common/cancel.hpp"

namespace tolvex::adapters {

/// The process-wide cancel flag: false at start, set once by the interrupt watcher on the
/// first SIGINT, SIGTERM or SIGHUP and never cleared. The phase loop reads it between
/// packages and phases, the long stages around it between units of work, and the process
/// waiters every 25 ms, which then stop the running child.
inline std::atomic<bool>& CANCELLED = common::cancel::FLAG;

/// SIGINT, SIGTERM and SIGHUP: the signals that stop a run.
sigset_t stop_signals();

/// Ends the process by `sig`, as its default action would have done (exit status 128 + `sig`
/// where the signal does not end it).
[[noreturn]] void end_by_signal(int sig);

/// Starts the interrupt watcher: blocks SIGINT, SIGTERM and SIGHUP in the calling thread (and
/// so in every thread started after it) and starts one detached thread that waits for them.
/// The first one sets `CANCELLED`, so the run winds down and ends as cancelled; a second one
/// stops the registered children at once and ends the process by that signal. A closed
/// terminal (SIGHUP) counts like SIGTERM. Call it once, early on the main thread, before other
/// threads exist. Children started through the process module get an empty signal mask back.
/// Throws an Error with the system's message when the signals cannot be blocked.
void install_cancellation();

}  // namespace tolvex::adapters
