#include "tool/run_lcov.hpp"

#include <fmt/format.h>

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

adapters::lcov::Records merge_run_lcov(RunLcov& lcov, const std::vector<stdfs::path>& inputs,
                                       const stdfs::path& output, bool with_lines) {
  adapters::lcov::Records records;
  auto it = lcov.pending.find(output);
  if (it != lcov.pending.end() && it->second.inputs == inputs) {
    PendingMerge merge = std::move(it->second);
    lcov.pending.erase(it);
    if (merge.error) std::rethrow_exception(merge.error);
    records = std::move(merge.records);
  } else {
    if (it != lcov.pending.end()) lcov.pending.erase(it);
    records = adapters::lcov::read_inputs(inputs);
  }
  common::fs::write_file_atomic(output, adapters::lcov::write(records));
  lcov.cache.store(output, records, with_lines);
  return records;
}

}  // namespace tolvex
