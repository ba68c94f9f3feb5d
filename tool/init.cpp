/*
 * Builds the test plan for one workspace root. `initialize_with_config` first rejects a
 * configuration with no projects. It asks cargo for workspace members only when some Rust package
 * has no manifest, then discovers the project groups, narrows them with `apply_filter` and builds
 * the preflight from the narrowed groups. Outside quiet mode it probes for a working node once,
 * when a selected package uses the Node runtime, and writes `plan_summary`'s text to standard
 * output. The returned plan takes over the configuration, the groups and the preflight, and copies
 * the tests from the preflight's discovered list.
 */
#include "tool/init.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>

#include "common/error.hpp"
#include "common/fs.hpp"
#include "common/subprocess.hpp"
#include "core/config_queries.hpp"
#include "core/scope.hpp"
#include "tool/node_runtime.hpp"
#include "tool/preflight.hpp"
#include "tool/test_kind.hpp"

namespace tolvex {

namespace {

// Runs `program --version` and treats only a successful exit as an answer; a common::Error raised
// by the subprocess call yields false instead of escaping.
bool node_answers(const std::string& program) {
  try {
    return common::subprocess::run_capture({program, "--version"}, std::nullopt).success();
  } catch (const common::Error&) {
    return false;
  }
}

// Whether some other node installation works when the one on PATH does not.
bool other_node_found() { return node_runtime::resolve_node_binary().has_value(); }

// Stops at the first selected member whose runtime is Node, so the probe runs at most once however
// many node packages are selected. When no member uses Node, nothing is run and nothing is
// printed.
void check_node(const core::VemTarConfig& config, const std::vector<ProjectGroup>& groups) {
  for (const auto& group : groups) {
    for (const auto& member : group.members) {
      if (core::package_runtime(config, member.name, member.project) !=
          core::PackageRuntime::Node) {
        continue;
      }
      // The short-circuit skips the search for another installation when the node on PATH answers.
      // The test with a working node therefore logs a single --version call.
      if (!node_answers("node") && !other_node_found()) {
        common::warn("node not found; node packages may fail");
      }
      return;
    }
  }
}

}  // namespace

// Tries the filter as a group id before trying it as a member name, so an id shadows a package of
// the same name in another group. Both comparisons are exact and case-sensitive.
std::vector<ProjectGroup> apply_filter(std::vector<ProjectGroup> groups,
                                       const std::optional<std::string>& filter) {
  if (!filter) return groups;
  std::vector<ProjectGroup> by_id;
  for (const auto& group : groups) {
    if (group.id == *filter) by_id.push_back(group);
  }
  if (!by_id.empty()) return by_id;
  std::vector<ProjectGroup> by_member;
  for (const auto& group : groups) {
    // Each group keeps its id but only the members named by the filter; groups left empty are
    // dropped, and group order is kept. Example: filter core over api{core,web} and web{core,ui}
    // gives api{core} and web{core}.
    ProjectGroup reduced{group.id, {}};
    for (const auto& member : group.members) {
      if (member.name == *filter) reduced.members.push_back(member);
    }
    if (!reduced.members.empty()) by_member.push_back(std::move(reduced));
  }
  if (!by_member.empty()) return by_member;
  // The error lists every group id and every member name in order, duplicates kept, as in [core,
  // web, core, ui].
  std::vector<std::string> ids, names;
  for (const auto& group : groups) {
    ids.push_back(group.id);
    for (const auto& member : group.members) names.push_back(member.name);
  }
  throw common::error("unknown filter '{}'. Valid project groups: [{}]. Valid packages: [{}]",
                      *filter, fmt::join(ids, ", "), fmt::join(names, ", "));
}

// Counts come from the preflight's discovered list: suite "unit" counts as unit and every other
// suite as integration. "scoped" counts the tests whose scope needs docker, whatever their suite.
std::string plan_summary(const core::VemTarConfig& config, const std::vector<ProjectGroup>& groups,
                         const PreflightPlan& preflight) {
  const auto& tests = preflight.discovered;
  size_t members = 0;
  for (const auto& group : groups) members += group.members.size();
  size_t unit = std::count_if(tests.begin(), tests.end(),
                              [](const auto& t) { return t.suite == "unit"; });
  size_t scoped = std::count_if(tests.begin(), tests.end(),
                                [](const auto& t) { return core::needs_docker(t.scope); });
  std::string out = fmt::format(
      "{} init: {} projects, {} packages, {} test(s) ({} unit, {} integration, {} scoped)\n",
      "tolvex-test", groups.size(), members, tests.size(), unit, tests.size() - unit, scoped);
  for (const auto& group : groups) {
    for (const auto& member : group.members) {
      std::vector<std::string_view> kinds;
      // Kinds that parse_test_kind rejects are dropped and the rest are printed in their parsed
      // spelling. So {Unit, integration, bogus} prints "unit, integration", and a member whose
      // only kind is bogus prints nothing after the dash.
      for (const auto& kind : core::package_kinds(config, member.name, member.project)) {
        if (auto parsed = parse_test_kind(kind)) kinds.push_back(to_string(*parsed));
      }
      std::string line = fmt::format("  {}/{} \u2014 {}", group.id, member.name,
                                     fmt::join(kinds, ", "));
      size_t own_unit = 0, own_other = 0;
      // Tests are matched to a member by package name only, so packages of the same name in
      // different groups each count the tests of both.
      for (const auto& test : tests) {
        if (test.package != member.name) continue;
        (test.suite == "unit" ? own_unit : own_other) += 1;
      }
      if (own_unit > 0) line += fmt::format(" ({} unit test(s))", own_unit);
      if (own_other > 0) line += fmt::format(" ({} integration test(s))", own_other);
      out += line + "\n";
    }
  }
  out += "\n";
  return out;
}

TestPlan initialize_with_config(const stdfs::path& root, core::VemTarConfig config,
                                const std::optional<std::string>& filter, bool quiet) {
  // Checked before any discovery, so an empty configuration fails with this message alone.
  if (config.projects.empty()) {
    throw common::error("no projects configured; add projects to {}",
                        common::fs::path_text(config.config_path));
  }
  // The members are checked only for Rust packages named without a manifest: cargo is asked
  // only when there is one.
  bool unnamed = false;
  for (const auto& [key, project] : config.projects) {
    for (const auto& [name, package] : project.packages) {
      unnamed = unnamed || (package.runtime == core::PackageRuntime::Rust && !package.manifest);
    }
  }
  std::optional<std::set<std::string>> members;
  if (unnamed) members = cargo_workspace_members(root);
  std::vector<ProjectGroup> groups =
      apply_filter(discover_project_groups(root, config, members), filter);
  // The preflight is built from the filtered groups, so a filter that selects no tested package
  // leaves the plan's tests empty.
  PreflightPlan preflight = build_preflight_plan(root, groups, config, quiet);
  if (!quiet) {
    // Quiet runs skip this, so they start no node process at all.
    check_node(config, groups);
    std::string summary = plan_summary(config, groups, preflight);
    std::fwrite(summary.data(), 1, summary.size(), stdout);
    std::fflush(stdout);
  }
  TestPlan plan;
  plan.config = std::move(config);
  plan.groups = std::move(groups);
  // Copied before preflight is moved into the plan, because after the move its discovered list may
  // no longer be used.
  plan.tests = preflight.discovered;
  plan.preflight = std::move(preflight);
  return plan;
}

}  // namespace tolvex
