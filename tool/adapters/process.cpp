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
#include <thread>
#include <utility>

#include "common/cancel.hpp"
#include "common/env.hpp"
#include "common/error.hpp"
#include "common/fs.hpp"
#include "common/guard.hpp"
#include "common/subprocess.hpp"
#include "tool/adapters/interrupt.hpp"

namespace tolvex::adapters::process {

namespace {

using Clock = std::chrono::steady_clock;

// The process groups of the steps that are running while stop signals are forwarded, 0 in a
// free slot; read by the signal handler. An adapter runs at most a few steps side by side.
constexpr size_t kStepSlots = 4;
std::atomic<pid_t> step_groups[kStepSlots] = {};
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
  bool running = false;
  for (const auto& slot : step_groups) running = running || slot.load() > 0;
  if (running && before == 0) {
    for (const auto& slot : step_groups) {
      if (pid_t group = slot.load(); group > 0) ::kill(-group, sig);
    }
  } else {
    // No step runs, or this is the second stop: the steps' groups go at once, and this
    // process ends the way the default disposition would, once the handler returns.
    for (const auto& slot : step_groups) {
      if (pid_t group = slot.load(); group > 0) ::kill(-group, SIGKILL);
    }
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

// Publishes a running step's group in a free slot (with the signals blocked by the caller).
// More steps side by side than slots leave the rest unpublished: they still end with the
// adapter's guard.
void publish_step_group(pid_t group) {
  for (auto& slot : step_groups) {
    pid_t free = 0;
    if (slot.compare_exchange_strong(free, group)) return;
  }
}

// Takes an ended step's group out of its slot with the stop signals held back, so that a
// signal arriving in between is forwarded to the right groups.
void unpublish_step_group(pid_t group) {
  sigset_t set = stop_signals(), old;
  ::pthread_sigmask(SIG_BLOCK, &set, &old);
  for (auto& slot : step_groups) {
    pid_t mine = group;
    if (slot.compare_exchange_strong(mine, 0)) break;
  }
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

// `capture` of a child under a guard (`common::guard`). The tool waits for the guard, which
// ends with the adapter and whatever it left behind.
int capture_guarded(const common::guard::ChildPlan& child, const stdfs::path& log_base,
                    uint64_t timeout_secs) {
  common::guard::GuardOptions options;
  options.grace_ns = (GRACE_SECS + 1) * 1'000'000'000LL;
  common::guard::Guarded guarded = [&] {
    try {
      return common::guard::start_guarded(child, options);
    } catch (common::Error& e) {
      e.context("start test process");
      throw;
    }
  }();
  const pid_t adapter = guarded.child;
  // A second stop signal ends the adapter's group at once; the guard then sees the tool go and
  // ends the rest.
  common::cancel::track_child(-adapter);
  auto finish = [&] {
    common::cancel::forget_child(-adapter);
    return common::guard::finish(guarded);
  };

  Clock::time_point start = Clock::now();
  while (true) {
    if (common::subprocess::wait_exit(guarded.guard, POLL_INTERVAL)) {
      common::guard::GuardEnd end = finish();
      if (end.leftovers) {
        common::warn(fmt::format("leftover processes of {} were stopped", log_base.string()));
      }
      if (!end.status) return 128 + SIGKILL;
      if (WIFEXITED(*end.status)) return WEXITSTATUS(*end.status);
      return WIFSIGNALED(*end.status) ? 128 + WTERMSIG(*end.status) : 1;
    }
    if (stop_requested() || static_cast<uint64_t>(whole_secs_since(start)) >= timeout_secs) break;
  }

  // Stop sequence: the guard asks the tree to end, and ends it outright when the grace is over.
  if (!common::guard::ask_stop(guarded)) {
    spdlog::warn("tolvex_test::adapters::process: could not terminate process group pid={}",
                 adapter);
  }
  Clock::time_point grace_start = Clock::now();
  bool exited = false;
  while (!exited && whole_secs_since(grace_start) <= GRACE_SECS) {
    exited = common::subprocess::wait_exit(guarded.guard, GRACE_POLL_INTERVAL);
  }
  common::guard::let_go(guarded);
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
  struct sigaction action {};
  action.sa_handler = on_stop_signal;
  action.sa_mask = stop_signals();
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(sig, &action, nullptr);
}

bool capture(Command command, const stdfs::path& log_base, uint64_t timeout_secs, bool own_group) {
  return capture_status(std::move(command), log_base, timeout_secs, own_group) == 0;
}

namespace {

// What a child is started with, built before it starts (it only makes system calls): its
// environment and arguments as execve takes them, its directory and its resolved program.
// Holds pointers into its own strings, so it stays where it was made.
struct ChildArgs {
  std::vector<std::string> env_strings;
  std::vector<char*> envp;
  std::vector<std::string> argv_strings;
  std::vector<char*> argv;
  std::string cwd;
  std::string program;

  ChildArgs() = default;
  ChildArgs(const ChildArgs&) = delete;
  ChildArgs& operator=(const ChildArgs&) = delete;
};

// Fills `args` for `command`, the tool's environment with the command's own laid over it;
// a program that is not found fails with "start test process".
void build_child_args(const Command& command, ChildArgs& args) {
  std::map<std::string, std::string> env = common::env::all();
  for (const auto& [name, value] : command.env) env.insert_or_assign(name, value);
  args.env_strings.reserve(env.size());
  for (const auto& [name, value] : env) args.env_strings.push_back(name + "=" + value);
  for (auto& s : args.env_strings) args.envp.push_back(s.data());
  args.envp.push_back(nullptr);
  args.argv_strings = {command.program};
  args.argv_strings.insert(args.argv_strings.end(), command.args.begin(), command.args.end());
  for (auto& s : args.argv_strings) args.argv.push_back(s.data());
  args.argv.push_back(nullptr);
  args.cwd = command.cwd ? command.cwd->string() : std::string();
  auto path_var = env.find("PATH");
  std::optional<std::string> program = common::guard::resolve_program(
      command.program,
      path_var == env.end() ? std::nullopt : std::optional<std::string>(path_var->second),
      args.cwd);
  if (!program) {
    // Named, since a configured program may be several steps away from what the user wrote.
    std::string reason = common::os_error_text(ENOENT);
    if (!command.program.empty()) reason = command.program + ": " + reason;
    throw common::Error(reason).context("start test process");
  }
  args.program = std::move(*program);
}

// The plan of a child with its standard streams and `args`.
common::guard::ChildPlan child_plan(const ChildArgs& args, int in, int out, int err) {
  common::guard::ChildPlan plan;
  plan.cwd = args.cwd.empty() ? nullptr : args.cwd.c_str();
  plan.in = in;
  plan.out = out;
  plan.err = err;
  plan.program = args.program.c_str();
  plan.argv = args.argv.data();
  plan.envp = args.envp.data();
  return plan;
}

// A child started without a guard: its pid, what a stop signals (its group, when it has one)
// and whether the interrupt watcher is told of its group.
struct StartedChild {
  pid_t pid = -1;
  pid_t target = -1;
  bool own_group = false;
  bool publish = false;
};

// Starts the child and returns once it has exec'd; its start error fails with "start test
// process".
StartedChild start_unguarded(common::guard::ChildPlan plan, bool own_group) {
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) {
    throw common::Error(common::os_error_text(errno)).context("start test process");
  }
  StartedChild child;
  child.own_group = own_group;
  child.publish = own_group && forwarding.load();
  plan.parent = ::getpid();
  plan.own_group = own_group;
  plan.report = report[1];
  // No handler may run in the child while it shares our memory, and a stop signal that comes
  // now is handled once the child is published: everything is blocked until then.
  sigset_t all, old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_BLOCK, &all, &old);
  auto [pid, spawn_error] = common::guard::start_child(plan);
  child.pid = pid;
  child.target = own_group ? -pid : pid;
  if (pid > 0) {
    if (own_group) ::setpgid(pid, pid);  // also here, so the group exists before we signal it
    if (child.publish) publish_step_group(pid);
    common::cancel::track_child(child.target);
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
    if (child.publish) unpublish_step_group(child.pid);
    common::cancel::forget_child(child.target);
    reap(pid);
    throw common::Error(common::os_error_text(failure)).context("start test process");
  }
  return child;
}

// The child's exit status (as `capture_status` counts it) once it ends by itself, its
// leftovers stopped; none once a stop is asked for or the time is up.
std::optional<int> wait_unguarded(const StartedChild& child, const stdfs::path& log_base,
                                  uint64_t timeout_secs) {
  Clock::time_point start = Clock::now();
  while (true) {
    if (common::subprocess::wait_exit(child.pid, POLL_INTERVAL)) {
      if (child.own_group) stop_leftovers(child.pid, log_base);
      if (child.publish) unpublish_step_group(child.pid);
      common::cancel::forget_child(child.target);
      int status = reap(child.pid);
      end_if_stopped();
      if (WIFEXITED(status)) return WEXITSTATUS(status);
      return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : 1;
    }
    if (stop_requested() || static_cast<uint64_t>(whole_secs_since(start)) >= timeout_secs) {
      return std::nullopt;
    }
  }
}

// Stops the child: SIGTERM to its group, the grace period, then SIGKILL; reaped.
void stop_unguarded(const StartedChild& child) {
  const pid_t pid = child.pid;
  if (child.own_group && ::kill(-pid, SIGTERM) != 0) {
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
  if (child.own_group) {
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
  if (child.publish) unpublish_step_group(child.pid);
  common::cancel::forget_child(child.target);
  reap(pid);
}

}  // namespace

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
  ChildArgs args;
  build_child_args(command, args);
  common::guard::ChildPlan plan = child_plan(args, in.fd, out.fd, err.fd);
  if (command.guarded) {
    plan.own_group = true;
    return capture_guarded(plan, log_base, timeout_secs);
  }
  StartedChild child = start_unguarded(plan, own_group);
  if (std::optional<int> status = wait_unguarded(child, log_base, timeout_secs)) return *status;
  stop_unguarded(child);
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
  for (const auto& [name, value] : common::env::all()) {
    if (name.starts_with("TOLVEX_TEST_AUTH_")) {
      a.push_back("-e");
      a.push_back(name);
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
