#pragma once

#include <string>
#include <vector>

#include "common/adapter.hpp"

namespace tolvex::adapters::builtins {

/// The program and arguments that run the request's phase with Maven (`name` "maven") or
/// Gradle ("gradle"): the project's wrapper when its `cwd` has one, the build pointed at the
/// package's kept build directory (`build_dir`), failing tests kept from ending the build,
/// JaCoCo attached and its report made when coverage is asked for (by the plugin's full
/// coordinates for a pom without it; through the adapter's init script under Gradle), then the
/// request's `args`. Fails with "JVM adapters support unit and integration phases" for any
/// other phase, before looking for a wrapper.
std::pair<std::string, std::vector<std::string>> jvm_command(const std::string& name,
                                                             const common::AdapterRequest& work);

/// The "maven" and "gradle" adapters: clear the previous run's reports and JaCoCo data, run the
/// build once (a Maven reactor or a Gradle multi-project build whole), read every JUnit report
/// of the phase where the build wrote it (the kept build directory when the build honours it,
/// else each Maven module's target directory; each Gradle project's build directory), a
/// module's tests named after it, repeated names told apart by their class, and, with
/// coverage, convert each JaCoCo XML report into "{n}.lcov" in the output directory, its
/// sources resolved below its own module's source roots; a source that does not resolve loses
/// only its own coverage. The package fails when the build fails or a test failed, and under
/// `strict` when the build left no test report; each such case and each warning (a tested
/// module without coverage, with the cause) is a diagnostic.
common::AdapterResponse jvm(const std::string& name, const common::AdapterRequest& work);

}  // namespace tolvex::adapters::builtins
