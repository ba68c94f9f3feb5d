#include "tool/run.hpp"

#include <fmt/format.h>
#include <malloc.h>

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "common/cancel.hpp"
#include "common/env.hpp"
#include "common/error.hpp"
#include "common/fs.hpp"
#include "common/git_diff.hpp"
#include "common/unicode.hpp"
#include "core/repo_root.hpp"
#include "core/workspace.hpp"
#include "tool/adapters/adapters.hpp"
#include "tool/adapters/interrupt.hpp"
#include "tool/adapters/lcov.hpp"
#include "tool/coverage.hpp"
#include "tool/coverage_ignore.hpp"
#include "tool/git_diff.hpp"
#include "tool/init.hpp"
#include "tool/report/html.hpp"
#include "tool/report/model.hpp"
#include "tool/report/report.hpp"
#include "tool/run_dir.hpp"
#include "tool/run_lcov.hpp"
#include "tool/runner.hpp"
#include "tool/scaffold.hpp"
#include "tool/update.hpp"

namespace tolvex {

namespace {

constexpr const char* kTool = "tolvex-test";

// Prints one warning per input the report left out.
void print_report_warnings(const std::vector<std::string>& warnings, bool quiet) {
  if (quiet) return;
  for (const std::string& warning : warnings) {
    common::warn(common::strip_terminal_controls(warning));
  }
}

// Writes the HTML report of a root and opens it when wanted. False only when writing failed;
// a page that cannot be opened is a warning, and so is every input the pages left out.
bool html_report_written(const report::ReportSnapshot& snapshot, const core::Defaults& defaults,
                         const RunCli& cli, report::PhasesPage& phases) {
  const bool quiet = cli.quiet;
  if (!defaults.html_report || cli.no_html) return true;
  if (!quiet) {
    fmt::print("==> html report\n");
    std::fflush(stdout);
  }
  try {
    print_report_warnings(report::write_html_report(snapshot, phases), quiet);
  } catch (const std::exception&) {
    common::cancel::throw_if_requested();
    if (!quiet) {
      fmt::print(stderr, "warning: html report failed: {}\n",
                 common::strip_terminal_controls(common::current_error().joined()));
    }
    return false;
  }
  if (report::should_open_report(cli.no_open, defaults)) {
    try {
      report::open_html_report(snapshot.html_path);
    } catch (const std::exception&) {
      if (!quiet) {
        fmt::print(stderr, "warning: could not open html report: {}\n",
                   common::current_error().joined());
      }
    }
  }
  return true;
}

// Tears down whatever scopes are still booted when a root ends, however it ends: an error, a
// cancel or a failed report leave no stack running. A failed teardown here is not reported.
struct ScopesDownAtExit {
  ScopesDownAtExit() = default;
  ScopesDownAtExit(const ScopesDownAtExit&) = delete;
  ScopesDownAtExit& operator=(const ScopesDownAtExit&) = delete;
  ~ScopesDownAtExit() {
    try {
      if (!core::pending_compose_files().empty()) core::teardown_scopes();
    } catch (...) {
    }
  }
};

}  // namespace

int run(const Cli& cli) {
  if (cli.command) {
    if (auto* a = std::get_if<AdapterCli>(&*cli.command)) return adapters::cli(*a);
    if (auto* u = std::get_if<UpdateCli>(&*cli.command)) return run_update(*u);
  }
  return run_tests(cli.run);
}

int run_tests(const RunCli& cli) {
  adapters::install_cancellation();
  std::optional<stdfs::path> explicit_root;
  if (cli.root) explicit_root = stdfs::path(*cli.root);
  core::ConfigRoots found = core::find_config_roots(explicit_root, cli.filter);
  const std::vector<stdfs::path>& roots = found.roots;
  RunCli each = cli;
  if (found.selected_by_filter) each.filter.reset();
  // Among several roots a package filter may name a package of only some of them; the last
  // root still fails with the unknown filter when no earlier one ran.
  const bool may_skip = found.nested && roots.size() > 1 && each.filter;
  int status = 0;
  size_t skipped = 0;
  for (size_t i = 0; i < roots.size(); ++i) {
    const bool last_chance = skipped == roots.size() - 1;
    RootOutcome outcome = run_tests_at_root(roots[i], each, roots.size(), may_skip && !last_chance);
    if (outcome == RootOutcome::Skipped) ++skipped;
    if (outcome != RootOutcome::Failed) continue;
    status = 1;
    if (!cli.keep_going) break;
  }
  // A stop that came while the last root finished (its summary out, its scopes coming down)
  // still ends the command as cancelled.
  common::cancel::throw_if_requested();
  return status;
}

bool coverage_enabled(bool configured, bool no_coverage) {
  if (!configured || no_coverage) return false;
  std::optional<std::string> skip = common::env::get("TOLVEX_TEST_SKIP_COVERAGE");
  if (skip && (*skip == "1" || common::equals_ignore_ascii_case(*skip, "true"))) return false;
  return true;
}

bool uses_cargo_adapter(const std::vector<ProjectGroup>& groups, const core::VemTarConfig& config) {
  for (const ProjectGroup& group : groups) {
    auto project = config.projects.find(group.id);
    if (project == config.projects.end()) continue;
    for (const WorkspaceMember& member : group.members) {
      if (member.node) continue;
      auto package = project->second.packages.find(member.name);
      if (package == project->second.packages.end()) continue;
      const std::optional<std::string>& adapter = package->second.adapter;
      if (!adapter || *adapter == "cargo") return true;
    }
  }
  return false;
}

// True when `filter` is the key of a project or of a package of `config`, which is what the
// workspace plan's filter selects by.
bool config_has_filter(const core::VemTarConfig& config, const std::string& filter) {
  for (const auto& [key, project] : config.projects) {
    if (key == filter || project.packages.count(filter)) return true;
  }
  return false;
}

RootOutcome run_tests_at_root(const stdfs::path& root, const RunCli& cli, size_t roots,
                              bool skip_unknown_filter) {
  const bool quiet = cli.quiet;
  if (!quiet && roots > 1) {
    fmt::print("{}: config root {}\n", kTool, common::fs::path_text(root));
    std::fflush(stdout);
  }
  common::env::set("TOLVEX_TEST_WORKSPACE_ROOT", common::fs::path_text(root));
  ScopesDownAtExit scopes_down;
  // Every project and report asks which work tree holds the root and the project directories,
  // and the listings and diffs ask for the base refs and HEAD.
  common::GitMemo git_answers;

  // Every stage checks the cancel flag; a stop ends the root with the cancel error.
  using common::cancel::throw_if_requested;
  core::VemTarConfig config = core::VemTarConfig::load(root);
  throw_if_requested();
  const bool needs_scaffold = config_needs_scaffold(config, root);
  if (needs_scaffold || cli.force_init) {
    if (needs_scaffold && !config.projects.empty() && !quiet) {
      fmt::print(stderr, "{}: regenerated tolvex-test.yaml (invalid or missing project layout)\n",
                 kTool);
    }
    config = scaffold_and_write(root, quiet);
  }
  throw_if_requested();

  if (cli.execution) {
    config.defaults.execution =
        *cli.execution == "container" ? core::ExecutionMode::Container : core::ExecutionMode::Local;
  }
  config.defaults.strict = config.defaults.strict || cli.strict;
  if (cli.init_only) return RootOutcome::Passed;
  if (skip_unknown_filter && cli.filter && !config_has_filter(config, *cli.filter)) {
    if (!quiet) {
      common::warn(fmt::format("{}: no project or package `{}`; configuration root skipped",
                               common::fs::path_text(root), *cli.filter));
    }
    return RootOutcome::Skipped;
  }

  TestPlan plan = initialize_with_config(root, std::move(config), cli.filter, quiet);
  throw_if_requested();
  const core::VemTarConfig& cfg = plan.config;
  check_diff_bases(cfg);
  const core::Defaults& defaults = cfg.defaults;

  const bool coverage = coverage_enabled(defaults.coverage, cli.no_coverage);
  if (coverage && uses_cargo_adapter(plan.groups, cfg)) {
    // Asked once: the cargo adapters of this run take the answer from their requests.
    const bool llvm_cov = llvm_cov_available();
    common::env::set(std::string(kLlvmCovEnv), llvm_cov ? "1" : "0");
    if (!llvm_cov) {
      fmt::print(stderr,
                 "warning: cargo-llvm-cov not found; running tests without coverage. Install: "
                 "cargo install cargo-llvm-cov && rustup component add llvm-tools-preview\n");
    }
  }

  throw_if_requested();
  RunDir run_dir = RunDir::create(root, defaults.runs_base);
  if (!quiet) {
    fmt::print("{} run: {} ({})\n\n", kTool, run_dir.id, common::fs::path_text(run_dir.dir));
    std::fflush(stdout);
  }
  run_dir.export_env();
  common::env::set("TOLVEX_TEST_RUN_ID", run_dir.id);
  common::env::set("TOLVEX_TEST_COMPOSE_PROJECT", fmt::format("tolvex-test-{}", run_dir.id));

  PhaseLoopSettings settings;
  settings.root = root;
  settings.cargo_test_args = cli.cargo_test_args;
  settings.kinds = cli.kinds;
  settings.coverage = coverage;
  settings.quiet = quiet;
  // Every LCOV file of the run is read and parsed at most once, here and in the reports, and
  // the merges are made as their inputs are written.
  RunLcov lcov;
  // The phases page reads each adapter run's coverage as it is saved, while the next ones run.
  const bool html = defaults.html_report && !cli.no_html;
  report::PhasesPage phases;
  // The rows of each result record are read as it is saved, while the next adapters run.
  adapters::SavedRows saved_rows;
  settings.saved_rows = &saved_rows;
  if (html) {
    phases.read_ahead();
    settings.saved = [&phases](const common::AdapterResponse& response,
                               std::optional<report::adapter_view::ImportedCoverage> imported) {
      phases.run_saved(response, std::move(imported));
    };
  }
  ask_branch_refs_ahead(git_answers, root, plan.groups, cfg);
  RunOutcome outcome = run_projects(plan.groups, settings, run_dir, cfg, plan.preflight, &lcov);
#ifndef TOLVEX_MIMALLOC
  // The loop's imports and merges freed most of what their threads allocated, in arenas of
  // their own that the reports' threads would not reuse: handed back now, it is not counted
  // again on top of the reports' memory. mimalloc hands freed pages back by itself.
  ::malloc_trim(0);
#endif
  // A cancelled phase loop has saved what ran; the reports are not built.
  throw_if_requested();
  // The phases page needs nothing of the merges or the snapshot, so it is made beside the
  // merges; but before the snapshot, which at scale takes as much memory as the page: made one
  // after the other, the page's sources and runs are given back before the snapshot's rows and
  // line maps are taken.
  if (html) phases.start(run_dir.reports / "index.html", root);

  CoverageIgnore ignore = CoverageIgnore::load(root, cfg);
  report::PackageCoverage run_coverage;
  if (coverage) {
    // The run's merged file and its two kind files, made at once; a kind without inputs has
    // no file and no summary.
    stdfs::path merged = run_merged_lcov_file(run_dir);
    stdfs::path unit = run_kind_lcov_file(run_dir, TestKind::Unit);
    stdfs::path integration = run_kind_lcov_file(run_dir, TestKind::Integration);
    std::vector<LcovMergeJob> merges;
    if (!outcome.merged_lcovs.empty()) merges.push_back({outcome.merged_lcovs, merged});
    if (!outcome.unit_lcovs.empty()) merges.push_back({outcome.unit_lcovs, unit});
    if (!outcome.integration_lcovs.empty()) {
      merges.push_back({outcome.integration_lcovs, integration});
    }
    merge_run_lcovs(lcov, merges, false, std::nullopt);
    if (!outcome.unit_lcovs.empty()) run_coverage.unit = lcov.cache.summary(unit, ignore);
    if (!outcome.integration_lcovs.empty()) {
      run_coverage.integration = lcov.cache.summary(integration, ignore);
    }
    run_coverage.merged = lcov.cache.summary(merged, ignore);
  }
  if (html) phases.wait();

  if (!quiet) {
    fmt::print("==> report snapshot\n");
    std::fflush(stdout);
  }
  report::ReportSnapshot snapshot =
      report::build_report_snapshot(root, run_dir, plan.groups, outcome, plan.preflight,
                                    run_coverage, cfg, coverage, lcov.cache, &saved_rows);
  throw_if_requested();
  // Nothing reads the parsed LCOV files after the snapshot: their many small pieces are freed
  // while the reports are written, and the root ends once that is done.
  std::jthread freeing(
      [parsed = std::make_unique<LcovCache>(std::move(lcov.cache))]() mutable { parsed.reset(); });
  print_report_warnings(snapshot.warnings, quiet);
  const bool html_failed = !html_report_written(snapshot, defaults, cli, phases);
  // The summary names the report only when there is one to open.
  if (!html || html_failed) snapshot.html_path.clear();

  try {
    run_dir.update_latest_symlink(root, defaults.runs_base);
  } catch (const std::exception&) {
    if (!quiet) {
      fmt::print(stderr, "warning: latest symlink failed: {}\n", common::current_error().joined());
    }
  }

  report::print_aggregate_report(snapshot, !quiet, cli.verbose && !quiet);
  std::fflush(stdout);

  if (outcome.scopes_booted) {
    try {
      core::teardown_scopes();
    } catch (const std::exception&) {
      // A failed final teardown is not reported.
    }
  }
  return !outcome.failed && !html_failed ? RootOutcome::Passed : RootOutcome::Failed;
}

}  // namespace tolvex
