#include "tool/run_lcov.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <utility>

#include "common/fs.hpp"

namespace tolvex {

stdfs::path run_merged_lcov_file(const RunDir& run) { return run.coverage / "merged.lcov"; }

stdfs::path run_kind_lcov_file(const RunDir& run, TestKind kind) {
  return run.dir / fmt::format("{}.lcov", to_string(kind));
}

void feed_merge(RunLcov& lcov, const stdfs::path& output, const stdfs::path& input,
                adapters::lcov::Records records) {
  PendingMerge& merge = lcov.pending[output];
  merge.inputs.push_back(input);
  if (merge.error) return;
  if (merge.records.empty()) {
    merge.records = std::move(records);
    return;
  }
  try {
    adapters::lcov::add(merge.records, records);
  } catch (const std::exception&) {
    merge.error = std::current_exception();
    merge.records.clear();
  }
}

void hold_imported(RunLcov& lcov, const RunDir& run_dir, bool coverage, TestKind kind,
                   const stdfs::path& target, std::string text,
                   std::optional<adapters::lcov::Records> records) {
  lcov.worker.post([&lcov, coverage, kind, target, text = std::move(text),
                    records = std::move(records),
                    run = run_kind_lcov_file(run_dir, kind)]() mutable {
    const bool with_lines = kind == TestKind::Unit;
    if (!records) {
      lcov.cache.store(target, text, with_lines);
      return;
    }
    lcov.cache.store(target, *records, with_lines);
    if (coverage && (kind == TestKind::Unit || kind == TestKind::Integration)) {
      feed_merge(lcov, run, target, std::move(*records));
    }
  });
}

namespace {

// The merge fed exactly `inputs` taken out of `pending`, or nothing (and any other merge into
// `output` dropped).
std::optional<PendingMerge> take_pending(RunLcov& lcov, const std::vector<stdfs::path>& inputs,
                                         const stdfs::path& output) {
  auto it = lcov.pending.find(output);
  if (it == lcov.pending.end()) return std::nullopt;
  std::optional<PendingMerge> merge;
  if (it->second.inputs == inputs) merge = std::move(it->second);
  lcov.pending.erase(it);
  return merge;
}

// The merged records of `inputs`: those fed in memory, or else read from the files.
adapters::lcov::Records merged_records(std::optional<PendingMerge> merge,
                                       const std::vector<stdfs::path>& inputs) {
  if (!merge) return adapters::lcov::read_inputs(inputs);
  if (merge->error) std::rethrow_exception(merge->error);
  return std::move(merge->records);
}

// One merge done: its records written to its output and parsed for the cache. Touches no
// shared state, so that several run at once.
struct MergeDone {
  adapters::lcov::Records records;
  std::unique_ptr<ParsedLcov> parsed;
};

MergeDone merge_into(std::optional<PendingMerge> pending, const LcovMergeJob& merge,
                     bool with_lines) {
  MergeDone done;
  done.records = merged_records(std::move(pending), merge.inputs);
  common::fs::write_file_replaced(merge.output, adapters::lcov::write(done.records));
  done.parsed = std::make_unique<ParsedLcov>(done.records, with_lines);
  return done;
}

}  // namespace

adapters::lcov::Records merge_run_lcov(RunLcov& lcov, const std::vector<stdfs::path>& inputs,
                                       const stdfs::path& output, bool with_lines) {
  lcov.worker.wait();
  MergeDone done = merge_into(take_pending(lcov, inputs, output), {inputs, output}, with_lines);
  lcov.cache.store(output, std::move(done.parsed));
  return std::move(done.records);
}

void merge_run_lcovs(RunLcov& lcov, const std::vector<LcovMergeJob>& merges, bool with_lines,
                     const std::optional<stdfs::path>& run_output) {
  lcov.worker.wait();
  // A batch of packages is merged at once, so only a batch of merged records is held.
  const size_t batch = common::parallel::worker_count();
  for (size_t first = 0; first < merges.size(); first += batch) {
    const size_t count = std::min(batch, merges.size() - first);
    std::vector<std::optional<PendingMerge>> pending(count);
    for (size_t i = 0; i < count; ++i) {
      pending[i] = take_pending(lcov, merges[first + i].inputs, merges[first + i].output);
    }
    std::vector<MergeDone> done(count);
    std::vector<std::exception_ptr> errors(count);
    common::parallel::in_parallel(count, [&](size_t i) {
      try {
        done[i] = merge_into(std::move(pending[i]), merges[first + i], with_lines);
      } catch (...) {
        errors[i] = std::current_exception();
      }
    });
    for (size_t i = 0; i < count; ++i) {
      if (errors[i]) std::rethrow_exception(errors[i]);
      const stdfs::path& output = merges[first + i].output;
      lcov.cache.store(output, std::move(done[i].parsed));
      if (run_output && adapters::lcov::reads_back(done[i].records)) {
        feed_merge(lcov, *run_output, output, std::move(done[i].records));
      }
    }
  }
}

}  // namespace tolvex
