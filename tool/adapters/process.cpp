#include "tool/adapters/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <spdlog/spdlog.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <utility>
#include <thread>

#include "common/cancel.hpp"
#include "common/env.hpp"
#include "common/error.hpp"
#include "common/fs.hpp"
#include "common/subprocess.hpp"
#include "tool/adapters/interrupt.hpp"

extern char** environ;

namespace tolvex::adapters::process {

namespace {

using Clock = std::chrono::steady_clock;

// The process group of the step that is running while stop signals are forwarded, 0 when
// none is; read by the signal handler.
std::atomic<pid_t> step_group{0};
// The stop signal received while forwarding, 0 when none came.
std::atomic<int> stop_signal{0};
std::atomic<bool> forwarding{false};

// The leftover warnings of this process's tool steps, kept for the adapter's response: the
// adapter's own standard error reaches only its log.
std::mutex step_warnings_lock;
std::vector<std::string> step_warnings;

constexpr std::string_view kLeftoverPrefix = "leftover processes of ";

static_assert(std::atomic<pid_t>::is_always_lock_free && std::atomic<int>::is_always_lock_free);

void on_stop_signal(int sig) {
  int saved = errno;
  int before = stop_signal.exchange(sig);
  pid_t group = step_group.load();
  if (group > 0 && before == 0) {
    ::kill(-group, sig);
  } else {
    // No step runs, or this is the second stop: the step's group goes at once, and this
    // process ends the way the default disposition would, once the handler returns.
    if (group > 0) ::kill(-group, SIGKILL);
    ::signal(sig, SIG_DFL);
    ::raise(sig);
  }
  errno = saved;
}

// Ends this process by the stop signal it received while forwarding, if one came.
void end_if_stopped() {
  int sig = stop_signal.load();
  if (sig == 0) return;
  std::fflush(nullptr);
  end_by_signal(sig);
}

// Publishes the running step's group with the stop signals held back, so that a signal
// arriving in between is forwarded to the right group or to none.
void set_step_group(pid_t group) {
  sigset_t set = stop_signals(), old;
  ::pthread_sigmask(SIG_BLOCK, &set, &old);
  step_group.store(group);
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

[[noreturn]] void throw_os(int err) { throw common::Error(common::os_error_text(err)); }

int open_or_throw(const stdfs::path& p, int flags) {
  int fd = ::open(p.c_str(), flags | O_CLOEXEC, 0666);
  if (fd < 0) throw_os(errno);
  return fd;
}

// Closes a file descriptor when it goes out of scope.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// The program's path as execve takes it: unchanged when it names a path (execve then reads
// a relative one from the child's directory), else the first executable regular file of that
// name on `path_var`.
std::optional<std::string> resolve_program(const std::string& program,
                                           const std::optional<std::string>& path_var,
                                           const std::string& cwd) {
  if (program.empty()) return std::nullopt;
  if (program.find('/') != std::string::npos) return program;
  std::string dirs = path_var.value_or("/bin:/usr/bin");
  size_t start = 0;
  while (true) {
    size_t colon = dirs.find(':', start);
    std::string dir = dirs.substr(start, colon == std::string::npos ? colon : colon - start);
    std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + program;
    // A relative entry names a directory below the one the child will run in.
    if (candidate[0] != '/' && !cwd.empty()) candidate = cwd + "/" + candidate;
    struct stat st{};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  return std::nullopt;
}

// Whether the child has ended, without reaping it: an unreaped child keeps its process id,
// and so its group id, from being used again.
bool has_exited(pid_t pid) {
  while (true) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0) {
      return info.si_pid == pid;
    }
    if (errno != EINTR) throw_os(errno);
  }
}

int reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) throw_os(errno);
  }
  return status;
}

// What a child needs to become the command, all made before it starts.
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

// The kernel's form of a signal action, for resetting handlers without the library.
struct KernelSigaction {
  void* handler = nullptr;  // SIG_DFL
  unsigned long flags = 0;
  void* restorer = nullptr;
  uint64_t mask = 0;
};

// A system call made without the C library: the result, or the negated error number. A child
// that shares the tool's memory runs with the calling thread's thread-local storage, so it
// must not set `errno` (the library's wrapper would, in the tool's thread) or take any lock.
#define TOLVEX_NO_HOOKS __attribute__((no_sanitize("address", "undefined"), no_stack_protector))
TOLVEX_NO_HOOKS inline long raw(long n, long a = 0, long b = 0, long c = 0, long d = 0,
                                long e = 0, long f = 0) {
  long ret;
  register long r10 asm("r10") = d;
  register long r8 asm("r8") = e;
  register long r9 asm("r9") = f;
  asm volatile("syscall"
               : "=a"(ret)
               : "a"(n), "D"(a), "S"(b), "d"(c), "r"(r10), "r"(r8), "r"(r9)
               : "rcx", "r11", "memory");
  return ret;
}

// The child until exec. It shares the tool's memory (the tool, or the guard below, waits
// meanwhile), so it makes raw system calls only: no library state, lock or sanitizer hook is
// touched.
TOLVEX_NO_HOOKS int child_main(void* arg) {
  const ChildPlan& plan = *static_cast<const ChildPlan*>(arg);
  // The child is told when its parent goes away, however it ends (even by SIGKILL); a parent
  // that died before this point is noticed by the changed parent id.
  if (raw(SYS_prctl, PR_SET_PDEATHSIG, SIGTERM) != 0 || raw(SYS_getppid) != plan.parent) {
    raw(SYS_exit_group, 127);
  }
  // Handlers go back to the default before any signal is let in.
  KernelSigaction deflt;
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) {
      raw(SYS_rt_sigaction, sig, reinterpret_cast<long>(&deflt), 0, sizeof deflt.mask);
    }
  }
  uint64_t none = 0;
  raw(SYS_rt_sigprocmask, SIG_SETMASK, reinterpret_cast<long>(&none), 0, sizeof none);
  if (plan.own_group) raw(SYS_setpgid, 0, 0);
  long failure = 0;
  if (plan.cwd) failure = raw(SYS_chdir, reinterpret_cast<long>(plan.cwd));
  // Each descriptor becomes the child's standard one, kept open across exec. (Plain code only:
  // in an unoptimised build a helper would be an instrumented call.)
  const int fds[3] = {plan.in, plan.out, plan.err};
  for (int target = 0; target < 3 && failure >= 0; ++target) {
    failure = fds[target] == target ? raw(SYS_fcntl, target, F_SETFD, 0)
                                    : raw(SYS_dup3, fds[target], target, 0);
  }
  if (failure >= 0) {
    failure = raw(SYS_execve, reinterpret_cast<long>(plan.program),
                  reinterpret_cast<long>(plan.argv), reinterpret_cast<long>(plan.envp));
  }
  int error = static_cast<int>(-failure);
  raw(SYS_write, plan.report, reinterpret_cast<long>(&error), sizeof error);
  raw(SYS_exit_group, 127);
  return 127;
}

constexpr size_t kStack = 256 << 10;

// Starts the child of `plan` sharing our memory until it execs, as vfork does: unlike fork,
// no page table of a tool holding hundreds of MB is copied, and no page it writes afterwards
// faults. Returns the child's id, or -1 and the error.
std::pair<pid_t, int> start_child(ChildPlan& plan) {
  void* stack = ::mmap(nullptr, kStack, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (stack == MAP_FAILED) return {-1, errno};
  pid_t pid = ::clone(child_main, static_cast<char*>(stack) + kStack,
                      CLONE_VM | CLONE_VFORK | SIGCHLD, &plan);
  int error = errno;
  ::munmap(stack, kStack);
  return {pid, error};
}

// ---- the guard ------------------------------------------------------------------------------
//
// An adapter runs below a guard: a process between the tool and the adapter that can outlive
// the tool. It is a child subreaper, so whatever the adapter starts stays below it even
// after its parent ends or it leaves its group and session, and it ends that whole tree when the
// tool asks, when the adapter has exited (leftovers), and when the tool's end of its control
// pipe closes: also when the tool is killed outright, which no signal handler sees.
//
// The guard shares the tool's memory (a copy of it would cost what starting by vfork saves),
// never calls the C library and touches nothing but its own plan and stack. It reports on a
// pipe in records of two numbers.

enum GuardReport : int32_t {
  kStarted = 1,      // value: the adapter's process id
  kStartFailed = 2,  // value: the error number
  kExited = 3,       // value: the adapter's wait status
  kLeftovers = 4,    // the adapter left processes running, which were stopped
};

struct GuardPlan {
  ChildPlan child;     // the adapter; `parent`, `report` and the descriptors are set by the guard
  int control = -1;    // read end: "s" asks for a stop, end of file for an end at once
  bool control_closed = false;
  int report = -1;     // write end of the report pipe
  void* child_stack = nullptr;  // kStack bytes for starting the adapter
  int64_t grace_ns = 0;         // grace of a stop before the kill
  int64_t quick_grace_ns = 0;   // the same once the tool is gone
  pid_t* pids = nullptr;        // room for `room` process ids and their parents
  pid_t* parents = nullptr;
  size_t room = 0;
};

TOLVEX_NO_HOOKS int64_t guard_now_ns() {
  struct timespec t{};
  raw(SYS_clock_gettime, CLOCK_MONOTONIC, reinterpret_cast<long>(&t));
  return int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec;
}

TOLVEX_NO_HOOKS void guard_report(const GuardPlan& g, int32_t kind, int32_t value) {
  int32_t record[2] = {kind, value};
  raw(SYS_write, g.report, reinterpret_cast<long>(record), sizeof record);
}

// The parent id in the text of /proc/<pid>/stat: the second field after the command name,
// whose closing parenthesis is the last one.
TOLVEX_NO_HOOKS pid_t stat_parent(const char* text, long size) {
  long close = -1;
  for (long i = 0; i < size; ++i) {
    if (text[i] == ')') close = i;
  }
  if (close < 0) return -1;
  long i = close + 1;
  while (i < size && text[i] == ' ') ++i;
  char state = i < size ? text[i] : 'X';
  if (state == 'Z' || state == 'X') return -1;  // a zombie runs nothing
  ++i;
  while (i < size && text[i] == ' ') ++i;
  pid_t parent = 0;
  while (i < size && text[i] >= '0' && text[i] <= '9') parent = parent * 10 + (text[i++] - '0');
  return parent;
}

// Signals every process below the guard: its children and theirs, found by the parent ids
// in /proc. Returns how many were found.
TOLVEX_NO_HOOKS size_t guard_signal_tree(const GuardPlan& g, pid_t self, int sig) {
  size_t count = 0;
  long dir = raw(SYS_openat, AT_FDCWD, reinterpret_cast<long>("/proc"),
                 O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return 0;
  alignas(8) char entries[8192];
  while (count < g.room) {
    long got = raw(SYS_getdents64, dir, reinterpret_cast<long>(entries), sizeof entries);
    if (got <= 0) break;
    for (long at = 0; at < got && count < g.room;) {
      // struct linux_dirent64: inode (8), offset (8), record length (2), type (1), name.
      unsigned short length = *reinterpret_cast<unsigned short*>(entries + at + 16);
      const char* name = entries + at + 19;
      at += length;
      pid_t pid = 0;
      bool number = name[0] != '\0';
      for (const char* c = name; *c; ++c) {
        if (*c < '0' || *c > '9') number = false;
        pid = pid * 10 + (*c - '0');
      }
      if (!number || pid == self) continue;
      char path[40];
      int n = 0;
      for (const char* c = "/proc/"; *c; ++c) path[n++] = *c;
      for (const char* c = name; *c && n < 30; ++c) path[n++] = *c;
      for (const char* c = "/stat"; *c; ++c) path[n++] = *c;
      path[n] = '\0';
      long fd = raw(SYS_openat, AT_FDCWD, reinterpret_cast<long>(path), O_RDONLY | O_CLOEXEC);
      if (fd < 0) continue;
      char text[512];
      long size = raw(SYS_read, fd, reinterpret_cast<long>(text), sizeof text);
      raw(SYS_close, fd);
      if (size <= 0) continue;
      pid_t parent = stat_parent(text, size);
      if (parent <= 0) continue;
      g.pids[count] = pid;
      g.parents[count] = parent;
      ++count;
    }
  }
  raw(SYS_close, dir);
  // Marks the guard's descendants by growing the set from the guard down, one level a round.
  // The processes without a parent (the first ones of the system) were left out above.
  constexpr pid_t kTaken = -1;
  size_t found = 0;
  bool grew = true;
  while (grew) {
    grew = false;
    for (size_t i = 0; i < count; ++i) {
      if (g.parents[i] == kTaken) continue;
      bool below = g.parents[i] == self;
      for (size_t k = 0; k < count && !below; ++k) {
        below = g.parents[k] == kTaken && g.pids[k] == g.parents[i];
      }
      if (!below) continue;
      g.parents[i] = kTaken;
      raw(SYS_kill, g.pids[i], sig);
      ++found;
      grew = true;
    }
  }
  return found;
}

// Reaps every child that has ended; true when the adapter was among them, with its status.
TOLVEX_NO_HOOKS bool guard_reap(pid_t adapter, int& status) {
  bool adapter_ended = false;
  while (true) {
    int st = 0;
    long pid = raw(SYS_wait4, -1, reinterpret_cast<long>(&st), WNOHANG | __WALL, 0);
    if (pid <= 0) return adapter_ended;
    if (pid == adapter) {
      adapter_ended = true;
      status = st;
    }
  }
}

TOLVEX_NO_HOOKS bool guard_has_children() {
  siginfo_t info;
  return raw(SYS_waitid, P_ALL, 0, reinterpret_cast<long>(&info),
             WEXITED | WNOHANG | WNOWAIT | __WALL, 0) == 0;
}

// Ends everything below the guard: SIGTERM, up to `grace_ns` for it to go, then SIGKILL
// until nothing is left.
TOLVEX_NO_HOOKS void guard_end_tree(GuardPlan& g, pid_t self, pid_t adapter, int& status,
                                    bool& adapter_ended, int64_t grace_ns) {
  guard_signal_tree(g, self, SIGTERM);
  int64_t until = guard_now_ns() + grace_ns;
  while (guard_has_children() && guard_now_ns() < until) {
    if (guard_reap(adapter, status)) adapter_ended = true;
    // The grace ends early once the tool's end of the control pipe closes.
    struct pollfd watch{g.control, POLLIN, 0};
    struct timespec pause{0, 20'000'000};
    if (g.control_closed) {
      raw(SYS_nanosleep, reinterpret_cast<long>(&pause), 0);
    } else if (raw(SYS_ppoll, reinterpret_cast<long>(&watch), 1, reinterpret_cast<long>(&pause),
                   0, 0) > 0) {
      char word = 0;
      if (raw(SYS_read, g.control, reinterpret_cast<long>(&word), 1) != 1) {
        const int64_t quick = guard_now_ns() + g.quick_grace_ns;
        if (quick < until) until = quick;
        g.control_closed = true;
      }
    }
  }
  // Processes that fork while they are killed need another round; a process stuck in the
  // kernel may take a moment to go.
  const int64_t give_up = guard_now_ns() + 10'000'000'000;
  while (guard_has_children() && guard_now_ns() < give_up) {
    guard_signal_tree(g, self, SIGKILL);
    if (guard_reap(adapter, status)) adapter_ended = true;
    struct timespec pause{0, 10'000'000};
    raw(SYS_nanosleep, reinterpret_cast<long>(&pause), 0);
  }
  if (guard_reap(adapter, status)) adapter_ended = true;
}

TOLVEX_NO_HOOKS int guard_main(void* arg) {
  GuardPlan& g = *static_cast<GuardPlan*>(arg);
  const pid_t self = static_cast<pid_t>(raw(SYS_getpid));
  // Signals stay blocked (the tool blocked them all before it started the guard): the guard
  // is told what to do through its control pipe alone.
  raw(SYS_prctl, PR_SET_CHILD_SUBREAPER, 1);
  raw(SYS_prctl, PR_SET_NAME, reinterpret_cast<long>("tolvex-guard"));
  raw(SYS_setpgid, 0, 0);
  // The adapter's standard streams become the guard's own, and every other descriptor copied
  // from the tool is closed, so that no pipe of the tool stays open in the guard.
  ChildPlan& child = g.child;
  int keep[] = {g.control, g.report};
  if (raw(SYS_dup3, child.in, 0, 0) < 0 || raw(SYS_dup3, child.out, 1, 0) < 0 ||
      raw(SYS_dup3, child.err, 2, 0) < 0) {
    guard_report(g, kStartFailed, EBADF);
    raw(SYS_exit, 127);
  }
  child.in = 0;
  child.out = 1;
  child.err = 2;
  if (keep[0] > keep[1]) {
    int t = keep[0];
    keep[0] = keep[1];
    keep[1] = t;
  }
  unsigned from = 3;
  for (int fd : keep) {
    if (static_cast<unsigned>(fd) > from) raw(SYS_close_range, from, fd - 1, 0);
    from = static_cast<unsigned>(fd) + 1;
  }
  raw(SYS_close_range, from, ~0U, 0);
  raw(SYS_fcntl, g.control, F_SETFD, FD_CLOEXEC);
  raw(SYS_fcntl, g.report, F_SETFD, FD_CLOEXEC);

  int start_pipe[2];
  if (raw(SYS_pipe2, reinterpret_cast<long>(start_pipe), O_CLOEXEC) < 0) {
    guard_report(g, kStartFailed, EMFILE);
    raw(SYS_exit, 127);
  }
  child.parent = self;
  child.report = start_pipe[1];
  // As vfork: the guard waits until the adapter has exec'd or failed to. The library's clone
  // touches no library state in either process; only its failure would set `errno`.
  long adapter = ::clone(child_main, static_cast<char*>(g.child_stack) + kStack,
                         CLONE_VM | CLONE_VFORK | SIGCHLD, &child);
  raw(SYS_close, start_pipe[1]);
  if (adapter < 0) {
    guard_report(g, kStartFailed, EAGAIN);
    raw(SYS_exit, 127);
  }
  int failure = 0;
  long got = raw(SYS_read, start_pipe[0], reinterpret_cast<long>(&failure), sizeof failure);
  raw(SYS_close, start_pipe[0]);
  int status = 0;
  bool adapter_ended = false;
  if (got == static_cast<long>(sizeof failure)) {
    while (!guard_reap(static_cast<pid_t>(adapter), status) && guard_has_children()) {
    }
    guard_report(g, kStartFailed, failure);
    raw(SYS_exit, 127);
  }
  guard_report(g, kStarted, static_cast<int32_t>(adapter));
  // Readable once the adapter has ended, so that its end is seen at once rather than at the
  // next look; without pidfds (older kernels) the look comes every 25 ms.
  const long ended = raw(SYS_pidfd_open, adapter, 0);

  bool stopping = false;
  while (true) {
    if (guard_reap(static_cast<pid_t>(adapter), status)) adapter_ended = true;
    if (adapter_ended) {
      if (!guard_has_children()) break;
      // What the adapter left running, also what left its group or session.
      if (!stopping) guard_report(g, kLeftovers, 0);
      guard_end_tree(g, self, static_cast<pid_t>(adapter), status, adapter_ended, g.grace_ns);
      break;
    }
    struct pollfd watch[2] = {{g.control, POLLIN, 0},
                              {ended >= 0 ? static_cast<int>(ended) : -1, POLLIN, 0}};
    struct timespec wait{0, 25'000'000};
    if (raw(SYS_ppoll, reinterpret_cast<long>(watch), 2, reinterpret_cast<long>(&wait), 0, 0) >
            0 &&
        watch[0].revents != 0) {
      char word = 0;
      if (raw(SYS_read, g.control, reinterpret_cast<long>(&word), 1) == 1) {
        // A stop: the adapter's tree is asked to end, and the guard goes on waiting.
        raw(SYS_kill, -adapter, SIGTERM);
        guard_signal_tree(g, self, SIGTERM);
        stopping = true;
      } else {
        // The tool has gone, or wants everything gone now.
        guard_end_tree(g, self, static_cast<pid_t>(adapter), status, adapter_ended,
                       g.quick_grace_ns);
        break;
      }
    }
  }
  if (ended >= 0) raw(SYS_close, ended);
  guard_report(g, kExited, adapter_ended ? status : (128 + SIGKILL) << 8);
  raw(SYS_exit, 0);
  return 0;
}

int64_t whole_secs_since(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start).count();
}

bool stop_requested() { return CANCELLED.load(std::memory_order_seq_cst) || stop_signal.load(); }

// After the leader `pid` of a process group has exited (and before it is reaped, so the
// group id cannot be taken by another process): whatever it left running in its group gets
// SIGTERM, the grace period, then SIGKILL, and one warning line tells the user.
void stop_leftovers(pid_t pid, const stdfs::path& log_base) {
  if (common::cancel::group_members(pid, pid).empty()) return;
  ::kill(-pid, SIGTERM);
  Clock::time_point start = Clock::now();
  bool left = true;
  while (left && whole_secs_since(start) <= GRACE_SECS) {
    std::this_thread::sleep_for(GRACE_POLL_INTERVAL);
    left = !common::cancel::group_members(pid, pid).empty();
  }
  if (left) ::kill(-pid, SIGKILL);
  std::string warning = fmt::format("{}{} were stopped", kLeftoverPrefix, log_base.string());
  common::warn(warning);
  if (forwarding.load()) {
    std::lock_guard<std::mutex> hold(step_warnings_lock);
    step_warnings.push_back(std::move(warning));
  }
}

// A pipe's two ends, closed when it goes out of scope; both at least 3, so that the guard can
// give the adapter descriptors 0 to 2 without losing them.
struct Pipe {
  Fd read, write;
  Pipe() {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) throw_os(errno);
    read.fd = raise_fd(ends[0]);
    write.fd = raise_fd(ends[1]);
  }
  static int raise_fd(int fd) {
    if (fd >= 3) return fd;
    int high = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    int err = errno;
    ::close(fd);
    if (high < 0) throw_os(err);
    return high;
  }
};

// Memory the guard uses after the tool is gone: kept, never unmapped, when the tool cannot
// be sure the guard has ended.
struct GuardMemory {
  void* guard_stack = nullptr;
  void* child_stack = nullptr;
  void* pids = nullptr;
  size_t pids_size = 0;
  bool release = false;
  GuardMemory() {
    constexpr size_t kRoom = size_t{1} << 16;
    pids_size = 2 * kRoom * sizeof(pid_t);
    for (auto [slot, size] : {std::pair{&guard_stack, kStack}, std::pair{&child_stack, kStack},
                              std::pair{&pids, pids_size}}) {
      *slot = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (*slot == MAP_FAILED) {
        *slot = nullptr;
        throw_os(errno);
      }
    }
  }
  ~GuardMemory() {
    if (!release) return;
    for (auto [slot, size] : {std::pair{guard_stack, kStack}, std::pair{child_stack, kStack},
                              std::pair{pids, pids_size}}) {
      if (slot) ::munmap(slot, size);
    }
  }
};

// The records the guard has written since the last look, read without waiting.
std::vector<std::pair<int32_t, int32_t>> guard_records(int fd) {
  std::vector<std::pair<int32_t, int32_t>> out;
  int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  int32_t record[2];
  while (true) {
    ssize_t got = ::read(fd, record, sizeof record);
    if (got < 0 && errno == EINTR) continue;
    if (got != static_cast<ssize_t>(sizeof record)) break;
    out.emplace_back(record[0], record[1]);
  }
  ::fcntl(fd, F_SETFL, flags);
  return out;
}

// `capture` of a child under a guard (see above). The tool waits for the guard, which ends
// with the adapter and whatever it left behind.
int capture_guarded(ChildPlan& child, const stdfs::path& log_base, uint64_t timeout_secs) {
  GuardMemory memory;
  Pipe control, report;
  GuardPlan g;
  g.child = child;
  g.control = control.read.fd;
  g.report = report.write.fd;
  g.child_stack = memory.child_stack;
  g.grace_ns = (GRACE_SECS + 1) * 1'000'000'000LL;
  g.quick_grace_ns = 2'000'000'000LL;
  g.pids = static_cast<pid_t*>(memory.pids);
  g.parents = g.pids + memory.pids_size / sizeof(pid_t) / 2;
  g.room = memory.pids_size / sizeof(pid_t) / 2;

  sigset_t all, old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_BLOCK, &all, &old);
  pid_t guard = ::clone(guard_main, static_cast<char*>(memory.guard_stack) + kStack,
                        CLONE_VM | SIGCHLD, &g);
  int clone_error = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (guard < 0) {
    memory.release = true;
    throw common::Error(common::os_error_text(clone_error)).context("start test process");
  }
  ::close(control.read.fd);
  control.read.fd = -1;
  ::close(report.write.fd);
  report.write.fd = -1;

  // The first record says whether the adapter started.
  int32_t first[2] = {0, 0};
  ssize_t got;
  do {
    got = ::read(report.read.fd, first, sizeof first);
  } while (got < 0 && errno == EINTR);
  if (got != static_cast<ssize_t>(sizeof first) || first[0] != kStarted) {
    reap(guard);
    memory.release = true;
    int error = got == static_cast<ssize_t>(sizeof first) ? first[1] : EIO;
    throw common::Error(common::os_error_text(error)).context("start test process");
  }
  const pid_t adapter = first[1];
  // A second stop signal ends the adapter's group at once; the guard then sees the tool go and
  // ends the rest.
  common::cancel::track_child(-adapter);
  auto finish = [&] {
    common::cancel::forget_child(-adapter);
    int status = reap(guard);
    memory.release = true;
    (void)status;
    std::optional<int> adapter_status;
    bool leftovers = false;
    for (auto [kind, value] : guard_records(report.read.fd)) {
      if (kind == kExited) adapter_status = value;
      if (kind == kLeftovers) leftovers = true;
    }
    return std::pair{adapter_status, leftovers};
  };

  Clock::time_point start = Clock::now();
  while (true) {
    if (common::subprocess::wait_exit(guard, POLL_INTERVAL)) {
      auto [status, leftovers] = finish();
      if (leftovers) {
        common::warn(fmt::format("leftover processes of {} were stopped", log_base.string()));
      }
      if (!status) return 128 + SIGKILL;
      if (WIFEXITED(*status)) return WEXITSTATUS(*status);
      return WIFSIGNALED(*status) ? 128 + WTERMSIG(*status) : 1;
    }
    if (stop_requested() || static_cast<uint64_t>(whole_secs_since(start)) >= timeout_secs) break;
  }

  // Stop sequence: the guard asks the tree to end, and ends it outright when the grace is over.
  char stop = 's';
  if (::write(control.write.fd, &stop, 1) != 1) {
    spdlog::warn("tolvex_test::adapters::process: could not terminate process group pid={}",
                 adapter);
  }
  Clock::time_point grace_start = Clock::now();
  bool exited = false;
  while (!exited && whole_secs_since(grace_start) <= GRACE_SECS) {
    exited = common::subprocess::wait_exit(guard, GRACE_POLL_INTERVAL);
  }
  ::close(control.write.fd);
  control.write.fd = -1;
  finish();
  throw common::error("test process cancelled or exceeded {}s; see {}", timeout_secs,
                      log_base.string());
}

}  // namespace

std::vector<std::string> take_step_warnings() {
  std::lock_guard<std::mutex> hold(step_warnings_lock);
  return std::exchange(step_warnings, {});
}

bool is_leftover_warning(std::string_view diagnostic) {
  return diagnostic.starts_with(kLeftoverPrefix) && diagnostic.ends_with(" were stopped");
}

void forward_stop_signals() {
  if (forwarding.exchange(true)) return;
  struct sigaction action{};
  action.sa_handler = on_stop_signal;
  action.sa_mask = stop_signals();
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(sig, &action, nullptr);
}

bool capture(Command command, const stdfs::path& log_base, uint64_t timeout_secs, bool own_group) {
  return capture_status(std::move(command), log_base, timeout_secs, own_group) == 0;
}

int capture_status(Command command, const stdfs::path& log_base, uint64_t timeout_secs,
                   bool own_group) {
  end_if_stopped();
  if (!log_base.has_parent_path()) throw common::Error("log directory");
  common::fs::create_dirs(log_base.parent_path());
  Fd out{open_or_throw(stdfs::path(log_base).replace_extension("stdout"),
                       O_WRONLY | O_CREAT | O_TRUNC)};
  Fd err{open_or_throw(stdfs::path(log_base).replace_extension("stderr"),
                       O_WRONLY | O_CREAT | O_TRUNC)};
  Fd in{open_or_throw(command.stdin_file.value_or("/dev/null"), O_RDONLY)};
  // Once the run is cancelled nothing new starts.
  if (CANCELLED.load(std::memory_order_seq_cst)) {
    throw common::error("test process cancelled or exceeded {}s; see {}", timeout_secs,
                        log_base.string());
  }

  // Everything the child needs is built before it starts: it only makes system calls.
  std::map<std::string, std::string> env = common::env::all();
  for (const auto& [name, value] : command.env) env.insert_or_assign(name, value);
  std::vector<std::string> env_strings;
  env_strings.reserve(env.size());
  for (const auto& [name, value] : env) env_strings.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_strings{command.program};
  argv_strings.insert(argv_strings.end(), command.args.begin(), command.args.end());
  std::vector<char*> argv;
  for (auto& s : argv_strings) argv.push_back(s.data());
  argv.push_back(nullptr);
  std::string cwd = command.cwd ? command.cwd->string() : std::string();
  auto path_var = env.find("PATH");
  std::optional<std::string> program = resolve_program(
      command.program,
      path_var == env.end() ? std::nullopt : std::optional<std::string>(path_var->second), cwd);
  if (!program) {
    // Named, since a configured program may be several steps away from what the user wrote.
    std::string reason = common::os_error_text(ENOENT);
    if (!command.program.empty()) reason = command.program + ": " + reason;
    throw common::Error(reason).context("start test process");
  }

  if (command.guarded) {
    ChildPlan plan;
    plan.own_group = true;
    plan.cwd = cwd.empty() ? nullptr : cwd.c_str();
    plan.in = in.fd;
    plan.out = out.fd;
    plan.err = err.fd;
    plan.program = program->c_str();
    plan.argv = argv.data();
    plan.envp = envp.data();
    return capture_guarded(plan, log_base, timeout_secs);
  }

  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) {
    throw common::Error(common::os_error_text(errno)).context("start test process");
  }
  bool publish = own_group && forwarding.load();
  ChildPlan plan;
  plan.parent = ::getpid();
  plan.own_group = own_group;
  plan.cwd = cwd.empty() ? nullptr : cwd.c_str();
  plan.in = in.fd;
  plan.out = out.fd;
  plan.err = err.fd;
  plan.report = report[1];
  plan.program = program->c_str();
  plan.argv = argv.data();
  plan.envp = envp.data();
  // No handler may run in the child while it shares our memory, and a stop signal that comes
  // now is handled once the child is published: everything is blocked until then.
  sigset_t all, old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_BLOCK, &all, &old);
  auto [pid, spawn_error] = start_child(plan);
  const pid_t target = own_group ? -pid : pid;
  if (pid > 0) {
    if (own_group) ::setpgid(pid, pid);  // also here, so the group exists before we signal it
    if (publish) step_group.store(pid);
    common::cancel::track_child(target);
  }
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ::close(report[1]);
  if (pid < 0) {
    ::close(report[0]);
    throw common::Error(common::os_error_text(spawn_error)).context("start test process");
  }
  int failure = 0;
  ssize_t got;
  do {
    got = ::read(report[0], &failure, sizeof failure);
  } while (got < 0 && errno == EINTR);
  ::close(report[0]);
  if (got == static_cast<ssize_t>(sizeof failure)) {
    if (publish) set_step_group(0);
    common::cancel::forget_child(target);
    reap(pid);
    throw common::Error(common::os_error_text(failure)).context("start test process");
  }

  Clock::time_point start = Clock::now();
  while (true) {
    if (common::subprocess::wait_exit(pid, POLL_INTERVAL)) {
      if (own_group) stop_leftovers(pid, log_base);
      if (publish) set_step_group(0);
      common::cancel::forget_child(target);
      int status = reap(pid);
      end_if_stopped();
      if (WIFEXITED(status)) return WEXITSTATUS(status);
      return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : 1;
    }
    if (stop_requested() || static_cast<uint64_t>(whole_secs_since(start)) >= timeout_secs) break;
  }

  // Stop sequence.
  if (own_group && ::kill(-pid, SIGTERM) != 0) {
    spdlog::warn("tolvex_test::adapters::process: could not terminate process group pid={}", pid);
  }
  Clock::time_point grace_start = Clock::now();
  auto grace_left = [&] {
    int64_t limit = stop_signal.load() ? FORWARDED_GRACE_SECS : GRACE_SECS;
    return whole_secs_since(grace_start) <= limit;
  };
  bool exited = has_exited(pid);
  while (!exited && grace_left()) exited = common::subprocess::wait_exit(pid, GRACE_POLL_INTERVAL);
  exited = has_exited(pid);
  if (own_group) {
    if (!exited) {
      if (::kill(-pid, SIGKILL) != 0) {
        spdlog::warn("tolvex_test::adapters::process: process group force stop failed pid={}", pid);
      }
    } else {
      // The child has ended but members of its group may still run; while the child is not
      // reaped its group id cannot belong to anyone else.
      ::kill(-pid, SIGKILL);
    }
  }
  if (!exited && ::kill(pid, SIGKILL) != 0) throw_os(errno);
  if (publish) set_step_group(0);
  common::cancel::forget_child(target);
  reap(pid);
  end_if_stopped();
  throw common::error("test process cancelled or exceeded {}s; see {}", timeout_secs,
                      log_base.string());
}

namespace {

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  if (from.empty()) return text;
  size_t at = 0;
  while ((at = text.find(from, at)) != std::string::npos) {
    text.replace(at, from.size(), to);
    at += to.size();
  }
  return text;
}

// Cache volume of the images whose tools keep downloads between runs.
std::optional<std::string> cache_volume(std::string_view image) {
  if (image.starts_with("maven:")) return "tolvex-test-polyglot-maven:/root/.m2";
  if (image.starts_with("gradle:")) return "tolvex-test-polyglot-gradle:/home/gradle/.gradle";
  if (image.starts_with("tolvex-test-rust:")) {
    return "tolvex-test-polyglot-cargo:/usr/local/cargo/registry";
  }
  return std::nullopt;
}

}  // namespace

stdfs::path mount_root(const common::AdapterRequest& request) {
  stdfs::path dir = request.root;
  while (true) {
    if (common::fs::is_dir(dir / ".git")) return dir;
    if (!dir.has_parent_path() || dir.parent_path() == dir) return request.root;
    dir = dir.parent_path();
  }
}

std::string mapped(const common::AdapterRequest& request, std::string_view text) {
  if (request.execution != common::ExecutionMode::Container) return std::string(text);
  return replace_all(std::string(text), common::fs::path_text(mount_root(request)), "/workspace");
}

Command command_for(const common::AdapterRequest& request, const std::string& program,
                    const std::vector<std::string>& args) {
  Command command;
  command.stdin_file = std::nullopt;
  if (request.execution == common::ExecutionMode::Local) {
    command.program = program;
    command.args = args;
    command.cwd = request.cwd;
    command.env = request.env;
    return command;
  }
  auto image = request.options.find("image");
  if (image == request.options.end() || !image->second.is_string()) {
    throw common::Error("container execution requires options.image");
  }
  std::string image_text = image->second.get<std::string>();
  command.program = "docker";
  std::vector<std::string>& a = command.args;
  a = {"run",
       "--rm",
       "--init",
       "--add-host",
       "host.docker.internal:host-gateway",
       "--label",
       "tolvex-test.run=" + common::env::get("TOLVEX_TEST_RUN_ID").value_or(""),
       "-v",
       mount_root(request).string() + ":/workspace",
       "-w",
       mapped(request, common::fs::path_text(request.cwd))};
  for (char** entry = environ; entry && *entry; ++entry) {
    std::string_view text(*entry);
    size_t eq = text.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view name = text.substr(0, eq);
    if (name.starts_with("TOLVEX_TEST_AUTH_")) {
      a.push_back("-e");
      a.push_back(std::string(name));
    }
  }
  // Values stay off docker's command line, where every local user could read them: docker
  // copies a variable named without a value from its own environment.
  for (const auto& [name, value] : request.env) {
    std::string v = mapped(request, value);
    v = replace_all(std::move(v), "127.0.0.1:", "host.docker.internal:");
    v = replace_all(std::move(v), "localhost:", "host.docker.internal:");
    a.push_back("-e");
    a.push_back(name);
    command.env.insert_or_assign(name, std::move(v));
  }
  if (auto volume = cache_volume(image_text)) {
    a.push_back("-v");
    a.push_back(*volume);
  }
  a.push_back(image_text);
  a.push_back(mapped(request, program));
  for (const auto& arg : args) a.push_back(mapped(request, arg));
  return command;
}

bool run(const common::AdapterRequest& request, const std::string& program,
         const std::vector<std::string>& args, const std::string& label) {
  return run_status(request, program, args, label) == 0;
}

int run_status(const common::AdapterRequest& request, const std::string& program,
               const std::vector<std::string>& args, const std::string& label) {
  Command command = command_for(request, program, args);
  forward_stop_signals();
  spdlog::debug("tolvex_test::adapters::process: step {} starts program={} execution={}", label,
                command.program, common::to_string(request.execution));
  int status = capture_status(std::move(command), request.output / label, STEP_TIMEOUT_SECS, true);
  spdlog::debug("tolvex_test::adapters::process: step {} ended success={}", label, status == 0);
  return status;
}

}  // namespace tolvex::adapters::process
