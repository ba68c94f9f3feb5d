#include "common/order.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace tolvex::common {
namespace {

// Rearranges `items` in place so that place k holds what place `order[k]` held: each element
// moves about once, along the cycles of the permutation, without a second buffer.
template <class T>
void apply_order(std::vector<T>& items, const std::vector<size_t>& order) {
  std::vector<bool> placed(items.size(), false);
  for (size_t start = 0; start < items.size(); ++start) {
    if (placed[start] || order[start] == start) continue;
    T held = std::move(items[start]);
    size_t at = start;
    while (true) {
      placed[at] = true;
      const size_t from = order[at];
      if (from == start) {
        items[at] = std::move(held);
        break;
      }
      items[at] = std::move(items[from]);
      at = from;
    }
  }
}

// The places of `keys` as std::stable_sort leaves them, and the keys moved into that order.
TEST(Order, PlacesComeAsAStableSortLeavesThemAndMoveThere) {
  const std::vector<std::vector<int>> cases = {
      {},
      {5},
      {1, 2, 2, 3},                 // already in order: one run
      {4, 3, 2, 1},                 // every place a run of its own
      {2, 1, 2, 1, 2, 1, 2},        // ties across an odd number of runs
      {3, 4, 5, 1, 2, 0, 7, 7, 6},  // runs of different lengths
      {9, 8, 7, 1, 2, 3, 1, 2, 3, 0, 0},
  };
  for (const std::vector<int>& keys : cases) {
    std::vector<size_t> expected(keys.size());
    for (size_t i = 0; i < keys.size(); ++i) expected[i] = i;
    std::stable_sort(expected.begin(), expected.end(),
                     [&](size_t a, size_t b) { return keys[a] < keys[b]; });
    std::vector<size_t> order =
        stable_order(keys.size(), [&](size_t a, size_t b) { return keys[a] < keys[b]; });
    EXPECT_EQ(order, expected) << ::testing::PrintToString(keys);

    // Each key tagged with its place, so that a tie moved out of order shows.
    std::vector<std::string> items;
    for (size_t i = 0; i < keys.size(); ++i) {
      items.push_back(std::to_string(keys[i]) + "@" + std::to_string(i));
    }
    std::vector<std::string> want;
    for (size_t i : expected) want.push_back(items[i]);
    apply_order(items, order);
    EXPECT_EQ(items, want) << ::testing::PrintToString(keys);
  }
}

}  // namespace
}  // namespace tolvex::common
