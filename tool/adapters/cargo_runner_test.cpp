/*
 * Tests host_runner against a table of configuration layouts, and runner_script's quoting. Each
 * case writes its files into a fresh temporary directory and runs host_runner from ws/member with
 * "home" as cargo's home. cfg questions are answered from the case's holding list, so no rustc
 * runs.
 */
#include "tool/adapters/cargo_runner.hpp"

#include <gtest/gtest.h>

#include <map>

#include "tests/support/test_support.hpp"

namespace tolvex::adapters::builtins {
namespace {

using testing::TempDir;
using Files = std::map<std::string, std::string>;

// The triple every case's [target.…] table names; a table for another triple must be ignored.
constexpr const char* kHost = "x86_64-unknown-linux-gnu";

// One layout: files by path under the temporary directory, the environment's runner, the cfg
// expressions that hold, and the expected HostRunner.
struct Case {
  const char* what;
  Files files;
  std::optional<std::string> from_env;
  std::vector<std::string> holding;
  HostRunner expected;
};

// A known result with this program, for building expected values.
HostRunner runner(std::string program, std::vector<std::string> args = {}) {
  return HostRunner{true, TestRunner{std::move(program), std::move(args)}};
}

// The configuration files of each case below a directory `dir` ("home" is cargo's home), the
// expressions that hold, and the runner cargo uses when it runs in "ws/member".
std::vector<Case> runner_cases(const std::string& dir) {
  const std::string host_table = std::string("[target.") + kHost + "]\n";
  // Absolute expected paths are built from dir, because each case's own temporary directory does
  // not exist yet when the table is built.
  return {
      {"none set", {}, std::nullopt, {}, HostRunner{}},
      {"the host's, relative to the directory of .cargo, split at blanks",
       {{"ws/.cargo/config.toml", host_table + "runner = \"tools/run.sh  --quiet\"\n"}},
       std::nullopt,
       {},
       runner(dir + "/ws/tools/run.sh", {"--quiet"})},
      {"an array, a program on PATH",
       {{"ws/.cargo/config.toml", host_table + "runner = [\"valgrind\", \"-q\"]\n"}},
       std::nullopt,
       {},
       runner("valgrind", {"-q"})},
      {"the nearest file first; config before config.toml",
       {{"ws/.cargo/config.toml", host_table + "runner = \"outer\"\n"},
        {"ws/member/.cargo/config", host_table + "runner = \"inner\"\n"},
        {"ws/member/.cargo/config.toml", host_table + "runner = \"ignored\"\n"}},
       std::nullopt,
       {},
       runner("inner")},
      {"cargo's home last, relative to the directory above it",
       {{"home/config.toml", host_table + "runner = \"bin/home-run\"\n"}},
       std::nullopt,
       {},
       runner(dir + "/bin/home-run")},
      {"the environment before every file, relative to the working directory",
       {{"ws/.cargo/config.toml", host_table + "runner = \"file\"\n"}},
       "./env-run -v",
       {},
       runner(dir + "/ws/member/./env-run", {"-v"})},
      {"the host's triple before a cfg expression",
       {{"ws/.cargo/config.toml",
         "[target.'cfg(unix)']\nrunner = \"by-cfg\"\n" + host_table + "runner = \"by-host\"\n"}},
       std::nullopt,
       {"unix"},
       runner("by-host")},
      {"another triple is not the host's",
       {{"ws/.cargo/config.toml", "[target.aarch64-apple-darwin]\nrunner = \"other\"\n"}},
       std::nullopt,
       {},
       HostRunner{}},
      {"the cfg expression that holds",
       {{"ws/.cargo/config.toml",
         "[target.'cfg(windows)']\nrunner = \"win\"\n[target.'cfg(unix)']\nrunner = \"nix\"\n"}},
       std::nullopt,
       {"unix"},
       runner("nix")},
      {"two that hold, which cargo refuses",
       {{"ws/.cargo/config.toml",
         "[target.'cfg(unix)']\nrunner = \"a\"\n[target.'cfg(target_os = \"linux\")']\n"
         "runner = \"b\"\n"}},
       std::nullopt,
       {"unix", "target_os = \"linux\""},
       HostRunner{false, std::nullopt}},
      {"a file that does not parse is passed over",
       {{"ws/member/.cargo/config.toml", "[target\n"},
        {"ws/.cargo/config.toml", host_table + "runner = \"kept\"\n"}},
       std::nullopt,
       {},
       runner("kept")},
  };
}

TEST(HostRunner, FoundAsCargoFindsIt) {
  TempDir probe;
  // The prefix the expected paths are written with; found programs under each case's directory are
  // rewritten to it before comparing.
  const std::string dir = probe.path().string();
  const std::vector<Case> cases = runner_cases(dir);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir tmp;
    std::string base = tmp.path().string();
    // The working directory must exist; host_runner itself reads only .cargo directories and
    // cargo's home.
    tmp.write("ws/member/Cargo.toml", "");
    for (const auto& [path, text] : c.files) tmp.write(path, text);
    HostRunner found = host_runner(tmp.path() / "ws/member", tmp.path() / "home", kHost, c.from_env,
                                   [&](const std::string& expression) -> std::optional<bool> {
                                     return std::find(c.holding.begin(), c.holding.end(),
                                                      expression) != c.holding.end();
                                   });
    // The expected paths were written for the probe directory.
    if (found.runner && found.runner->program.rfind(base, 0) == 0) {
      // Swaps the case's prefix for the probe's, e.g. "{base}/ws/tools/run.sh" becomes
      // "{dir}/ws/tools/run.sh"; bare names such as "valgrind" are left alone.
      found.runner->program = dir + found.runner->program.substr(base.size());
    }
    EXPECT_EQ(found.known, c.expected.known);
    EXPECT_EQ(found.runner, c.expected.runner);
  }
}

TEST(RunnerScript, StartsTheBinaryThroughTheUsersRunnerQuoted) {
  std::string plain = runner_script(std::nullopt);
  // Without a chained runner the script execs the binary and its arguments directly.
  EXPECT_NE(plain.find("\nexec \"$@\"\n"), std::string::npos) << plain;
  std::string chained = runner_script(TestRunner{"/opt/my tools/run", {"it's", "$HOME"}});
  // Expects the blank kept inside quotes, the single quote closed, escaped and reopened, and $HOME
  // left unexpanded.
  EXPECT_NE(chained.find("\nexec '/opt/my tools/run' 'it'\\''s' '$HOME' \"$@\"\n"),
            std::string::npos)
      << chained;
}

}  // namespace
}  // namespace tolvex::adapters::builtins
