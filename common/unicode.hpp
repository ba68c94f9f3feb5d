#pragma once

#include <string>
#include <string_view>

namespace tolvex::common {

/// Full Unicode lower-casing of UTF-8 text (locale-independent, as in "ß" staying "ß").
std::string to_lower_unicode(std::string_view text);
/// Full Unicode upper-casing of UTF-8 text ("ß" becomes "SS").
std::string to_upper_unicode(std::string_view text);
/// ASCII-only lower-casing; other bytes stay as they are.
std::string to_lower_ascii(std::string_view text);
/// Compares two texts ignoring ASCII letter case only.
bool equals_ignore_ascii_case(std::string_view a, std::string_view b);
/// The text without leading and trailing Unicode white space (the White_Space property, so
/// U+00A0 and U+3000 go as well as blanks and line ends). Invalid UTF-8 is left in place.
std::string_view trim_unicode(std::string_view text);

}  // namespace tolvex::common
