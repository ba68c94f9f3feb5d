#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "tool/cli.hpp"

namespace tolvex {

/// The Git repository that `update` installs from when neither the option nor
/// `TOLVEX_TEST_REPO` names one.
inline constexpr const char* kDefaultUpdateRepo = "https://github.com/tolvex/tolvex-test.git";

/// Rebuilds and reinstalls both executables from source: from the Git repository and branch
/// (the options, else `TOLVEX_TEST_REPO` and `TOLVEX_TEST_VERSION`, else the defaults),
/// cloned into a temporary directory, or from a local checkout (a repository text starting
/// with "/", "./" or ".\"), configured, built and installed with CMake into a staging
/// directory, then renamed over the executables in ROOT/bin of the running executable's
/// install root, so a failed build leaves the old tool working. Returns 0; every failure is
/// an error ("cmake not found; ...", "git not found; ...", the install root's errors, the
/// start error of a step, "tolvex-test update failed").
int run_update(const UpdateCli& cli);

/// The installation root: `CARGO_INSTALL_ROOT` when set and not empty; else the parent of
/// `INSTALL_DIR` when that is set and not empty; else `install_root_for_exe` of the running
/// executable (context "current_exe" when the system cannot tell its path).
std::filesystem::path cargo_install_root();

/// The install root that the executable at `exe` belongs to: the parent of its directory when
/// that directory is named "bin", else its directory. Errors: "tolvex-test binary has no parent
/// directory", "install bin directory has no parent".
std::filesystem::path install_root_for_exe(const std::filesystem::path& exe);

/// The three CMake steps that build the checkout at `source` in `build` and install it below
/// `prefix`: configure (Ninja, Release, without the test suite and the benchmarks), build,
/// install.
std::vector<std::vector<std::string>> build_commands(const std::filesystem::path& source,
                                                     const std::filesystem::path& build,
                                                     const std::filesystem::path& prefix);

/// The command that clones `branch` of `repo` into `dir`, one commit deep; the address
/// follows "--", so an address beginning with "-" is never read as an option.
std::vector<std::string> clone_command(const std::string& repo, const std::string& branch,
                                       const std::filesystem::path& dir);

/// Installs the executables `names` built in `built_bin` into `target_bin`: every one must
/// be there ("the build installed no {}") and is copied beside its old file before any is
/// renamed over it, so the old executables stay a working pair when one is missing or a copy
/// fails (context "install {}").
void install_executables(const std::filesystem::path& built_bin,
                         const std::filesystem::path& target_bin,
                         const std::vector<std::string>& names);

/// Whether a repository text names a local checkout rather than a Git address.
bool is_local_checkout(const std::string& repo);

}  // namespace tolvex
