#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/adapter.hpp"

namespace tolvex::adapters::builtins {

/// The LLVM release whose clang and profile tools the built-in adapters look for first: the
/// one the installed rustc is built on, whose profiles older llvm-profdata and llvm-cov
/// releases cannot read.
inline constexpr std::string_view LLVM_MAJOR = "22";

/// The program to run for the LLVM tool `name` ("clang", "clang++", "llvm-profdata",
/// "llvm-cov") on the host, found without the user editing PATH: "{name}-22" on PATH (Debian's
/// versioned names), then "/usr/lib/llvm-22/bin/{name}", then "{name}" on PATH, each as an
/// absolute path; the plain name when none exists, so that the step's own error names it.
std::string llvm_tool(const std::string& name);

/// The versioned LLVM tool `name` of release `major` alone ("{name}-{major}" on PATH, then
/// "/usr/lib/llvm-{major}/bin/{name}"), as an absolute path; none when neither exists.
std::optional<std::string> versioned_llvm_tool(const std::string& name, std::string_view major);

/// Where `llvm_tool` looks for `name`, in words, for messages.
std::string llvm_tool_search(const std::string& name);

/// One test as `ctest --show-only=json-v1` lists it.
struct CtestTest {
  std::string name;
  /// The program and its arguments, as CTest runs them.
  std::vector<std::string> command;
  /// The LABELS property.
  std::vector<std::string> labels;
  /// The TIMEOUT property in seconds, when set and above zero.
  std::optional<double> timeout;
  /// The WORKING_DIRECTORY property: the build directory of the add_test() call, unless the
  /// project gave another.
  std::string directory;
};

/// The tests of a `ctest --show-only=json-v1` listing, in CTest's order of test numbers.
/// Fails with "parse CTest test list" over the JSON reader's message, or when the listing has
/// no "tests" array or a test no name.
std::vector<CtestTest> ctest_tests(std::string_view text);

/// The "cmake" adapter: configures and builds the project in `cwd` with clang (`llvm_tool`;
/// the plain names in a container) into a kept build tree per coverage mode and configure
/// options, shared by the package's phases (beside `build_dir`), so that neither a second run
/// nor a switch of phase or mode rebuilds what is built. A project that mentions
/// `TOLVEX_TEST_COVERAGE` in its CMake files gets that option ON or OFF; any other gets
/// clang's coverage flags through the CMAKE_*_FLAGS_INIT cache variables when coverage is on.
/// Runs the phase's tests through CTest and reads its JUnit report (`ctest_junit`): the tests
/// labelled exactly with the phase, or, where no test carries a phase label, every test in the
/// unit phase and none in the others. Repeated test names take their directory (or CTest
/// number) with one warning each; a test CTest stopped at its time-out says "timed out after
/// N s". With coverage, merges the raw LLVM profiles that the tests wrote into the output
/// directory and exports every instrumented program and shared library the tests ran (or the
/// option "coverage_binary", relative to the build tree) as "coverage.lcov", without sources
/// in "tests" or "_deps" directories of the project or outside it. A coverage step that fails
/// keeps the tests and fails the package with its error as a diagnostic. Reports, profiles
/// and LCOV of an earlier run in the output directory are removed first. A failing CTest
/// run's diagnostic gives the count of failed tests, CTest's exit status and the log; a
/// failed step's error gives the tool's own error line.
common::AdapterResponse native(common::AdapterRequest work);

}  // namespace tolvex::adapters::builtins
