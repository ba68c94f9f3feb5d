#pragma once

#include <atomic>
#include <deque>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/parallel.hpp"
#include "tool/adapters/lcov.hpp"
#include "tool/coverage.hpp"
#include "tool/run_dir.hpp"
#include "tool/test_kind.hpp"

namespace tolvex {

namespace stdfs = std::filesystem;

/// One merge of LCOV files into one output.
struct LcovMergeJob {
  std::vector<stdfs::path> inputs;
  stdfs::path output;
};

/// A package merge started while the run goes on (`start_package_merge`).
struct EarlyMerge {
  LcovMergeJob job;
  bool with_lines = false;
  /// The merge's parsed output, or its error, set by its thread before `done`.
  std::unique_ptr<ParsedLcov> parsed;
  std::exception_ptr error;
  std::atomic<bool> done{false};
  /// Handed to the cache, by the worker.
  bool handed_on = false;
};

/// The LCOV files of one run: the parsed files that the reports ask questions of, and the
/// threads that take imported files in and merge finished packages while the run goes on.
/// Every merge reads the files the run wrote a record at a time (`adapters::lcov::
/// merge_written`), so that no merge holds the records of its inputs or of its output.
struct RunLcov {
  LcovCache cache;
  /// Runs `hold_imported`'s work in import order, and hands on the package merges started
  /// early in the order they were started; `cache` is read only after `worker.wait()` (the
  /// merges below wait themselves).
  common::parallel::SerialWorker worker;
  /// The package merges started early, in start order (the list under `early_lock`), and how
  /// many of them the worker has handed on.
  std::mutex early_lock;
  std::deque<std::shared_ptr<EarlyMerge>> early;
  size_t early_handed = 0;
  /// The threads of the early merges; last, so that they end first.
  common::parallel::JobPool merges;
};

/// The run's merged LCOV file, "merged.lcov" in the run's coverage directory.
stdfs::path run_merged_lcov_file(const RunDir& run);
/// The run's LCOV file of one kind, "{kind}.lcov" in the run directory.
stdfs::path run_kind_lcov_file(const RunDir& run, TestKind kind);

/// Hands the phase file at `target`, just written from `records` (which read back as written),
/// to the cache, with line data when `with_lines`. Done on the worker, in order; the records
/// are let go there.
void hold_imported(RunLcov& lcov, const stdfs::path& target, bool with_lines,
                   adapters::lcov::Records records);

/// Merges `inputs`, files the run wrote, into `output` as `adapters::lcov::merge` does, and
/// hands the parsed result to the cache (with line data when `with_lines`). The errors are
/// those of `adapters::lcov::merge`.
void merge_run_lcov(RunLcov& lcov, const std::vector<stdfs::path>& inputs,
                    const stdfs::path& output, bool with_lines);

/// Starts `merge` (a package whose phases have all run, or a phase's files once it is over, so
/// its inputs are final) on a
/// background thread. When it is done, the worker hands it to the cache, in the order the
/// merges were started; `merge_run_lcovs` then takes it instead of merging again.
void start_package_merge(RunLcov& lcov, LcovMergeJob merge, bool with_lines);

/// `merge_run_lcov` for each of `merges` (with line data when `with_lines`), several at once,
/// handed to the cache in their order. A merge started early with the same inputs and
/// `with_lines` is not made again; those started early into other outputs are left for a later
/// call. The first merge in order that failed ends the call with its
/// error, after the ones before it were handed on.
void merge_run_lcovs(RunLcov& lcov, const std::vector<LcovMergeJob>& merges, bool with_lines);

}  // namespace tolvex
