#pragma once

#include <exception>
#include <filesystem>
#include <map>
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
  /// The first addition that failed (a counter beyond 64 bits); the merge then fails with it.
  std::exception_ptr error;
};

/// The LCOV files of one run: the parsed files that the reports ask questions of, the merges
/// under way, by output path, and the thread that takes imported files into both while the
/// run goes on.
struct RunLcov {
  LcovCache cache;
  std::map<stdfs::path, PendingMerge> pending;
  /// Runs `hold_imported`'s work in import order; `cache` and `pending` are read only after
  /// `worker.wait()` (the merges below wait themselves).
  common::parallel::SerialWorker worker;
};

/// One merge of LCOV files into one output.
struct LcovMergeJob {
  std::vector<stdfs::path> inputs;
  stdfs::path output;
};

/// The run's merged LCOV file, "merged.lcov" in the run's coverage directory.
stdfs::path run_merged_lcov_file(const RunDir& run);
/// The run's LCOV file of one kind, "{kind}.lcov" in the run directory.
stdfs::path run_kind_lcov_file(const RunDir& run, TestKind kind);

/// Adds the records of `input`, a file the run has just written with exactly these records,
/// to the merge into `output`.
void feed_merge(RunLcov& lcov, const stdfs::path& output, const stdfs::path& input,
                adapters::lcov::Records records);

/// Hands the phase file at `target`, just written from `records` (or, when they do not read
/// back as written, holding `text`), to the cache, with line data for the unit phase, and feeds
/// unit and integration records to the run's merge of their kind when `coverage` is on. Done
/// on the worker, in order.
void hold_imported(RunLcov& lcov, const RunDir& run_dir, bool coverage, TestKind kind,
                   const stdfs::path& target, std::string text,
                   std::optional<adapters::lcov::Records> records);

/// Merges `inputs` into `output` as `adapters::lcov::merge` does, hands the result to the
/// cache (with line data when `with_lines`) and returns its records. When the merge into
/// `output` was fed exactly `inputs`, it is written from memory; otherwise the inputs are read.
/// The errors are those of `adapters::lcov::merge`.
adapters::lcov::Records merge_run_lcov(RunLcov& lcov, const std::vector<stdfs::path>& inputs,
                                       const stdfs::path& output, bool with_lines);

/// `merge_run_lcov` for each of `merges` (with line data when `with_lines`), several at once;
/// then, in their order, the records of each that read back are fed to the merge into
/// `run_output` when one is given. The inputs are read back here rather than held, so that no
/// package holds its records through the phases of all others. The first merge in order that
/// failed ends the call with its error, after the ones before it were handed on.
void merge_run_lcovs(RunLcov& lcov, const std::vector<LcovMergeJob>& merges, bool with_lines,
                     const std::optional<stdfs::path>& run_output);

}  // namespace tolvex
