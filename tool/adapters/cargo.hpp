#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/adapter.hpp"

namespace tolvex::adapters::builtins {

/// The variable in which the phase loop names the packages of one phase that share one cargo
/// step with the package of the request it hands to the adapter: the output directory of each
/// other one, which holds its "request.json", one a line. That one adapter run answers them
/// all (`cargo_each`).
inline constexpr std::string_view kCargoBatchEnv = "TOLVEX_TEST_CARGO_PACKAGES";
/// The variable that names the directory of the run in which shared cargo steps keep their
/// logs, profiles and records.
inline constexpr std::string_view kCargoBatchDirEnv = "TOLVEX_TEST_CARGO_SHARED_DIR";

/// The arguments of "cargo" for the request's phase ("unit": what cargo test runs by default,
/// the tests of the library, binaries and test targets; "integration": the ignored tests of
/// every test target, one thread), through "cargo llvm-cov" with an LCOV file in the output
/// directory when `llvm_cov` is set, without cleaning what earlier runs built. Every test
/// binary runs although an earlier one failed ("--no-fail-fast"; with cargo-llvm-cov
/// "--ignore-run-fail", which also writes the coverage of a run with failing tests). With
/// cargo-llvm-cov and `others`, the other members of the package's workspace, the package's
/// tests run with the whole workspace in the report ("--workspace", "--exclude-from-test"
/// each other member); otherwise the package is selected with "--package". The request's
/// `args` go to the test binaries, after "--". Fails with "Cargo adapter supports unit and
/// integration phases" for any other phase.
std::vector<std::string> cargo_args(const common::AdapterRequest& work, bool llvm_cov,
                                    const std::optional<std::vector<std::string>>& others);

/// The arguments of the documentation tests' own run, which a unit phase with cargo-llvm-cov
/// needs: cargo-llvm-cov measures them only on a nightly toolchain.
std::vector<std::string> cargo_doc_args(const common::AdapterRequest& work);

/// Whether a Cargo manifest's text has a [workspace] table (also one made by a
/// "[workspace.…]" table alone).
bool declares_workspace(std::string_view manifest);

/// The cargo target directory that every package of one cargo workspace shares, kept across
/// runs outside the run directory: "{root}/target/tolvex-test/cargo/{name}-{hash}", the
/// workspace directory's name ("root" for the root itself, characters other than letters,
/// digits, "-", "_" and "." as "_") and eight hex digits of its path relative to the root. Runs
/// without coverage build into it, cargo-llvm-cov into its "llvm-cov-target", so switching
/// coverage on or off rebuilds nothing. The workspace is the nearest directory at or above
/// the manifest's, not above the root, whose Cargo.toml `declares_workspace`.
std::filesystem::path cargo_target_dir(const common::AdapterRequest& request);

/// The "cargo" adapter: runs cargo test (with cargo-llvm-cov when coverage is asked for and
/// available; a container image is trusted to have it; a run hands on its one answer in
/// `kLlvmCovEnv`) into the workspace's shared target directory (`cargo_target_dir`), and reads
/// the test results from its standard output. With cargo-llvm-cov the profiles earlier steps
/// left are removed first, documentation tests run in a second step without coverage, and the
/// report keeps the package's own sources and the other members' sources its tests ran. A
/// report without a measured source is no coverage. Tests that share a name are told apart by
/// their test target ("{target}::{name}"), with one warning per repeated name. On the host,
/// cargo-llvm-cov is pointed at the llvm-cov and llvm-profdata of rustc's own LLVM release
/// (LLVM_COV, LLVM_PROFDATA) unless they are set. Without cargo-llvm-cov on the host, `strict`
/// makes coverage an error ("cargo-llvm-cov is required for coverage"); otherwise the tests
/// run and the response says coverage was not measured. A failing run's first diagnostic
/// gives the failed tests (or the compiler's first error line), cargo's exit status and the
/// log to read; a unit phase that ran no test warns.
common::AdapterResponse cargo(common::AdapterRequest work);

/// `cargo` for several packages' requests at once, each answered in its own output directory
/// and in the order given. The packages of one workspace among them share one cargo step: one
/// `cargo test` (with coverage `cargo llvm-cov test --no-report`) with "--package" for each,
/// whose test binaries a runner script records by package and whose profiles it keeps apart
/// by package, so that each gets the tests of its own binaries and an LCOV report of its own
/// profiles (exported side by side). A package that the step cannot serve (a crate the
/// workspace excludes, a step in which a package did not build) runs on its own. A package's
/// error is its own failed response.
std::vector<common::AdapterResponse> cargo_each(std::vector<common::AdapterRequest> works);

}  // namespace tolvex::adapters::builtins
