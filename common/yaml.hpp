#pragma once

#include <string>
#include <string_view>

#include "common/value.hpp"

namespace tolvex::common {

/// Parses a YAML text into a document tree (read it with Dialect::Yaml). Scalars stay untyped:
/// each keeps its text exactly as written, whether it was plain or quoted, its tag and its
/// position, because the record reader tells `~`, `null` and an empty value apart by key type.
/// Anchors and aliases are resolved (an alias is a copy of its anchored node), within bounds
/// on the expanded document: 128 levels, 250,000 nodes and 64 MiB of scalar and tag bytes
/// ("expanded document exceeds 64 MiB at line L column C"); the key "<<" is
/// an ordinary key. The text holds at most one document; a text without any document gives an
/// empty mapping. Syntax errors are thrown as Error with the parser's message and position.
Value parse_yaml(std::string_view text);

/// True when a plain YAML scalar with this text would be read as something other than a
/// string: a null word (including the empty text), one of the six boolean words, or an
/// integer or float. The writer quotes such strings so they read back as text.
bool yaml_plain_is_typed(std::string_view text);

/// Renders a document tree as one block-style YAML document without start or end markers.
/// Strings (kinds String and Scalar) that would read back typed are single-quoted, strings
/// holding a line break use the literal block style, others are plain where YAML allows.
/// Null is written as `null`, empty mappings and sequences as `{}` and `[]`. Mapping keys
/// are written as strings. Throws Error when the emitter refuses the tree (e.g. text that is
/// not valid UTF-8).
std::string write_yaml(const Value& root);

}  // namespace tolvex::common
