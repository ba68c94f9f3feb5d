#pragma once

#include <optional>
#include <string>
#include <string_view>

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

/// The "cmake" adapter: configures and builds the project in `cwd` with clang (`llvm_tool`;
/// the plain names in a container) into the package's kept build tree (`build_dir`, so a
/// second run rebuilds only what changed), with `TOLVEX_TEST_COVERAGE` ON or OFF; runs the
/// tests labelled exactly with the phase through CTest and reads its JUnit report
/// (`ctest_junit`); with coverage, merges the raw LLVM profiles that the tests wrote into the
/// output directory and exports the coverage binary (option "coverage_binary", else
/// "native-tests") as "coverage.lcov". Reports, profiles and LCOV of an earlier run in the
/// output directory are removed first. A failing CTest run's diagnostic gives the count of
/// failed tests, CTest's exit status and the log; a failed step's error gives the tool's own
/// error line.
common::AdapterResponse native(common::AdapterRequest work);

}  // namespace tolvex::adapters::builtins
