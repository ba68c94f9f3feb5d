/*
 * Runs strip_terminal_controls over a table of inputs and the texts expected back: CSI and OSC
 * escapes, C1 and C0 controls, carriage returns, a dangling or unfinished escape, and invalid
 * UTF-8 kept as it is.
 */
#include "common/unicode.hpp"

#include <gtest/gtest.h>

namespace tolvex::common {
namespace {

TEST(StripTerminalControls, RemovesEscapesAndControlsKeepsText) {
  struct Case {
    std::string in;
    std::string out;
  };
  // The C1 case splits its literal so that the \x escape cannot swallow the hex digits after it.
  const Case cases[] = {
      {"plain ñ 名前", "plain ñ 名前"},
      {"\x1b[31mred\x1b[0m", "red"},
      {"\x1b[1;38;5;196mbold\x1b[39;49m!", "bold!"},
      {"\x1b]0;owned title\x07name", "name"},
      {"\x1b]8;;http://x\x1b\\link\x1b]8;;\x1b\\", "link"},
      {"a\x1b[2Kb\x1b[1Gc", "abc"},
      {"bell\x07 back\x08 del\x7f", "bell back del"},
      {"line1\r\nline2\rline3", "line1\nline2\nline3"},
      {"tab\tkept\n", "tab\tkept\n"},
      {"c1 \xc2\x9b" "31mcsi", "c1 csi"},
      {"dangling \x1b", "dangling "},
      {"\x1b[", ""},
      {"bad utf8 \xff\xfe", "bad utf8 \xff\xfe"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(strip_terminal_controls(c.in), c.out) << c.in;
  }
}

}  // namespace
}  // namespace tolvex::common
