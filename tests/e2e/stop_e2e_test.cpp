// Stopping the tool: stop signals at each stage of a run, and what is left running after
// every way out. Each test starts the real executable in a process group of its own, finds
// what its process trees left behind by their process groups, and kills those at the end.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/process_support.hpp"
#include "tests/support/test_support.hpp"

extern char** environ;

namespace tolvex {
namespace {

using testing::slurp;

namespace stdfs = std::filesystem;
using testing::GroupReaper;
using testing::only_run;
using testing::start_tool;
using testing::survivors_in_group;
using testing::TempDir;
using testing::Tool;

// Makes `path` an executable file holding `text`.
stdfs::path write_script(const TempDir& dir, const std::string& relative, const std::string& text) {
  stdfs::path p = dir.write(relative, text);
  stdfs::permissions(p, stdfs::perms::owner_all);
  return p;
}

// How the package's unit phase runs its script "tree.sh": as a configured external adapter
// (the script is the adapter process), or as the step of the built-in command adapter (the
// tool is the adapter process and the script runs in a process group of its own).
enum class Via { External, BuiltIn };

std::string via_name(Via via) { return via == Via::External ? "external" : "built-in"; }

// A root with project "tools" whose package "checks" runs `script` through `via` in the unit
// phase. The script finds the root in $ROOT.
void write_script_repo(const TempDir& dir, Via via, const std::string& script) {
  std::string root = dir.path().string();
  write_script(dir, "tree.sh", "ROOT='" + root + "'\n" + script);
  std::string config;
  if (via == Via::External) {
    config =
        "adapters:\n"
        "  tree:\n"
        "    command: sh\n"
        "    args: ['" +
        root +
        "/tree.sh']\n"
        "projects:\n"
        "  tools:\n"
        "    path: tools\n"
        "    packages:\n"
        "      checks:\n"
        "        manifest: tools/checks/check.sh\n"
        "        kinds: [unit]\n"
        "        unit:\n"
        "          adapter: tree\n";
  } else {
    config =
        "projects:\n"
        "  tools:\n"
        "    path: tools\n"
        "    packages:\n"
        "      checks:\n"
        "        manifest: tools/checks/check.sh\n"
        "        kinds: [unit]\n"
        "        unit:\n"
        "          adapter: command\n"
        "          command: sh\n"
        "          args: ['" +
        root + "/tree.sh']\n";
  }
  dir.write("tolvex-test.yaml", config);
  dir.write("tools/checks/check.sh", "exit 0\n");
}

// Shell lines that publish the script's process groups once its children run: its own
// ($$, the leader of its group) and, for a built-in adapter's step, the adapter process's
// ($PPID, the leader of the adapter's group).
std::string publish_groups(Via via) {
  std::string lines = "echo $$ >\"$ROOT/groups.tmp\"\n";
  if (via == Via::BuiltIn) lines += "echo $PPID >>\"$ROOT/groups.tmp\"\n";
  return lines + "mv \"$ROOT/groups.tmp\" \"$ROOT/groups\"\n";
}

// The process groups that the script published, after waiting for them.
std::vector<pid_t> published_groups(const TempDir& dir) {
  testing::wait_for_file(dir.path() / "groups");
  return testing::read_pids(dir.path() / "groups");
}

std::string signal_name(int sig) { return std::string("SIG") + sigabbrev_np(sig); }

TEST(Stop, ASignalWhileAnAdapterRunsStopsItsTreeAndEndsTheRunCancelled) {
  struct Case {
    int sig;
    Via via;
  } cases[] = {{SIGINT, Via::External},
               {SIGTERM, Via::BuiltIn},
               {SIGHUP, Via::External},
               {SIGHUP, Via::BuiltIn}};
  for (const Case& c : cases) {
    SCOPED_TRACE(signal_name(c.sig) + " " + via_name(c.via));
    TempDir dir;
    write_script_repo(dir, c.via,
                      "sleep 1000 &\nsleep 1000 &\n" + publish_groups(c.via) + "wait\n");
    Tool tool = start_tool(dir.path(), {"--no-open"});
    GroupReaper reaper;
    reaper.groups.push_back(tool.pid);
    std::vector<pid_t> groups = published_groups(dir);
    ASSERT_FALSE(groups.empty());
    reaper.groups.insert(reaper.groups.end(), groups.begin(), groups.end());

    ::kill(tool.pid, c.sig);
    EXPECT_EQ(tool.wait(), 1) << tool.stderr_text();
    for (pid_t group : groups) EXPECT_TRUE(survivors_in_group(group).empty()) << group;
    EXPECT_TRUE(survivors_in_group(tool.pid).empty());
    EXPECT_NE(tool.stderr_text().find("Error: cancelled by " + signal_name(c.sig)),
              std::string::npos)
        << tool.stderr_text();
    // The package that ran is saved as failed; no report is built after the cancel.
    stdfs::path reports = only_run(dir.path()) / "reports";
    auto saved = nlohmann::json::parse(slurp(reports / "adapters/tools/checks/unit/result.json"));
    EXPECT_EQ(saved["result"]["success"], false);
    EXPECT_FALSE(stdfs::exists(reports / "index.html"));
  }
}

TEST(Stop, ASecondSignalStopsEverythingAtOnce) {
  // Trees that ignore SIGTERM would hold the tool for the whole grace period; the script
  // notes each SIGTERM it gets, so the second signal follows the first one's stop.
  for (Via via : {Via::External, Via::BuiltIn}) {
    SCOPED_TRACE(via_name(via));
    TempDir dir;
    write_script_repo(dir, via,
                      "trap 'echo term >>\"$ROOT/term\"' TERM\n"
                      "(trap '' TERM; exec sleep 1000) &\n" +
                          publish_groups(via) + "while :; do sleep 0.2; done\n");
    Tool tool = start_tool(dir.path(), {"--no-open"});
    GroupReaper reaper;
    reaper.groups.push_back(tool.pid);
    std::vector<pid_t> groups = published_groups(dir);
    ASSERT_FALSE(groups.empty());
    reaper.groups.insert(reaper.groups.end(), groups.begin(), groups.end());

    ::kill(tool.pid, SIGTERM);
    testing::wait_for_file(dir.path() / "term");
    // One stop reaches the adapter process once: an adapter that counts stop signals (as the
    // built-in one does, which ends its steps at once on a second) must not see two.
    if (via == Via::External) {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      EXPECT_EQ(slurp(dir.path() / "term"), "term\n");
    }
    ::kill(tool.pid, SIGTERM);
    EXPECT_EQ(tool.wait(), 128 + SIGTERM) << tool.stderr_text();
    for (pid_t group : groups) EXPECT_TRUE(survivors_in_group(group).empty()) << group;
  }
}

TEST(Stop, AKilledToolStillStopsTheBuiltInAdapterAndItsSteps) {
  TempDir dir;
  write_script_repo(dir, Via::BuiltIn,
                    "sleep 1000 &\nsleep 1000 &\n" + publish_groups(Via::BuiltIn) + "wait\n");
  Tool tool = start_tool(dir.path(), {"--no-open"});
  GroupReaper reaper;
  reaper.groups.push_back(tool.pid);
  std::vector<pid_t> groups = published_groups(dir);
  ASSERT_EQ(groups.size(), 2u);
  reaper.groups.insert(reaper.groups.end(), groups.begin(), groups.end());

  ::kill(tool.pid, SIGKILL);
  EXPECT_EQ(tool.wait(), 128 + SIGKILL);
  for (pid_t group : groups) EXPECT_TRUE(survivors_in_group(group).empty()) << group;
}

// Shell lines that start a sleeper, a sleeper below a subshell (a grandchild) and a sleeper
// in a session of its own, and publish their process ids once they run.
const std::string kTreeWithASession =
    "sleep 1000 &\necho $! >\"$ROOT/pids.tmp\"\n"
    "(sleep 1000 & echo $! >>\"$ROOT/pids.tmp\"; wait) &\n"
    "setsid sleep 1000 &\necho $! >>\"$ROOT/pids.tmp\"\n"
    "while [ $(wc -l <\"$ROOT/pids.tmp\") -lt 3 ]; do sleep 0.01; done\n"
    "mv \"$ROOT/pids.tmp\" \"$ROOT/pids\"\n";

TEST(Stop, AKilledToolLeavesNothingOfAnyAdapterRunning) {
  for (Via via : {Via::External, Via::BuiltIn}) {
    SCOPED_TRACE(via_name(via));
    TempDir dir;
    write_script_repo(dir, via, kTreeWithASession + "wait\n");
    Tool tool = start_tool(dir.path(), {"--no-open"});
    GroupReaper reaper;
    reaper.groups.push_back(tool.pid);
    testing::wait_for_file(dir.path() / "pids");
    std::vector<pid_t> pids = testing::read_pids(dir.path() / "pids");
    ASSERT_EQ(pids.size(), 3u);
    for (pid_t pid : pids) reaper.groups.push_back(::getpgid(pid));

    ::kill(tool.pid, SIGKILL);
    EXPECT_EQ(tool.wait(), 128 + SIGKILL);
    for (pid_t pid : pids) EXPECT_FALSE(testing::alive_after_a_while(pid)) << pid;
  }
}

TEST(Stop, AProcessThatLeftItsSessionIsStoppedAsALeftover) {
  const std::string response =
      R"(printf '%s' '{"protocol":1,"success":true,"tests":[],"coverage":[],"diagnostics":[]}')";
  for (Via via : {Via::External, Via::BuiltIn}) {
    SCOPED_TRACE(via_name(via));
    TempDir dir;
    write_script_repo(dir, via,
                      // The script ends once its child has left the group and session.
                      "setsid sh -c \"echo \\$\\$ >'$ROOT/pids.tmp'; exec sleep 1000\" &\n"
                      "while [ ! -s \"$ROOT/pids.tmp\" ]; do sleep 0.01; done\n"
                      "mv \"$ROOT/pids.tmp\" \"$ROOT/pids\"\n" +
                          (via == Via::External ? response + "\n" : "exit 0\n"));
    Tool tool = start_tool(dir.path(), {"--no-open"});
    GroupReaper reaper;
    reaper.groups.push_back(tool.pid);
    int status = tool.wait();
    std::vector<pid_t> pids = testing::read_pids(dir.path() / "pids");
    ASSERT_EQ(pids.size(), 1u);
    reaper.groups.push_back(pids[0]);

    EXPECT_EQ(status, 0) << tool.stdout_text() << tool.stderr_text();
    EXPECT_FALSE(testing::alive_after_a_while(pids[0]));
    stdfs::path unit = only_run(dir.path()) / "reports/adapters/tools/checks/unit";
    EXPECT_NE(tool.stderr_text().find("warning: leftover processes of " +
                                      (unit / "adapter").string() + " were stopped\n"),
              std::string::npos)
        << tool.stderr_text();
  }
}

TEST(Stop, WhatAnExitedLeaderLeftRunningIsStopped) {
  // The leader ends normally but leaves a sleeper and a writer that keeps filling its log
  // (standard error for the adapter, whose standard output is its answer).
  const std::string response =
      R"(printf '%s' '{"protocol":1,"success":true,"tests":[],"coverage":[],"diagnostics":[]}')";
  for (Via via : {Via::External, Via::BuiltIn}) {
    SCOPED_TRACE(via_name(via));
    TempDir dir;
    const bool external = via == Via::External;
    std::string script = "sleep 1000 &\n(while :; do echo more" +
                         std::string(external ? " >&2" : "") + "; sleep 0.01; done) &\n" +
                         publish_groups(via) + (external ? response + "\n" : "exit 0\n");
    write_script_repo(dir, via, script);
    Tool tool = start_tool(dir.path(), {"--no-open"});
    GroupReaper reaper;
    reaper.groups.push_back(tool.pid);
    int status = tool.wait();
    std::vector<pid_t> groups = testing::read_pids(dir.path() / "groups");
    ASSERT_FALSE(groups.empty());
    reaper.groups.insert(reaper.groups.end(), groups.begin(), groups.end());

    EXPECT_EQ(status, 0) << tool.stdout_text() << tool.stderr_text();
    for (pid_t group : groups) EXPECT_TRUE(survivors_in_group(group).empty()) << group;
    // One warning line in the tool's own output names the log base of the process that left
    // them: the adapter's, or a built-in adapter's step's (which its log holds too).
    stdfs::path unit = only_run(dir.path()) / "reports/adapters/tools/checks/unit";
    std::string expected = "leftover processes of " +
                           (unit / (via == Via::External ? "adapter" : "tests")).string() +
                           " were stopped\n";
    std::string said = tool.stderr_text();
    size_t first = said.find(expected);
    EXPECT_NE(first, std::string::npos) << said;
    EXPECT_EQ(said.find(expected, first + 1), std::string::npos) << "once:\n" << said;
    if (via == Via::BuiltIn) {
      EXPECT_NE(slurp(unit / "adapter.stderr").find("warning: " + expected), std::string::npos);
    }
  }
}

// A stand-in docker client in `dir`/bin that appends each call to `dir`/docker.log and answers
// `compose port` with a published address. With UP_HANGS set, `compose up` publishes its
// process id in docker.log.up and then hangs; with UP_HANGS=tree it hangs waiting for a child
// of its own (as the docker client waits for its compose plugin), whose id it publishes too.
// With PORT_ANSWER naming a file, `compose port` writes it (to standard error when PORT_STATUS
// is not 0) and exits with PORT_STATUS.
// With DOWN_HANGS_AT=n, the n-th and later
// `compose down` publish their process id in docker.log.down and wait until the file
// DOWN_RELEASE exists.
std::string docker_standin(const TempDir& dir) {
  std::string log = (dir.path() / "docker.log").string();
  write_script(dir, "bin/docker",
               "#!/bin/sh\necho \"$*\" >>'" + log +
                   "'\n"
                   "case \"$*\" in\n"
                   "  *\" up \"*) if [ \"$UP_HANGS\" = tree ]; then\n"
                   "    sleep 1000 &\n"
                   "    echo $$ $! >'" +
                   log + ".up.tmp'; mv '" + log + ".up.tmp' '" + log +
                   ".up'\n"
                   "    wait; exit 0\n"
                   "  elif [ -n \"$UP_HANGS\" ]; then\n"
                   "    echo $$ >'" +
                   log + ".up.tmp'; mv '" + log + ".up.tmp' '" + log +
                   ".up'\n"
                   "    exec sleep 1000\n"
                   "  fi;;\n"
                   "  *\" port \"*) if [ -n \"$PORT_ANSWER\" ]; then\n"
                   "    if [ \"$PORT_STATUS\" = 0 ]; then cat \"$PORT_ANSWER\"; else cat "
                   "\"$PORT_ANSWER\" >&2; fi\n"
                   "    exit \"$PORT_STATUS\"\n"
                   "    fi; echo 0.0.0.0:54321;;\n"
                   "  *\" down \"*) if [ -n \"$DOWN_HANGS_AT\" ] &&\n"
                   "    [ $(grep -c ' down ' '" +
                   log +
                   "') -ge \"$DOWN_HANGS_AT\" ]; then\n"
                   "    echo $$ >'" +
                   log + ".down.tmp'; mv '" + log + ".down.tmp' '" + log +
                   ".down'\n"
                   "    while [ ! -e \"$DOWN_RELEASE\" ]; do sleep 0.05; done\n"
                   "  fi;;\n"
                   "esac\n"
                   "exit 0\n");
  return (dir.path() / "bin").string() + ":" + std::getenv("PATH");
}

// The environment of a run that boots scopes with the stand-in docker.
std::map<std::string, std::optional<std::string>> docker_env(const TempDir& dir) {
  return {{"PATH", docker_standin(dir)}, {"TOLVEX_TEST_SKIP_DOCKER", std::nullopt}};
}

// Project "shop" with a compose file and one service, and its packages (YAML lines below
// "packages:").
void write_shop_repo(const TempDir& dir, const std::string& packages, const std::string& top = "") {
  dir.write("tolvex-test.yaml", top +
                                    "projects:\n"
                                    "  shop:\n"
                                    "    compose: docker-compose.yml\n"
                                    "    services:\n"
                                    "      db:\n"
                                    "        service: postgres\n"
                                    "        port: 5432\n"
                                    "        kind: tcp\n"
                                    "    packages:\n" +
                                    packages);
  dir.write("shop/docker-compose.yml", "services:\n  postgres:\n    image: postgres\n");
}

// A package of project "shop" that runs `script` through the command adapter in the
// integration phase with the scope "shop" booted.
std::string scoped_package(const TempDir& dir, const std::string& name, const std::string& kinds,
                           const std::string& script) {
  dir.write("shop/" + name + "/check.sh", script);
  return "      " + name + ":\n        manifest: shop/" + name +
         "/check.sh\n        kinds: " + kinds +
         "\n        integration:\n          adapter: command\n          command: sh\n"
         "          args: [check.sh]\n          scope: shop\n";
}

// A run of project "shop" whose `compose up` hangs as UP_HANGS=`mode` has it, once it hangs
// (its process ids are in docker.log.up).
Tool start_with_hung_up(const TempDir& dir, const std::string& mode) {
  auto env = docker_env(dir);
  env["UP_HANGS"] = mode;
  write_shop_repo(dir, scoped_package(dir, "a", "[integration]", "exit 0\n"));
  Tool tool = start_tool(dir.path(), {"--no-open", "--kinds", "integration"}, env);
  testing::wait_for_file(dir.path() / "docker.log.up");
  return tool;
}

// The real engine's ways out of a root are tested against it (tests/engine); this stand-in
// shows the one it cannot be made to show on demand: a `compose up` that hangs.
TEST(Stop, AHungComposeUpEndsAtTheSignalAndTheScopeIsStillBroughtDown) {
  TempDir dir;
  Tool tool = start_with_hung_up(dir, "1");
  GroupReaper reaper;
  reaper.groups.push_back(tool.pid);
  stdfs::path up = dir.path() / "docker.log.up";
  ::kill(tool.pid, SIGTERM);
  EXPECT_EQ(tool.wait(), 1) << tool.stdout_text() << tool.stderr_text();
  EXPECT_NE(tool.stderr_text().find("Error: cancelled by SIGTERM"), std::string::npos)
      << tool.stderr_text();
  std::string calls = slurp(dir.path() / "docker.log");
  EXPECT_NE(calls.find(" down -v"), std::string::npos) << calls;
  auto pids = testing::read_pids(up);
  ASSERT_EQ(pids.size(), 1u);
  EXPECT_FALSE(testing::alive_after_a_while(pids[0]));
  EXPECT_TRUE(survivors_in_group(tool.pid).empty());
}

// A SIGKILL gives the tool no moment to clean up: what it started itself goes with it, here a
// hung `compose up` and the child its client waits for.
TEST(Stop, AKilledToolLeavesNothingOfAHungComposeUpRunning) {
  TempDir dir;
  Tool tool = start_with_hung_up(dir, "tree");
  GroupReaper reaper;
  reaper.groups.push_back(tool.pid);
  std::vector<pid_t> pids = testing::read_pids(dir.path() / "docker.log.up");
  ASSERT_EQ(pids.size(), 2u);

  ::kill(tool.pid, SIGKILL);
  EXPECT_EQ(tool.wait(), 128 + SIGKILL);
  for (pid_t pid : pids) EXPECT_FALSE(testing::alive_after_a_while(pid)) << pid;
}

// What `docker compose port` says reaches the terminal as one clean line, whether it answers
// with something that is no address or fails: terminal controls dropped, cut.
TEST(Hostile, ComposePortTextsAreShownAsOneCleanLine) {
  for (const char* status : {"0", "1"}) {
    SCOPED_TRACE(status);
    TempDir dir;
    auto env = docker_env(dir);
    std::string answer = "\x1b]0;pwned\x07\x1b[31mno address here\n";
    for (int i = 0; i < 2000; ++i) answer += std::string(100, 'x') + "\n";
    dir.write("port-answer", answer);
    env["PORT_ANSWER"] = (dir.path() / "port-answer").string();
    env["PORT_STATUS"] = status;
    write_shop_repo(dir, scoped_package(dir, "a", "[integration]", "exit 0\n"));
    Tool tool = start_tool(dir.path(), {"--no-open", "--kinds", "integration"}, env);
    GroupReaper reaper;
    reaper.groups.push_back(tool.pid);
    EXPECT_NE(tool.wait(), 0);
    std::string shown = tool.stdout_text() + tool.stderr_text();
    EXPECT_NE(shown.find("no address here…"), std::string::npos) << shown;
    EXPECT_EQ(shown.find('\x1b'), std::string::npos) << shown;
    EXPECT_EQ(shown.find("pwned"), std::string::npos) << shown;
    EXPECT_EQ(shown.find(std::string(100, 'x')), std::string::npos) << shown.size();
  }
}

// Waits (a minute at most) until `file` holds `text`.
bool wait_for_text(const stdfs::path& file, const std::string& text) {
  for (int i = 0; i < 2400; ++i) {
    if (slurp(file).find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return false;
}

TEST(Stop, ASignalWhileTheSummaryIsWrittenStillEndsTheCommandCancelled) {
  // A listing of 3,000 tests fills the pipe that the test does not read yet: the tool is held in
  // the middle of its summary, its last stage, when the signal comes.
  TempDir dir;
  testing::write_command_package(
      dir,
      "out=\"$TOLVEX_TEST_ADAPTER_OUTPUT/result.json\"\n"
      "{ printf '{\"protocol\":1,\"success\":true,\"tests\":['; i=0\n"
      "  while [ $i -lt 3000 ]; do [ $i -gt 0 ] && printf ,\n"
      "    printf '{\"name\":\"a_test_with_a_name_long_enough_to_fill_its_line_%d\",\"status\":"
      "\"passed\"}' $i; i=$((i+1)); done\n"
      "  printf '],\"coverage\":[]}'; } >\"$out\"\n");
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  Tool tool = start_tool(dir.path(), {"--no-open", "-v"}, {}, ends[1]);
  ::close(ends[1]);
  GroupReaper reaper;
  reaper.groups.push_back(tool.pid);
  const int capacity = ::fcntl(ends[0], F_GETPIPE_SZ);
  // The tool's main thread waits in the kernel's pipe write once the pipe is full.
  const std::string wchan = "/proc/" + std::to_string(tool.pid) + "/wchan";
  bool held = false;
  for (int i = 0; i < 6000 && !held; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    held = slurp(wchan).find("pipe_write") != std::string::npos;
  }
  int queued = 0;
  ::ioctl(ends[0], FIONREAD, &queued);
  ASSERT_TRUE(held) << queued << " of " << capacity;
  ::kill(tool.pid, SIGTERM);
  std::string out;
  char buf[65536];
  for (ssize_t n; (n = ::read(ends[0], buf, sizeof buf)) > 0;) {
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(ends[0]);
  EXPECT_EQ(tool.wait(), 1) << tool.stderr_text();
  EXPECT_GT(out.size(), static_cast<size_t>(capacity));
  EXPECT_NE(tool.stderr_text().find("Error: cancelled by SIGTERM"), std::string::npos)
      << tool.stderr_text();
}

TEST(Stop, AWaitForComposeDownAfterTheSignalSaysWhy) {
  // The signal stops a hung `up`; the teardown that follows hangs too, until the test lets it go.
  TempDir dir;
  auto env = docker_env(dir);
  env["UP_HANGS"] = "1";
  env["DOWN_HANGS_AT"] = "1";
  env["DOWN_RELEASE"] = (dir.path() / "release").string();
  write_shop_repo(dir, scoped_package(dir, "a", "[integration]", "exit 0\n"));
  Tool tool = start_tool(dir.path(), {"--no-open", "--kinds", "integration"}, env);
  GroupReaper reaper;
  reaper.groups.push_back(tool.pid);
  testing::wait_for_file(dir.path() / "docker.log.up");
  ::kill(tool.pid, SIGTERM);
  testing::wait_for_file(dir.path() / "docker.log.down");
  EXPECT_TRUE(wait_for_text(tool.err,
                            "waiting for docker compose down; press Ctrl-C again to abandon it\n"))
      << tool.stderr_text();
  dir.write("release", "");
  EXPECT_EQ(tool.wait(), 1) << tool.stdout_text() << tool.stderr_text();
  EXPECT_NE(tool.stderr_text().find("Error: cancelled by SIGTERM"), std::string::npos)
      << tool.stderr_text();
}

// Project "shop" whose package "api" has an integration test that names the auth profile
// "qa", whose token endpoint is on 127.0.0.1 at `port`: booting the package's scope is followed
// by the token request. The package's adapter runs the shell lines `adapter`.
void write_token_repo(const TempDir& dir, uint16_t port, const std::string& adapter) {
  dir.write("shop/api/Cargo.toml", "[package]\nname = \"api\"\n");
  dir.write("shop/api/tests/login.rs",
            "#[tolvex_test(scope = \"shop\", auth = \"qa\")]\n"
            "async fn shop_project_login_suite_token_test() {}\n");
  write_script(dir, "marker.sh", "#!/bin/sh\n" + adapter);
  write_shop_repo(dir,
                  "      api:\n"
                  "        manifest: shop/api/Cargo.toml\n"
                  "        kinds: [integration]\n"
                  "        integration:\n"
                  "          adapter: marker\n"
                  "          scope: shop\n",
                  "adapters:\n"
                  "  marker:\n"
                  "    command: '" +
                      (dir.path() / "marker.sh").string() +
                      "'\n"
                      "auth:\n"
                      "  qa:\n"
                      "    issuer: http://127.0.0.1\n"
                      "    client_id: tests\n"
                      "    client_secret: not-a-secret\n"
                      "    audience: api\n"
                      "    email: qa@example.com\n"
                      "    token_url: http://127.0.0.1:" +
                      std::to_string(port) +
                      "/token\n"
                      "    cache_path: target/qa-token.json\n");
}

// A token endpoint on 127.0.0.1 that takes connections and never answers.
struct SilentEndpoint {
  int fd = -1;
  uint16_t port = 0;
  SilentEndpoint() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd, 8) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      throw std::runtime_error("listen");
    }
    port = ntohs(addr.sin_port);
  }
  ~SilentEndpoint() { ::close(fd); }
  // Waits (a minute at most) until a client has connected.
  bool wait_for_client() const {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 60000) == 1;
  }
};

TEST(Stop, AHungTokenRequestEndsAtTheCancelAndTheAdapterIsNotStarted) {
  TempDir dir;
  SilentEndpoint endpoint;
  std::string started = (dir.path() / "adapter-started").string();
  write_token_repo(dir, endpoint.port, "touch '" + started + "'\n");
  Tool tool = start_tool(dir.path(), {"--no-open"}, docker_env(dir));
  GroupReaper reaper;
  reaper.groups.push_back(tool.pid);
  ASSERT_TRUE(endpoint.wait_for_client()) << tool.stderr_text();
  ::kill(tool.pid, SIGTERM);
  EXPECT_EQ(tool.wait(), 1) << tool.stdout_text() << tool.stderr_text();
  EXPECT_NE(tool.stderr_text().find("Error: cancelled by SIGTERM"), std::string::npos)
      << tool.stderr_text();
  EXPECT_FALSE(stdfs::exists(started));
  EXPECT_NE(slurp(dir.path() / "docker.log").find(" down -v"), std::string::npos);
}

// A token endpoint on 127.0.0.1 that gives every request the same answer: the head (status
// line and headers), then the body, sent `repeat` times or until the client goes away.
struct AnsweringEndpoint {
  SilentEndpoint listener;
  std::string head, body;
  size_t repeat = 1;
  std::atomic<bool> stop{false};
  std::atomic<size_t> sent{0};
  std::thread thread;

  AnsweringEndpoint(std::string head_text, std::string body_text, size_t times)
      : head(std::move(head_text)), body(std::move(body_text)), repeat(times) {
    thread = std::thread([this] { serve(); });
  }
  ~AnsweringEndpoint() {
    stop = true;
    thread.join();
  }
  void serve() {
    while (!stop) {
      pollfd p{listener.fd, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int conn = ::accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) continue;
      // The request's head and its short form body come in one read or a few.
      std::string got;
      char buf[4096];
      while (got.find("grant_type") == std::string::npos) {
        pollfd c{conn, POLLIN, 0};
        if (::poll(&c, 1, 5000) <= 0) break;
        ssize_t n = ::recv(conn, buf, sizeof buf, 0);
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
      }
      bool ok = ::send(conn, head.data(), head.size(), MSG_NOSIGNAL) > 0;
      for (size_t i = 0; ok && i < repeat && !stop; ++i) {
        ok = ::send(conn, body.data(), body.size(), MSG_NOSIGNAL) ==
             static_cast<ssize_t>(body.size());
        if (ok) sent += body.size();
      }
      ::close(conn);
    }
  }
};

TEST(Hostile, TokenEndpointAnswersAreBoundedAndShownAsOneCleanLine) {
  const std::string noisy = "\x1b]0;pwned\x07\x1b[31mupstream failed\x1b[0m " +
                            std::string(200'000, 'x') + "\nsecond line\n";
  struct Case {
    std::string name, head, body;
    size_t repeat;
    std::string warning;  // the start of the profile's warning
  } cases[] = {
      {"a body of 2 GB",
       "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\n\r\n",
       std::string(1 << 20, ' '), 2048,
       "tolvex_test token request: token endpoint answer exceeds 4 MiB\n"},
      {"a 500 with terminal controls",
       "HTTP/1.1 500 Oops\r\nContent-Length: " + std::to_string(noisy.size()) +
           "\r\nConnection: close\r\n\r\n",
       noisy, 1, "tolvex_test grant failed: status 500: upstream failed xxxx"},
      {"a redirect",
       "HTTP/1.1 302 Found\r\nLocation: http://127.0.0.1:9/elsewhere\r\nContent-Length: 0\r\n"
       "Connection: close\r\n\r\n",
       "", 0,
       "tolvex_test grant failed: status 302 (a redirect to http://127.0.0.1:9/elsewhere, not "
       "followed)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    AnsweringEndpoint endpoint(c.head, c.body, c.repeat);
    write_token_repo(dir, endpoint.listener.port, "exit 0\n");
    Tool tool = start_tool(dir.path(), {"--no-open"}, docker_env(dir));
    GroupReaper reaper;
    reaper.groups.push_back(tool.pid);
    tool.wait();
    std::string err = tool.stderr_text();
    const std::string lead = "warning: auth profile `qa` unavailable: ";
    size_t at = err.find(lead);
    ASSERT_NE(at, std::string::npos) << err.substr(0, 2000);
    std::string line = err.substr(at + lead.size(), err.find('\n', at) - at - lead.size() + 1);
    EXPECT_EQ(line.substr(0, c.warning.size()), c.warning) << line.substr(0, 400);
    // Nothing of the answer reaches the terminal raw or whole.
    EXPECT_EQ(err.find('\x1b'), std::string::npos);
    EXPECT_EQ(err.find("second line"), std::string::npos);
    EXPECT_LT(line.size(), 400u) << line.substr(0, 400);
    EXPECT_LT(endpoint.sent.load(), size_t{64} << 20);
  }
}

// Whether one of the process's open files lies below `dir`.
bool has_open_file_below(pid_t pid, const stdfs::path& dir) {
  std::error_code ec;
  stdfs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec);
  for (stdfs::directory_iterator end; !ec && it != end; it.increment(ec)) {
    stdfs::path target = stdfs::read_symlink(it->path(), ec);
    if (!ec && target.string().rfind(dir.string() + "/", 0) == 0) return true;
    ec.clear();
  }
  return false;
}

TEST(Stop, ALongWalkEndsAtTheCancel) {
  // Generating a configuration walks a tree of 37 449 directories, which takes seconds; the
  // signal comes while the walk has a directory of the tree open. The tree lives in memory
  // where there is such a file system, since removing it from a disk takes far longer.
  std::optional<TempDir> holder;
  {
    std::optional<testing::ScopedEnv> in_memory;
    if (stdfs::is_directory("/dev/shm")) in_memory.emplace("TMPDIR", "/dev/shm");
    holder.emplace();
  }
  const TempDir& dir = *holder;
  testing::Ran made = testing::run_program(
      {"bash", "-c", "mkdir -p tree/d{0..7}/e{0..7}/f{0..7}/g{0..7}/h{0..7}"}, {dir.path()});
  ASSERT_EQ(made.status, 0) << made.err;
  dir.write("tree/d7/CMakeLists.txt", "project(demo)\n");
  Tool tool = start_tool(dir.path(), {"--init-only"});
  GroupReaper reaper;
  reaper.groups.push_back(tool.pid);
  stdfs::path tree = dir.path() / "tree";
  bool walking = false;
  for (int i = 0; i < 30000 && !walking; ++i) {
    walking = has_open_file_below(tool.pid, tree);
    if (!walking) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_TRUE(walking);
  ::kill(tool.pid, SIGTERM);
  EXPECT_EQ(tool.wait(), 1) << tool.stderr_text();
  EXPECT_EQ(tool.stderr_text(), "Error: cancelled by SIGTERM\n");
  EXPECT_FALSE(stdfs::exists(dir.path() / "tolvex-test.yaml"));
}

}  // namespace
}  // namespace tolvex
