#pragma once

#include <string>
#include <vector>

#include "common/adapter.hpp"

namespace tolvex::adapters::builtins {

/// The arguments of "cargo" for the request's phase ("unit": the library's tests;
/// "integration": the ignored tests of every test target, one thread), through
/// "cargo llvm-cov" with an LCOV file in the output directory when `llvm_cov` is set. Every
/// test binary runs although an earlier one failed ("--no-fail-fast"; with cargo-llvm-cov
/// "--ignore-run-fail", which also writes the coverage of a run with failing tests). The
/// request's `args` go to the test binaries, after "--". Fails with "Cargo adapter supports
/// unit and integration phases" for any other phase.
std::vector<std::string> cargo_args(const common::AdapterRequest& work, bool llvm_cov);

/// The "cargo" adapter: runs cargo test (with cargo-llvm-cov when coverage is asked for and
/// available; a container image is trusted to have it) into the package's kept target
/// directory (`build_dir`, so a second run recompiles nothing unchanged), and reads the test
/// results from its standard output. Tests that share a name are told apart by their test
/// target ("{target}::{name}"), with one warning per repeated name. On the host,
/// cargo-llvm-cov is pointed at the llvm-cov and llvm-profdata of rustc's own LLVM release
/// (LLVM_COV, LLVM_PROFDATA) unless they are set. Without cargo-llvm-cov on the host,
/// `strict` makes coverage an error ("cargo-llvm-cov is required for coverage"); otherwise
/// the tests run and the response says coverage was not measured. A failing run's first
/// diagnostic gives the failed tests, cargo's exit status and the log to read.
common::AdapterResponse cargo(common::AdapterRequest work);

}  // namespace tolvex::adapters::builtins
