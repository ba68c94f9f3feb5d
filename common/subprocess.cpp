#include "common/subprocess.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "common/cancel.hpp"
#include "common/error.hpp"

extern char** environ;

namespace tolvex::common::subprocess {

namespace {

constexpr std::chrono::milliseconds kPoll{25};
constexpr std::chrono::seconds kGrace{30};

struct Spawned {
  pid_t pid = -1;
  int out = -1;  // read ends, -1 when not captured
  int err = -1;
};

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

Spawned spawn(const std::vector<std::string>& argv, const std::optional<std::filesystem::path>& cwd,
              bool capture) {
  if (argv.empty()) throw Error("empty command line");
  // Whatever this process has buffered comes out before the child's own output.
  std::fflush(nullptr);
  int out[2] = {-1, -1}, err[2] = {-1, -1};
  if (capture) {
    if (::pipe2(out, O_CLOEXEC) != 0) throw Error(os_error_text(errno));
    if (::pipe2(err, O_CLOEXEC) != 0) {
      int saved = errno;
      close_fd(out[0]);
      close_fd(out[1]);
      throw Error(os_error_text(saved));
    }
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (capture) {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  }
  std::string dir;
  if (cwd) {
    dir = cwd->string();
    posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
  }
  // Whatever the interrupt watcher of this process has blocked, the child starts clean.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGHUP);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> args = argv;
  std::vector<char*> cargv;
  for (auto& a : args) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  Spawned s;
  int rc = ::posix_spawnp(&s.pid, cargv[0], &actions, &attr, cargv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  close_fd(out[1]);
  close_fd(err[1]);
  if (rc != 0) {
    close_fd(out[0]);
    close_fd(err[0]);
    throw Error(os_error_text(rc));
  }
  s.out = out[0];
  s.err = err[0];
  cancel::track_child(s.pid);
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

int reap(pid_t pid) {
  cancel::forget_child(pid);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return status_of(status);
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

// Stops a child after a cancel: SIGTERM, the grace period, SIGKILL; then reaps it and throws
// the cancel error.
[[noreturn]] void stop_and_throw(pid_t pid) {
  ::kill(pid, SIGTERM);
  auto until = std::chrono::steady_clock::now() + kGrace;
  while (!wait_exit(pid, std::chrono::milliseconds(50)) &&
         std::chrono::steady_clock::now() < until) {
  }
  if (!has_exited(pid)) ::kill(pid, SIGKILL);
  reap(pid);
  throw cancel::cancelled_error();
}

int wait_status(pid_t pid, CancelPolicy& cancel) {
  while (!wait_exit(pid, kPoll)) {
    if (cancel.stop_wanted()) stop_and_throw(pid);
  }
  return reap(pid);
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
  Spawned s = spawn(argv, cwd, false);
  CancelPolicy cancel = policy(argv, on_cancel, name);
  return wait_status(s.pid, cancel);
}

Captured run_capture(const std::vector<std::string>& argv,
                     const std::optional<std::filesystem::path>& cwd, OnCancel on_cancel,
                     std::string_view name) {
  Spawned s = spawn(argv, cwd, true);
  CancelPolicy cancel = policy(argv, on_cancel, name);
  Captured result;
  std::array<pollfd, 2> fds = {pollfd{s.out, POLLIN, 0}, pollfd{s.err, POLLIN, 0}};
  std::array<std::string*, 2> sinks = {&result.out, &result.err};
  char buf[16384];
  while (fds[0].fd >= 0 || fds[1].fd >= 0) {
    if (cancel.stop_wanted()) {
      for (auto& f : fds) close_fd(f.fd);
      stop_and_throw(s.pid);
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
  result.status = wait_status(s.pid, cancel);
  return result;
}

}  // namespace tolvex::common::subprocess
