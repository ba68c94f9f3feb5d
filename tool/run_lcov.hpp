#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <future>
#include <map>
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
  /// The merge's parsed output, whether it is the same in any order of its inputs, or its
  /// error, set by its thread before `done`.
  std::unique_ptr<ParsedLcov> parsed;
  bool order_free = false;
  std::exception_ptr error;
  std::atomic<bool> done{false};
  /// Handed to the cache, by the worker.
  bool handed_on = false;
};

/// A merge of some of a phase's files, in save order, into a file of its own beside the
/// phase's kind file, made while the phase goes on (`add_phase_file`).
struct PhasePart {
  std::vector<stdfs::path> inputs;
  stdfs::path file;
  /// Whether the part is the same in any order of its inputs; its error when it failed.
  std::promise<bool> made;
  std::shared_future<bool> done = made.get_future().share();
};

/// The parts of a phase kind file's merge started so far.
struct PhaseParts {
  std::vector<std::shared_ptr<PhasePart>> parts;
  /// The files that the parts take, the first ones.
  size_t parted = 0;
};

/// The LCOV files of one run: the parsed files that the reports ask questions of, and the
/// threads that take imported files in and merge finished packages while the run goes on.
/// Every merge reads the files the run wrote a record at a time (`adapters::lcov::
/// merge_written`), so that no merge holds the records of its inputs or of its output.
struct RunLcov {
  RunLcov() = default;
  RunLcov(const RunLcov&) = delete;
  RunLcov& operator=(const RunLcov&) = delete;
  /// Removes the parts of phase merges that never ran (a cancelled run).
  ~RunLcov();

  LcovCache cache;
  /// The merged files handed to the cache that are the same in any order of their inputs.
  std::mutex order_lock;
  std::map<stdfs::path, bool> order_free;
  /// Merges the parts of the phases' files while the phases go on, one after another.
  common::parallel::SerialWorker parts;
  /// Whether parts still shrink what they merge enough to be worth their own pass.
  std::atomic<bool> parts_shrink{true};
  /// The parts' files not removed yet, under `order_lock`.
  std::vector<stdfs::path> part_files;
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

/// Hands the phase file at `target`, just written, to the cache, parsed from the records it
/// was written from (which read back as written). Done on the worker, in order.
void hold_imported(RunLcov& lcov, const stdfs::path& target, std::unique_ptr<ParsedLcov> parsed);

/// Merges `inputs`, files the run wrote, into `output` as `adapters::lcov::merge` does, and
/// hands the parsed result to the cache (with line data when `with_lines`). The errors are
/// those of `adapters::lcov::merge`.
void merge_run_lcov(RunLcov& lcov, const std::vector<stdfs::path>& inputs,
                    const stdfs::path& output, bool with_lines);

/// Once a phase has saved another file (`files`, all it saved so far, in order): every so many
/// files, while parts shrink their inputs, those not in a part yet are merged into one on the
/// parts' thread, so that the phase's kind file is merged from the parts, and the few files
/// after them, once the phase is over.
void add_phase_file(RunLcov& lcov, PhaseParts& phase, const std::vector<stdfs::path>& files,
                    const stdfs::path& kind_file);

/// Starts the merge of a phase's `files` into its kind file (`start_package_merge` without
/// line data), from the parts made of them and the files after those: sums and the function
/// lines read last come out as in one merge of the files. A part that failed leaves the merge
/// to the files themselves, with their errors. The parts are removed once merged.
void start_phase_merge(RunLcov& lcov, const PhaseParts& phase,
                       const std::vector<stdfs::path>& files, const stdfs::path& kind_file);

/// Whether the merged file at `output`, handed to the cache, is the same in any order of its
/// inputs (`adapters::lcov::merge_written`); false for one not merged by the run.
bool merged_order_free(RunLcov& lcov, const stdfs::path& output);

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
