/*
 * Renames tests in place so that every name is unique, and returns one warning per repeated name
 * in first-appearance order. It counts the original names first, and if none repeats nothing is
 * changed. Repeated names then take their non-empty qualified form, and any name still shared gets
 * " #k" on its later holders.
 */
#include "tool/adapters/test_names.hpp"

#include <fmt/format.h>

#include <unordered_map>
#include <unordered_set>

namespace tolvex::adapters {

std::vector<std::string> make_names_unique(std::vector<common::TestResult>& tests,
                                           const std::vector<std::string>& qualified,
                                           std::string_view told_apart_by) {
  std::unordered_map<std::string, size_t> count;
  std::vector<std::string> order;
  for (const auto& test : tests) {
    // The post-increment yields 0 only on a name's first sight, which fixes the warning order.
    if (count[test.name]++ == 0) order.push_back(test.name);
  }
  std::vector<std::string> warnings;
  for (const std::string& name : order) {
    size_t n = count[name];
    if (n > 1) {
      warnings.push_back(fmt::format("test name `{}` is used by {} tests; told apart by their {}",
                                     name, n, told_apart_by));
    }
  }
  if (warnings.empty()) return warnings;

  for (size_t i = 0; i < tests.size(); ++i) {
    // count holds the original names, so a test renamed earlier does not change the decision for a
    // later one.
    if (count[tests[i].name] > 1 && i < qualified.size() && !qualified[i].empty()) {
      tests[i].name = qualified[i];
    }
  }
  // Every name as it now stands is claimed first, so a suffixed name never takes one that a
  // later test carries of its own.
  std::unordered_set<std::string> taken;
  for (const auto& test : tests) taken.insert(test.name);
  std::unordered_set<std::string> seen;
  std::unordered_map<std::string, size_t> next_suffix;
  for (auto& test : tests) {
    if (seen.insert(test.name).second) continue;
    // k starts at 2 per base name and keeps rising, so three plain x become x, x #2, x #3. A taken
    // candidate is skipped: with x #2 already present, the second x becomes x #3.
    size_t& k = next_suffix.try_emplace(test.name, 2).first->second;
    std::string candidate;
    do {
      candidate = fmt::format("{} #{}", test.name, k++);
    } while (taken.count(candidate));
    taken.insert(candidate);
    seen.insert(candidate);
    test.name = std::move(candidate);
  }
  return warnings;
}

}  // namespace tolvex::adapters
