#include "tool/run_lcov.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

namespace tolvex {

stdfs::path run_merged_lcov_file(const RunDir& run) { return run.coverage / "merged.lcov"; }

stdfs::path run_kind_lcov_file(const RunDir& run, TestKind kind) {
  return run.dir / fmt::format("{}.lcov", to_string(kind));
}

void hold_imported(RunLcov& lcov, const stdfs::path& target, bool with_lines,
                   adapters::lcov::Records records) {
  lcov.worker.post([&lcov, with_lines, target, records = std::move(records)]() mutable {
    lcov.cache.store(target, records, with_lines);
    adapters::lcov::Records().swap(records);
  });
}

namespace {

// One merge made, streamed from its inputs to its output, and its output parsed on the way.
// Touches no shared state, so that several run at once.
std::unique_ptr<ParsedLcov> merge_into(const LcovMergeJob& merge, bool with_lines) {
  auto parsed = std::make_unique<ParsedLcov>(with_lines);
  adapters::lcov::RecordSink sink{
      [&](std::string_view record) { parsed->add_text(record); },
      [&] { parsed = std::make_unique<ParsedLcov>(with_lines); },
  };
  adapters::lcov::merge_written(merge.inputs, merge.output, &sink);
  parsed->finish();
  return parsed;
}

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
    lcov.cache.store(next->job.output, std::move(next->parsed));
    next->handed_on = true;
    ++lcov.early_handed;
  }
}

}  // namespace

void merge_run_lcov(RunLcov& lcov, const std::vector<stdfs::path>& inputs,
                    const stdfs::path& output, bool with_lines) {
  lcov.worker.wait();
  lcov.cache.store(output, merge_into({inputs, output}, with_lines));
}

void start_package_merge(RunLcov& lcov, LcovMergeJob merge, bool with_lines) {
  auto slot = std::make_shared<EarlyMerge>();
  slot->job = std::move(merge);
  slot->with_lines = with_lines;
  {
    std::lock_guard<std::mutex> hold(lcov.early_lock);
    lcov.early.push_back(slot);
  }
  lcov.merges.post([&lcov, slot] {
    try {
      slot->parsed = merge_into(slot->job, slot->with_lines);
    } catch (...) {
      slot->error = std::current_exception();
    }
    slot->done.store(true, std::memory_order_release);
    lcov.worker.post([&lcov] { hand_on_early(lcov); });
  });
}

void merge_run_lcovs(RunLcov& lcov, const std::vector<LcovMergeJob>& merges, bool with_lines) {
  lcov.merges.wait();
  lcov.worker.wait();
  std::map<stdfs::path, std::shared_ptr<EarlyMerge>> started;
  {
    // The early merges of these outputs are taken out; the others wait for their own call,
    // in their order, those handed on still before the rest.
    std::lock_guard<std::mutex> hold(lcov.early_lock);
    std::map<stdfs::path, size_t> wanted;
    for (const LcovMergeJob& merge : merges) wanted.emplace(merge.output, 0);
    std::deque<std::shared_ptr<EarlyMerge>> kept;
    for (const auto& early : lcov.early) {
      if (wanted.count(early->job.output)) {
        started[early->job.output] = early;
      } else {
        kept.push_back(early);
      }
    }
    lcov.early = std::move(kept);
    lcov.early_handed = static_cast<size_t>(std::count_if(
        lcov.early.begin(), lcov.early.end(), [](const auto& e) { return e->handed_on; }));
  }
  // Each merge is made, or taken from the one made early, in its place.
  const size_t count = merges.size();
  std::vector<std::unique_ptr<ParsedLcov>> done(count);
  std::vector<std::exception_ptr> errors(count);
  std::vector<char> taken(count, 0);
  std::vector<size_t> todo;
  for (size_t i = 0; i < count; ++i) {
    auto it = started.find(merges[i].output);
    if (it != started.end() && it->second->job.inputs == merges[i].inputs &&
        it->second->with_lines == with_lines) {
      EarlyMerge& early = *it->second;
      taken[i] = early.handed_on;
      errors[i] = early.error;
      done[i] = std::move(early.parsed);
      // Nothing after a merge that failed is made.
      if (errors[i]) break;
      if (taken[i] || done[i]) continue;
    }
    todo.push_back(i);
  }
  // Streamed, merges hold little: all of them are made several at once.
  common::parallel::in_parallel(todo.size(), [&](size_t t) {
    const size_t i = todo[t];
    try {
      done[i] = merge_into(merges[i], with_lines);
    } catch (...) {
      errors[i] = std::current_exception();
    }
  });
  for (size_t i = 0; i < count; ++i) {
    if (errors[i]) std::rethrow_exception(errors[i]);
    if (!taken[i]) lcov.cache.store(merges[i].output, std::move(done[i]));
  }
}

}  // namespace tolvex
