#pragma once

#include <cstddef>
#include <functional>
#include <string_view>

namespace tolvex::common {

/// Hashes texts, so that maps and sets keyed by strings are asked with a view of one.
struct TextHash {
  using is_transparent = void;
  size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};

}  // namespace tolvex::common
