/*
 * Tests the cargo adapter's command lines, its naming of shared target directories, and two whole
 * runs. The argument and directory tests call cargo_args, cargo_doc_args, declares_workspace and
 * cargo_target_dir directly. One run builds a real crate when cargo is on PATH; the other runs in
 * container mode with a docker program from tests/fixtures/bin first on PATH, which logs its
 * arguments and environment to files. Both runs go through run("cargo", ...) and check the
 * response's tests, coverage and diagnostics as a caller sees them.
 */
#include "tool/adapters/cargo.hpp"

#include <gtest/gtest.h>

#include "common/env.hpp"
#include "common/error.hpp"
#include "common/fs.hpp"
#include "tests/support/process_support.hpp"
#include "tests/support/test_support.hpp"
#include "tool/adapters/builtins.hpp"
#include "tool/coverage.hpp"

namespace tolvex::adapters::builtins {
namespace {

using testing::ScopedEnv;
using testing::TempDir;
using Args = std::vector<std::string>;

// A request for package "demo" with root, working directory and manifest at root and output in
// root/out; each test changes fields from here.
common::AdapterRequest cargo_request(const std::filesystem::path& root, std::string phase) {
  common::AdapterRequest r;
  r.project = "proj";
  r.package = "demo";
  r.phase = std::move(phase);
  r.root = root;
  r.cwd = root;
  r.manifest = root / "Cargo.toml";
  r.output = root / "out";
  return r;
}

// Returns the error's joined text, or "no error" when the run returns, so messages compare as
// plain strings.
std::string error_of(const common::AdapterRequest& r) {
  try {
    run("cargo", r);
  } catch (const common::Error& e) {
    return e.joined();
  }
  return "no error";
}

TEST(CargoAdapter, CommandLinesByPhaseAndCoverage) {
  common::AdapterRequest r = cargo_request("/r", "unit");
  // These come after "--", ahead of the "--format pretty --color never" the adapter appends.
  r.args = {"my_filter", "--exact"};
  // The unit phase selects no target: cargo test's own defaults, documentation tests included.
  EXPECT_EQ(cargo_args(r, false, std::nullopt),
            (Args{"test", "--manifest-path", "/r/Cargo.toml", "--package", "demo", "--no-fail-fast",
                  "--", "my_filter", "--exact", "--format", "pretty", "--color", "never"}));
  // With coverage the step is cargo llvm-cov writing LCOV to out/coverage.lcov; --ignore-run-fail
  // takes the place of --no-fail-fast and --no-clean keeps earlier builds.
  EXPECT_EQ(
      cargo_args(r, true, std::nullopt),
      (Args{"llvm-cov", "test", "--manifest-path", "/r/Cargo.toml", "--package", "demo", "--lcov",
            "--output-path", "/r/out/coverage.lcov", "--ignore-run-fail", "--no-clean", "--",
            "my_filter", "--exact", "--format", "pretty", "--color", "never"}));
  // The documentation-test step is plain cargo test with --doc and the same test binary arguments.
  EXPECT_EQ(cargo_doc_args(r), (Args{"test", "--manifest-path", "/r/Cargo.toml", "--package",
                                     "demo", "--no-fail-fast", "--doc", "--", "my_filter",
                                     "--exact", "--format", "pretty", "--color", "never"}));
  r.phase = "integration";
  // With other members, --package gives way to --workspace and one --exclude-from-test per member;
  // integration adds --test "*" and ignored tests on one thread.
  EXPECT_EQ(cargo_args(r, true, Args{"core-kv", "facade"}), (Args{"llvm-cov",
                                                                  "test",
                                                                  "--manifest-path",
                                                                  "/r/Cargo.toml",
                                                                  "--workspace",
                                                                  "--exclude-from-test",
                                                                  "core-kv",
                                                                  "--exclude-from-test",
                                                                  "facade",
                                                                  "--lcov",
                                                                  "--output-path",
                                                                  "/r/out/coverage.lcov",
                                                                  "--ignore-run-fail",
                                                                  "--no-clean",
                                                                  "--test",
                                                                  "*",
                                                                  "--",
                                                                  "--ignored",
                                                                  "--test-threads=1",
                                                                  "my_filter",
                                                                  "--exact",
                                                                  "--format",
                                                                  "pretty",
                                                                  "--color",
                                                                  "never"}));
  // Without cargo-llvm-cov the workspace's other members change nothing.
  EXPECT_EQ(cargo_args(r, false, Args{"core-kv"}),
            (Args{"test", "--manifest-path", "/r/Cargo.toml", "--package", "demo", "--no-fail-fast",
                  "--test", "*", "--", "--ignored", "--test-threads=1", "my_filter", "--exact",
                  "--format", "pretty", "--color", "never"}));
  // Phases match exactly: a capitalised or empty phase fails like an unknown one.
  for (std::string phase : {"functional", "Unit", ""}) {
    r.phase = phase;
    // The inner catch checks the message and rethrows, so EXPECT_THROW still sees the error type.
    EXPECT_THROW(
        {
          try {
            cargo_args(r, false, std::nullopt);
          } catch (const common::Error& e) {
            EXPECT_EQ(e.joined(), "Cargo adapter supports unit and integration phases");
            throw;
          }
        },
        common::Error);
  }
}

TEST(CargoAdapter, OneTargetDirectoryPerWorkspace) {
  struct Case {
    const char* manifest;
    bool workspace;
  } tables[] = {
      {"[workspace]\nmembers = [\"a\"]\n", true},
      {"[package]\nname = \"p\"\n\n  [workspace]  \n", true},
      {"[package]\nname = \"p\"\n[workspace.dependencies]\nx = \"1\"\n", true},
      {"[package]\nname = \"p\"\n# [workspace]\n", false},
      {"[package]\nname = \"workspace-tools\"\n[workspaces]\n", false},
  };
  // An indented header and a [workspace.dependencies] table alone count; a commented header and a
  // [workspaces] table do not, nor does "workspace" inside a package name.
  for (const Case& c : tables) EXPECT_EQ(declares_workspace(c.manifest), c.workspace) << c.manifest;

  TempDir dir;
  // The root is a package and a workspace; crates/ declares a nested workspace of a and b; tools/x
  // declares none.
  dir.write("Cargo.toml", "[package]\nname = \"app\"\n[workspace]\n");
  dir.write("crates/Cargo.toml", "[workspace]\nmembers = [\"a\", \"b\"]\n");
  dir.write("crates/a/Cargo.toml", "[package]\nname = \"a\"\n");
  dir.write("crates/b/Cargo.toml", "[package]\nname = \"b\"\n");
  dir.write("tools/x/Cargo.toml", "[package]\nname = \"x\"\n");
  auto target_of = [&](const char* manifest) {
    common::AdapterRequest r = cargo_request(dir.path(), "unit");
    r.manifest = dir.path() / manifest;
    return cargo_target_dir(r);
  };
  const std::filesystem::path base = dir.path() / "target/tolvex-test/cargo";
  std::filesystem::path root = target_of("Cargo.toml");
  std::filesystem::path crates = target_of("crates/a/Cargo.toml");
  EXPECT_EQ(root.parent_path(), base);
  // Names end in a hash after the dash, so only prefixes are checked: "root" for the root itself,
  // the directory's name otherwise.
  EXPECT_TRUE(root.filename().string().starts_with("root-")) << root;
  EXPECT_TRUE(crates.filename().string().starts_with("crates-")) << crates;
  EXPECT_NE(root, crates);
  // Members of one workspace share one directory.
  EXPECT_EQ(target_of("crates/b/Cargo.toml"), crates);
  // Not in a workspace of its own: the root's holds it, as cargo has it.
  EXPECT_EQ(target_of("tools/x/Cargo.toml"), root);
  // A package outside any workspace below the root has one of its own, named without any
  // character that the linker would take for a pattern.
  dir.write("Cargo.toml", "[package]\nname = \"app\"\n");
  // The root now declares no workspace, so tools/x and this package each get their own directory.
  dir.write("tools/50% off/Cargo.toml", "[package]\nname = \"y\"\n");
  std::filesystem::path own = target_of("tools/50% off/Cargo.toml");
  EXPECT_EQ(own.parent_path(), base);
  // The "%" and the blank of "50% off" each become "_", giving "50__off".
  EXPECT_TRUE(own.filename().string().starts_with("50__off-")) << own;
  EXPECT_NE(target_of("tools/x/Cargo.toml"), root);
  // The same name in every run.
  EXPECT_EQ(target_of("tools/50% off/Cargo.toml"), own);
}

TEST(CargoAdapter, RealCrateWithOnePassingAndOneFailingTest) {
  // Skipped rather than failed where cargo is missing.
  if (!testing::on_path("cargo")) GTEST_SKIP() << "cargo is not installed";
  TempDir dir;
  dir.write("Cargo.toml",
            "[package]\nname = \"demo\"\nversion = \"0.1.0\"\nedition = \"2021\"\n\n[workspace]\n");
  dir.write("src/lib.rs",
            "pub fn two() -> u32 { 2 }\n#[cfg(test)]\nmod tests {\n"
            "  #[test] fn adds() { assert_eq!(super::two(), 2); }\n"
            "  #[test] fn breaks() { assert_eq!(super::two(), 3); }\n}\n");
  common::AdapterRequest r = cargo_request(dir.path(), "unit");
  common::AdapterResponse response = run("cargo", r);
  // One failing test fails the response while both tests are still reported under their module
  // path.
  EXPECT_FALSE(response.success);
  ASSERT_EQ(response.tests.size(), 2u);
  std::map<std::string, common::TestStatus> statuses;
  for (const auto& t : response.tests) statuses[t.name] = t.status;
  EXPECT_EQ(statuses["tests::adds"], common::TestStatus::Passed);
  EXPECT_EQ(statuses["tests::breaks"], common::TestStatus::Failed);
  // The target directory is the kept build tree, outside the output directory.
  EXPECT_TRUE(std::filesystem::is_directory(cargo_target_dir(r) / "debug"));
  EXPECT_FALSE(std::filesystem::exists(r.output / "target"));
  ASSERT_FALSE(response.diagnostics.empty());
  // The first diagnostic counts the failures, gives cargo's exit status and names the captured
  // standard output.
  EXPECT_EQ(response.diagnostics[0], "1 of 2 tests failed; cargo exited with status 101; see " +
                                         (r.output / "tests.stdout").string());

  // The run's answer that cargo-llvm-cov is missing, whatever this machine has.
  r.env[std::string(kLlvmCovEnv)] = "0";
  // Coverage asked for without the tool still runs the tests and ends the diagnostics with a note
  // that it was not measured.
  r.coverage = true;
  response = run("cargo", r);
  EXPECT_EQ(response.tests.size(), 2u);
  EXPECT_EQ(response.diagnostics.back(), "cargo-llvm-cov unavailable; coverage was not measured");
  EXPECT_TRUE(response.coverage.empty());
  // An LCOV file an earlier run left in the output directory is never taken for this run's.
  common::fs::write_file(r.output / "coverage.lcov", "");
  EXPECT_TRUE(run("cargo", r).coverage.empty());

  // Strict mode turns the missing tool into the run's error.
  r.strict = true;
  EXPECT_EQ(error_of(r), "cargo-llvm-cov is required for coverage");
  r.phase = "functional";  // the cargo-llvm-cov check comes first
  EXPECT_EQ(error_of(r), "cargo-llvm-cov is required for coverage");
  // Without strict, the phase check is what fails.
  r.strict = false;
  EXPECT_EQ(error_of(r), "Cargo adapter supports unit and integration phases");
}

TEST(CargoAdapter, ContainerRunsCargoLlvmCovWithoutProbing) {
  TempDir dir;
  std::filesystem::create_directories(dir.path() / ".git");
  // Puts the fixture docker first on PATH, so the container run starts it.
  ScopedEnv path("PATH", (testing::source_dir() / "tests/fixtures/bin").string() + ":" +
                             common::env::get("PATH").value_or(""));
  // The fixture writes its arguments and environment to files named from this prefix, read back
  // below.
  ScopedEnv log("DOCKER_STANDIN_LOG", (dir.path() / "docker").string());
  common::AdapterRequest r = cargo_request(dir.path(), "integration");
  r.execution = common::ExecutionMode::Container;
  r.coverage = true;
  // Strict coverage does not fail here: in a container cargo-llvm-cov is assumed present, so
  // nothing is probed.
  r.strict = true;
  r.options["image"] = "tolvex-test-rust:1";
  // A report an earlier run left in the output directory is not taken for this run's.
  common::fs::write_file(r.output / "coverage.lcov", "SF:old.rs\nDA:1,1\nend_of_record\n");
  common::AdapterResponse response = run("cargo", r);
  EXPECT_TRUE(response.success);
  // No test output came back from the container, so the response holds no tests.
  EXPECT_TRUE(response.tests.empty());
  EXPECT_TRUE(response.coverage.empty());
  // The stand-in writes no report, and the response says so.
  EXPECT_EQ(response.diagnostics, Args{"cargo-llvm-cov wrote no coverage report; see " +
                                       (r.output / "tests.stderr").string()});
  std::string args = common::fs::read_bytes(dir.path() / "docker.args");
  // The log holds one argument a line; paths are moved under /workspace, and --package is used
  // because no other members are given.
  EXPECT_NE(args.find("\ntolvex-test-rust:1\ncargo\nllvm-cov\ntest\n--manifest-path\n"
                      "/workspace/Cargo.toml\n--package\ndemo\n--lcov\n--output-path\n"
                      "/workspace/out/coverage.lcov\n--ignore-run-fail\n--no-clean\n--test\n*\n"),
            std::string::npos)
      << args;
  std::string env = common::fs::read_bytes(dir.path() / "docker.env");
  // The shared target directory reaches the container as CARGO_TARGET_DIR under /workspace, named
  // "root-…" because the manifest is at the root.
  EXPECT_NE(env.find("CARGO_TARGET_DIR=/workspace/target/tolvex-test/cargo/root-"),
            std::string::npos)
      << env;
  EXPECT_EQ(env.find("LLVM_COV"), std::string::npos) << env;  // host tools mean nothing there
}

}  // namespace
}  // namespace tolvex::adapters::builtins
