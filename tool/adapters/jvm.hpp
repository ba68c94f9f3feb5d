#pragma once

#include <string>
#include <vector>

#include "common/adapter.hpp"

namespace tolvex::adapters::builtins {

/// The program and arguments that run the request's phase with Maven (`name` "maven") or
/// Gradle ("gradle"): the project's wrapper when its `cwd` has one, the build pointed at
/// "build" in the output directory, coverage reports added when asked for, then the
/// request's `args`. Fails with "JVM adapters support unit and integration phases" for any
/// other phase, before looking for a wrapper.
std::pair<std::string, std::vector<std::string>> jvm_command(const std::string& name,
                                                             const common::AdapterRequest& work);

/// The "maven" and "gradle" adapters: run the build, read every JUnit report of the phase
/// below the build directory and, with coverage, convert each JaCoCo XML report found there
/// into "{n}.lcov" in the output directory.
common::AdapterResponse jvm(const std::string& name, const common::AdapterRequest& work);

}  // namespace tolvex::adapters::builtins
