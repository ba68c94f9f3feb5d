#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvex::common::subprocess {

/// What a finished child left behind when its output was captured.
struct Captured {
  /// The exit status, or 128 plus the signal number for a child ended by a signal.
  int status = -1;
  std::string out;
  std::string err;

  bool success() const { return status == 0; }
};

/// What waiting for a child does once the run is cancelled (`common::cancel`).
enum class OnCancel {
  /// The child gets SIGTERM, up to 30 s to end, then SIGKILL, and the call fails with the
  /// cancel error: a stop reaches a hung command at once.
  Stop,
  /// The child runs to its end: clean-up work that must still happen after a cancel.
  Finish,
};

/// What ends a child when this process ends without stopping it (a SIGKILL, an out-of-memory
/// kill).
enum class Ending {
  /// A guard process (`common::guard`) ends the child and everything it started.
  Tree,
  /// The child alone gets SIGTERM: for a quick program that starts nothing of its own (git),
  /// spared the guard's process.
  Child,
};

/// Waits up to `limit` for the child `pid` to end and returns whether it has, without reaping
/// it: an unreaped child keeps its process id, and so its group id, its own. The wait ends as
/// soon as the child does (through a pidfd where the kernel has them), so a caller checking
/// for a stop between waits loses no time on a quick child. A caught signal cuts it short.
/// A `pid` that is no child of this process counts as ended.
bool wait_exit(pid_t pid, std::chrono::milliseconds limit);

/// Runs `argv` (the program looked up on PATH unless it holds a "/") in `cwd` (none keeps the
/// current directory) with this process's standard input, output and error, and waits for its
/// end, looking for a cancel every 25 ms. The child stays in this process's group and runs
/// below a guard (`Ending::Tree`). Returns the exit status as
/// `Captured::status` counts it. Throws `common::Error` with the system's description when the
/// child cannot be started (a missing program, a missing directory), and the cancel error when
/// it was stopped by a cancel. The child starts with no blocked signals and default signal
/// actions, and is registered while it runs so that a second stop signal ends it.
///
/// With `OnCancel::Finish`, a cancel while the child still runs prints once to standard
/// error "waiting for {name}; press Ctrl-C again to abandon it" (`name` empty: the program),
/// so that a user whose first Ctrl-C seems to do nothing learns why.
int run_inherit(const std::vector<std::string>& argv,
                const std::optional<std::filesystem::path>& cwd,
                OnCancel on_cancel = OnCancel::Stop, std::string_view name = {});

/// Like `run_inherit`, but with standard input empty and standard output and error captured
/// whole (both drained together, so neither can stall the child), and `ending` saying what
/// ends the child if this process goes first.
Captured run_capture(const std::vector<std::string>& argv,
                     const std::optional<std::filesystem::path>& cwd,
                     OnCancel on_cancel = OnCancel::Stop, std::string_view name = {},
                     Ending ending = Ending::Tree);

}  // namespace tolvex::common::subprocess
