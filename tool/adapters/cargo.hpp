#pragma once

#include <string>
#include <vector>

#include "common/adapter.hpp"

namespace tolvex::adapters::builtins {

/// The arguments of "cargo" for the request's phase ("unit": the library's tests;
/// "integration": the ignored tests of every test target, one thread), through
/// "cargo llvm-cov" with an LCOV file in the output directory when `llvm_cov` is set. The
/// request's `args` go to the test binaries, after "--". Fails with "Cargo adapter supports
/// unit and integration phases" for any other phase.
std::vector<std::string> cargo_args(const common::AdapterRequest& work, bool llvm_cov);

/// The "cargo" adapter: runs cargo test (with cargo-llvm-cov when coverage is asked for and
/// available; a container image is trusted to have it) into a target directory of the output
/// directory, and reads the test results from its standard output. Without cargo-llvm-cov on
/// the host, `strict` makes coverage an error ("cargo-llvm-cov is required for coverage");
/// otherwise the tests run and the response says coverage was not measured.
common::AdapterResponse cargo(common::AdapterRequest work);

}  // namespace tolvex::adapters::builtins
