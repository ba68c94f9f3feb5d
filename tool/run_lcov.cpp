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

void hold_imported(RunLcov& lcov, const stdfs::path& target, std::unique_ptr<ParsedLcov> parsed) {
  auto held = std::make_shared<std::unique_ptr<ParsedLcov>>(std::move(parsed));
  lcov.worker.post([&lcov, target, held] { lcov.cache.store(target, std::move(*held)); });
}

namespace {

// One merge made, streamed from its inputs to its output, and its output parsed on the way;
// `order_free` says whether the output is the same in any order of the inputs. Touches no
// shared state, so that several run at once.
std::unique_ptr<ParsedLcov> merge_into(const LcovMergeJob& merge, bool with_lines,
                                       bool& order_free) {
  auto parsed = std::make_unique<ParsedLcov>(with_lines);
  adapters::lcov::RecordSink sink{
      [&](std::string_view record) { parsed->add_text(record); },
      [&] { parsed = std::make_unique<ParsedLcov>(with_lines); },
  };
  order_free = adapters::lcov::merge_written(merge.inputs, merge.output, &sink);
  parsed->finish();
  return parsed;
}

void note_order(RunLcov& lcov, const stdfs::path& output, bool order_free) {
  std::lock_guard<std::mutex> hold(lcov.order_lock);
  lcov.order_free[output] = order_free;
}

void remove_parts(RunLcov& lcov, const std::vector<std::shared_ptr<PhasePart>>& parts) {
  std::lock_guard<std::mutex> hold(lcov.order_lock);
  for (const auto& part : parts) {
    std::error_code ec;
    stdfs::remove(part->file, ec);
    std::erase(lcov.part_files, part->file);
  }
}

// Makes one part and finds whether parts are still worth making: a part at most three
// quarters the size of its inputs (files of packages that cover the same sources).
bool make_part(RunLcov& lcov, const PhasePart& part) {
  const bool order_free = adapters::lcov::merge_written(part.inputs, part.file);
  std::error_code ec;
  uintmax_t inputs = 0;
  for (const stdfs::path& input : part.inputs) inputs += stdfs::file_size(input, ec);
  const uintmax_t made = stdfs::file_size(part.file, ec);
  if (ec || made * 4 > inputs * 3) lcov.parts_shrink.store(false);
  return order_free;
}

// The merge of a phase's files from their parts and the files after them; the files' own
// merge when a part failed.
std::unique_ptr<ParsedLcov> merge_phase(RunLcov& lcov, const LcovMergeJob& job, size_t parted,
                                        const std::vector<std::shared_ptr<PhasePart>>& parts,
                                        bool& order_free) {
  bool parts_free = true;
  bool failed = false;
  for (const auto& part : parts) {
    try {
      parts_free = part->done.get() && parts_free;
    } catch (...) {
      failed = true;
    }
  }
  if (failed || parts.empty()) {
    remove_parts(lcov, parts);
    return merge_into(job, false, order_free);
  }
  LcovMergeJob from_parts{{}, job.output};
  for (const auto& part : parts) from_parts.inputs.push_back(part->file);
  from_parts.inputs.insert(from_parts.inputs.end(),
                           job.inputs.begin() + static_cast<std::ptrdiff_t>(parted),
                           job.inputs.end());
  struct Removed {
    RunLcov& lcov;
    const std::vector<std::shared_ptr<PhasePart>>& parts;
    ~Removed() { remove_parts(lcov, parts); }
  } removed{lcov, parts};
  std::unique_ptr<ParsedLcov> parsed = merge_into(from_parts, false, order_free);
  order_free = order_free && parts_free;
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
    note_order(lcov, next->job.output, next->order_free);
    next->handed_on = true;
    ++lcov.early_handed;
  }
}

// Starts an early merge of `merge` that `make` makes.
void start_early(RunLcov& lcov, LcovMergeJob merge, bool with_lines,
                 std::function<std::unique_ptr<ParsedLcov>(const EarlyMerge&, bool&)> make) {
  auto slot = std::make_shared<EarlyMerge>();
  slot->job = std::move(merge);
  slot->with_lines = with_lines;
  {
    std::lock_guard<std::mutex> hold(lcov.early_lock);
    lcov.early.push_back(slot);
  }
  lcov.merges.post([&lcov, slot, make = std::move(make)] {
    try {
      slot->parsed = make(*slot, slot->order_free);
    } catch (...) {
      slot->error = std::current_exception();
    }
    slot->done.store(true, std::memory_order_release);
    lcov.worker.post([&lcov] { hand_on_early(lcov); });
  });
}

}  // namespace

RunLcov::~RunLcov() {
  parts.drain();
  merges.drain();
  worker.drain();
  std::error_code ec;
  for (const stdfs::path& file : part_files) stdfs::remove(file, ec);
}

void merge_run_lcov(RunLcov& lcov, const std::vector<stdfs::path>& inputs,
                    const stdfs::path& output, bool with_lines) {
  lcov.worker.wait();
  bool order_free = false;
  lcov.cache.store(output, merge_into({inputs, output}, with_lines, order_free));
  note_order(lcov, output, order_free);
}

bool merged_order_free(RunLcov& lcov, const stdfs::path& output) {
  std::lock_guard<std::mutex> hold(lcov.order_lock);
  auto found = lcov.order_free.find(output);
  return found != lcov.order_free.end() && found->second;
}

void start_package_merge(RunLcov& lcov, LcovMergeJob merge, bool with_lines) {
  start_early(lcov, std::move(merge), with_lines, [](const EarlyMerge& slot, bool& order_free) {
    return merge_into(slot.job, slot.with_lines, order_free);
  });
}

// Parts of sixteen files: at scale, a group of packages that covers the same sources.
constexpr size_t kPartFiles = 16;

void add_phase_file(RunLcov& lcov, PhaseParts& phase, const std::vector<stdfs::path>& files,
                    const stdfs::path& kind_file) {
  if (files.size() - phase.parted < kPartFiles || !lcov.parts_shrink.load()) return;
  auto part = std::make_shared<PhasePart>();
  part->inputs.assign(files.begin() + static_cast<std::ptrdiff_t>(phase.parted), files.end());
  part->file = kind_file;
  part->file += fmt::format(".part-{}", phase.parts.size());
  phase.parted = files.size();
  phase.parts.push_back(part);
  {
    std::lock_guard<std::mutex> hold(lcov.order_lock);
    lcov.part_files.push_back(part->file);
  }
  lcov.parts.post([&lcov, part] {
    try {
      part->made.set_value(make_part(lcov, *part));
    } catch (...) {
      part->made.set_exception(std::current_exception());
    }
  });
}

void start_phase_merge(RunLcov& lcov, const PhaseParts& phase,
                       const std::vector<stdfs::path>& files, const stdfs::path& kind_file) {
  start_early(lcov, {files, kind_file}, false,
              [&lcov, parted = phase.parted, parts = phase.parts](const EarlyMerge& slot,
                                                                  bool& order_free) {
                return merge_phase(lcov, slot.job, parted, parts, order_free);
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
  std::vector<char> order_free(count, 0);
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
      order_free[i] = early.order_free;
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
      bool free = false;
      done[i] = merge_into(merges[i], with_lines, free);
      order_free[i] = free;
    } catch (...) {
      errors[i] = std::current_exception();
    }
  });
  for (size_t i = 0; i < count; ++i) {
    if (errors[i]) std::rethrow_exception(errors[i]);
    if (taken[i]) continue;
    lcov.cache.store(merges[i].output, std::move(done[i]));
    note_order(lcov, merges[i].output, order_free[i] != 0);
  }
}

}  // namespace tolvex
