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

namespace tolvex::common {

/// The text with terminal controls removed, so that names and messages written by test
/// runners cannot colour, move the cursor of or retitle the terminal, nor carry escapes into
/// HTML: ANSI escape sequences (CSI "ESC [ ... final", OSC "ESC ] ... BEL|ESC \", and other
/// two-byte ESC sequences), the C1 controls U+0080..U+009F, and every other C0 control but
/// line feed and tab. A carriage return before a line feed goes; a lone one becomes a line
/// feed. Invalid UTF-8 is left in place.
std::string strip_terminal_controls(std::string_view text);

}  // namespace tolvex::common
