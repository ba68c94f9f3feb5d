#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace tolvex::common::guard {

/// What a child needs to become the command, all made before it starts: it only makes system
/// calls until it execs.
struct ChildPlan {
  pid_t parent = 0;
  bool own_group = false;
  const char* cwd = nullptr;  // none: the tool's own
  int in = -1, out = -1, err = -1;
  int report = -1;  // the write end of the pipe that carries the error of a failed start
  const char* program = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
};

/// Starts the child of `plan` sharing this process's memory until it execs, as vfork does:
/// unlike fork, no page table of a tool holding hundreds of MB is copied. The child gets
/// SIGTERM when the calling thread ends, default signal actions and an empty mask. Returns
/// the child's id, or -1 and the error. Call it with every signal blocked.
std::pair<pid_t, int> start_child(ChildPlan& plan);

/// The program's path as execve takes it: unchanged when it names a path (execve then reads
/// a relative one from the child's directory), else the first executable regular file of that
/// name on `path_var` ("/bin:/usr/bin" without one), else the first regular file of that name
/// (so that the start fails with "Permission denied", as execvp's does); none when there is none.
std::optional<std::string> resolve_program(const std::string& program,
                                           const std::optional<std::string>& path_var,
                                           const std::string& cwd);

/// How a guard treats its child's tree.
struct GuardOptions {
  /// The guard leads a process group of its own and the child another (an adapter, which a
  /// terminal's interrupt must not reach); otherwise both stay in this process's group.
  bool own_group = true;
  /// What the child leaves running when it exits by itself is ended too, and reported;
  /// otherwise it runs on (a browser that an opener started).
  bool end_leftovers = true;
  /// Grace of a stop before the kill.
  int64_t grace_ns = 30'000'000'000;
  /// The same once this process has gone or let the guard go.
  int64_t quick_grace_ns = 2'000'000'000;
};

struct GuardMemory;

/// A child running below a guard: a process between this one and the child that can outlive
/// this one. It is a child subreaper, so whatever the child starts stays below it even after
/// its parent ends or it leaves its group and session, and it ends that whole tree when asked,
/// when the child has exited (with `end_leftovers`), and when this process's end of its
/// control pipe closes: also when this process is killed outright, which no handler sees.
struct Guarded {
  pid_t guard = -1;
  pid_t child = -1;
  int control = -1;  // write end: "s" asks for a stop, closing it for an end at once
  int report = -1;   // read end of the guard's records
  GuardMemory* memory = nullptr;

  Guarded() = default;
  Guarded(Guarded&& other) noexcept;
  Guarded& operator=(Guarded&&) = delete;
  Guarded(const Guarded&) = delete;
  /// Closes the pipes; the guard, if it still runs, then ends the tree at once. Its memory is
  /// kept unless `finish` has reaped it.
  ~Guarded();
};

/// Starts `child` below a guard. `child.parent`, `child.report` and `child.own_group` are set
/// here. Throws `common::Error` with the system's description when the guard or the child
/// cannot be started (a program that is missing or cannot be run).
Guarded start_guarded(ChildPlan child, const GuardOptions& options);

/// Asks the guard to stop the child's tree: SIGTERM to all of it; the guard keeps waiting for
/// it. False when the guard could not be told.
bool ask_stop(const Guarded& guarded);

/// Lets the guard go: it ends what is left of the tree after the quick grace.
void let_go(Guarded& guarded);

/// How a guarded child ended, once its guard has.
struct GuardEnd {
  /// The child's wait status; none when the guard could not say (it was killed).
  std::optional<int> status;
  /// The child left processes running, which were stopped.
  bool leftovers = false;
};

/// Waits for the guard to end (it ends with the child and whatever it left behind), reaps it
/// and reads what it reported.
GuardEnd finish(Guarded& guarded);

}  // namespace tolvex::common::guard
