#pragma once

#include <string>
#include <vector>

#include "common/adapter.hpp"

namespace tolvex::adapters::builtins {

/// The program and arguments that run the request's phase with Maven (`name` "maven") or
/// Gradle ("gradle"): the project's wrapper when its `cwd` has one, the build pointed at the
/// package's kept build directory (`build_dir`), coverage reports added when asked for, then the
/// request's `args`. Fails with "JVM adapters support unit and integration phases" for any
/// other phase, before looking for a wrapper.
std::pair<std::string, std::vector<std::string>> jvm_command(const std::string& name,
                                                             const common::AdapterRequest& work);

/// The "maven" and "gradle" adapters: clear the previous run's reports and JaCoCo data from the
/// kept build directory, run the build, read every JUnit report of the phase below it (repeated
/// names told apart by their class) and, with coverage, convert each JaCoCo XML report found
/// there into "{n}.lcov" in the output directory; a source that does not resolve loses only its
/// own coverage. The package fails when the build fails or a test failed, and under `strict`
/// when the build left no test report; each such case and each warning is a diagnostic.
common::AdapterResponse jvm(const std::string& name, const common::AdapterRequest& work);

}  // namespace tolvex::adapters::builtins
