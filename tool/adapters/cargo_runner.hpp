#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tolvex::adapters::builtins {

/// A test runner as cargo's configuration gives it: the program and the arguments that go in
/// front of each test binary's path.
struct TestRunner {
  std::string program;
  std::vector<std::string> args;
  bool operator==(const TestRunner&) const = default;
};

/// What cargo's configuration says of the runner of the host's test binaries: `known` is false
/// when it cannot be told (a cfg expression that cannot be asked about, two cfg runners that
/// both hold, which cargo refuses); otherwise `runner` is the one cargo uses, if any.
struct HostRunner {
  bool known = true;
  std::optional<TestRunner> runner;
};

/// Whether a `cfg(...)` expression (its text inside the parentheses) holds for the host;
/// nothing when that cannot be told.
using CfgHolds = std::function<std::optional<bool>(const std::string&)>;

/// The runner cargo, run in `cwd`, starts the host's test binaries through, found as cargo
/// finds it: `from_env` (the value of CARGO_TARGET_<HOST>_RUNNER) first, then the
/// `target.<host>.runner` of the nearest configuration file that sets it, then the one
/// `target.'cfg(...)'.runner` that `holds` (the nearest file's value of each expression). The
/// files are ".cargo/config" (else ".cargo/config.toml") in `cwd` and each directory above it,
/// nearest first, then "config" or "config.toml" in `cargo_home`. A text value is split at
/// white space, an array is taken as it is; a program with a "/" is relative to the directory
/// that holds the file's ".cargo" (for `from_env`, to `cwd`). A file that cannot be read or
/// parsed is passed over: cargo itself then says what is wrong.
HostRunner host_runner(const std::filesystem::path& cwd, const std::filesystem::path& cargo_home,
                       const std::string& host, const std::optional<std::string>& from_env,
                       const CfgHolds& holds);

/// Whether a cfg expression holds for the host, as rustc (run in `cwd`) judges it: a crate
/// that fails to build unless it holds is checked in `scratch`. An expression with characters
/// outside those of cfg expressions is not asked about; nothing is then known.
std::optional<bool> rustc_cfg_holds(const std::string& expression, const std::filesystem::path& cwd,
                                    const std::filesystem::path& scratch);

/// The runner script of a shared cargo step: it records the package each test binary belongs
/// to, sends the binary's coverage profiles to that package's directory, and starts the binary
/// through `chained` when the user has a runner, as cargo would have.
std::string runner_script(const std::optional<TestRunner>& chained);

}  // namespace tolvex::adapters::builtins
