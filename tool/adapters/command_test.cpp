/*
 * Tests the command adapter through run("command", ...). The cases cover the exit-status fallback,
 * a report written by the command itself, strict mode, malformed reports and the form that
 * options.command must take. Each request is rooted in a temporary directory and writes its output
 * to out/ there. error_of flattens a thrown common::Error into its joined text, so whole messages
 * can be compared.
 */
#include "tool/adapters/command.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/error.hpp"
#include "common/fs.hpp"
#include "tests/support/test_support.hpp"
#include "tool/adapters/builtins.hpp"

namespace tolvex::adapters::builtins {
namespace {

using testing::TempDir;

const char* const kNoReport =
    "No individual test report; result uses the external command exit status";

// options.command is set only when `program` is not JSON null. Passing nlohmann::json() therefore
// gives a request with no command at all, which the option checks rely on.
common::AdapterRequest command_request(const std::filesystem::path& root, nlohmann::json program,
                                       std::vector<std::string> args = {}) {
  common::AdapterRequest r;
  r.project = "proj";
  r.package = "pkg";
  r.phase = "functional";
  r.root = root;
  r.cwd = root;
  r.manifest = root / "package.json";
  r.output = root / "out";
  r.args = std::move(args);
  if (!program.is_null()) r.options["command"] = std::move(program);
  return r;
}

// Returning "no error" turns an expected failure that did not happen into a plain string mismatch.
std::string error_of(const common::AdapterRequest& r) {
  try {
    run("command", r);
  } catch (const common::Error& e) {
    return e.joined();
  }
  return "no error";
}

TEST(CommandAdapter, ExitStatusBecomesOneSyntheticTest) {
  TempDir dir;
  struct Case {
    std::string program;
    std::vector<std::string> args;
    bool success;
    int status;
  };
  const std::string log = (dir.path() / "out" / "tests.stderr").string();
  // The case sh -c 'exit 2' checks that the message carries the real status rather than only 1 for
  // failure. The expected log path is out/tests.stderr under the temporary root.
  for (const Case& c : {Case{"true", {}, true, 0}, Case{"false", {}, false, 1},
                        Case{"sh", {"-c", "exit 2"}, false, 2}}) {
    common::AdapterResponse response =
        run("command", command_request(dir.path(), c.program, c.args));
    EXPECT_EQ(response.protocol, 1u);
    EXPECT_EQ(response.success, c.success) << c.program;
    ASSERT_EQ(response.tests.size(), 1u);
    EXPECT_EQ(response.tests[0].name, "command: " + c.program);
    EXPECT_EQ(response.tests[0].status,
              c.success ? common::TestStatus::Passed : common::TestStatus::Failed);
    EXPECT_EQ(response.tests[0].duration_ms, 0u);
    // A failed command's test says how it ended.
    if (c.success) {
      EXPECT_FALSE(response.tests[0].message);
    } else {
      EXPECT_EQ(response.tests[0].message,
                fmt::format("{} exited with status {}; see {}", c.program, c.status, log));
    }
    EXPECT_FALSE(response.tests[0].source || response.tests[0].line);
    EXPECT_TRUE(response.coverage.empty());
    EXPECT_EQ(response.diagnostics, std::vector<std::string>{kNoReport});
  }
}

TEST(CommandAdapter, ResultFileWrittenByTheCommandIsTheResponse) {
  TempDir dir;
  std::string report =
      R"({"protocol":1,"success":%s,"tests":[{"name":"t1","status":"passed"},)"
      R"({"name":"t2","status":"skipped","message":"later"}],"diagnostics":["own"]})";
  // Builds a shell script that writes the report, with a chosen success value, into the directory
  // named by TOLVEX_TEST_ADAPTER_OUTPUT, and then exits with a chosen status. printf '%s' keeps
  // the JSON from being read as a format.
  auto script = [&](const std::string& success, int status) {
    std::string body = report;
    body.replace(body.find("%s"), 2, success);
    return "printf '%s' '" + body + "' >\"$TOLVEX_TEST_ADAPTER_OUTPUT/result.json\"; exit " +
           std::to_string(status);
  };
  struct Case {
    std::string success;
    int status;
    bool expected;
  };
  // The three cases are: report and exit agree; the report says success but the exit is 1, so
  // success becomes false; the report says failure with exit 0, and the report's false stands.
  for (const Case& c : {Case{"true", 0, true}, Case{"true", 1, false}, Case{"false", 0, false}}) {
    // Clearing out/ between cases keeps an earlier case's result.json from being read again.
    std::filesystem::remove_all(dir.path() / "out");
    common::AdapterResponse response =
        run("command", command_request(dir.path(), "sh", {"-c", script(c.success, c.status)}));
    EXPECT_EQ(response.success, c.expected) << c.success << " " << c.status;
    ASSERT_EQ(response.tests.size(), 2u);
    EXPECT_EQ(response.tests[1].message, "later");
    // A record of success from a command that failed is not believed: the exit comes first.
    std::vector<std::string> said = {"own"};
    // Only the case in which the adapter overrides the report gets the exit message placed before
    // the report's own diagnostic.
    if (c.success == "true" && c.status != 0) {
      said.insert(said.begin(), "sh exited with status 1; see " +
                                    (dir.path() / "out" / "tests.stderr").string());
    }
    EXPECT_EQ(response.diagnostics, said);
  }
}

TEST(CommandAdapter, StrictAndBrokenReports) {
  TempDir dir;
  common::AdapterRequest strict = command_request(dir.path(), "true");
  strict.strict = true;
  // With no result.json and strict set, the read fails, and the context text is joined in front of
  // the OS error.
  EXPECT_EQ(error_of(strict),
            "command must write TOLVEX_TEST_ADAPTER_OUTPUT/result.json: No such file or directory "
            "(os error 2)");

  // A directory named result.json is no report, unless strict asks for one.
  std::filesystem::create_directories(dir.path() / "out" / "result.json");
  common::AdapterResponse response = run("command", command_request(dir.path(), "true"));
  EXPECT_EQ(response.diagnostics, std::vector<std::string>{kNoReport});
  EXPECT_EQ(error_of(strict),
            "command must write TOLVEX_TEST_ADAPTER_OUTPUT/result.json: not a regular file");
  std::filesystem::remove_all(dir.path() / "out");

  // A report without "protocol" fails to parse. rfind(prefix, 0) == 0 is a starts-with test, so
  // only the start of the message is compared.
  std::string broken = error_of(command_request(
      dir.path(), "sh",
      {"-c", "echo '{\"success\":true}' >\"$TOLVEX_TEST_ADAPTER_OUTPUT/result.json\""}));
  EXPECT_EQ(broken.rfind("missing field `protocol`", 0), 0u) << broken;
}

TEST(CommandAdapter, ProgramMustBeOneStringAndIsNotSplit) {
  TempDir dir;
  for (nlohmann::json program : {nlohmann::json(), nlohmann::json::array({"sh", "-c", "true"}),
                                 nlohmann::json(1)}) {
    common::AdapterRequest r = command_request(dir.path(), program);
    EXPECT_EQ(error_of(r), "command adapter requires options.command") << program.dump();
    // The absence of tests.stdout shows that the option is checked before any process starts.
    EXPECT_FALSE(std::filesystem::exists(r.output / "tests.stdout"));
  }
  // A string with a space is one program name, not a command line, so starting it fails. An empty
  // name gives the error with no name prefix.
  for (std::string program : {"true --version", ""}) {
    std::string named = program.empty() ? "" : program + ": ";
    EXPECT_EQ(error_of(command_request(dir.path(), program)),
              "start test process: " + named + "No such file or directory (os error 2)")
        << program;
  }
}

}  // namespace
}  // namespace tolvex::adapters::builtins
