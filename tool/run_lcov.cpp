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

std::optional<adapters::lcov::Records> merge_run_lcov(RunLcov& lcov,
                                                      const std::vector<stdfs::path>& inputs,
                                                      const stdfs::path& output, bool with_lines) {
  auto it = lcov.pending.find(output);
  if (it == lcov.pending.end() || it->second.inputs != inputs) {
    if (it != lcov.pending.end()) lcov.pending.erase(it);
    lcov.cache.store(output, adapters::lcov::merge(inputs, output), with_lines);
    return std::nullopt;
  }
  PendingMerge merge = std::move(it->second);
  lcov.pending.erase(it);
  if (merge.error) std::rethrow_exception(merge.error);
  common::fs::write_file_atomic(output, adapters::lcov::write(merge.records));
  lcov.cache.store(output, merge.records, with_lines);
  return std::move(merge.records);
}

}  // namespace tolvex
