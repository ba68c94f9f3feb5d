#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <string_view>

#include "common/value.hpp"

namespace tolvex::common {

/// Reads one JSON value from text (bytes that must be valid UTF-8 inside strings) into a
/// tree of the JsonText dialect: members in source order with repeated keys kept, each node
/// with its start (`pos`) and the position of its last character (`end`, where a streaming
/// reader stands after it). The reader is iterative, so nesting depth cannot exhaust the
/// stack; bounding the depth is the record reader's business. Space, tab, line feed and
/// carriage return may surround the value. Syntax errors read like "trailing characters at
/// line 1 column 8", "EOF while parsing a value at line 1 column 0", "trailing comma ...".
Value parse_json_text(std::string_view text);

/// The value of a hexadecimal digit, or -1 for any other character.
int hex_digit(char c);

/// Appends code point `cp` (at most 0x10FFFF) to `out` in UTF-8.
void append_utf8(std::string& out, uint32_t cp);

/// A JSON tree as a tree of the JsonTree dialect (objects in the tree's own key order, no
/// positions). Iterative.
Value json_to_value(const nlohmann::json& json);

/// A tree of the JSON dialects (or any tree) as a JSON value; the last of repeated keys
/// wins. Iterative, without a depth limit.
nlohmann::json value_to_json(const Value& value);

/// `s` as a JSON string appended to `out`: the quotation mark, the reverse solidus and U+0000
/// to U+001F escaped, everything else as it is.
void append_json_string(std::string& out, std::string_view s);

}  // namespace tolvex::common
