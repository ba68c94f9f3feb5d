#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/value.hpp"
// `walk_rs_files`, shared with the preflight.
#include "tool/preflight.hpp"

namespace tolvex {

namespace stdfs = std::filesystem;

/// One testable package that a manifest below the configuration root declares, as the package
/// walk finds it; the configuration generator turns these into projects and packages.
struct DiscoveredPackage {
  /// The package name read from the manifest.
  std::string name;
  /// The project id (`infer_project_id`).
  std::string project;
  /// The manifest relative to the root: `dir` joined with the manifest's file name.
  stdfs::path manifest;
  /// The package directory relative to the root; empty for the root itself.
  stdfs::path dir;
  /// "unit", then "integration" for a Cargo package whose tests carry the marker; for an npm
  /// package "unit" when it uses Vitest and "ui" when Playwright runs its browser tests.
  std::vector<std::string> kinds;
  /// An npm package (runtime node).
  bool node = false;

  bool operator==(const DiscoveredPackage&) const = default;
};

/// Package names of the tool itself, which a repository walk never offers as test packages.
bool is_own_package(std::string_view name);

/// Examines `dir` (at walk depth `depth`, the root being 0) and appends the packages found at
/// or below it to `out`, in the order found. A directory that yields a package is not descended;
/// below the root, "node_modules", "target", "dist", "build", hidden directories and paths
/// beginning with "test/tolvex-test" are skipped, and nothing below depth 6 is examined. Each
/// directory is entered once (by device and inode): several links to it give one package.
/// Errors: the operating system's message for unreadable directories and manifests, the JSON
/// reader's for a broken "package.json", "package.json missing name", "parse Maven manifest",
/// "Maven artifactId missing", "CMake project name missing".
void walk_packages(const stdfs::path& root, const stdfs::path& dir, size_t depth,
                   std::vector<DiscoveredPackage>& out);

/// The project id of a package: the first component of its root-relative directory when that
/// has two or more components, else the name up to its first "-".
std::string infer_project_id(const stdfs::path& dir, std::string_view name);

/// True when a ".rs" file at or below `dir` contains "#[tolvex_test". Unreadable directories
/// and files do not count; each directory is searched once however many links lead to it;
/// never fails.
bool walk_rs_for_marker(const stdfs::path& dir);

/// The package name a Cargo manifest's text gives, if any.
std::optional<std::string> cargo_manifest_name(std::string_view text);
/// The artifactId of a "pom.xml" text. Fails with "parse Maven manifest" over the XML error,
/// or "Maven artifactId missing".
std::string maven_manifest_name(const std::string& text);
/// Whether a "package.json" (read as a value tree) uses Vitest.
bool npm_manifest_uses_vitest(const common::Value& package);

}  // namespace tolvex
