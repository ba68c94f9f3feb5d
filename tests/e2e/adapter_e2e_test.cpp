/*
 * Runs the built tolvex-test program's "adapter" subcommand as a child process and checks its exit
 * status, standard output and standard error. adapter() places the adapter name and operation
 * after "adapter" and feeds the given text on standard input. Successful answers here are compact
 * JSON with sorted keys and no trailing newline. Each failing case exits 1, prints nothing on
 * standard output and starts standard error with "Error: ".
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

#include "tests/support/test_support.hpp"

namespace tolvex {
namespace {

using testing::built_program;
using testing::Ran;
using testing::run_program;
using testing::RunOptions;
using testing::TempDir;

Ran adapter(std::vector<std::string> args, const std::string& input = "") {
  std::vector<std::string> argv = {built_program("tolvex-test").string(), "adapter"};
  argv.insert(argv.end(), args.begin(), args.end());
  RunOptions options;
  options.input = input;
  return run_program(argv, options);
}

// Root, manifest and cwd all lie under a directory that does not exist, so a run can parse the
// request but cannot do its work. The protocol is a parameter so that an unsupported version can
// be sent.
std::string request_text(const TempDir& tmp, int protocol) {
  nlohmann::json q = {{"protocol", protocol},
                      {"project", "p"},
                      {"package", "k"},
                      {"phase", "unit"},
                      {"root", (tmp.path() / "missing").string()},
                      {"manifest", (tmp.path() / "missing/Cargo.toml").string()},
                      {"cwd", (tmp.path() / "missing").string()},
                      {"output", (tmp.path() / "out").string()},
                      {"execution", "local"},
                      {"coverage", false},
                      {"strict", false}};
  return q.dump();
}

TEST(AdapterSubcommand, DescribeAnswersCompactWithoutNewline) {
  Ran ran = adapter({"cargo", "describe"});
  EXPECT_EQ(ran.status, 0) << ran.err;
  EXPECT_EQ(ran.out,
            R"({"execution":["local","container"],"name":"cargo","operations":["describe","discover","run"],"protocol":1})");
  EXPECT_EQ(ran.err, "");
}

TEST(AdapterSubcommand, ErrorsExitOneWithNothingOnStdout) {
  TempDir tmp;
  struct Case {
    std::vector<std::string> args;
    std::string input;
    std::string first_line;
  };
  // The adapter name is checked before the operation, so "pytest Bogus" still reports the unknown
  // adapter. Operation names are case-sensitive. Without an operation the subcommand runs, and
  // protocol 2 is rejected there.
  const Case cases[] = {
      {{"pytest", "describe"}, "", "Error: unknown adapter pytest"},
      {{"pytest", "Bogus"}, "", "Error: unknown adapter pytest"},
      {{"cargo", "Describe"}, "", "Error: unsupported adapter operation"},
      {{"cargo"}, request_text(tmp, 2), "Error: unsupported adapter protocol"},
      {{"cargo", "run"}, R"({"protocol":1})", "Error: missing field `project` at line 1 column 14"},
      {{"cargo", "discover"}, R"({"root":5})", "Error: discovery root missing"},
      {{"cargo", "discover"}, R"([1])", "Error: discovery root missing"},
      {{"cargo", "discover"}, "{", "Error: EOF while parsing an object at line 1 column 1"},
      {{"cargo", "run"}, "\xff", "Error: stream did not contain valid UTF-8"},
  };
  for (const auto& c : cases) {
    Ran ran = adapter(c.args, c.input);
    EXPECT_EQ(ran.status, 1) << c.first_line;
    EXPECT_EQ(ran.out, "") << c.first_line;
    // Only the first line of standard error is compared, so further lines do not matter.
    EXPECT_EQ(ran.err.substr(0, ran.err.find('\n')), c.first_line);
  }
}

TEST(AdapterSubcommand, DiscoverListsManifestsRelativeToTheRoot) {
  TempDir tmp;
  // Expected below: target and hidden directories are skipped, and the manifest one level beneath
  // a/b/c/d/e/f is not reached.
  tmp.write("pkg/Cargo.toml", "");
  tmp.write("a/b/c/d/e/f/Cargo.toml", "");
  tmp.write("a/b/c/d/e/f/g/Cargo.toml", "");
  tmp.write("target/Cargo.toml", "");
  tmp.write(".hidden/Cargo.toml", "");
  nlohmann::json input = {{"root", tmp.path().string()}};
  Ran ran = adapter({"cargo", "discover"}, input.dump());
  ASSERT_EQ(ran.status, 0) << ran.err;
  EXPECT_NE(ran.out.back(), '\n');
  auto out = nlohmann::json::parse(ran.out);
  auto manifests = out["manifests"].get<std::vector<std::string>>();
  // Sorted before comparing, so the order of discovery does not affect the check.
  std::sort(manifests.begin(), manifests.end());
  EXPECT_EQ(manifests, (std::vector<std::string>{"a/b/c/d/e/f/Cargo.toml", "pkg/Cargo.toml"}));
  // The manifests key precedes protocol in the sorted output.
  EXPECT_EQ(ran.out.substr(0, 13), R"({"manifests":)");
  EXPECT_EQ(out["protocol"], 1);
}

TEST(AdapterSubcommand, RunTurnsAnAdapterErrorIntoAFailedResponse) {
  TempDir tmp;
  // Without an operation the subcommand runs; the package directory does not exist, so the
  // adapter cannot do its work and says why in the response.
  Ran ran = adapter({"cargo"}, request_text(tmp, 1));
  // The adapter's failure travels inside the response: exit status 0, success false, empty tests
  // and coverage, and one non-empty diagnostic.
  EXPECT_EQ(ran.status, 0) << ran.err;
  ASSERT_FALSE(ran.out.empty());
  EXPECT_NE(ran.out.back(), '\n');
  auto out = nlohmann::json::parse(ran.out);
  EXPECT_EQ(out["success"], false);
  EXPECT_EQ(out["protocol"], 1);
  EXPECT_EQ(out["tests"], nlohmann::json::array());
  EXPECT_EQ(out["coverage"], nlohmann::json::array());
  ASSERT_EQ(out["diagnostics"].size(), 1u);
  EXPECT_FALSE(out["diagnostics"][0].get<std::string>().empty());
  // Sorted keys put coverage and diagnostics first.
  EXPECT_EQ(ran.out.substr(0, 31), R"({"coverage":[],"diagnostics":[")");
}

}  // namespace
}  // namespace tolvex
