#pragma once

// Helpers for tests that start real process trees and check what is left of them.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/test_support.hpp"

extern char** environ;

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

/// The tool running in the background as the leader of its own process group, with its
/// standard output and error in files.
struct Tool {
  pid_t pid = -1;
  std::filesystem::path out;
  std::filesystem::path err;

  /// Waits for the tool to end and returns its exit status, or 128 + the signal that ended
  /// it. A tool still running after two minutes is killed with its group and gives -1, so a
  /// stop that does not work fails the test instead of hanging the suite.
  int wait() {
    for (int i = 0; i < 6000; ++i) {
      int status = 0;
      pid_t got = ::waitpid(pid, &status, WNOHANG);
      if (got == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::kill(-pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return -1;
  }
  std::string stdout_text() const { return slurp(out); }
  std::string stderr_text() const { return slurp(err); }
};

/// Starts the built tool in `root` with `args`. The environment is the test's own without the
/// run's variables, in CI (no browser), with coverage and Docker off unless `env` says
/// otherwise; an entry of `env` without a value removes that variable. Standard output goes to
/// `stdout_fd` when one is given.
inline Tool start_tool(const std::filesystem::path& root, const std::vector<std::string>& args,
                       const std::map<std::string, std::optional<std::string>>& env = {},
                       int stdout_fd = -1) {
  std::map<std::string, std::string> vars;
  for (char** e = environ; e && *e; ++e) {
    std::string entry(*e);
    size_t eq = entry.find('=');
    if (eq != std::string::npos) vars[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (const char* name : {"TOLVEX_TEST_WORKSPACE_ROOT", "TOLVEX_TEST_RUN_DIR",
                           "TOLVEX_TEST_RUN_ID", "TOLVEX_TEST_REPORT_DIR", "TOLVEX_TEST_PHASE"}) {
    vars.erase(name);
  }
  vars["CI"] = "1";
  vars["TOLVEX_TEST_SKIP_COVERAGE"] = "1";
  vars["TOLVEX_TEST_SKIP_DOCKER"] = "1";
  for (const auto& [name, value] : env) {
    if (value) {
      vars[name] = *value;
    } else {
      vars.erase(name);
    }
  }
  std::vector<std::string> env_strings;
  for (const auto& [k, v] : vars) env_strings.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv = {built_program("tolvex-test").string()};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> cargv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);

  Tool tool;
  tool.out = root / "tool.stdout";
  tool.err = root / "tool.stderr";
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    int in = ::open("/dev/null", O_RDONLY);
    int out = stdout_fd >= 0 ? stdout_fd
                             : ::open(tool.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = ::open(tool.err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in < 0 || out < 0 || err < 0 || ::chdir(root.c_str()) != 0) ::_exit(126);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    ::execve(cargv[0], cargv.data(), envp.data());
    ::_exit(127);
  }
  ::setpgid(pid, pid);
  tool.pid = pid;
  return tool;
}

/// The one run directory under the default runs base of `root`; empty when there is none or
/// more than one.
inline std::filesystem::path only_run(const std::filesystem::path& root) {
  std::filesystem::path base = root / "target" / "tolvex-test" / "runs";
  std::vector<std::filesystem::path> runs;
  if (std::filesystem::exists(base)) {
    for (const auto& entry : std::filesystem::directory_iterator(base)) {
      runs.push_back(entry.path());
    }
  }
  return runs.size() == 1 ? runs[0] : std::filesystem::path();
}

}  // namespace tolvex::testing
