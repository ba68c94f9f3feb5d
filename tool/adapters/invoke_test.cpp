/*
 * Tests `invoke` against configured adapters that are small `sh -c` scripts writing what they saw
 * into files below a temporary directory. `request_in` builds the request, `sh_adapter` builds the
 * configuration and `invoke_error` turns a failure into its joined message text. The tests check
 * the command line, the working directory, standard input, the answer files, exit status and
 * broken JSON, the size limit, time-outs, interrupts and unregistered names.
 */
#include "tool/adapters/invoke.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include "common/error.hpp"
#include "common/fs.hpp"
#include "tests/support/process_support.hpp"
#include "tests/support/test_support.hpp"
#include "tool/adapters/interrupt.hpp"

namespace tolvex::adapters {
namespace {

using testing::TempDir;
namespace stdfs = std::filesystem;

common::AdapterRequest request_in(const stdfs::path& root) {
  common::AdapterRequest r;
  r.project = "proj";
  r.package = "pkg";
  r.phase = "unit";
  r.root = root;
  r.cwd = root / "pkg";
  r.manifest = root / "pkg" / "Cargo.toml";
  // The output directory lies below the temporary root, so every file the run writes goes away
  // with `dir`.
  r.output = root / "reports" / "adapters" / "proj" / "pkg" / "unit";
  return r;
}

// A configured adapter that runs `script` with sh; the operation word comes as its last
// argument.
common::AdapterConfig sh_adapter(const std::string& script, uint64_t timeout = 60) {
  // `sh -c` takes "adapter" as `$0`, so `"$@"` holds only what comes after it. With one extra "b"
  // and the "run" that `invoke` appends, the script sees exactly "b" and "run".
  return common::AdapterConfig{"sh", {"-c", script, "adapter"}, timeout};
}

// Only `common::Error` is caught; any other exception escapes and fails the test. A run that
// succeeds yields "no error".
std::string invoke_error(const std::string& name, const common::AdapterConfig* config,
                         const common::AdapterRequest& r) {
  try {
    invoke(name, config, r);
  } catch (const common::Error& e) {
    return e.joined();
  }
  return "no error";
}

const std::string kPassed =
    R"({"protocol":1,"success":true,"tests":[{"name":"t","status":"passed"}]})";

TEST(Invoke, StartsTheConfiguredProgramWithTheRequestOnStandardInput) {
  TempDir dir;
  common::AdapterRequest r = request_in(dir.path());
  r.env["TOLVEX_ONLY_IN_REQUEST"] = "x";
  // The variable is set in the request but removed from the tool's own environment. The script
  // printing "unset" shows that the entry reaches the adapter only inside the JSON on standard
  // input.
  testing::ScopedEnv unset("TOLVEX_ONLY_IN_REQUEST", std::nullopt);
  std::string record = dir.path() / "seen";
  // "cargo" is a built-in name, but a configured adapter of that name wins.
  common::AdapterConfig config = sh_adapter(
      "printf '%s\\n' \"$@\" >" + record + ".args; pwd >" + record + ".pwd; cat >" + record +
      ".stdin; echo \"${TOLVEX_ONLY_IN_REQUEST-unset}\" >" + record +
      ".env; echo err >&2; printf '%s' '" + kPassed + "'");
  config.args.push_back("b");
  common::AdapterResponse response = invoke("cargo", &config, r);
  EXPECT_TRUE(response.success);
  ASSERT_EQ(response.tests.size(), 1u);
  // "-c", the script and "adapter" are used up by sh, which leaves "b" from the test and "run"
  // from `adapter_command`.
  EXPECT_EQ(common::fs::read_bytes(record + ".args"), "b\nrun\n");
  EXPECT_EQ(common::fs::read_bytes(record + ".pwd"), dir.path().string() + "\n");
  std::string json = common::request_to_json_text(r);
  EXPECT_EQ(common::fs::read_bytes(record + ".stdin"), json);
  EXPECT_EQ(common::fs::read_bytes(r.output / "request.json"), json);
  EXPECT_EQ(common::fs::read_bytes(record + ".env"), "unset\n");
  EXPECT_EQ(common::fs::read_bytes(r.output / "adapter.stdout"), kPassed);
  EXPECT_EQ(common::fs::read_bytes(r.output / "adapter.stderr"), "err\n");
}

TEST(Invoke, ExitStatusAndBrokenAnswers) {
  TempDir dir;
  common::AdapterRequest r = request_in(dir.path());

  common::AdapterConfig exits_1 = sh_adapter("printf '%s' '" + kPassed + "'; exit 1");
  common::AdapterResponse response = invoke("custom", &exits_1, r);
  EXPECT_FALSE(response.success);
  EXPECT_EQ(response.tests.size(), 1u);
  // A well-formed answer of success is still turned to failure by the nonzero exit, with exactly
  // one diagnostic that names the log.
  EXPECT_EQ(response.diagnostics,
            std::vector<std::string>{"adapter exited with status 1; see " +
                                     (r.output / "adapter.stderr").string()});

  struct Case {
    std::string script;
    std::string error;
  };
  // Each case checks only a prefix of the message, because the parser's wording after it varies.
  // The first and last cases pin the parser's full reason.
  std::vector<Case> cases = {
      {"true", "invalid adapter JSON response: EOF while parsing a value at line 1 column 0"},
      {"echo starting; printf '%s' '" + kPassed + "'", "invalid adapter JSON response: "},
      {"printf '%s\\nmore\\n' '" + kPassed + "'", "invalid adapter JSON response: "},
      {"printf '%s%s' '" + kPassed + "' '" + kPassed + "'",
       "invalid adapter JSON response: trailing characters"},
  };
  for (const auto& c : cases) {
    common::AdapterConfig config = sh_adapter(c.script);
    std::string error = invoke_error("custom", &config, r);
    // `rfind(prefix, 0) == 0` holds only when `error` starts with `c.error`.
    EXPECT_EQ(error.rfind(c.error, 0), 0u) << c.script << " gave " << error;
  }
}

TEST(Invoke, ResponsesUpTo32MiBAreRead) {
  TempDir dir;
  common::AdapterRequest r = request_in(dir.path());
  std::string head = R"({"protocol":1,"success":true})";
  // Pads with spaces, which JSON allows after the value. For MAX_RESPONSE_BYTES that is 33554432
  // bytes in all: the head plus 33554432 minus its length.
  auto padded_to = [&](uint64_t size) {
    return "printf '%s' '" + head + "'; head -c " + std::to_string(size - head.size()) +
           " /dev/zero | tr '\\0' ' '";
  };
  common::AdapterConfig exact = sh_adapter(padded_to(MAX_RESPONSE_BYTES));
  EXPECT_TRUE(invoke("custom", &exact, r).success);

  // One byte more fails, and the read stops there although a member of the adapter's group
  // goes on writing.
  stdfs::path writer = dir.path() / "writer.pid";
  // The backgrounded `yes` keeps writing to standard output after the shell ends. The read must
  // still stop after MAX_RESPONSE_BYTES + 1 bytes.
  common::AdapterConfig over = sh_adapter(padded_to(MAX_RESPONSE_BYTES + 1) + "; yes & echo $! >" +
                                          writer.string());
  EXPECT_EQ(invoke_error("custom", &over, r), "adapter response exceeds 32 MiB");
  // The writer is outside anything the test owns, so it is killed here.
  for (pid_t p : testing::read_pids(writer)) ::kill(p, SIGKILL);
}

TEST(Invoke, HangingAdapterTreeIsStoppedAtItsTimeOut) {
  TempDir dir;
  common::AdapterRequest r = request_in(dir.path());
  stdfs::path pids = dir.path() / "pids";
  common::AdapterConfig hangs = sh_adapter(
      "sleep 1000 & echo $! >>" + pids.string() + "; sleep 1000 & echo $! >>" + pids.string() +
          "; wait",
      1);
  EXPECT_EQ(invoke_error("custom", &hangs, r),
            "test process cancelled or exceeded 1s; see " + (r.output / "adapter").string());
  auto tree = testing::read_pids(pids);
  ASSERT_EQ(tree.size(), 2u);
  for (pid_t p : tree) EXPECT_FALSE(testing::alive_after_a_while(p)) << p;

  // A time-out of 0 expires at once and gives the same message with "0s".
  common::AdapterConfig zero = sh_adapter("sleep 1000", 0);
  EXPECT_EQ(invoke_error("custom", &zero, r),
            "test process cancelled or exceeded 0s; see " + (r.output / "adapter").string());
}

TEST(Invoke, InterruptStopsTheAdapterTree) {
  TempDir dir;
  common::AdapterRequest r = request_in(dir.path());
  stdfs::path pids = dir.path() / "pids";
  std::string tmp = pids.string() + ".tmp";
  // The pids go to a temporary file and are moved into place, so `wait_for_file` never sees a
  // half-written list.
  common::AdapterConfig hangs = sh_adapter("sleep 1000 & echo $! >>" + tmp +
                                           "; sleep 1000 & echo $! >>" + tmp + "; mv " + tmp + " " +
                                           pids.string() + "; wait");
  pid_t child = testing::start_child_process([&] {
    install_cancellation();
    std::string error = invoke_error("custom", &hangs, r);
    // The expected text carries `sh_adapter`'s default 60 s: a cancel is reported in the same
    // words as a time-out.
    return error == "test process cancelled or exceeded 60s; see " + (r.output / "adapter").string()
               ? 0
               : 1;
  });
  testing::wait_for_file(pids);
  ::kill(child, SIGINT);
  EXPECT_EQ(testing::wait_child_process(child), 0);
  for (pid_t p : testing::read_pids(pids)) EXPECT_FALSE(testing::alive_after_a_while(p)) << p;
}

TEST(Invoke, UnknownNameWithoutConfigurationIsNotRegistered) {
  TempDir dir;
  common::AdapterRequest r = request_in(dir.path());
  EXPECT_EQ(invoke_error("jest", nullptr, r), "adapter `jest` is not registered");
  // `invoke` creates the output directory before it looks up the name, but it writes
  // "request.json" only after the lookup, so the failed lookup leaves the directory without the
  // file.
  EXPECT_TRUE(stdfs::is_directory(r.output));
  EXPECT_FALSE(stdfs::exists(r.output / "request.json"));
}

}  // namespace
}  // namespace tolvex::adapters
