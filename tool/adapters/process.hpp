#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/adapter.hpp"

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
  /// Runs the child below a guard process that outlives the tool: whatever the child starts
  /// stays below the guard (a child subreaper), also what leaves its process group or session,
  /// and the guard ends all of it when the child has exited (the leftover warning), when the
  /// child is stopped, and when the tool ends in any way, even by SIGKILL. For a child that
  /// runs programs nobody else stops: an external adapter. Implies a process group of its own.
  bool guarded = false;
};

/// Longest wait between two looks at the stop flag and the clock while a child runs; the
/// child's own end is seen at once.
inline constexpr std::chrono::milliseconds POLL_INTERVAL{25};
/// The same while a stopped child is given time to end.
inline constexpr std::chrono::milliseconds GRACE_POLL_INTERVAL{50};
/// Whole seconds of grace after the stop request that may pass before the kill.
inline constexpr int64_t GRACE_SECS = 29;
/// The shorter grace a step gets when the adapter process itself is being stopped, so that
/// the step is gone before the parent's own grace for the adapter runs out.
inline constexpr int64_t FORWARDED_GRACE_SECS = 19;
/// Time-out of every tool step that `run` starts.
inline constexpr uint64_t STEP_TIMEOUT_SECS = 1800;

/// Runs `command` with its standard output and standard error in the files `log_base` with
/// the extensions "stdout" and "stderr" (created or truncated, parents created), and waits for its
/// end, looking at the stop flag every 25 ms. Returns true when the child exited with status 0,
/// false for any other exit. When `timeout_secs` whole seconds have passed or `CANCELLED` is set,
/// the child is stopped (with `own_group`: SIGTERM to its group, up to 30 s of grace, then SIGKILL
/// to the group and to the child) and the call fails with "test process cancelled or exceeded {}s;
/// see {}". With `own_group` the child leads a new process group, so a terminal's interrupt
/// does not reach it and the stop reaches everything it started; and when the child exits by
/// itself, whatever it left running in its group gets SIGTERM, the grace period and SIGKILL
/// before the child is reaped, with the warning "leftover processes of {} were stopped". The
/// child starts with an empty signal mask and default signal dispositions, and gets SIGTERM
/// when the calling thread ends (PR_SET_PDEATHSIG). Once `CANCELLED` is set nothing is
/// started: the call fails at once with the same error.
bool capture(Command command, const stdfs::path& log_base, uint64_t timeout_secs, bool own_group);

/// `capture`, returning the child's exit status (128 plus the signal number for a child that
/// a signal ended) instead of whether it was 0.
int capture_status(Command command, const stdfs::path& log_base, uint64_t timeout_secs,
                   bool own_group);

/// The leftover warnings that the tool steps of this process gave so far (each also went to
/// standard error), emptied: a built-in adapter adds them to its response so that they reach
/// the user's terminal, not only the adapter's log.
std::vector<std::string> take_step_warnings();

/// Whether a response diagnostic is the leftover warning of a tool step.
bool is_leftover_warning(std::string_view diagnostic);

/// Makes this process pass SIGTERM, SIGINT and SIGHUP on to the process group of the step
/// that `capture` is running (started with `own_group`), stop that step, and then end by the
/// same signal; with no step running the signal ends the process at once, as by default. A
/// second stop signal kills the step's group and ends the process at once. The adapter
/// process uses it so that a stop of its own group reaches its steps' groups.
void forward_stop_signals();

/// The host directory that container execution mounts at "/workspace": the nearest of the
/// request's `root` and its ancestors that holds a ".git" directory, else the root itself.
stdfs::path mount_root(const common::AdapterRequest& request);

/// Under container execution, `text` with every occurrence of the mount root's text replaced
/// by "/workspace" (a plain substring replacement); under local execution `text` unchanged.
std::string mapped(const common::AdapterRequest& request, std::string_view text);

/// The command that runs `program` with `args` for the request's execution mode: on the host
/// in the request's `cwd` with its `env` added, or as "docker run" of the image in
/// `options.image` with the mount root at "/workspace". Environment values reach the
/// container as "-e NAME" with the value in docker's own environment, never on its command
/// line. Fails with "container execution requires options.image".
Command command_for(const common::AdapterRequest& request, const std::string& program,
                    const std::vector<std::string>& args);

/// Runs one tool step of a built-in adapter: `command_for`, then `capture` with the log base
/// `output`/`label`, a time-out of 1800 s and a process group of the step's own, while this
/// process passes a stop it receives on to that group (`forward_stop_signals`). Returns true
/// when the tool exited with status 0.
bool run(const common::AdapterRequest& request, const std::string& program,
         const std::vector<std::string>& args, const std::string& label);

/// `run`, returning the tool's exit status (as `capture_status` counts it), so that an adapter
/// can say how its tool ended.
int run_status(const common::AdapterRequest& request, const std::string& program,
               const std::vector<std::string>& args, const std::string& label);

}  // namespace tolvex::adapters::process
