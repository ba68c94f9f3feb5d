/*
 * Exercises run, source_path, source_path_text and build_dir with requests rooted in temporary
 * directories. The run tests use the command adapter, which writes the tool's output to
 * tests.stdout. Through it they check the variables run sets, that the caller's request is left
 * unchanged, and that the output directory exists before an unknown name is refused. Each path
 * case is traced in both execution modes.
 */
#include "tool/adapters/builtins.hpp"

#include <gtest/gtest.h>

#include "common/error.hpp"
#include "common/fs.hpp"
#include "tests/support/test_support.hpp"

namespace tolvex::adapters::builtins {
namespace {

using testing::TempDir;

common::AdapterRequest request_in(const std::filesystem::path& root) {
  common::AdapterRequest r;
  r.project = "proj";
  r.package = "pkg";
  r.phase = "integration";
  r.root = root;
  r.cwd = root;
  r.manifest = root / "package.json";
  r.output = root / "reports" / "adapters" / "proj" / "pkg" / "integration";
  return r;
}

// Returns "no error" when run does not throw, so a mismatch shows plainly; only common::Error is
// caught.
std::string run_error(const std::string& name, const common::AdapterRequest& r) {
  try {
    run(name, r);
  } catch (const common::Error& e) {
    return e.joined();
  }
  return "no error";
}

TEST(BuiltinsRun, ToolsSeeThePhaseAndTheOutputDirectory) {
  TempDir dir;
  common::AdapterRequest r = request_in(dir.path());
  r.env["TOLVEX_TEST_PHASE"] = "unit";  // the request's phase wins
  r.options["command"] = "sh";
  // One echoed line "phase|output" checks both variables at once; here it must read "integration|"
  // followed by the output path.
  r.args = {"-c", "echo \"$TOLVEX_TEST_PHASE|$TOLVEX_TEST_ADAPTER_OUTPUT\""};
  // This copy is compared after the run to show that run worked on its own copy.
  common::AdapterRequest before = r;
  common::AdapterResponse response = run("command", r);
  EXPECT_TRUE(response.success);
  EXPECT_EQ(r, before);  // the caller's request is left alone
  EXPECT_EQ(common::fs::read_bytes(r.output / "tests.stdout"),
            "integration|" + r.output.string() + "\n");
}

TEST(BuiltinsRun, NamesOutsideTheBuiltAdaptersFailAfterTheOutputDirectoryExists) {
  TempDir dir;
  common::AdapterRequest r = request_in(dir.path());
  // The capital C shows that names are matched exactly, case included.
  EXPECT_EQ(run_error("Command", r), "unknown bundled adapter Command");
  EXPECT_TRUE(std::filesystem::is_directory(r.output));
  // An output directory that cannot be created gives the system's error alone.
  testing::TempDir other;
  other.write("file", "");
  // A regular file named "file" lies on this path, so no directory can be made below it.
  r.output = other.path() / "file" / "out";
  EXPECT_EQ(run_error("command", r), "Not a directory (os error 20)");
}

TEST(SourcePath, MapsContainerAndRelativePathsToTheHost) {
  TempDir dir;
  std::filesystem::path repo = dir.path() / "repo";
  std::filesystem::create_directories(repo / ".git");
  common::AdapterRequest r = request_in(repo);
  // cwd differs from root so that relative texts land under pkg while "/workspace/..." texts land
  // under the repo.
  r.cwd = repo / "pkg";
  struct Case {
    std::string text;
    std::filesystem::path expected;
  };
  std::vector<Case> cases = {
      {"/workspace/src/a.ts", repo / "src/a.ts"},
      {"src/a.ts", repo / "pkg/src/a.ts"},
      {"/opt/x", "/opt/x"},
      {"/workspace", "/workspace"},
      {"/workspaces/x", "/workspaces/x"},
      {"/workspace/", repo / ""},
      {"/opt//x/../y", "/opt//x/../y"},
      {"", repo / "pkg/"},
  };
  // Local execution maps "/workspace/..." too; the text form is the path's text.
  for (auto mode : {common::ExecutionMode::Local, common::ExecutionMode::Container}) {
    r.execution = mode;
    for (const auto& c : cases) {
      EXPECT_EQ(source_path(r, c.text), c.expected) << c.text;
      EXPECT_EQ(source_path_text(r, c.text), c.expected.native()) << c.text;
    }
  }
}

}  // namespace
}  // namespace tolvex::adapters::builtins

namespace tolvex::adapters::builtins {
namespace {

TEST(BuildDir, OnePerPackageAndPhaseUnderTheRootNamesKeptInside) {
  common::AdapterRequest r;
  r.root = "/repo";
  r.project = "web";
  r.package = "../../x";
  r.phase = "unit";
  EXPECT_EQ(build_dir(r), std::filesystem::path("/repo/target/tolvex-test/build/web/..%2F..%2Fx/unit"));
}

}  // namespace
}  // namespace tolvex::adapters::builtins
