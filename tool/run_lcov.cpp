#include "tool/run_lcov.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "common/fs.hpp"

namespace tolvex {

stdfs::path run_merged_lcov_file(const RunDir& run) { return run.coverage / "merged.lcov"; }

stdfs::path run_kind_lcov_file(const RunDir& run, TestKind kind) {
  return run.dir / fmt::format("{}.lcov", to_string(kind));
}

namespace {

// Adds `records` (moved from when they are an rvalue) to the merge into `output`.
template <class Records>
void add_to_merge(RunLcov& lcov, const stdfs::path& output, const stdfs::path& input,
                  Records&& records) {
  PendingMerge& merge = lcov.pending[output];
  merge.inputs.push_back(input);
  if (merge.error) return;
  if (merge.shared) {
    merge.records = *merge.shared;
    merge.shared.reset();
  }
  if (merge.records.empty()) {
    merge.records = std::forward<Records>(records);
    return;
  }
  try {
    adapters::lcov::add(merge.records, std::forward<Records>(records));
  } catch (const std::exception&) {
    merge.error = std::current_exception();
    merge.records.clear();
  }
}

}  // namespace

void feed_merge(RunLcov& lcov, const stdfs::path& output, const stdfs::path& input,
                adapters::lcov::Records&& records) {
  add_to_merge(lcov, output, input, std::move(records));
}

void feed_merge(RunLcov& lcov, const stdfs::path& output, const stdfs::path& input,
                const adapters::lcov::Records& records) {
  add_to_merge(lcov, output, input, records);
}

void feed_merge(RunLcov& lcov, const stdfs::path& output, const stdfs::path& input,
                std::shared_ptr<const adapters::lcov::Records> records) {
  PendingMerge& merge = lcov.pending[output];
  if (!merge.inputs.empty()) {
    add_to_merge(lcov, output, input, *records);
    return;
  }
  merge.inputs.push_back(input);
  merge.shared = std::move(records);
}

void hold_imported(RunLcov& lcov, const RunDir& run_dir, bool coverage, TestKind kind,
                   const stdfs::path& target, std::string text,
                   std::optional<adapters::lcov::Records> records,
                   std::shared_ptr<const adapters::lcov::Records> shared) {
  // Records at hand are all the worker needs; the text is parsed only without them. (The text
  // is left here: emptied, a string would keep its buffer.)
  const bool parsed = records.has_value() || shared;
  lcov.worker.post([&lcov, coverage, kind, target, text = parsed ? std::string() : std::move(text),
                    records = std::move(records), shared = std::move(shared),
                    run = run_kind_lcov_file(run_dir, kind)]() mutable {
    const bool with_lines = kind == TestKind::Unit;
    const bool fed = coverage && (kind == TestKind::Unit || kind == TestKind::Integration);
    if (shared) {
      lcov.cache.store(target, *shared, with_lines);
      if (fed) feed_merge(lcov, run, target, shared);
      return;
    }
    if (!records) {
      lcov.cache.store(target, text, with_lines);
      return;
    }
    lcov.cache.store(target, *records, with_lines);
    if (fed) feed_merge(lcov, run, target, std::move(*records));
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

// The merged records of `inputs`: those fed in memory, or else read from the files, but for
// the last one when `last` holds its records. Adding them gives what reading the file they
// were written to gives, as it does for a fed merge.
adapters::lcov::Records merged_records(std::optional<PendingMerge> merge,
                                       const std::vector<stdfs::path>& inputs,
                                       const adapters::lcov::Records* last) {
  if (merge) {
    if (merge->error) std::rethrow_exception(merge->error);
    if (merge->shared) return *merge->shared;
    return std::move(merge->records);
  }
  if (!last || inputs.empty()) return adapters::lcov::read_inputs(inputs);
  adapters::lcov::Records records =
      adapters::lcov::read_inputs({inputs.begin(), std::prev(inputs.end())});
  adapters::lcov::add(records, *last);
  return records;
}

// One merge done: its records written to its output and parsed for the cache. Touches no
// shared state, so that several run at once.
struct MergeDone {
  adapters::lcov::Records records;
  /// Instead of `records`, the shared records of a merge fed one input, written as they are.
  std::shared_ptr<const adapters::lcov::Records> alone;
  std::unique_ptr<ParsedLcov> parsed;
  /// `adapters::lcov::reads_back` of the records.
  bool reads_back = false;
};

MergeDone merge_into(std::optional<PendingMerge> pending, const LcovMergeJob& merge,
                     bool with_lines, const adapters::lcov::Records* last = nullptr) {
  MergeDone done;
  if (pending && !pending->error) done.alone = std::move(pending->shared);
  if (!done.alone) done.records = merged_records(std::move(pending), merge.inputs, last);
  const adapters::lcov::Records& records = done.alone ? *done.alone : done.records;
  common::fs::write_file_replaced(merge.output, adapters::lcov::write(records, &done.reads_back));
  done.parsed = std::make_unique<ParsedLcov>(records, with_lines);
  return done;
}

// Hands a merge made into `output` on: its parsed form to the cache and, when its records read
// back as written, its records to the merge into `run_output`.
void hand_on(RunLcov& lcov, const stdfs::path& output, std::unique_ptr<ParsedLcov> parsed,
             adapters::lcov::Records records, bool reads_back,
             const std::optional<stdfs::path>& run_output) {
  lcov.cache.store(output, std::move(parsed));
  if (run_output && reads_back) {
    feed_merge(lcov, *run_output, output, std::move(records));
  }
}

}  // namespace

adapters::lcov::Records merge_run_lcov(RunLcov& lcov, const std::vector<stdfs::path>& inputs,
                                       const stdfs::path& output, bool with_lines) {
  lcov.worker.wait();
  MergeDone done = merge_into(take_pending(lcov, inputs, output), {inputs, output}, with_lines);
  lcov.cache.store(output, std::move(done.parsed));
  if (done.alone) return *done.alone;
  return std::move(done.records);
}

namespace {

// Hands on the early merges that are done, in start order, up to the first that is not done
// or failed. Runs on the worker.
void hand_on_early(RunLcov& lcov) {
  while (true) {
    std::shared_ptr<EarlyMerge> next;
    {
      std::lock_guard<std::mutex> hold(lcov.early_lock);
      if (lcov.early_handed >= lcov.early.size()) return;
      next = lcov.early[lcov.early_handed];
    }
    if (!next->done.load(std::memory_order_acquire) || next->error) return;
    hand_on(lcov, next->job.output, std::move(next->parsed), std::move(next->records),
            next->reads_back, next->run_output);
    next->handed_on = true;
    ++lcov.early_handed;
  }
}

}  // namespace

void start_package_merge(RunLcov& lcov, LcovMergeJob merge, bool with_lines,
                         std::optional<stdfs::path> run_output,
                         std::shared_ptr<const adapters::lcov::Records> last) {
  auto slot = std::make_shared<EarlyMerge>();
  slot->job = std::move(merge);
  slot->with_lines = with_lines;
  slot->run_output = std::move(run_output);
  {
    std::lock_guard<std::mutex> hold(lcov.early_lock);
    lcov.early.push_back(slot);
  }
  lcov.merges.post([&lcov, slot, last = std::move(last)]() mutable {
    // Nothing feeds a package's own merge, so its inputs are read, but for the last one when
    // its records are at hand.
    try {
      MergeDone done = merge_into(std::nullopt, slot->job, slot->with_lines, last.get());
      slot->records = std::move(done.records);
      slot->parsed = std::move(done.parsed);
      slot->reads_back = done.reads_back;
    } catch (...) {
      slot->error = std::current_exception();
    }
    last.reset();
    slot->done.store(true, std::memory_order_release);
    lcov.worker.post([&lcov] { hand_on_early(lcov); });
  });
}

void merge_run_lcovs(RunLcov& lcov, const std::vector<LcovMergeJob>& merges, bool with_lines,
                     const std::optional<stdfs::path>& run_output) {
  lcov.merges.wait();
  lcov.worker.wait();
  std::map<stdfs::path, std::shared_ptr<EarlyMerge>> started;
  {
    std::lock_guard<std::mutex> hold(lcov.early_lock);
    for (const auto& early : lcov.early) started[early->job.output] = early;
    lcov.early.clear();
    lcov.early_handed = 0;
  }
  auto early_of = [&](const LcovMergeJob& merge) -> const EarlyMerge* {
    auto it = started.find(merge.output);
    if (it == started.end()) return nullptr;
    const EarlyMerge& early = *it->second;
    if (early.job.inputs != merge.inputs || early.with_lines != with_lines) return nullptr;
    return &early;
  };

  // The merges not made early, a batch at once, so only a batch of merged records is held.
  const size_t batch = common::parallel::worker_count();
  std::vector<const LcovMergeJob*> todo;
  auto flush = [&] {
    const size_t count = todo.size();
    std::vector<std::optional<PendingMerge>> pending(count);
    for (size_t i = 0; i < count; ++i) {
      pending[i] = take_pending(lcov, todo[i]->inputs, todo[i]->output);
    }
    std::vector<MergeDone> done(count);
    std::vector<std::exception_ptr> errors(count);
    auto make = [&](size_t i) {
      try {
        done[i] = merge_into(std::move(pending[i]), *todo[i], with_lines);
        // Records that nothing is fed with are let go as soon as their file is parsed.
        if (!run_output) {
          done[i].records.clear();
        } else if (done[i].alone) {
          done[i].records = *done[i].alone;
        }
        done[i].alone.reset();
      } catch (...) {
        errors[i] = std::current_exception();
      }
    };
    // Merges fed in memory hold their records already, and write their texts on all cores:
    // made one after the other, only one whole text is held at a time beside them. Merges
    // that read their inputs back are made several at once.
    if (std::any_of(pending.begin(), pending.end(), [](const auto& p) { return p.has_value(); })) {
      for (size_t i = 0; i < count; ++i) make(i);
    } else {
      common::parallel::in_parallel(count, make);
    }
    for (size_t i = 0; i < count; ++i) {
      if (errors[i]) std::rethrow_exception(errors[i]);
      hand_on(lcov, todo[i]->output, std::move(done[i].parsed), std::move(done[i].records),
              done[i].reads_back, run_output);
    }
    todo.clear();
  };
  for (const LcovMergeJob& merge : merges) {
    const EarlyMerge* early = early_of(merge);
    if (early && early->handed_on) continue;
    if (early && early->error) {
      flush();
      std::rethrow_exception(early->error);
    }
    // A merge left behind an early one that failed is made again here, in its place.
    todo.push_back(&merge);
    if (todo.size() == batch) flush();
  }
  flush();
}

}  // namespace tolvex
