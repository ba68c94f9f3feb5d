#pragma once

#include <atomic>
#include <deque>
#include <exception>
#include <filesystem>
#include <map>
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

/// One merge of the run's LCOV files, done while the run writes its inputs: the records of
/// each input are added in the order the run writes them, so that the merge never reads a
/// file back.
struct PendingMerge {
  /// The inputs added so far, in order.
  std::vector<stdfs::path> inputs;
  /// Their merged records.
  adapters::lcov::Records records;
  /// Instead of `records`, the one input's records while others read them too: held, not
  /// copied, and copied only when a second input comes.
  std::shared_ptr<const adapters::lcov::Records> shared;
  /// The first addition that failed (a counter beyond 64 bits); the merge then fails with it.
  std::exception_ptr error;
};

/// One merge of LCOV files into one output.
struct LcovMergeJob {
  std::vector<stdfs::path> inputs;
  stdfs::path output;
};

/// A package merge started while the run goes on (`start_package_merge`).
struct EarlyMerge {
  LcovMergeJob job;
  bool with_lines = false;
  std::optional<stdfs::path> run_output;
  /// The merge's results, set by its thread before `done`.
  adapters::lcov::Records records;
  std::unique_ptr<ParsedLcov> parsed;
  /// `adapters::lcov::reads_back` of `records`.
  bool reads_back = false;
  std::exception_ptr error;
  std::atomic<bool> done{false};
  /// Handed to the cache and to the run merge, by the worker.
  bool handed_on = false;
};

/// The LCOV files of one run: the parsed files that the reports ask questions of, the merges
/// under way, by output path, and the threads that take imported files into both and merge
/// finished packages while the run goes on.
struct RunLcov {
  LcovCache cache;
  std::map<stdfs::path, PendingMerge> pending;
  /// Runs `hold_imported`'s work in import order, and hands on the package merges started
  /// early in the order they were started; `cache` and `pending` are read only after
  /// `worker.wait()` (the merges below wait themselves).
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

/// Adds the records of `input`, a file the run has just written with exactly these records,
/// to the merge into `output`.
void feed_merge(RunLcov& lcov, const stdfs::path& output, const stdfs::path& input,
                adapters::lcov::Records&& records);
/// The same for records that others read too, which are copied where the merge needs them.
void feed_merge(RunLcov& lcov, const stdfs::path& output, const stdfs::path& input,
                const adapters::lcov::Records& records);
/// The same for records that others hold too: held as they are while they are the merge's
/// only input, and copied when it takes more.
void feed_merge(RunLcov& lcov, const stdfs::path& output, const stdfs::path& input,
                std::shared_ptr<const adapters::lcov::Records> records);

/// Hands the phase file at `target`, just written from `records` (or, when they do not read
/// back as written, holding `text`), to the cache, with line data for the unit phase, and feeds
/// unit and integration records to the run's merge of their kind when `coverage` is on. Done
/// on the worker, in order. `shared`, given instead of `records`, holds them when a package
/// merge reads them too (`start_package_merge`); they are then read here, not taken.
void hold_imported(RunLcov& lcov, const RunDir& run_dir, bool coverage, TestKind kind,
                   const stdfs::path& target, std::string text,
                   std::optional<adapters::lcov::Records> records,
                   std::shared_ptr<const adapters::lcov::Records> shared = nullptr);

/// Merges `inputs` into `output` as `adapters::lcov::merge` does, hands the result to the
/// cache (with line data when `with_lines`) and returns its records. When the merge into
/// `output` was fed exactly `inputs`, it is written from memory; otherwise the inputs are read.
/// The errors are those of `adapters::lcov::merge`.
adapters::lcov::Records merge_run_lcov(RunLcov& lcov, const std::vector<stdfs::path>& inputs,
                                       const stdfs::path& output, bool with_lines);

/// Starts `merge` (a package whose phases have all run, so its inputs are final) on a
/// background thread. When it is done, the worker hands it on as `merge_run_lcovs` would (to
/// the cache, and fed to the merge into `run_output`), in the order the merges were started.
/// `merge_run_lcovs` then takes it instead of merging again. `last`, when given, holds the
/// records of the last input exactly as the run has just written them, so that this file is
/// not read back.
void start_package_merge(RunLcov& lcov, LcovMergeJob merge, bool with_lines,
                         std::optional<stdfs::path> run_output,
                         std::shared_ptr<const adapters::lcov::Records> last = nullptr);

/// `merge_run_lcov` for each of `merges` (with line data when `with_lines`), several at once;
/// then, in their order, the records of each that read back are fed to the merge into
/// `run_output` when one is given. The inputs are read back here rather than held, so that no
/// package holds its records through the phases of all others. A merge started early with
/// the same inputs and `with_lines` is not made again. The first merge in order that failed
/// ends the call with its error, after the ones before it were handed on.
void merge_run_lcovs(RunLcov& lcov, const std::vector<LcovMergeJob>& merges, bool with_lines,
                     const std::optional<stdfs::path>& run_output);

}  // namespace tolvex
