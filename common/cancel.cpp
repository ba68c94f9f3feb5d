#include "common/cancel.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string>
#include <thread>

namespace tolvex::common::cancel {

std::atomic<bool> FLAG{false};

namespace {

std::atomic<int> stop_signal{0};

// The registered children. The lock is held while they are signalled, so a child cannot be
// reaped (and its id reused) in between.
std::mutex& children_lock() {
  static std::mutex m;
  return m;
}
std::multiset<pid_t>& children() {
  static std::multiset<pid_t> s;
  return s;
}

// State and process group of /proc/<pid>/stat, false when it cannot be read.
bool read_stat(pid_t pid, char& state, pid_t& group) {
  char path[64];
  snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[1024];
  ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0) return false;
  buf[n] = '\0';
  // "pid (comm) state ppid pgrp ...": the command name may hold anything, even ")".
  char* close = strrchr(buf, ')');
  if (close == nullptr) return false;
  int ppid = 0, pgrp = 0;
  if (sscanf(close + 1, " %c %d %d", &state, &ppid, &pgrp) != 3) return false;
  group = static_cast<pid_t>(pgrp);
  return true;
}

// Whether a registered target still has a running process.
bool target_runs(pid_t target) {
  if (target < 0) return !group_members(-target, 0).empty();
  char state = 0;
  pid_t group = 0;
  return read_stat(target, state, group) && state != 'Z' && state != 'X';
}

}  // namespace

void request(int signal) {
  int none = 0;
  stop_signal.compare_exchange_strong(none, signal);
  FLAG.store(true, std::memory_order_seq_cst);
}

bool requested() { return FLAG.load(std::memory_order_seq_cst); }

Error cancelled_error() {
  int sig = stop_signal.load();
  const char* name = sig > 0 ? sigabbrev_np(sig) : nullptr;
  if (name == nullptr) return Error("cancelled");
  return Error(std::string("cancelled by SIG") + name);
}

void throw_if_requested() {
  if (requested()) throw cancelled_error();
}

void track_child(pid_t target) {
  std::lock_guard<std::mutex> guard(children_lock());
  children().insert(target);
}

void forget_child(pid_t target) {
  std::lock_guard<std::mutex> guard(children_lock());
  auto found = children().find(target);
  if (found != children().end()) children().erase(found);
}

void stop_children() {
  std::lock_guard<std::mutex> guard(children_lock());
  for (pid_t target : children()) ::kill(target, SIGTERM);
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  while (std::chrono::steady_clock::now() < until) {
    bool any = false;
    for (pid_t target : children()) any = any || target_runs(target);
    if (!any) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  for (pid_t target : children()) ::kill(target, SIGKILL);
}

std::vector<pid_t> group_members(pid_t group, pid_t except) {
  std::vector<pid_t> out;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return out;
  while (dirent* entry = ::readdir(proc)) {
    char* end = nullptr;
    long pid = std::strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0' || pid <= 0 || pid == except) continue;
    // The group of each process is asked of the kernel, far cheaper than reading its stat
    // file: after every adapter run this looks at every process of the machine, and most are
    // in other groups. Only a member's state is read.
    if (::getpgid(static_cast<pid_t>(pid)) != group) continue;
    char state = 0;
    pid_t pgrp = 0;
    if (!read_stat(static_cast<pid_t>(pid), state, pgrp)) continue;
    if (pgrp == group && state != 'Z' && state != 'X') out.push_back(static_cast<pid_t>(pid));
  }
  ::closedir(proc);
  return out;
}

}  // namespace tolvex::common::cancel
