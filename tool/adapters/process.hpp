#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvex::adapters::process {

namespace stdfs = std::filesystem;

/// A child process to start: everything about it except where its output goes and how long
/// it may run, which `capture` decides.
struct Command {
  /// The program: a path when it holds a "/", otherwise looked up on the child's PATH.
  std::string program;
  std::vector<std::string> args;
  /// Working directory; none keeps the tool's own.
  std::optional<stdfs::path> cwd;
  /// Variables added to the tool's own environment, replacing those of the same name.
  std::map<std::string, std::string> env;
  /// File given as standard input; none gives the null device.
  std::optional<stdfs::path> stdin_file;
};

/// Poll interval while a child runs.
inline constexpr std::chrono::milliseconds POLL_INTERVAL{25};
/// Poll interval while a stopped child is given time to end.
inline constexpr std::chrono::milliseconds GRACE_POLL_INTERVAL{50};
/// Whole seconds of grace after the stop request that may pass before the kill.
inline constexpr int64_t GRACE_SECS = 29;
/// The shorter grace a step gets when the adapter process itself is being stopped, so that
/// the step is gone before the parent's own grace for the adapter runs out.
inline constexpr int64_t FORWARDED_GRACE_SECS = 19;
/// Time-out of every tool step that `run` starts.
inline constexpr uint64_t STEP_TIMEOUT_SECS = 1800;

/// Runs `command` with its standard output and standard error in the files `log_base` with
/// the extensions "stdout" and "stderr" (created or truncated, parents created), and waits by
/// polling every 25 ms. Returns true when the child exited with status 0, false for any other
/// exit. When `timeout_secs` whole seconds have passed or `CANCELLED` is set, the child is
/// stopped (with `own_group`: SIGTERM to its group, up to 30 s of grace, then SIGKILL to the
/// group and to the child) and the call fails with "test process cancelled or exceeded {}s;
/// see {}". With `own_group` the child leads a new process group, so a terminal's interrupt
/// does not reach it and the stop reaches everything it started. The child starts with an
/// empty signal mask and default signal dispositions.
bool capture(Command command, const stdfs::path& log_base, uint64_t timeout_secs, bool own_group);

/// Makes this process pass SIGTERM and SIGINT on to the process group of the step that
/// `capture` is running (started with `own_group`), stop that step, and then end by the same
/// signal; with no step running the signal ends the process at once, as by default. The
/// adapter process uses it so that a stop of its own group reaches its steps' groups.
void forward_stop_signals();

}  // namespace tolvex::adapters::process
