#include "tool/run.hpp"

#include <fmt/format.h>
#include <malloc.h>

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "common/cancel.hpp"
#include "common/env.hpp"
#include "common/error.hpp"
#include "common/fs.hpp"
#include "common/git_diff.hpp"
#include "common/parallel.hpp"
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

namespace {

// What the phase loop of a root hands on to the reports, made before the loop starts because
// the loop fills them as it saves: the parsed LCOV files, the phases page and the result
// records' rows.
struct RootReports {
  // Every LCOV file of the run is read and parsed at most once, here and in the reports, and
  // the merges are made as their inputs are written.
  RunLcov lcov;
  // The phases page reads each adapter run's coverage as it is saved, while the next ones run.
  report::PhasesPage phases;
  // The rows of each result record are read as it is saved, while the next adapters run.
  adapters::SavedRows saved_rows;
  bool html = false;
};

// Loads the root's configuration, writes it when it needs a scaffold (or `--force-init`), and
// lays the command line's settings over it. Gives the root's outcome when the root ends here:
// `--init-only`, or a filter that names nothing of this root while another may have it.
std::optional<RootOutcome> configure_root(const stdfs::path& root, const RunCli& cli,
                                          bool skip_unknown_filter, core::VemTarConfig& config) {
  using common::cancel::throw_if_requested;
  const bool quiet = cli.quiet;
  config = core::VemTarConfig::load(root);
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
  return std::nullopt;
}

// Whether the run measures coverage; with cargo packages, whether cargo-llvm-cov is there is
// asked once, and the cargo adapters of the run take the answer from their requests.
bool prepare_coverage(const TestPlan& plan, const RunCli& cli) {
  const bool coverage = coverage_enabled(plan.config.defaults.coverage, cli.no_coverage);
  if (coverage && uses_cargo_adapter(plan.groups, plan.config)) {
    const bool llvm_cov = llvm_cov_available();
    common::env::set(std::string(kLlvmCovEnv), llvm_cov ? "1" : "0");
    if (!llvm_cov) {
      fmt::print(stderr,
                 "warning: cargo-llvm-cov not found; running tests without coverage. Install: "
                 "cargo install cargo-llvm-cov && rustup component add llvm-tools-preview\n");
    }
  }
  return coverage;
}

// Creates the run directory, names it, and exports the run's variables.
RunDir open_run_dir(const stdfs::path& root, const core::Defaults& defaults, bool quiet) {
  RunDir run_dir = RunDir::create(root, defaults.runs_base);
  if (!quiet) {
    fmt::print("{} run: {} ({})\n\n", kTool, run_dir.id, common::fs::path_text(run_dir.dir));
    std::fflush(stdout);
  }
  run_dir.export_env();
  common::env::set("TOLVEX_TEST_RUN_ID", run_dir.id);
  common::env::set("TOLVEX_TEST_COMPOSE_PROJECT", fmt::format("tolvex-test-{}", run_dir.id));
  return run_dir;
}

// Runs the root's phase loop, with the reports filled as it saves. Once its tests are over,
// git lists the branch's changes into `changes` while the last imports and the merges finish.
RunOutcome run_phase_loop(const stdfs::path& root, const RunCli& cli, const RunDir& run_dir,
                          const TestPlan& plan, bool coverage, RootReports& reports,
                          report::ChangesAskedAhead& changes) {
  PhaseLoopSettings settings;
  settings.root = root;
  settings.cargo_test_args = cli.cargo_test_args;
  settings.kinds = cli.kinds;
  settings.coverage = coverage;
  settings.quiet = cli.quiet;
  settings.saved_rows = &reports.saved_rows;
  // Once every run is saved, the loop's imports are done: what they and the merges free is
  // given back at once, as the merges, the phases page and the snapshot take their own.
  settings.runs_saved = [] {
    common::parallel::keep_freed_pages_for(std::chrono::milliseconds(0));
  };
  if (reports.html) {
    reports.phases.read_ahead();
    report::PhasesPage& phases = reports.phases;
    settings.saved = [&phases](const common::AdapterResponse& response,
                               std::optional<report::adapter_view::ImportedCoverage> imported) {
      phases.run_saved(response, std::move(imported));
    };
    // The phases page needs nothing of the merges or the snapshot, so it is made beside the
    // packages' and the run's merges.
    settings.runs_saved = [&phases, &run_dir, &root] {
      common::parallel::keep_freed_pages_for(std::chrono::milliseconds(0));
      phases.start(run_dir.reports / "index.html", root);
    };
  }
  // The tests are done with the work tree: what they left in it is listed.
  settings.tests_over = [&root, &plan, &changes] {
    changes = report::ask_changes_ahead(root, plan.groups, plan.config);
  };
  RunOutcome outcome =
      run_projects(plan.groups, settings, run_dir, plan.config, plan.preflight, &reports.lcov);
#ifndef TOLVEX_MIMALLOC
  // The loop's imports and merges freed most of what their threads allocated, in arenas of
  // their own that the reports' threads would not reuse: handed back now, it is not counted
  // again on top of the reports' memory. mimalloc hands freed pages back by itself.
  ::malloc_trim(0);
#endif
  return outcome;
}

// The total size of `files`.
uintmax_t bytes_of(const std::vector<stdfs::path>& files) {
  uintmax_t bytes = 0;
  std::error_code ec;
  for (const stdfs::path& file : files) bytes += stdfs::file_size(file, ec);
  return bytes;
}

// The run's merged file made from its two kind files, once they are made, when that reads
// less than the packages' files and comes out the same: when only the unit and integration
// phases imported coverage, and no two of the files give a function different lines, so that
// the order of the sums makes no difference. Whether it was so made; `kinds_made` says
// whether the kind files were (a merge that failed is left to be made again, so that the
// merges fail in their order).
bool merged_from_kinds(const RunOutcome& outcome, const std::vector<LcovMergeJob>& kinds,
                       const stdfs::path& merged, RunLcov& lcov, bool& kinds_made) {
  if (outcome.merged_lcovs.empty() ||
      outcome.imported_lcovs != outcome.unit_lcovs.size() + outcome.integration_lcovs.size()) {
    return false;
  }
  try {
    merge_run_lcovs(lcov, kinds, false);
    kinds_made = true;
  } catch (const std::exception&) {
    return false;
  }
  std::vector<stdfs::path> inputs;
  for (const LcovMergeJob& kind : kinds) {
    if (!merged_order_free(lcov, kind.output)) return false;
    inputs.push_back(kind.output);
  }
  if (bytes_of(inputs) >= bytes_of(outcome.merged_lcovs)) return false;
  try {
    merge_run_lcov(lcov, inputs, merged, false);
  } catch (const std::exception&) {
    return false;
  }
  return merged_order_free(lcov, merged);
}

// The run's merged file and its two kind files, and their summaries; a kind without inputs
// has no file and no summary. Nothing without coverage.
report::PackageCoverage merge_run_coverage(const stdfs::path& root, const core::VemTarConfig& cfg,
                                           const RunDir& run_dir, const RunOutcome& outcome,
                                           bool coverage, RunLcov& lcov) {
  CoverageIgnore ignore = CoverageIgnore::load(root, cfg);
  report::PackageCoverage run_coverage;
  if (!coverage) return run_coverage;
  stdfs::path merged = run_merged_lcov_file(run_dir);
  stdfs::path unit = run_kind_lcov_file(run_dir, TestKind::Unit);
  stdfs::path integration = run_kind_lcov_file(run_dir, TestKind::Integration);
  std::vector<LcovMergeJob> kinds;
  if (!outcome.unit_lcovs.empty()) kinds.push_back({outcome.unit_lcovs, unit});
  if (!outcome.integration_lcovs.empty()) {
    kinds.push_back({outcome.integration_lcovs, integration});
  }
  bool kinds_made = false;
  if (!merged_from_kinds(outcome, kinds, merged, lcov, kinds_made)) {
    // The packages' files into the merged file, beside the kind files not made yet.
    std::vector<LcovMergeJob> merges;
    if (!outcome.merged_lcovs.empty()) merges.push_back({outcome.merged_lcovs, merged});
    if (!kinds_made) merges.insert(merges.end(), kinds.begin(), kinds.end());
    merge_run_lcovs(lcov, merges, false);
  }
  if (!outcome.unit_lcovs.empty()) run_coverage.unit = lcov.cache.summary(unit, ignore);
  if (!outcome.integration_lcovs.empty()) {
    run_coverage.integration = lcov.cache.summary(integration, ignore);
  }
  run_coverage.merged = lcov.cache.summary(merged, ignore);
  return run_coverage;
}

// Writes the pages, points "latest" at the run and prints the summary. Whether the HTML
// report failed.
bool write_reports(const stdfs::path& root, const RunCli& cli, const core::Defaults& defaults,
                   const RunDir& run_dir, report::ReportSnapshot& snapshot, RootReports& reports) {
  const bool quiet = cli.quiet;
  print_report_warnings(snapshot.warnings, quiet);
  const bool html_failed = !html_report_written(snapshot, defaults, cli, reports.phases);
  // The summary names the report only when there is one to open.
  if (!reports.html || html_failed) snapshot.html_path.clear();

  try {
    run_dir.update_latest_symlink(root, defaults.runs_base);
  } catch (const std::exception&) {
    if (!quiet) {
      fmt::print(stderr, "warning: latest symlink failed: {}\n", common::current_error().joined());
    }
  }

  report::print_aggregate_report(snapshot, !quiet, cli.verbose && !quiet);
  std::fflush(stdout);
  return html_failed;
}

}  // namespace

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
  core::VemTarConfig config;
  if (auto ended = configure_root(root, cli, skip_unknown_filter, config)) return *ended;
  TestPlan plan = initialize_with_config(root, std::move(config), cli.filter, quiet);
  throw_if_requested();
  check_diff_bases(plan.config);
  const core::Defaults& defaults = plan.config.defaults;
  const bool coverage = prepare_coverage(plan, cli);
  throw_if_requested();
  RunDir run_dir = open_run_dir(root, defaults, quiet);

  RootReports reports;
  reports.html = defaults.html_report && !cli.no_html;
  ask_branch_refs_ahead(git_answers, root, plan.groups, plan.config);
  report::ChangesAskedAhead changes;
  RunOutcome outcome = run_phase_loop(root, cli, run_dir, plan, coverage, reports, changes);
  // A cancelled phase loop has saved what ran; the reports are not built.
  throw_if_requested();
  // git lists the branch's changes while the coverage is merged and the phases page made.
  if (!changes) changes = report::ask_changes_ahead(root, plan.groups, plan.config);
  report::PackageCoverage run_coverage =
      merge_run_coverage(root, plan.config, run_dir, outcome, coverage, reports.lcov);
  // The phases page, begun once the loop had saved every run, is made before the snapshot,
  // which at scale takes as much memory as the page: made one after the other, the page's
  // sources and runs are given back before the snapshot's rows and line maps are taken.
  // Without coverage the page holds only the records, and the snapshot is made beside it.
  if (reports.html && outcome.imported_lcovs > 0) reports.phases.wait();

  if (!quiet) {
    fmt::print("==> report snapshot\n");
    std::fflush(stdout);
  }
  report::ReportSnapshot snapshot = report::build_report_snapshot(
      root, run_dir, plan.groups, outcome, plan.preflight, run_coverage, plan.config, coverage,
      reports.lcov.cache, &reports.saved_rows, changes.get());
  changes.reset();
  throw_if_requested();
  // Nothing reads the parsed LCOV files after the snapshot: their many small pieces are freed
  // while the reports are written, and the root ends once that is done.
  common::parallel::Background freeing(
      [parsed = std::make_shared<LcovCache>(std::move(reports.lcov.cache))]() mutable {
        parsed.reset();
      });
  const bool html_failed = write_reports(root, cli, defaults, run_dir, snapshot, reports);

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
