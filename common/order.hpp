#pragma once

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <utility>
#include <vector>

namespace tolvex::common {

/// The places 0 to `count` - 1 in the order `std::stable_sort` with `less` would leave the
/// elements at those places: `less` compares two places. Sorting places instead of large
/// records moves eight bytes where a record moved hundreds. Runs already in order (rows come a
/// result record at a time, each in its tests' order) are found first and merged pairwise, so
/// input in order costs one pass.
template <class Less>
std::vector<size_t> stable_order(size_t count, Less&& less) {
  std::vector<size_t> order(count);
  std::iota(order.begin(), order.end(), size_t{0});
  std::vector<size_t> bounds = {0};
  for (size_t i = 1; i < count; ++i) {
    if (less(i, i - 1)) bounds.push_back(i);
  }
  bounds.push_back(count);
  std::vector<size_t> merged(count);
  while (bounds.size() > 2) {
    // Each pair of neighbouring runs becomes one; on a tie the earlier run's place comes first.
    std::vector<size_t> next = {0};
    for (size_t r = 0; r + 1 < bounds.size(); r += 2) {
      const auto lo = order.begin() + static_cast<std::ptrdiff_t>(bounds[r]);
      const auto mid = order.begin() + static_cast<std::ptrdiff_t>(bounds[r + 1]);
      const auto out = merged.begin() + static_cast<std::ptrdiff_t>(bounds[r]);
      if (r + 2 < bounds.size()) {
        const auto hi = order.begin() + static_cast<std::ptrdiff_t>(bounds[r + 2]);
        std::merge(lo, mid, mid, hi, out, less);
        next.push_back(bounds[r + 2]);
      } else {
        std::copy(lo, mid, out);
        next.push_back(bounds[r + 1]);
      }
    }
    order.swap(merged);
    bounds = std::move(next);
  }
  return order;
}

}  // namespace tolvex::common
