#include "common/subprocess.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <utility>

#include "common/cancel.hpp"
#include "common/env.hpp"
#include "common/error.hpp"
#include "common/guard.hpp"

namespace tolvex::common::subprocess {

namespace {

constexpr std::chrono::milliseconds kPoll{25};
constexpr std::chrono::seconds kGrace{30};

struct Spawned {
  /// The guard of a child whose tree it ends; none for a child started on its own.
  std::optional<guard::Guarded> guarded;
  /// The child itself.
  pid_t child = -1;
  int out = -1;  // read ends, -1 when not captured
  int err = -1;
  /// The process that this one waits for: the guard, or the child.
  pid_t waited() const { return guarded ? guarded->guard : child; }
};

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Closes a descriptor when it goes out of scope.
struct OwnedFd {
  int fd = -1;
  ~OwnedFd() { close_fd(fd); }
};

// A copy of `fd` at 3 or above, so that the guard can make it the child's 0, 1 or 2.
int high_copy(int fd) {
  int high = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (high < 0) throw Error(os_error_text(errno));
  return high;
}

// A pipe's read end, and its write end at 3 or above.
void open_pipe(OwnedFd& read, OwnedFd& write) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) throw Error(os_error_text(errno));
  read.fd = ends[0];
  OwnedFd low{ends[1]};
  write.fd = high_copy(low.fd);
}

// Starts the child of `plan` on its own: it gets SIGTERM when the calling thread, which waits
// for it, ends. Returns its id; throws the system's words when it cannot be started.
pid_t start_alone(guard::ChildPlan plan) {
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) throw Error(os_error_text(errno));
  plan.parent = ::getpid();
  plan.report = report[1];
  // No handler may run in the child while it shares this process's memory.
  sigset_t all, old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_BLOCK, &all, &old);
  auto [pid, error] = guard::start_child(plan);
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ::close(report[1]);
  int failure = 0;
  ssize_t got = -1;
  if (pid > 0) {
    do {
      got = ::read(report[0], &failure, sizeof failure);
    } while (got < 0 && errno == EINTR);
  }
  ::close(report[0]);
  if (pid < 0) throw Error(os_error_text(error));
  if (got == static_cast<ssize_t>(sizeof failure)) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    throw Error(os_error_text(failure));
  }
  return pid;
}

// The child runs in this process's group, so that a terminal's interrupt still reaches it.
// With `Ending::Tree` it runs below a guard (`common::guard`), so that nothing it started
// outlives this process, even a SIGKILL of it, while what it leaves running when it ends by
// itself runs on (a browser an opener started).
Spawned spawn(const std::vector<std::string>& argv, const std::optional<std::filesystem::path>& cwd,
              bool capture, Ending ending) {
  if (argv.empty()) throw Error("empty command line");
  // Whatever this process has buffered comes out before the child's own output.
  std::fflush(nullptr);
  OwnedFd in, out_read, out_write, err_read, err_write;
  if (capture) {
    in.fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (in.fd < 0) throw Error(os_error_text(errno));
    OwnedFd low{in.fd};
    in.fd = high_copy(low.fd);
    open_pipe(out_read, out_write);
    open_pipe(err_read, err_write);
  } else {
    in.fd = high_copy(0);
    out_write.fd = high_copy(1);
    err_write.fd = high_copy(2);
  }
  std::string dir = cwd ? cwd->string() : std::string();
  std::optional<std::string> program = guard::resolve_program(argv.front(), env::get("PATH"), dir);
  if (!program) throw Error(os_error_text(ENOENT));
  std::vector<std::string> args = argv;
  std::vector<char*> cargv;
  for (auto& a : args) cargv.push_back(a.data());
  cargv.push_back(nullptr);

  guard::ChildPlan plan;
  plan.cwd = dir.empty() ? nullptr : dir.c_str();
  plan.in = in.fd;
  plan.out = out_write.fd;
  plan.err = err_write.fd;
  plan.program = program->c_str();
  plan.argv = cargv.data();
  env::Block environment = env::block();
  plan.envp = environment.pointers.data();
  Spawned s;
  if (ending == Ending::Tree) {
    guard::GuardOptions options;
    options.own_group = false;
    options.end_leftovers = false;
    s.guarded.emplace(guard::start_guarded(plan, options));
    s.child = s.guarded->child;
  } else {
    s.child = start_alone(plan);
  }
  s.out = std::exchange(out_read.fd, -1);
  s.err = std::exchange(err_read.fd, -1);
  cancel::track_child(s.child);
  return s;
}

int status_of(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// Whether the child has ended, without reaping it (its id stays its own until then).
bool has_exited(pid_t pid) {
  while (true) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0) {
      return info.si_pid == pid;
    }
    if (errno != EINTR) return true;  // nothing left to wait for
  }
}

// Waits for the child (through its guard, which ends with it) and gives its status.
int reap(Spawned& s) {
  cancel::forget_child(s.child);
  if (!s.guarded) {
    int status = 0;
    while (::waitpid(s.child, &status, 0) < 0) {
      if (errno != EINTR) return -1;
    }
    return status_of(status);
  }
  guard::GuardEnd end = guard::finish(*s.guarded);
  return end.status ? status_of(*end.status) : 128 + SIGKILL;
}

// What a wait does about a cancel: with `OnCancel::Finish` it says once what it waits for.
struct CancelPolicy {
  OnCancel on_cancel = OnCancel::Stop;
  std::string name;
  bool told = false;

  // Whether the child is to be stopped now.
  bool stop_wanted() {
    if (!cancel::requested()) return false;
    if (on_cancel == OnCancel::Stop) return true;
    if (!told) {
      told = true;
      std::string line = "waiting for " + name + "; press Ctrl-C again to abandon it\n";
      std::fwrite(line.data(), 1, line.size(), stderr);
      std::fflush(stderr);
    }
    return false;
  }
};

CancelPolicy policy(const std::vector<std::string>& argv, OnCancel on_cancel,
                    std::string_view name) {
  return CancelPolicy{on_cancel, name.empty() ? argv.front() : std::string(name)};
}

// Stops a child after a cancel: SIGTERM (to its whole tree under a guard), the grace period,
// then SIGKILL; then the cancel error.
[[noreturn]] void stop_and_throw(Spawned& s) {
  if (s.guarded) {
    guard::ask_stop(*s.guarded);
  } else {
    ::kill(s.child, SIGTERM);
  }
  auto until = std::chrono::steady_clock::now() + kGrace;
  while (!wait_exit(s.waited(), std::chrono::milliseconds(50)) &&
         std::chrono::steady_clock::now() < until) {
  }
  if (s.guarded) {
    guard::let_go(*s.guarded);
  } else if (!has_exited(s.child)) {
    ::kill(s.child, SIGKILL);
  }
  reap(s);
  throw cancel::cancelled_error();
}

int wait_status(Spawned& s, CancelPolicy& cancel) {
  while (!wait_exit(s.waited(), kPoll)) {
    if (cancel.stop_wanted()) stop_and_throw(s);
  }
  return reap(s);
}

}  // namespace

bool wait_exit(pid_t pid, std::chrono::milliseconds limit) {
  if (has_exited(pid)) return true;
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd >= 0) {
    // The pidfd turns readable when the child ends; EINTR just ends the wait early.
    pollfd watch{fd, POLLIN, 0};
    ::poll(&watch, 1, static_cast<int>(limit.count()));
    ::close(fd);
  } else {
    // Kernels without pidfds: a short pause, and the caller asks again.
    std::this_thread::sleep_for(std::min(limit, std::chrono::milliseconds(5)));
  }
  return has_exited(pid);
}

int run_inherit(const std::vector<std::string>& argv,
                const std::optional<std::filesystem::path>& cwd, OnCancel on_cancel,
                std::string_view name) {
  Spawned s = spawn(argv, cwd, false, Ending::Tree);
  CancelPolicy cancel = policy(argv, on_cancel, name);
  return wait_status(s, cancel);
}

Captured run_capture(const std::vector<std::string>& argv,
                     const std::optional<std::filesystem::path>& cwd, OnCancel on_cancel,
                     std::string_view name, Ending ending) {
  Spawned s = spawn(argv, cwd, true, ending);
  CancelPolicy cancel = policy(argv, on_cancel, name);
  Captured result;
  std::array<pollfd, 2> fds = {pollfd{s.out, POLLIN, 0}, pollfd{s.err, POLLIN, 0}};
  std::array<std::string*, 2> sinks = {&result.out, &result.err};
  char buf[16384];
  while (fds[0].fd >= 0 || fds[1].fd >= 0) {
    if (cancel.stop_wanted()) {
      for (auto& f : fds) close_fd(f.fd);
      stop_and_throw(s);
    }
    int ready = ::poll(fds.data(), fds.size(), static_cast<int>(kPoll.count()));
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        close_fd(fds[i].fd);
        continue;
      }
      sinks[i]->append(buf, static_cast<size_t>(n));
    }
  }
  for (auto& f : fds) close_fd(f.fd);
  result.status = wait_status(s, cancel);
  return result;
}

}  // namespace tolvex::common::subprocess
