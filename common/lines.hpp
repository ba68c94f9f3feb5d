#pragma once

#include <cstring>
#include <string_view>

namespace tolvex::common {

/// The line of `text` that starts at `pos` (below the text's size), without its line ending
/// (a carriage return before the line feed belongs to it); `pos` moves to the next line, or
/// to the end after a final line without a line feed.
inline std::string_view next_line(std::string_view text, size_t& pos) {
  const char* nl =
      static_cast<const char*>(std::memchr(text.data() + pos, '\n', text.size() - pos));
  size_t end = nl ? static_cast<size_t>(nl - text.data()) : text.size();
  std::string_view line = text.substr(pos, end - pos);
  if (nl && !line.empty() && line.back() == '\r') line.remove_suffix(1);
  pos = nl ? end + 1 : text.size();
  return line;
}

/// Calls `take` with every line of `text`, split at line feeds, as `next_line` gives them. A
/// final line without a line feed is passed too; an empty text gives no line.
template <class F>
void for_each_line(std::string_view text, F&& take) {
  size_t pos = 0;
  while (pos < text.size()) take(next_line(text, pos));
}

}  // namespace tolvex::common
