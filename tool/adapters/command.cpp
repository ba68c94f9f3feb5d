/*
 * Runs the program named in options.command with the request's args as the "tests" step, then
 * builds the response from what the program left behind. A result.json that the program wrote in
 * the output directory becomes the response, and a nonzero exit overrides its success. Without
 * that file, one synthetic test carries the exit status.
 */
#include "tool/adapters/command.hpp"

#include <fmt/format.h>

#include "common/error.hpp"
#include "common/fs.hpp"
#include "tool/adapters/process.hpp"

namespace tolvex::adapters::builtins {

common::AdapterResponse command(const common::AdapterRequest& work) {
  auto entry = work.options.find("command");
  if (entry == work.options.end() || !entry->second.is_string()) {
    throw common::Error("command adapter requires options.command");
  }
  std::string program = entry->second.get<std::string>();
  int status = process::run_status(work, program, work.args, "tests");
  bool ok = status == 0;
  // The message is built before either branch is taken because both can use it: it is put in front
  // of the report's diagnostics, or it becomes the synthetic test's message.
  std::string exited = fmt::format("{} exited with status {}; see {}", program, status,
                                   common::fs::path_text(work.output / "tests.stderr"));

  std::filesystem::path report = work.output / "result.json";
  // Strict mode reads the report even when it is absent, so a missing report fails with the
  // context message instead of falling back to the exit status.
  if (common::fs::is_file(report) || work.strict) {
    std::string bytes =
        common::with_context("command must write TOLVEX_TEST_ADAPTER_OUTPUT/result.json",
                             [&] { return common::fs::read_regular(report); });
    common::AdapterResponse response = common::response_from_json_text(bytes);
    if (!ok && response.success) {
      // The command's own record said success, its exit did not: the exit is the cause.
      response.success = false;
      response.diagnostics.insert(response.diagnostics.begin(), exited);
    }
    return response;
  }
  common::AdapterResponse response;
  response.protocol = common::PROTOCOL_VERSION;
  response.success = ok;
  common::TestResult test;
  test.name = "command: " + program;
  test.status = ok ? common::TestStatus::Passed : common::TestStatus::Failed;
  if (!ok) test.message = exited;
  response.tests.push_back(std::move(test));
  response.diagnostics.push_back(
      "No individual test report; result uses the external command exit status");
  return response;
}

}  // namespace tolvex::adapters::builtins
