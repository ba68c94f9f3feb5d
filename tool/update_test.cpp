/*
 * Checks the update command end to end. The install-root and local-checkout rules are checked
 * directly, and `run_update` is checked against real cmake, ninja and git runs on tiny CMake
 * projects. `ScopedEnv` sets or unsets one variable for its scope and `TempDir` owns a scratch
 * directory. `OldInstall` first builds an "old" pair, so each test can show what a later update
 * does to it. Output is captured so that printed lines can be compared, or hidden.
 */
#include "tool/update.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "common/error.hpp"
#include "common/fs.hpp"
#include "tests/support/process_support.hpp"
#include "tests/support/test_support.hpp"

namespace tolvex {
namespace {

using testing::ScopedEnv;
using testing::TempDir;
using testing::error_of;
namespace stdfs = std::filesystem;

TEST(InstallRoot, EnvironmentFirstThenTheExecutable) {
  struct Case {
    std::optional<std::string> cargo_root, install_dir;
    std::string want;
  };
  // Traced cases: a set CARGO_INSTALL_ROOT wins. An empty one falls through to the parent of
  // INSTALL_DIR. A trailing slash on INSTALL_DIR is ignored. "/" has no parent and is an error.
  std::vector<Case> cases = {
      {"/opt/cargo", "/usr/local/bin", "/opt/cargo"},
      {"", "/usr/local/bin", "/usr/local"},  // an empty CARGO_INSTALL_ROOT is skipped
      {std::nullopt, "/usr/local/bin/", "/usr/local"},
      {std::nullopt, "/", "INSTALL_DIR has no parent"},
  };
  for (const auto& c : cases) {
    ScopedEnv root("CARGO_INSTALL_ROOT", c.cargo_root);
    ScopedEnv dir("INSTALL_DIR", c.install_dir);
    std::string got;
    try {
      got = cargo_install_root().string();
    } catch (const common::Error& e) {
      // A failure is compared by its message text, so errors and paths share one expected column.
      got = e.joined();
    }
    EXPECT_EQ(got, c.want);
  }
  ScopedEnv root("CARGO_INSTALL_ROOT", std::nullopt);
  // An empty INSTALL_DIR is skipped too, which leaves only the running executable's own path.
  ScopedEnv dir("INSTALL_DIR", "");
  // The test executable itself is not under a "bin" directory: its own directory is the root.
  EXPECT_EQ(cargo_install_root(), stdfs::read_symlink("/proc/self/exe").parent_path());

  EXPECT_EQ(install_root_for_exe("/home/u/.cargo/bin/tolvex-test"), "/home/u/.cargo");
  EXPECT_EQ(install_root_for_exe("/opt/tools/tolvex-test"), "/opt/tools");
  // A root-level "bin" directory gives the file-system root itself.
  EXPECT_EQ(install_root_for_exe("/bin/tolvex-test"), "/");
  EXPECT_EQ(error_of([] { install_root_for_exe("/"); }),
            "tolvex-test binary has no parent directory");
}

TEST(LocalCheckout, OnlyAbsoluteAndDotSlashPaths) {
  for (std::string repo : {"/src/checkout", "./checkout", ".\\checkout"}) {
    EXPECT_TRUE(is_local_checkout(repo)) << repo;
  }
  // Only a leading "/", "./" or ".\" counts as local. These other forms would all be passed to
  // git.
  for (std::string repo : {".", "../checkout", "~/checkout", "https://x/y.git", ""}) {
    EXPECT_FALSE(is_local_checkout(repo)) << repo;
  }
}

// A directory of links to the real programs named, to put first (and alone) on PATH.
struct ToolsOnly {
  TempDir bin;
  explicit ToolsOnly(const std::vector<std::string>& programs) {
    for (const auto& program : programs) {
      // The first directory that holds the program wins. A program found in none of them gets no
      // link, which is how a test makes a tool missing.
      for (const char* dir : {"/usr/local/bin", "/usr/bin", "/bin"}) {
        stdfs::path real = stdfs::path(dir) / program;
        if (stdfs::exists(real)) {
          stdfs::create_symlink(real, bin.path() / program);
          break;
        }
      }
    }
  }
};

// A tiny CMake project that installs two C executables under the tool's names; each prints
// `version`. With `broken` its source does not compile.
void write_checkout(const TempDir& dir, const std::string& version, bool broken = false) {
  dir.write("CMakeLists.txt",
            "cmake_minimum_required(VERSION 3.25)\nproject(fake C)\n"
            "add_executable(tolvex-test main.c)\nadd_executable(cargo-tolvex-test main.c)\n"
            "install(TARGETS tolvex-test cargo-tolvex-test RUNTIME DESTINATION bin)\n");
  // With `broken`, the words "not C" land inside main, so the build step fails while the configure
  // step still succeeds.
  dir.write("main.c", "#include <stdio.h>\nint main(void) { puts(\"" + version + "\"); " +
                          (broken ? "not C" : "") + "return 0; }\n");
}

std::string run_installed(const stdfs::path& exe) {
  return testing::run_program({exe.string()}).out;
}

// A root with executables that print "old".
struct OldInstall {
  TempDir root;
  // Every update run inside the fixture's lifetime installs into this root.
  ScopedEnv install_root{"CARGO_INSTALL_ROOT", root.path().string()};
  OldInstall() {
    TempDir checkout;
    write_checkout(checkout, "old");
    ::testing::internal::CaptureStdout();
    // A quiet update from a local checkout needs no git, and the captured output is thrown away.
    run_update({checkout.path().string(), std::nullopt, true});
    ::testing::internal::GetCapturedStdout();
  }
  stdfs::path bin(const char* name) const { return root.path() / "bin" / name; }
};

TEST(RunUpdate, LocalCheckoutIsBuiltWithCMakeAndRenamedOverTheOldExecutables) {
  OldInstall old;
  ASSERT_EQ(run_installed(old.bin("tolvex-test")), "old\n");
  TempDir checkout;
  write_checkout(checkout, "new");
  // Pointing TMPDIR into the root is what lets the test check afterwards that the work directory
  // was removed.
  ScopedEnv tmp("TMPDIR", (old.root.path() / "tmp").string());
  stdfs::create_directories(old.root.path() / "tmp");
  ::testing::internal::CaptureStdout();
  // For a local checkout the branch is only shown in the header, never used.
  EXPECT_EQ(run_update({checkout.path().string(), "ignored", false}), 0);
  std::string out = ::testing::internal::GetCapturedStdout();
  // A match at position 0 means the output starts with the header line.
  EXPECT_EQ(out.rfind("tolvex-test update: " + checkout.path().string() + " @ ignored\n", 0), 0u)
      << out;
  EXPECT_TRUE(out.ends_with("tolvex-test updated: " + old.bin("tolvex-test").string() + "\n"))
      << out;
  for (const char* name : {"tolvex-test", "cargo-tolvex-test"}) {
    EXPECT_EQ(run_installed(old.bin(name)), "new\n") << name;
  }
  // The build tree and the staging directory are gone; the checkout holds no build.
  EXPECT_TRUE(stdfs::is_empty(old.root.path() / "tmp"));
  // A cache file in the checkout would mean the build tree had been placed inside it.
  EXPECT_FALSE(stdfs::exists(checkout.path() / "CMakeCache.txt"));
}

TEST(RunUpdate, AFailedBuildLeavesTheOldExecutablesWorking) {
  OldInstall old;
  TempDir checkout;
  write_checkout(checkout, "new", /*broken=*/true);
  ::testing::internal::CaptureStdout();
  // The compile error makes `cmake --build` exit non-zero, which fails the update before anything
  // is installed.
  EXPECT_EQ(error_of([&] { run_update({checkout.path().string(), std::nullopt, true}); }),
            "tolvex-test update failed");
  ::testing::internal::GetCapturedStdout();
  for (const char* name : {"tolvex-test", "cargo-tolvex-test"}) {
    EXPECT_EQ(run_installed(old.bin(name)), "old\n") << name;
  }
  // Exactly two entries means no ".update-new" copy was left beside the old pair.
  EXPECT_EQ(std::distance(stdfs::directory_iterator(old.root.path() / "bin"),
                          stdfs::directory_iterator()),
            2);
}

TEST(RunUpdate, RepositoryAndBranchChoice) {
  // Every address fails to clone at once (only file:// is allowed), so each case ends after
  // the line that shows its choice.
  ScopedEnv protocols("GIT_ALLOW_PROTOCOL", "file");
  // A fixed root lets the install-root step succeed without touching the file system.
  ScopedEnv root("CARGO_INSTALL_ROOT", "/opt/inst");
  struct Case {
    std::string name;
    UpdateCli cli;
    std::optional<std::string> env_repo, env_version;
    std::string shown;
  };
  const std::string missing = "file:///nonexistent/tolvex.git";
  std::vector<Case> cases = {
      {"defaults", {}, std::nullopt, std::nullopt,
       std::string(kDefaultUpdateRepo) + " @ main"},
      {"environment", {}, missing, "v1", missing + " @ v1"},
      {"empty repository variable counts as set", {}, "", std::nullopt, " @ main"},
      {"options win", {"../checkout", "dev", false}, missing, "v1", "../checkout @ dev"},
      {"an address that looks like an option", {"--upload-pack=touch /tmp/x", "main", false},
       std::nullopt, std::nullopt, "--upload-pack=touch /tmp/x @ main"},
      {"local checkout", {"./no-such-checkout", "dev", false}, std::nullopt, std::nullopt,
       "./no-such-checkout @ dev"},
  };
  for (const auto& c : cases) {
    ScopedEnv repo("TOLVEX_TEST_REPO", c.env_repo);
    ScopedEnv version("TOLVEX_TEST_VERSION", c.env_version);
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(error_of([&] { run_update(c.cli); }), "tolvex-test update failed") << c.name;
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("tolvex-test update: " + c.shown + "\n"), std::string::npos)
        << c.name << ": " << out;
    // No case reaches the final "updated:" line.
    EXPECT_EQ(out.find("updated:"), std::string::npos) << c.name;
  }
}

TEST(RunUpdate, MissingToolsAreNamedWithTheirDebianPackage) {
  struct Case {
    std::vector<std::string> tools;
    std::string repo;
    std::string error;
  };
  std::vector<Case> cases = {
      {{"git", "ninja"}, "./x", "cmake not found; install it on Debian with: apt-get install cmake"},
      {{"cmake", "git"}, "./x",
       "ninja not found; install it on Debian with: apt-get install ninja-build"},
      {{"cmake", "ninja"}, "file:///x.git",
       "git not found; install it on Debian with: apt-get install git"},
  };
  for (const auto& c : cases) {
    ToolsOnly tools(c.tools);
    // Declared after `tools`, so PATH is restored before the linked directory is removed.
    ScopedEnv path("PATH", tools.bin.path().string());
    // A missing tool is reported before the install root, so a bad INSTALL_DIR stays silent.
    ScopedEnv root("CARGO_INSTALL_ROOT", std::nullopt);
    // INSTALL_DIR "/" would fail with "INSTALL_DIR has no parent" if the root were resolved before
    // the tool checks.
    ScopedEnv dir("INSTALL_DIR", "/");
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(error_of([&] { run_update({c.repo, std::nullopt, false}); }), c.error);
    // Empty output shows that the failure came before the header line was printed.
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  }
}

}  // namespace
}  // namespace tolvex
