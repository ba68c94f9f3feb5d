#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "tool/cli.hpp"

namespace tolvex {

/// The Git repository that `update` installs from when neither the option nor
/// `TOLVEX_TEST_REPO` names one.
inline constexpr const char* kDefaultUpdateRepo = "https://github.com/tolvex/tolvex-test.git";

/// Reinstalls both executables with cargo install, from the Git repository and branch (the
/// options, else `TOLVEX_TEST_REPO` and `TOLVEX_TEST_VERSION`, else the defaults) or from a
/// local checkout (a repository text starting with "/", "./" or ".\"), into the install root
/// of the running executable. Returns 0; every failure is an error ("cargo not found; ...",
/// the install root's errors, the start error of cargo install, "tolvex-test update failed").
int run_update(const UpdateCli& cli);

/// The installation root: `CARGO_INSTALL_ROOT` when set and not empty; else the parent of
/// `INSTALL_DIR` when that is set and not empty; else `install_root_for_exe` of the running
/// executable (context "current_exe" when the system cannot tell its path).
std::filesystem::path cargo_install_root();

/// The install root that the executable at `exe` belongs to: the parent of its directory when
/// that directory is named "bin", else its directory. Errors: "tolvex-test binary has no parent
/// directory", "install bin directory has no parent".
std::filesystem::path install_root_for_exe(const std::filesystem::path& exe);

/// The arguments that both install commands end with: "--locked", "--root" and the root,
/// "--force" and the two "--bin" selections.
std::vector<std::string> install_args(const std::filesystem::path& root);

/// Whether a repository text names a local checkout rather than a Git address.
bool is_local_checkout(const std::string& repo);

}  // namespace tolvex
