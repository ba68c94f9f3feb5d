#pragma once

#include <cstdio>
#include <exception>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/adapter.hpp"
#include "common/error.hpp"
#include "common/parallel.hpp"
#include "tool/coverage.hpp"
#include "tool/discover.hpp"
#include "tool/run_dir.hpp"
#include "tool/run_lcov.hpp"
#include "tool/runner.hpp"
#include "tool/test_kind.hpp"

namespace tolvex {

namespace stdfs = std::filesystem;

/// A package of the phase loop: its project key, then its package key.
using PackageKey = std::pair<std::string, std::string>;

/// What an adapter run hands on to the pipeline once its adapter has ended.
struct AdapterRun {
  TestKind kind = TestKind::Unit;
  common::AdapterRequest request;
  /// The response as the adapter gave it, with the tests skipped before the run added.
  common::AdapterResponse response;
  /// The coverage paths of the request's project.
  CoveragePaths paths;
  /// The response's coverage files as read right after the run, before the next run can touch
  /// them; a failed read keeps the texts it took, for their LCOV check.
  std::optional<CoverageRead> read;
  /// The read's error, when it failed.
  std::exception_ptr read_failed;
  /// The tests skipped before the run, added again to a response that the LCOV check rejects.
  std::vector<SkippedTest> skipped;
  /// This is the package's last phase: the package's merge starts once the run is saved.
  bool merge_package = false;
};

/// What the saved runs add up to, read once the pipeline has finished (`finish_all`).
struct SavedRuns {
  /// Per package, whether every saved run of it passed.
  std::map<PackageKey, bool> passed;
  /// Per package, the LCOV files its imports wrote, in run order.
  std::map<PackageKey, std::vector<stdfs::path>> package_lcovs;
  /// The LCOV files written in the unit phase, in the order they were written.
  std::vector<stdfs::path> unit_lcovs;
  /// The same for the integration phase.
  std::vector<stdfs::path> integration_lcovs;
  /// The parts of each of the two phases' kind files merged so far.
  PhaseParts unit_parts;
  PhaseParts integration_parts;
};

/// What follows an adapter run, done beside the next runs in two steps on a thread each, in
/// run order: finishing checks and lays out the run's coverage and hands the file to the
/// writing threads; saving waits for the file, then takes it in, saves the result and tells
/// the user. The progress lines go through both steps (`print_later`), so that the output
/// keeps its order; whatever else prints, or ends a phase, waits for them first
/// (`finish_all`). A large import's file takes as long to write as the next adapter takes to
/// run: written on threads of their own, the files of consecutive runs go out side by side.
/// The output and the files are those of running each step in turn.
struct PhasePipeline {
  PhasePipeline(const PhaseLoopSettings& settings, const RunDir& run_dir, RunLcov* lcov);
  PhasePipeline(const PhasePipeline&) = delete;
  PhasePipeline& operator=(const PhasePipeline&) = delete;

  const PhaseLoopSettings& settings;
  const RunDir& run_dir;
  /// With it, every LCOV file written is handed to its cache (`hold_imported`).
  RunLcov* lcov = nullptr;
  /// Written by the saving step only.
  SavedRuns saved;
  /// The memory of an imported text, kept by the finishing step for the next adapter run's
  /// read (`spare_text`).
  std::mutex spare_lock;
  std::string spare;
  // Declared so that each step is done before the one it hands on to, and before what it
  // writes to is gone.
  common::parallel::JobPool writing;
  common::parallel::SerialWorker saving;
  common::parallel::SerialWorker finishing;
};

/// A failed response whose one diagnostic is `error`'s chain.
common::AdapterResponse failure_response(const common::Error& error);

/// Adds the tests skipped before the run to a package's response as skipped results; under
/// `strict` each one fails it.
void add_skipped_results(common::AdapterResponse& response, const std::vector<SkippedTest>& skipped,
                         bool strict);

/// Hands an adapter run to the finishing step and then to the saving step. A coverage import
/// that fails fails the run's response with "coverage import failed: {}" before the adapter's
/// warnings; a response whose LCOV text fails its check is replaced by that error.
/// With `loop_over` (no adapter runs after it), a run without coverage may be finished and
/// saved on the calling thread.
void finish_and_save(PhasePipeline& pipeline, AdapterRun run, bool loop_over);

/// Hands several runs without coverage on at once, as `finish_and_save` would one after the
/// other: each step takes them all in one turn, so the runs of one adapter process wait for no
/// hand-off between their records.
void finish_and_save_all(PhasePipeline& pipeline, std::vector<AdapterRun> runs,
                         bool loop_over);

/// Once the runs handed on so far are saved, starts the run's merge of the phase's files into
/// its kind file ("unit.lcov", "integration.lcov"), with coverage on, so that it is made while
/// the next phases run.
void merge_kind_later(PhasePipeline& pipeline, TestKind kind);

/// The memory of a text an earlier run's import is done with, for the next read of a coverage
/// file (`adapters::CoverageTexts::spare`), or an empty text.
std::string spare_text(PhasePipeline& pipeline);

/// Prints `text` to `stream` after the lines of the runs handed on so far.
void print_later(PhasePipeline& pipeline, std::FILE* stream, std::string text);

/// Waits until every run handed on so far is saved; rethrows the first error of a step
/// (saving a result, the merges it starts).
void finish_all(PhasePipeline& pipeline);

/// Waits as `finish_all` does, leaving an error to it.
void drain(PhasePipeline& pipeline);

/// Whether a step failed, so that the loop ends at its next `finish_all`.
bool pipeline_failed(PhasePipeline& pipeline);

}  // namespace tolvex
