#pragma once

// Helpers for tests that start real process trees and check what is left of them.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <cstdlib>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace tolvex::testing {

/// The process ids written one per line into `file` (missing file: none).
inline std::vector<pid_t> read_pids(const std::filesystem::path& file) {
  std::vector<pid_t> out;
  std::ifstream in(file);
  long pid = 0;
  while (in >> pid) out.push_back(static_cast<pid_t>(pid));
  return out;
}

/// True when the process exists and is not a zombie.
inline bool alive(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  size_t close = line.rfind(')');
  if (close == std::string::npos || close + 2 >= line.size()) return false;
  char state = line[close + 2];
  return state != 'Z' && state != 'X';
}

/// True when the process is still running after being given a few seconds to go away: a
/// killed process may need a moment before it is gone.
inline bool alive_after_a_while(pid_t pid) {
  for (int i = 0; i < 200 && alive(pid); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return alive(pid);
}

/// Waits (a minute at most) until `file` exists.
inline void wait_for_file(const std::filesystem::path& file) {
  for (int i = 0; i < 2400 && !std::filesystem::exists(file); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
}

/// Runs `body` in a forked copy of the test process, which exits with its result (2 when it
/// throws). Used for what must not touch the test process itself (signal masks, the
/// process-wide cancel flag). Returns the process id.
inline pid_t start_child_process(const std::function<int()>& body) {
  pid_t pid = ::fork();
  if (pid == 0) {
    int status = 2;
    try {
      status = body();
    } catch (...) {
    }
    ::_exit(status);
  }
  return pid;
}

/// Waits for a process of `start_child_process`: its exit status, or 128 + signal.
inline int wait_child_process(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

/// `start_child_process` and `wait_child_process` in one.
inline int in_child_process(const std::function<int()>& body) {
  return wait_child_process(start_child_process(body));
}

}  // namespace tolvex::testing

namespace tolvex::testing {

/// Sets (or, with no value, removes) a variable of the test process's environment and puts
/// the earlier state back when it goes away.
struct ScopedEnv {
  ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    if (value) {
      ::setenv(name_.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

/// The running (not zombie) processes whose process group is `group`, read from /proc.
inline std::vector<pid_t> processes_in_group(pid_t group) {
  std::vector<pid_t> out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    size_t close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 1));
    char state = 0;
    long ppid = 0, pgrp = 0;
    if (!(rest >> state >> ppid >> pgrp)) continue;
    if (pgrp == group && state != 'Z' && state != 'X') out.push_back(std::stoi(name));
  }
  return out;
}

/// What is still running in process group `group` after a few seconds in which it may end
/// (a stopped process may need a moment to go).
inline std::vector<pid_t> survivors_in_group(pid_t group) {
  for (int i = 0; i < 200 && !processes_in_group(group).empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return processes_in_group(group);
}

/// Kills every process group it was given when it goes away, so a test that fails leaves
/// nothing running behind it.
struct GroupReaper {
  std::vector<pid_t> groups;
  GroupReaper() = default;
  GroupReaper(const GroupReaper&) = delete;
  GroupReaper& operator=(const GroupReaper&) = delete;
  ~GroupReaper() {
    for (pid_t group : groups) {
      if (group > 1) ::kill(-group, SIGKILL);
    }
  }
};

}  // namespace tolvex::testing
