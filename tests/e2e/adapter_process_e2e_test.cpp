/*
 * Runs the command adapter end to end with requests that make it run `sh -c SCRIPT`. The request
 * is either piped to the built program's "adapter command run" or sent through adapters::invoke
 * with the built program configured as the adapter. The tests check the JSON response and the
 * files written under the request's output directory: the step's stdout and the adapter's stdout
 * and stderr. They also check that a timeout or a SIGINT ends the step's shell and both of its
 * background sleeps.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <signal.h>

#include "common/adapter.hpp"
#include "common/error.hpp"
#include "common/fs.hpp"
#include "tests/support/process_support.hpp"
#include "tests/support/test_support.hpp"
#include "tool/adapters/interrupt.hpp"
#include "tool/adapters/invoke.hpp"

namespace tolvex {
namespace {

using testing::built_program;
using testing::TempDir;
namespace stdfs = std::filesystem;

common::AdapterRequest command_request(const stdfs::path& root, const std::string& script) {
  // cwd is the root, so relative paths in the script land there; output lies under
  // reports/adapters/proj/pkg/unit in the root.
  common::AdapterRequest r;
  r.project = "proj";
  r.package = "pkg";
  r.phase = "unit";
  r.root = root;
  r.cwd = root;
  r.manifest = root / "package.json";
  r.output = root / "reports" / "adapters" / "proj" / "pkg" / "unit";
  r.options["command"] = "sh";
  r.args = {"-c", script};
  return r;
}

// The built tool as a configured adapter: "tolvex-test adapter command run", the same child
// that invocation starts for the built-in command adapter.
common::AdapterConfig tool_as_command_adapter(uint64_t timeout = 60) {
  // The timeout is in seconds: with 1, the error reads "exceeded 1s".
  return common::AdapterConfig{built_program("tolvex-test").string(), {"adapter", "command"},
                               timeout};
}

std::string invoke_error(const common::AdapterConfig& config, const common::AdapterRequest& r) {
  // Returns the joined chain, or "no error" when invoke returns normally.
  try {
    adapters::invoke("command", &config, r);
  } catch (const common::Error& e) {
    return e.joined();
  }
  return "no error";
}

TEST(AdapterCommand, RunsARealCommandFromTheRequestOnStandardInput) {
  TempDir dir;
  common::AdapterRequest r =
      command_request(dir.path(), "echo ran >marker; echo \"$TOLVEX_TEST_PHASE\"");
  testing::RunOptions opts;
  opts.input = common::request_to_json_text(r);
  auto ran = testing::run_program(
      {built_program("tolvex-test").string(), "adapter", "command", "run"}, opts);
  ASSERT_EQ(ran.status, 0) << ran.err;
  // Without a test report, the adapter reports one passed test named after the command, plus a
  // diagnostic saying that the exit status decided the result.
  EXPECT_EQ(ran.out,
            R"({"coverage":[],"diagnostics":["No individual test report; result uses the external )"
            R"(command exit status"],"protocol":1,"success":true,"tests":[{"attachments":[],)"
            R"("duration_ms":0,"line":null,"message":null,"name":"command: sh","source":null,)"
            R"("status":"passed"}]})");
  EXPECT_EQ(common::fs::read_bytes(dir.path() / "marker"), "ran\n");
  // The step's standard output is kept in tests.stdout in the output directory.
  EXPECT_EQ(common::fs::read_bytes(r.output / "tests.stdout"), "unit\n");
}

TEST(AdapterCommand, LogEventsOfTheAdapterGoToItsStandardError) {
  TempDir dir;
  // Debug level makes the step's start and end events appear in the log.
  testing::ScopedEnv level("SPDLOG_LEVEL", "debug");
  common::AdapterRequest r = command_request(dir.path(), "exit 0");
  common::AdapterConfig config = tool_as_command_adapter();
  common::AdapterResponse response = adapters::invoke("command", &config, r);
  EXPECT_TRUE(response.success);
  ASSERT_EQ(response.tests.size(), 1u);
  // The adapter's log lines land in adapter.stderr, while adapter.stdout carries none of them.
  std::string err = common::fs::read_bytes(r.output / "adapter.stderr");
  EXPECT_NE(err.find("debug tolvex_test::adapters::process: step tests starts program=sh"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("step tests ended success=true"), std::string::npos) << err;
  std::string out = common::fs::read_bytes(r.output / "adapter.stdout");
  EXPECT_EQ(out.find("tolvex_test"), std::string::npos) << out;
}

// A step that starts two sleeping grandchildren and waits for them; its shell and both
// sleeps are listed in `pids` once they all run.
std::string sleeping_tree(const stdfs::path& pids) {
  std::string tmp = pids.string() + ".tmp";
  // The pids go to a .tmp file that is moved into place only after all three are written, so a
  // reader waiting for the file sees the complete list.
  return "echo $$ >>" + tmp + "; sleep 1000 & echo $! >>" + tmp + "; sleep 1000 & echo $! >>" +
         tmp + "; mv " + tmp + " " + pids.string() + "; wait";
}

TEST(AdapterCommand, AdapterTimeOutStopsTheStepsWholeTree) {
  TempDir dir;
  stdfs::path pids = dir.path() / "pids";
  common::AdapterRequest r = command_request(dir.path(), sleeping_tree(pids));
  // The sleeps outlast the one-second limit; the message names the limit and the adapter's output
  // path.
  EXPECT_EQ(invoke_error(tool_as_command_adapter(1), r),
            "test process cancelled or exceeded 1s; see " + (r.output / "adapter").string());
  auto tree = testing::read_pids(pids);
  ASSERT_EQ(tree.size(), 3u);
  // Every listed pid (the shell and both sleeps) must be gone, not only the direct child.
  for (pid_t p : tree) EXPECT_FALSE(testing::alive_after_a_while(p)) << p;
}

TEST(AdapterCommand, InterruptStopsTheStepsWholeTree) {
  TempDir dir;
  stdfs::path pids = dir.path() / "pids";
  common::AdapterRequest r = command_request(dir.path(), sleeping_tree(pids));
  // The invoke runs in its own process with cancellation installed, so SIGINT goes there rather
  // than to the test runner. It exits 0 only if the interrupt produced the same message a
  // 60-second timeout would.
  pid_t child = testing::start_child_process([&] {
    adapters::install_cancellation();
    std::string error = invoke_error(tool_as_command_adapter(), r);
    return error == "test process cancelled or exceeded 60s; see " + (r.output / "adapter").string()
               ? 0
               : 1;
  });
  // Interrupts only once the whole tree runs.
  testing::wait_for_file(pids);
  ::kill(child, SIGINT);
  EXPECT_EQ(testing::wait_child_process(child), 0);
  auto tree = testing::read_pids(pids);
  ASSERT_EQ(tree.size(), 3u);
  for (pid_t p : tree) EXPECT_FALSE(testing::alive_after_a_while(p)) << p;
}

}  // namespace
}  // namespace tolvex
