#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/config.hpp"

namespace tolvex {

namespace stdfs = std::filesystem;

// The records of the workspace plan of one configuration root: the selected project groups
// with their testable packages, and the tests found before the run with those that will not
// run. The plan builder and the preflight fill them; the phase loop and the reports read them.

/// One testable package of a project group.
struct WorkspaceMember {
  /// The package key in the project's `packages` map.
  std::string name;
  /// The package's manifest, relative to the configuration root when it lies under it.
  stdfs::path manifest;
  /// The key of the project it belongs to.
  std::string project;
  /// The package's runtime is node.
  bool node = false;

  bool operator==(const WorkspaceMember&) const = default;
};

/// One project of the configuration as selected for the run.
struct ProjectGroup {
  /// The project key.
  std::string id;
  /// The project's packages in byte order of their names.
  std::vector<WorkspaceMember> members;

  bool operator==(const ProjectGroup&) const = default;
};

/// One test found before the run: a marked Rust integration test or a JavaScript unit test.
struct DiscoveredTest {
  /// The package key of the workspace member.
  std::string package;
  /// The test's full name (the function name of a marked test).
  std::string id;
  /// The marker's scope value as written; none when the marker names no scope.
  std::optional<std::string> requested_scope;
  /// The marker's auth profile; none when it names none.
  std::optional<std::string> auth;
  /// The effective scope: the requested one, else the configured default scope.
  std::string scope;
  std::string project;
  std::string suite;
  std::string test;
  /// The source file, relative to the root when it lies under it.
  stdfs::path file;
  /// The 1-based line that declares the test function.
  uint64_t line = 0;

  bool operator==(const DiscoveredTest&) const = default;
};

/// A test that will not run because Docker or its auth profile is unavailable.
struct SkippedTest {
  std::string package;
  std::string id;
  /// The effective scope.
  std::string scope;
  std::string project;
  std::string suite;
  std::string test;
  /// "no docker" or "auth unavailable".
  std::string reason;

  bool operator==(const SkippedTest&) const = default;
};

/// What the preflight learnt before the run. `skipped_ids` and `skipped` list the same tests in
/// the same order, each id at most once.
struct PreflightPlan {
  /// The id of every skipped test, in the order they were skipped.
  std::vector<std::string> skipped_ids;
  std::vector<SkippedTest> skipped;
  /// The distinct scopes that discovered tests need and that need Docker, first-seen order;
  /// filled only when Docker answered.
  std::vector<std::string> docker_scopes;
  /// Every discovered test in discovery order.
  std::vector<DiscoveredTest> discovered;
  /// False only when some discovered test needs Docker and Docker did not answer.
  bool docker_available = true;

  bool operator==(const PreflightPlan&) const = default;
};

/// The workspace plan of one root, built once and handed to the phase loop.
struct TestPlan {
  /// The root's configuration, taken over by the plan.
  core::VemTarConfig config;
  /// The selected groups in configuration key order.
  std::vector<ProjectGroup> groups;
  /// A copy of the preflight plan's discovered tests.
  std::vector<DiscoveredTest> tests;
  PreflightPlan preflight;

  bool operator==(const TestPlan&) const = default;
};

/// The names of the workspace members of the Cargo workspace at `root`, from cargo's metadata
/// (format version 1) for the root's "Cargo.toml": the program named by `CARGO`, else cargo.
/// None when the root has no "Cargo.toml", when it does not mention "[workspace]", or when the
/// metadata command fails in any way. Throws the read error of a "Cargo.toml" that exists but
/// cannot be read as text.
std::optional<std::set<std::string>> cargo_workspace_members(const stdfs::path& root);

/// The names of the packages listed among the workspace members of a cargo metadata document;
/// none when the text is not such a document.
std::optional<std::set<std::string>> workspace_members_from_metadata(const std::string& json);

/// The project groups of the configuration in key order, each checked against the file system
/// and, for Rust packages without a manifest of their own, against `members` when that is
/// present and not empty. Errors: "project `{}` path `{}` does not exist", "project `{}` has
/// no packages configured", "package `{}` in project `{}` is not a workspace member",
/// "manifest for `{}` not found at {}".
std::vector<ProjectGroup> discover_project_groups(
    const stdfs::path& root, const core::VemTarConfig& config,
    const std::optional<std::set<std::string>>& members);

/// `path` with the `root` prefix taken off, unchanged when it does not lie under the root.
stdfs::path strip_root(const stdfs::path& path, const stdfs::path& root);

}  // namespace tolvex
