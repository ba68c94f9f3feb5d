/*
 * Runs real `sh` commands through the process adapter's capture and run, then checks the outcome,
 * the log files and the error text each leaves behind. capture takes a Command, a log base and a
 * time-out, writes base.stdout and base.stderr, and returns true on exit 0 and false on a non-zero
 * exit or a death by signal; capture_error turns its common::Error into the joined message. The
 * process-tree tests append grandchild pids to a file and check that none survives a stop. The
 * container tests put a fixture docker first on PATH; it records its arguments and environment
 * into files, which lines_of reads back.
 */
#include "tool/adapters/process.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/error.hpp"
#include "common/fs.hpp"
#include "tests/support/process_support.hpp"
#include "tests/support/test_support.hpp"
#include "tool/adapters/interrupt.hpp"

namespace tolvex::adapters::process {
namespace {

using testing::alive_after_a_while;
using testing::in_child_process;
using testing::read_pids;
using testing::start_child_process;
using testing::TempDir;
using testing::wait_child_process;
using testing::wait_for_file;

// Runs `script` through `sh -c`. The three trailing fields stay empty: working directory,
// environment additions and input file, in the order the later Command initialisers use them.
Command sh(const std::string& script) { return Command{"sh", {"-c", script}, {}, {}, {}}; }

std::string slurp(const stdfs::path& p) { return common::fs::read_bytes(p); }

// Returns the joined message of the common::Error that capture throws, or "no error" when capture
// returns at all, whatever its outcome. Any other exception type propagates to the test.
std::string capture_error(Command command, const stdfs::path& log_base, uint64_t timeout,
                          bool own_group) {
  try {
    capture(std::move(command), log_base, timeout, own_group);
  } catch (const common::Error& e) {
    return e.joined();
  }
  return "no error";
}

TEST(Capture, OutcomeIsTheExitStatusAndOutputGoesToTheLogs) {
  TempDir dir;
  struct Case {
    std::string script;
    bool outcome;
  };
  // `kill -9 $$` ends the shell by a signal rather than an exit code, and that too counts as a
  // failed outcome.
  for (const Case& c : {Case{"exit 0", true}, Case{"exit 3", false}, Case{"kill -9 $$", false}}) {
    EXPECT_EQ(capture(sh(c.script), dir.path() / "logs" / "step", 60, false), c.outcome)
        << c.script;
  }
  capture(sh("echo out; echo err >&2"), dir.path() / "logs" / "step", 60, true);
  EXPECT_EQ(slurp(dir.path() / "logs" / "step.stdout"), "out\n");
  EXPECT_EQ(slurp(dir.path() / "logs" / "step.stderr"), "err\n");
  // A second run with the same base overwrites both files.
  capture(sh("echo again"), dir.path() / "logs" / "step", 60, false);
  EXPECT_EQ(slurp(dir.path() / "logs" / "step.stdout"), "again\n");
  // stderr is emptied as well, though the second script writes nothing to it, so both files are
  // truncated rather than appended to.
  EXPECT_EQ(slurp(dir.path() / "logs" / "step.stderr"), "");
}

TEST(Capture, GivesTheChildItsDirectoryEnvironmentAndInput) {
  TempDir dir;
  stdfs::path input = dir.write("in.txt", "from stdin");
  stdfs::create_directories(dir.path() / "work");
  // The final echo supplies the newline that in.txt lacks, so the expected text ends in one.
  Command c = sh("pwd; echo \"$TOLVEX_CAPTURE_VAR\"; cat; echo");
  c.cwd = dir.path() / "work";
  c.env["TOLVEX_CAPTURE_VAR"] = "set by caller";
  c.stdin_file = input;
  ASSERT_TRUE(capture(c, dir.path() / "step", 60, false));
  EXPECT_EQ(slurp(dir.path() / "step.stdout"),
            (dir.path() / "work").string() + "\nset by caller\nfrom stdin\n");
  // Without an input file standard input is the null device.
  ASSERT_TRUE(capture(sh("cat"), dir.path() / "step", 60, false));
  EXPECT_EQ(slurp(dir.path() / "step.stdout"), "");
}

TEST(Capture, ProgramsAreFoundOnTheChildsPath) {
  TempDir dir;
  stdfs::path tool = dir.write("bin/only-here", "#!/bin/sh\necho found\n");
  // The script is written without execute bits, so the owner gets them before it can be found and
  // run.
  stdfs::permissions(tool, stdfs::perms::owner_all);
  // Only the Command's own PATH names the bin directory, so finding the program shows that the
  // child's environment is the one searched.
  Command c{"only-here", {}, {}, {{"PATH", (dir.path() / "bin").string() + ":/usr/bin:/bin"}}, {}};
  ASSERT_TRUE(capture(c, dir.path() / "step", 60, false));
  EXPECT_EQ(slurp(dir.path() / "step.stdout"), "found\n");
  // A relative PATH entry and a relative program path are taken from the child's directory.
  c.env["PATH"] = "bin:/usr/bin:/bin";
  c.cwd = dir.path();
  ASSERT_TRUE(capture(c, dir.path() / "step", 60, false));
  EXPECT_EQ(slurp(dir.path() / "step.stdout"), "found\n");
  c.program = "./bin/only-here";
  ASSERT_TRUE(capture(c, dir.path() / "step", 60, false));
  EXPECT_EQ(slurp(dir.path() / "step.stdout"), "found\n");
}

TEST(Capture, StartAndLogFailures) {
  TempDir dir;
  struct Case {
    Command command;
    stdfs::path base;
    std::string error;
  };
  stdfs::path not_dir = dir.write("file", "");
  // An empty program or a missing working directory fails with no program name in the message,
  // unlike an unknown program. A log base under a regular file fails with the not-a-directory
  // error.
  std::vector<Case> cases = {
      {Command{"tolvex-no-such-program", {}, {}, {}, {}}, dir.path() / "a",
       "start test process: tolvex-no-such-program: No such file or directory (os error 2)"},
      {Command{"", {}, {}, {}, {}}, dir.path() / "a",
       "start test process: No such file or directory (os error 2)"},
      {Command{"true", {}, dir.path() / "missing", {}, {}}, dir.path() / "a",
       "start test process: No such file or directory (os error 2)"},
      {Command{"true", {}, {}, {}, {}}, stdfs::path("a"), "log directory"},
      {Command{"true", {}, {}, {}, {}}, not_dir / "a", "Not a directory (os error 20)"},
      {Command{"true", {}, {}, {}, dir.path() / "no-input"}, dir.path() / "a",
       "No such file or directory (os error 2)"},
  };
  for (auto& c : cases) {
    // Every case runs in its own group; the program name tags a failing case.
    EXPECT_EQ(capture_error(c.command, c.base, 60, true), c.error) << c.command.program;
  }
}

TEST(Capture, TimeOutStopsTheWholeGroupAndNamesTheLogBase) {
  TempDir dir;
  stdfs::path pids = dir.path() / "pids";
  // Two grandchildren and a shell that waits for them.
  std::string tree =
      fmt::format("sleep 1000 & echo $! >>{0}; sleep 1000 & echo $! >>{0}; wait", pids.string());
  // The one-second limit ends the shell's `wait`. The message names the limit and the log base,
  // without a .stdout or .stderr suffix.
  EXPECT_EQ(capture_error(sh(tree), dir.path() / "adapter", 1, true),
            fmt::format("test process cancelled or exceeded 1s; see {}",
                        (dir.path() / "adapter").string()));
  auto tree_pids = read_pids(pids);
  ASSERT_EQ(tree_pids.size(), 2u);
  // The sleeps never exit by themselves, so each must have been ended along with the group.
  for (pid_t p : tree_pids) EXPECT_FALSE(alive_after_a_while(p)) << p;

  // A time-out of 0 stops at the first poll, and the error names 0.
  EXPECT_EQ(
      capture_error(sh("sleep 1000"), dir.path() / "zero", 0, true),
      fmt::format("test process cancelled or exceeded 0s; see {}", (dir.path() / "zero").string()));
}

TEST(Capture, MembersThatOutliveTheStoppedChildAreKilledWithItsGroup) {
  TempDir dir;
  stdfs::path pids = dir.path() / "pids";
  // The grandchild ignores SIGTERM; the shell itself ends on it.
  std::string tree = fmt::format(
      "sh -c 'trap \"\" TERM; while :; do sleep 1; done' & echo $! >>{0}; wait", pids.string());
  // Only that some error comes back is checked; the check that matters is that the TERM-ignoring
  // grandchild is gone afterwards.
  EXPECT_NE(capture_error(sh(tree), dir.path() / "t", 1, true), "no error");
  auto tree_pids = read_pids(pids);
  ASSERT_EQ(tree_pids.size(), 1u);
  EXPECT_FALSE(alive_after_a_while(tree_pids[0]));
}

TEST(Capture, ChildThatIgnoresTheStopIsKilledAfterTheGracePeriod) {
  // The one test that waits out the whole grace period.
  TempDir dir;
  stdfs::path pids = dir.path() / "pids";
  // Here the shell itself ignores TERM and keeps looping, recording its own pid beside the
  // sleep's. Both must therefore be killed once the grace period ends.
  std::string tree = fmt::format(
      "trap '' TERM; sleep 1000 & echo $! >>{0}; echo $$ >>{0}; while :; do sleep 1; done",
      pids.string());
  EXPECT_EQ(
      capture_error(sh(tree), dir.path() / "t", 1, true),
      fmt::format("test process cancelled or exceeded 1s; see {}", (dir.path() / "t").string()));
  auto tree_pids = read_pids(pids);
  ASSERT_EQ(tree_pids.size(), 2u);
  for (pid_t p : tree_pids) EXPECT_FALSE(alive_after_a_while(p)) << p;
}

TEST(Capture, CancelFlagStopsTheChildWithTheTimeOutMessage) {
  TempDir dir;
  // CANCELLED is process-wide, so it is cleared right after the call and later tests in the same
  // binary start uncancelled.
  CANCELLED.store(true);
  std::string error = capture_error(sh("sleep 1000"), dir.path() / "c", 1800, true);
  CANCELLED.store(false);
  // Even a cancel reports the configured limit, 1800, in the message.
  EXPECT_EQ(error, fmt::format("test process cancelled or exceeded 1800s; see {}",
                               (dir.path() / "c").string()));
}

TEST(Capture, ChildrenStartWhileAnotherThreadAllocatesAndWrites) {
  // The child shares the tool's memory until it execs; a thread that allocates and writes
  // meanwhile must neither stall a start nor be disturbed by it.
  TempDir dir;
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> rounds{0};
  // Keeps allocating 64 strings of 4096 bytes and writing one byte in each. rounds % 4096 moves
  // the written position every round.
  std::thread busy([&] {
    while (!stop.load()) {
      std::vector<std::string> held(64, std::string(4096, 'x'));
      for (auto& text : held) text[rounds % text.size()] = 'y';
      ++rounds;
    }
  });
  int ok = 0;
  for (int i = 0; i < 40; ++i) {
    // printf %s writes the index with no newline, so each .stdout holds exactly its digits. Even
    // indices run in their own group and odd ones do not.
    ok += capture(sh("printf %s " + std::to_string(i)), dir.path() / ("c" + std::to_string(i)), 60,
                  i % 2 == 0)
              ? 1
              : 0;
  }
  stop = true;
  busy.join();
  EXPECT_EQ(ok, 40);
  // A count above zero shows the busy thread really ran while the children started.
  EXPECT_GT(rounds.load(), 0u);
  for (int i = 0; i < 40; ++i) {
    EXPECT_EQ(slurp(dir.path() / ("c" + std::to_string(i) + ".stdout")), std::to_string(i));
  }
}

TEST(Capture, ChildStartsWithNoBlockedOrIgnoredSignals) {
  // In a process where the watcher blocks SIGINT and SIGTERM and SIGPIPE is ignored.
  TempDir dir;
  // in_child_process runs the body in a separate process, so installing cancellation and ignoring
  // SIGPIPE leave the test binary's own signal state alone. Its return value becomes the status.
  int status = in_child_process([&] {
    install_cancellation();
    ::signal(SIGPIPE, SIG_IGN);
    // grep reads its own /proc status, so the masks shown are the ones the started program
    // received.
    bool ok = capture(Command{"grep", {"-E", "^Sig(Blk|Ign)", "/proc/self/status"}, {}, {}, {}},
                      dir.path() / "sig", 60, true);
    return ok ? 0 : 1;
  });
  ASSERT_EQ(status, 0);
  std::string text = slurp(dir.path() / "sig.stdout");
  // rfind at position 0 is a prefix test: the blocked mask must be all zero, with the ignored line
  // directly after it.
  ASSERT_EQ(text.rfind("SigBlk:\t0000000000000000\nSigIgn:\t", 0), 0u) << text;
  // Signals 32 and 33 belong to the C library, which refuses to change them; whether they are
  // ignored is inherited from whoever started the test, so only the others are checked.
  uint64_t ignored = std::stoull(text.substr(text.rfind('\t') + 1), nullptr, 16);
  // In these masks bit k stands for signal k+1, hence bits 31 and 32.
  const uint64_t reserved = (uint64_t{1} << 31) | (uint64_t{1} << 32);
  EXPECT_EQ(ignored & ~reserved, 0u) << text;
}

TEST(Interrupt, SigintSigtermOrSighupSetsTheFlagAndStopsTheRunningTree) {
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    TempDir dir;
    stdfs::path pids = dir.path() / "pids";
    // The pids go to a .tmp file that is then renamed into place, so wait_for_file returns only
    // once both are written.
    std::string tree = fmt::format(
        "sleep 1000 & echo $! >>{0}.tmp; sleep 1000 & echo $! >>{0}.tmp; mv {0}.tmp {0}; wait",
        pids.string());
    // The child installs the handlers and runs the tree with an 1800-second limit, so only the
    // signal can end it. It returns 1 if the error text or the flag is wrong.
    pid_t child = start_child_process([&] {
      install_cancellation();
      std::string error = capture_error(sh(tree), dir.path() / "adapter", 1800, true);
      bool expected = error == fmt::format("test process cancelled or exceeded 1800s; see {}",
                                           (dir.path() / "adapter").string());
      if (!expected || !CANCELLED.load()) return 1;
      // A second stop signal ends the process at once, by that signal.
      ::kill(::getpid(), SIGTERM);
      std::this_thread::sleep_for(std::chrono::seconds(30));
      return 0;
    });
    wait_for_file(pids);
    ::kill(child, sig);
    // For every first signal, the expected status is that of the self-sent SIGTERM, so the first
    // signal must not have ended the process.
    EXPECT_EQ(wait_child_process(child), 128 + SIGTERM) << sig;
    for (pid_t p : read_pids(pids)) EXPECT_FALSE(alive_after_a_while(p)) << p;
  }
}

// Builds a fixed request whose package directory is root/pkg and whose step logs go to root/out.
// The manifest path is never created.
common::AdapterRequest request_in(const stdfs::path& root) {
  common::AdapterRequest r;
  r.project = "proj";
  r.package = "pkg";
  r.phase = "unit";
  r.root = root;
  r.cwd = root / "pkg";
  r.manifest = root / "pkg" / "Cargo.toml";
  r.output = root / "out";
  return r;
}

TEST(MountRoot, NearestAncestorWithAGitDirectory) {
  TempDir dir;
  stdfs::create_directories(dir.path() / "repo" / ".git");
  stdfs::create_directories(dir.path() / "repo" / "a" / "b");
  EXPECT_EQ(mount_root(request_in(dir.path() / "repo" / "a" / "b")), dir.path() / "repo");
  EXPECT_EQ(mount_root(request_in(dir.path() / "repo")), dir.path() / "repo");
  // A ".git" file (a linked work tree) does not count; the search goes on upwards.
  dir.write("repo/a/.git", "gitdir: elsewhere\n");
  EXPECT_EQ(mount_root(request_in(dir.path() / "repo" / "a" / "b")), dir.path() / "repo");
  // Nothing found: the root itself.
  stdfs::create_directories(dir.path() / "plain" / "x");
  EXPECT_EQ(mount_root(request_in(dir.path() / "plain" / "x")), dir.path() / "plain" / "x");
}

TEST(Mapped, ReplacesTheMountRootTextOnlyInContainers) {
  TempDir dir;
  stdfs::path repo = dir.path() / "repo";
  stdfs::create_directories(repo / ".git");
  common::AdapterRequest r = request_in(repo);
  std::string root = repo.string();
  EXPECT_EQ(mapped(r, root + "/pkg"), root + "/pkg");
  r.execution = common::ExecutionMode::Container;
  EXPECT_EQ(mapped(r, root + "/pkg"), "/workspace/pkg");
  // The replacement is plain text, so a sibling path that merely starts with the root text is
  // rewritten too.
  EXPECT_EQ(mapped(r, root + "-other/x"), "/workspace-other/x");
  // Every occurrence is replaced, not only a leading one.
  EXPECT_EQ(mapped(r, "a=" + root + ":" + root), "a=/workspace:/workspace");
}

// Puts the stand-in docker first on PATH and has it record into `log`.
struct StandInDocker {
  // Prepends the fixtures/bin directory under source_dir to the inherited PATH and points
  // DOCKER_STANDIN_LOG at the log base.
  explicit StandInDocker(const stdfs::path& log)
      : path("PATH",
             (testing::source_dir() / "tests/fixtures/bin").string() + ":" + std::getenv("PATH")),
        log_var("DOCKER_STANDIN_LOG", log.string()) {}
  testing::ScopedEnv path;
  testing::ScopedEnv log_var;
};

// Splits on newlines; a final newline yields no empty last element.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

TEST(Run, ContainerStepIsADockerRunWithValuesKeptOffTheCommandLine) {
  TempDir dir;
  stdfs::path repo = dir.path() / "repo";
  stdfs::create_directories(repo / ".git");
  StandInDocker docker(dir.path() / "docker");
  testing::ScopedEnv run_id("TOLVEX_TEST_RUN_ID", "20240101-000000-abcdef");
  testing::ScopedEnv auth("TOLVEX_TEST_AUTH_MAIN_ACCESS_TOKEN", "secret-token-value");
  // The request root is repo/svc, but the mount root is repo, the nearest ancestor with .git. So
  // /workspace maps to repo and the working directory becomes /workspace/svc/pkg.
  common::AdapterRequest r = request_in(repo / "svc");
  r.execution = common::ExecutionMode::Container;
  r.options["image"] = "maven:3.9-eclipse-temurin-21";
  r.env = {{"TOLVEX_TEST_API_URL", "http://localhost:8080/x"},
           {"TOLVEX_TEST_DB", "127.0.0.1:5432 localhost/y"},
           {"TOLVEX_TEST_DIR", (repo / "svc" / "out").string()}};
  ASSERT_TRUE(run(r, "mvn", {"-f", (repo / "svc" / "pom.xml").string(), "test"}, "tests"));

  // Variables appear only as `-e NAME`, with their values recorded in the environment instead. The
  // auth token variable from the tool's own environment comes first, then the request's variables,
  // and a Maven cache volume precedes the image.
  std::vector<std::string> expected = {"run",
                                       "--rm",
                                       "--init",
                                       "--add-host",
                                       "host.docker.internal:host-gateway",
                                       "--label",
                                       "tolvex-test.run=20240101-000000-abcdef",
                                       "-v",
                                       repo.string() + ":/workspace",
                                       "-w",
                                       "/workspace/svc/pkg",
                                       "-e",
                                       "TOLVEX_TEST_AUTH_MAIN_ACCESS_TOKEN",
                                       "-e",
                                       "TOLVEX_TEST_API_URL",
                                       "-e",
                                       "TOLVEX_TEST_DB",
                                       "-e",
                                       "TOLVEX_TEST_DIR",
                                       "-v",
                                       "tolvex-test-polyglot-maven:/root/.m2",
                                       "maven:3.9-eclipse-temurin-21",
                                       "mvn",
                                       "-f",
                                       "/workspace/svc/pom.xml",
                                       "test"};
  EXPECT_EQ(lines_of(slurp(dir.path() / "docker.args")), expected);
  auto env = lines_of(slurp(dir.path() / "docker.env"));
  auto has = [&](const std::string& line) {
    return std::find(env.begin(), env.end(), line) != env.end();
  };
  EXPECT_TRUE(has("TOLVEX_TEST_API_URL=http://host.docker.internal:8080/x"));
  EXPECT_TRUE(has("TOLVEX_TEST_DB=host.docker.internal:5432 localhost/y"));
  EXPECT_TRUE(has("TOLVEX_TEST_DIR=/workspace/svc/out"));
  EXPECT_TRUE(has("TOLVEX_TEST_AUTH_MAIN_ACCESS_TOKEN=secret-token-value"));
  // docker runs in the tool's own directory, and its output is the step's log.
  EXPECT_TRUE(stdfs::exists(r.output / "tests.stdout"));
}

TEST(Run, ContainerImagesAndTheirCacheVolumes) {
  TempDir dir;
  StandInDocker docker(dir.path() / "docker");
  struct Case {
    nlohmann::json image;
    std::string volume;  // empty: none
  };
  // A bare `maven` gets no volume, although the tagged maven image in the previous test does. The
  // gradle and rust images get their own cache volumes.
  std::vector<Case> cases = {
      {"maven", ""},
      {"gradle:8-jdk21", "tolvex-test-polyglot-gradle:/home/gradle/.gradle"},
      {"tolvex-test-rust:1", "tolvex-test-polyglot-cargo:/usr/local/cargo/registry"},
      {"node:20", ""}};
  for (const auto& c : cases) {
    common::AdapterRequest r = request_in(dir.path());
    r.execution = common::ExecutionMode::Container;
    r.options["image"] = c.image;
    ASSERT_TRUE(run(r, "true", {}, "tests"));
    auto args = lines_of(slurp(dir.path() / "docker.args"));
    // Locates the image in the recorded arguments. With a volume, the element before it is the
    // volume spec; without one, no `-v` sits two places before it.
    auto image_at = std::find(args.begin(), args.end(), c.image.get<std::string>());
    ASSERT_NE(image_at, args.end());
    std::string before = *(image_at - 1);
    if (c.volume.empty()) {
      EXPECT_NE(*(image_at - 2), "-v") << c.image;
    } else {
      EXPECT_EQ(before, c.volume);
    }
  }
  // No image, or one that is not a string: nothing is started.
  for (nlohmann::json image : {nlohmann::json(), nlohmann::json(3)}) {
    // The old argument file is removed first, so its absence afterwards shows docker was never
    // called.
    std::filesystem::remove(dir.path() / "docker.args");
    common::AdapterRequest r = request_in(dir.path());
    r.execution = common::ExecutionMode::Container;
    if (!image.is_null()) r.options["image"] = image;
    try {
      run(r, "true", {}, "tests");
      ADD_FAILURE() << "no error";
    } catch (const common::Error& e) {
      EXPECT_EQ(e.joined(), "container execution requires options.image");
    }
    EXPECT_FALSE(stdfs::exists(dir.path() / "docker.args"));
  }
}

TEST(Run, LocalStepRunsInTheRequestDirectoryWithItsEnvironment) {
  TempDir dir;
  common::AdapterRequest r = request_in(dir.path());
  stdfs::create_directories(r.cwd);
  r.env["TOLVEX_TEST_STEP_VAR"] = "from request";
  // exit 4 makes the outcome false. Input is empty, so cat adds nothing, and the log lands at
  // output/tests.stdout, with the step name forming the log base.
  ASSERT_FALSE(run(r, "sh", {"-c", "pwd; echo \"$TOLVEX_TEST_STEP_VAR\"; cat; exit 4"}, "tests"));
  EXPECT_EQ(slurp(r.output / "tests.stdout"), r.cwd.string() + "\nfrom request\n");
}

}  // namespace
}  // namespace tolvex::adapters::process
