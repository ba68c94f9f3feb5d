#pragma once

#include "common/adapter.hpp"

namespace tolvex::adapters::builtins {

/// The "cmake" adapter: configures and builds the project in `cwd` with clang into "build" in
/// the output directory (`TOLVEX_TEST_COVERAGE` ON or OFF), runs the tests labelled exactly
/// with the phase through CTest, reads CTest's JUnit report and, with coverage, merges the
/// raw LLVM profiles that the tests wrote into the output directory and exports the coverage
/// binary (option "coverage_binary", else "native-tests") as "coverage.lcov".
common::AdapterResponse native(common::AdapterRequest work);

}  // namespace tolvex::adapters::builtins
