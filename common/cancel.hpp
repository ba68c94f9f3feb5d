#pragma once

// Cancellation of a test run: the process-wide flag that a stop signal sets, the check that
// long stages make, and the register of running children that a second stop signal ends.

#include <sys/types.h>

#include <atomic>
#include <vector>

#include "common/error.hpp"

namespace tolvex::common::cancel {

/// The process-wide cancel flag: false at start, set once when the run is asked to stop and
/// never cleared. Read it through `requested`; tests may store into it directly.
extern std::atomic<bool> FLAG;

/// Sets the flag and remembers `signal` (0 when the stop did not come from a signal), which
/// names the cause in the error of `throw_if_requested`.
void request(int signal);

/// Whether the run has been asked to stop.
bool requested();

/// The error that a stage stopped by the flag ends with: "cancelled by SIGTERM" (the signal
/// that set it), or "cancelled" when no signal is known.
Error cancelled_error();

/// Throws `cancelled_error` when the flag is set. Long stages call it between units of work
/// (a directory, a file, a request), so a stop ends them within one unit.
void throw_if_requested();

/// Registers a running child so that `stop_children` reaches it: a process id, or the
/// negative id of a process group. Call `forget_child` with the same value before reaping.
void track_child(pid_t target);
void forget_child(pid_t target);

/// Ends every registered child at once: SIGTERM, at most a second for them to go, then
/// SIGKILL to what is left. Used when a second stop signal asks the tool to quit now.
void stop_children();

/// The processes of process group `group` that still run (zombies left out), except
/// `except`; found by listing /proc.
std::vector<pid_t> group_members(pid_t group, pid_t except);

}  // namespace tolvex::common::cancel
