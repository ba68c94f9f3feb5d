/*
 * Checks parse_json_text's error messages with their line and column, and that members keep source
 * order, repeated keys, positions and the right number kinds. It also checks that 100000 levels of
 * nesting parse and convert without recursion, and that converting to and from nlohmann::json
 * keeps each value's kind.
 */
#include "common/json_text.hpp"

#include <gtest/gtest.h>

#include <string>

#include "common/error.hpp"

namespace tolvex::common {
namespace {

// Returns the thrown message, or "no error" so that text which parses shows up as a mismatch.
std::string syntax_error(std::string_view text) {
  try {
    parse_json_text(text);
  } catch (const Error& e) {
    return e.joined();
  }
  return "no error";
}

TEST(JsonText, SyntaxMessages) {
  struct Case {
    std::string text;
    std::string message;
  };
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"[1,2", "EOF while parsing a list at line 1 column 4"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"{\"a\":1 \"b\"}", "expected `,` or `}` at line 1 column 8"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"[nulx]", "expected ident at line 1 column 5"},
      {"01", "invalid number at line 1 column 2"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"1e999", "number out of range at line 1 column 5"},
      {"\"ab", "EOF while parsing a string at line 1 column 3"},
      {"\"a\\x\"", "invalid escape at line 1 column 4"},
      {"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 "
                   "column 3"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 2"},
      {"\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"1 x", "trailing characters at line 1 column 3"},
      {"\n\n  }", "expected value at line 3 column 3"},
  };
  for (const auto& c : cases) EXPECT_EQ(syntax_error(c.text), c.message) << c.text;
}

TEST(JsonText, KeepsOrderRepeatsPositionsAndNumberKinds) {
  Value v = parse_json_text(
      "{\"b\":1,\n \"a\":[-2, 3.5, -0, 18446744073709551615, 18446744073709551616],"
      "\"b\":\"\\u00e9\\ud83d\\ude00\"}");
  ASSERT_EQ(v.members.size(), 3u);
  EXPECT_EQ(v.members[0].key.text, "b");
  EXPECT_EQ(v.members[1].key.text, "a");
  EXPECT_EQ(v.members[1].key.pos, (Position{2, 2}));
  EXPECT_EQ(v.members[1].key.end, (Position{2, 4}));
  EXPECT_EQ(v.members[2].value.text, "é😀");
  const auto& items = v.members[1].value.items;
  EXPECT_EQ(items[0].kind, ValueKind::Integer);
  EXPECT_EQ(items[0].sint, -2);
  EXPECT_EQ(items[1].kind, ValueKind::Float);
  EXPECT_EQ(items[2].kind, ValueKind::Float);  // -0 is a float, as the protocol's reader has it
  EXPECT_EQ(items[3].uint, 18446744073709551615ull);
  // One past 2^64-1 overflows the integer scan and is read as a Float.
  EXPECT_EQ(items[4].kind, ValueKind::Float);
  // The tree's JSON value keeps the last of repeated keys.
  EXPECT_EQ(value_to_json(v)["b"], "é😀");
}

TEST(JsonText, DeepNestingNeedsNoStack) {
  const size_t depth = 100000;
  std::string text = std::string(depth, '[') + std::string(depth, ']');
  Value v = parse_json_text(text);
  nlohmann::json j = value_to_json(v);
  Value back = json_to_value(j);
  size_t levels = 0;
  const Value* node = &back;
  while (node->is_sequence()) {
    ++levels;
    if (node->items.empty()) break;
    node = &node->items[0];
  }
  EXPECT_EQ(levels, depth);
  // The unclosed text runs out right after the last '[', so the error column equals the depth.
  EXPECT_EQ(syntax_error(std::string(depth, '[')),
            fmt::format("EOF while parsing a list at line 1 column {}", depth));
}

TEST(JsonText, TreeConversionKeepsKinds) {
  auto j = nlohmann::json::parse(R"({"z":[1,-1,1.5,"s",true,null],"a":{}})");
  Value v = json_to_value(j);
  ASSERT_EQ(v.members.size(), 2u);
  EXPECT_EQ(v.members[0].key.text, "a");  // the tree's own order
  // json_to_value records no positions.
  EXPECT_FALSE(v.pos.known());
  EXPECT_EQ(value_to_json(v), j);
}

}  // namespace
}  // namespace tolvex::common
