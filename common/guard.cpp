#include "common/guard.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <utility>
#include <vector>

#include "common/error.hpp"

namespace tolvex::common::guard {

namespace {

[[noreturn]] void throw_os(int err) { throw Error(os_error_text(err)); }

// Closes a file descriptor when it goes out of scope.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

int reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return status;
}

constexpr size_t kStack = 256 << 10;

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
TOLVEX_NO_HOOKS inline long raw(long n, long a = 0, long b = 0, long c = 0, long d = 0, long e = 0,
                                long f = 0) {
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

}  // namespace

// What the guard works from, for as long as it runs: kept in `GuardMemory`.
struct GuardPlan {
  ChildPlan child;   // the adapter; `parent`, `report` and the descriptors are set by the guard
  int control = -1;  // read end: "s" asks for a stop, end of file for an end at once
  bool control_closed = false;
  int report = -1;              // write end of the report pipe
  void* child_stack = nullptr;  // kStack bytes for starting the adapter
  int64_t grace_ns = 0;         // grace of a stop before the kill
  int64_t quick_grace_ns = 0;   // the same once the tool is gone
  pid_t* pids = nullptr;        // room for `room` process ids, their parents and groups
  pid_t* parents = nullptr;
  pid_t* groups = nullptr;
  size_t room = 0;
  bool own_group = true;      // the guard leads a group of its own
  bool end_leftovers = true;  // what the child leaves running when it exits is ended
};

namespace {

TOLVEX_NO_HOOKS int64_t guard_now_ns() {
  struct timespec t{};
  raw(SYS_clock_gettime, CLOCK_MONOTONIC, reinterpret_cast<long>(&t));
  return int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec;
}

TOLVEX_NO_HOOKS void guard_report(const GuardPlan& g, int32_t kind, int32_t value) {
  int32_t record[2] = {kind, value};
  raw(SYS_write, g.report, reinterpret_cast<long>(record), sizeof record);
}

// The parent id and process group in the text of /proc/<pid>/stat: the two fields after the
// state, which follows the command name, whose closing parenthesis is the last one. False for
// a zombie, which runs nothing.
TOLVEX_NO_HOOKS bool stat_parent_group(const char* text, long size, pid_t& parent, pid_t& group) {
  long close = -1;
  for (long i = 0; i < size; ++i) {
    if (text[i] == ')') close = i;
  }
  if (close < 0) return false;
  long i = close + 1;
  while (i < size && text[i] == ' ') ++i;
  char state = i < size ? text[i] : 'X';
  if (state == 'Z' || state == 'X') return false;
  ++i;
  pid_t* fields[2] = {&parent, &group};
  for (pid_t* field : fields) {
    while (i < size && text[i] == ' ') ++i;
    *field = 0;
    while (i < size && text[i] >= '0' && text[i] <= '9') *field = *field * 10 + (text[i++] - '0');
  }
  return true;
}

// Signals every process below the guard: its children and theirs, found by the parent ids
// in /proc, except the members of process group `signalled` (0 for none), which were sent
// `sig` through their group already: a process that counts stop signals must see one stop
// once. Returns how many were found.
TOLVEX_NO_HOOKS size_t guard_signal_tree(const GuardPlan& g, pid_t self, int sig,
                                         pid_t signalled = 0) {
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
      pid_t parent = 0, group = 0;
      if (!stat_parent_group(text, size, parent, group) || parent <= 0) continue;
      g.pids[count] = pid;
      g.parents[count] = parent;
      g.groups[count] = group;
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
      if (signalled == 0 || g.groups[i] != signalled) raw(SYS_kill, g.pids[i], sig);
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
    } else if (raw(SYS_ppoll, reinterpret_cast<long>(&watch), 1, reinterpret_cast<long>(&pause), 0,
                   0) > 0) {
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

// The adapter's standard streams become the guard's own, and every other descriptor copied
// from the tool is closed, so that no pipe of the tool stays open in the guard.
TOLVEX_NO_HOOKS void guard_take_streams(GuardPlan& g) {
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
}

// Starts the adapter and reports it started; returns its process id. A start that fails is
// reported, and the guard ends there.
TOLVEX_NO_HOOKS pid_t guard_start_adapter(GuardPlan& g, pid_t self) {
  ChildPlan& child = g.child;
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
  if (got == static_cast<long>(sizeof failure)) {
    int status = 0;
    while (!guard_reap(static_cast<pid_t>(adapter), status) && guard_has_children()) {
    }
    guard_report(g, kStartFailed, failure);
    raw(SYS_exit, 127);
  }
  guard_report(g, kStarted, static_cast<int32_t>(adapter));
  return static_cast<pid_t>(adapter);
}

// How the adapter's watch ended: its wait status once it has ended.
struct AdapterEnd {
  int status = 0;
  bool ended = false;
};

// Waits for the adapter to end, passing on a stop the tool asks for, and ends what it leaves
// running; ends the whole tree at once when the tool has gone or asks for it.
TOLVEX_NO_HOOKS AdapterEnd guard_watch(GuardPlan& g, pid_t self, pid_t adapter) {
  AdapterEnd end;
  // Readable once the adapter has ended, so that its end is seen at once rather than at the
  // next look; without pidfds (older kernels) the look comes every 25 ms.
  const long ended = raw(SYS_pidfd_open, adapter, 0);
  bool stopping = false;
  while (true) {
    if (guard_reap(adapter, end.status)) end.ended = true;
    if (end.ended) {
      if (!guard_has_children() || (!g.end_leftovers && !stopping)) break;
      // What the adapter left running, also what left its group or session.
      if (!stopping) guard_report(g, kLeftovers, 0);
      guard_end_tree(g, self, adapter, end.status, end.ended, g.grace_ns);
      break;
    }
    struct pollfd watch[2] = {{g.control, POLLIN, 0},
                              {ended >= 0 ? static_cast<int>(ended) : -1, POLLIN, 0}};
    struct timespec wait{0, 25'000'000};
    if (raw(SYS_ppoll, reinterpret_cast<long>(watch), 2, reinterpret_cast<long>(&wait), 0, 0) > 0 &&
        watch[0].revents != 0) {
      char word = 0;
      if (raw(SYS_read, g.control, reinterpret_cast<long>(&word), 1) == 1) {
        // A stop: the adapter's tree is asked to end, and the guard goes on waiting.
        if (g.child.own_group) raw(SYS_kill, -adapter, SIGTERM);
        guard_signal_tree(g, self, SIGTERM, g.child.own_group ? adapter : 0);
        stopping = true;
      } else {
        // The tool has gone, or wants everything gone now.
        guard_end_tree(g, self, adapter, end.status, end.ended, g.quick_grace_ns);
        break;
      }
    }
  }
  if (ended >= 0) raw(SYS_close, ended);
  return end;
}

TOLVEX_NO_HOOKS int guard_main(void* arg) {
  GuardPlan& g = *static_cast<GuardPlan*>(arg);
  const pid_t self = static_cast<pid_t>(raw(SYS_getpid));
  // Signals stay blocked (the tool blocked them all before it started the guard): the guard
  // is told what to do through its control pipe alone.
  raw(SYS_prctl, PR_SET_CHILD_SUBREAPER, 1);
  raw(SYS_prctl, PR_SET_NAME, reinterpret_cast<long>("tolvex-guard"));
  if (g.own_group) raw(SYS_setpgid, 0, 0);
  guard_take_streams(g);
  const pid_t adapter = guard_start_adapter(g, self);
  const AdapterEnd end = guard_watch(g, self, adapter);
  guard_report(g, kExited, end.ended ? end.status : (128 + SIGKILL) << 8);
  raw(SYS_exit, 0);
  return 0;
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

}  // namespace

// Memory the guard uses, also after this process is gone: owned by `Guarded`, which keeps it
// mapped while it cannot be sure the guard has ended.
struct GuardMemory {
  void* guard_stack = nullptr;
  void* child_stack = nullptr;
  void* pids = nullptr;
  size_t pids_size = 0;
  GuardPlan plan;
  GuardMemory() {
    constexpr size_t kRoom = size_t{1} << 16;
    pids_size = 3 * kRoom * sizeof(pid_t);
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
    for (auto [slot, size] : {std::pair{guard_stack, kStack}, std::pair{child_stack, kStack},
                              std::pair{pids, pids_size}}) {
      if (slot) ::munmap(slot, size);
    }
  }
};

namespace {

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

}  // namespace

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

std::optional<std::string> resolve_program(const std::string& program,
                                           const std::optional<std::string>& path_var,
                                           const std::string& cwd) {
  if (program.empty()) return std::nullopt;
  if (program.find('/') != std::string::npos) return program;
  std::string dirs = path_var.value_or("/bin:/usr/bin");
  // As execvp does: a file found that cannot be executed is what the start fails on
  // ("Permission denied"), unless a later directory holds one that can.
  std::optional<std::string> unusable;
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
    if (!unusable && ::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      unusable = candidate;
    }
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  return unusable;
}

Guarded::Guarded(Guarded&& other) noexcept
    : guard(std::exchange(other.guard, -1)),
      child(std::exchange(other.child, -1)),
      control(std::exchange(other.control, -1)),
      report(std::exchange(other.report, -1)),
      memory(std::exchange(other.memory, nullptr)) {}

Guarded::~Guarded() {
  for (int fd : {control, report}) {
    if (fd >= 0) ::close(fd);
  }
  // A guard not reaped may still run on its stacks: they stay mapped.
  if (guard < 0) delete memory;
}

Guarded start_guarded(ChildPlan child, const GuardOptions& options) {
  auto memory = std::make_unique<GuardMemory>();
  Pipe control, report;
  GuardPlan& g = memory->plan;
  g.child = child;
  g.child.own_group = options.own_group;
  g.control = control.read.fd;
  g.report = report.write.fd;
  g.child_stack = memory->child_stack;
  g.grace_ns = options.grace_ns;
  g.quick_grace_ns = options.quick_grace_ns;
  g.pids = static_cast<pid_t*>(memory->pids);
  g.room = memory->pids_size / sizeof(pid_t) / 3;
  g.parents = g.pids + g.room;
  g.groups = g.parents + g.room;
  g.own_group = options.own_group;
  g.end_leftovers = options.end_leftovers;

  sigset_t all, old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_BLOCK, &all, &old);
  pid_t guard =
      ::clone(guard_main, static_cast<char*>(memory->guard_stack) + kStack, CLONE_VM | SIGCHLD, &g);
  int clone_error = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (guard < 0) throw_os(clone_error);
  ::close(control.read.fd);
  control.read.fd = -1;
  ::close(report.write.fd);
  report.write.fd = -1;

  // The first record says whether the child started; until then the guard reads `g`.
  int32_t first[2] = {0, 0};
  ssize_t got;
  do {
    got = ::read(report.read.fd, first, sizeof first);
  } while (got < 0 && errno == EINTR);
  if (got != static_cast<ssize_t>(sizeof first) || first[0] != kStarted) {
    reap(guard);
    throw_os(got == static_cast<ssize_t>(sizeof first) ? first[1] : EIO);
  }
  Guarded out;
  out.guard = guard;
  out.child = first[1];
  out.control = std::exchange(control.write.fd, -1);
  out.report = std::exchange(report.read.fd, -1);
  out.memory = memory.release();
  return out;
}

bool ask_stop(const Guarded& guarded) {
  char stop = 's';
  return guarded.control >= 0 && ::write(guarded.control, &stop, 1) == 1;
}

void let_go(Guarded& guarded) {
  if (guarded.control >= 0) ::close(guarded.control);
  guarded.control = -1;
}

GuardEnd finish(Guarded& guarded) {
  GuardEnd end;
  if (guarded.guard < 0) return end;
  reap(guarded.guard);
  guarded.guard = -1;
  delete std::exchange(guarded.memory, nullptr);
  for (auto [kind, value] : guard_records(guarded.report)) {
    if (kind == kExited) end.status = value;
    if (kind == kLeftovers) end.leftovers = true;
  }
  return end;
}

}  // namespace tolvex::common::guard
