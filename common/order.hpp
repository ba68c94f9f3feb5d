#pragma once

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <utility>
#include <vector>

namespace tolvex::common {

/// The places 0 to `count` - 1 in the order `std::stable_sort` with `less` would leave the
/// elements at those places: `less` compares two places. Sorting places instead of large
/// records moves eight bytes where a record moved hundreds, a few dozen times each.
template <class Less>
std::vector<size_t> stable_order(size_t count, Less&& less) {
  std::vector<size_t> order(count);
  std::iota(order.begin(), order.end(), size_t{0});
  std::stable_sort(order.begin(), order.end(), less);
  return order;
}

/// Rearranges `items` in place so that place k holds what place `order[k]` held: each element
/// moves about once, along the cycles of the permutation, without a second buffer.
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

}  // namespace tolvex::common
