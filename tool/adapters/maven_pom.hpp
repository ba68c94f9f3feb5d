#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace tolvex::adapters {

/// One Maven build as its poms declare it, read before the build runs so that the adapter
/// knows where each module writes its reports and what the build already does about JaCoCo.
struct MavenReactor {
  /// The module directories in reactor declaration order, the build's own directory first;
  /// each nested `<modules>` list follows its aggregator.
  std::vector<std::filesystem::path> modules;
  /// The top pom's `<build><plugins>` holds jacoco-maven-plugin, so the "jacoco" goal prefix
  /// resolves there and its agent is the build's own.
  bool jacoco_in_top = false;
  /// Some pom of the reactor applies jacoco-maven-plugin in its own `<build><plugins>` (not a
  /// profile's, which may be off), so the build attaches its own agent.
  bool jacoco_declared = false;
  /// The poms whose surefire or failsafe `<argLine>` replaces the one JaCoCo's prepare-agent
  /// sets (it keeps neither `@{argLine}` nor `${argLine}`).
  std::vector<std::filesystem::path> argline_poms;
};

/// Reads the pom in `dir` and, through `<modules>` (profiles' lists included), the poms of its
/// modules. A module that lies outside `root`, is reached twice or more than 16 levels down,
/// or whose pom cannot be read or parsed is left out: the build itself reports a broken pom.
/// Never fails; a directory without a readable pom gives just that directory.
MavenReactor read_maven_reactor(const std::filesystem::path& dir,
                                const std::filesystem::path& root);

/// True when `path`, its links followed, is `root` or lies below it (both as they resolve); false
/// when either cannot be resolved.
bool lies_within(const std::filesystem::path& path, const std::filesystem::path& root);

/// True when the pom checks the licence headers of the files it finds (Apache RAT), either
/// itself or through an Apache parent pom, which binds RAT for its projects. Such a check
/// refuses a file it does not know, like a configuration file just generated beside the pom.
bool maven_checks_licences(const std::filesystem::path& pom);

}  // namespace tolvex::adapters
