#pragma once

#include <atomic>

namespace tolvex::adapters {

/// The process-wide cancel flag: false at start, set once by the interrupt watcher on the
/// first SIGINT or SIGTERM and never cleared. The phase loop reads it between packages and
/// phases; the process waiter reads it every 25 ms and then stops the running child.
extern std::atomic<bool> CANCELLED;

/// Starts the interrupt watcher: blocks SIGINT and SIGTERM in the calling thread (and so in
/// every thread started after it) and starts one detached thread that waits for either signal
/// and then sets `CANCELLED`. From then on these signals no longer end the process; later ones
/// stay pending and do nothing. Call it once, early on the main thread, before other threads
/// exist. Children started through the process module get an empty signal mask back.
/// Throws an Error with the system's message when the signals cannot be blocked.
void install_cancellation();

}  // namespace tolvex::adapters
