#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tolvex::common {

/// A 1-based line and column in a source text; 0/0 when the source has no positions
/// (a tree built in memory).
struct Position {
  size_t line = 0;
  size_t column = 0;

  bool known() const { return line != 0; }
  bool operator==(const Position&) const = default;
};

/// Which reader built a tree. The record reader types values and words its messages by it.
enum class Dialect {
  Yaml,      // scalars untyped (kind Scalar), keys may be any node, repeated keys kept
  Toml,      // strictly typed scalars, no null, no repeated keys
  JsonText,  // typed scalars, repeated keys kept, positions known
  JsonTree,  // typed scalars, no repeated keys (the last one won), no positions
};

/// The kind of a node.
enum class ValueKind {
  Null,
  Bool,
  Integer,   // JSON and TOML integers: see `negative`, `uint`, `sint`
  Float,     // JSON numbers with a fraction or exponent (or too large for 64 bits), TOML floats
  String,    // JSON and TOML strings
  Scalar,    // YAML scalars, untyped: `text` as written, `plain` tells unquoted from quoted
  Datetime,  // TOML date-times (text form in `text`)
  Sequence,
  Mapping,
};

struct Member;

/// One node of a document tree that YAML, TOML and JSON readers all produce. It keeps the
/// order of members, repeated keys and the source positions, which the record reader needs
/// for its messages. Destruction is iterative, so deeply nested input cannot exhaust the stack.
struct Value {
  ValueKind kind = ValueKind::Null;
  /// Scalar text: the string's content, a YAML scalar as written, a number as written
  /// (JSON/TOML), "true"/"false" for booleans.
  std::string text;
  /// YAML: the scalar was written without quotes (plain style).
  bool plain = false;
  /// YAML: the node's tag as written ("!node"), empty when none.
  std::string tag;
  /// Booleans.
  bool boolean = false;
  /// Integers: `negative` tells which of `uint` (0..2^64-1) and `sint` (< 0) holds it.
  bool negative = false;
  uint64_t uint = 0;
  int64_t sint = 0;
  /// Floats.
  double number = 0.0;
  /// Sequence elements, in order.
  std::vector<Value> items;
  /// Mapping members, in source order, repeated keys kept.
  std::vector<Member> members;
  /// Where the node starts in its source.
  Position pos;
  /// Where reading the node stopped; JSON text: the line and column of its last byte (the
  /// position a streaming reader reports after the node); unknown elsewhere.
  Position end;

  Value();
  explicit Value(ValueKind k);
  Value(const Value& other);
  Value(Value&& other) noexcept;
  Value& operator=(const Value& other);
  Value& operator=(Value&& other) noexcept;
  ~Value();

  bool is_null() const { return kind == ValueKind::Null; }
  bool is_mapping() const { return kind == ValueKind::Mapping; }
  bool is_sequence() const { return kind == ValueKind::Sequence; }

 private:
  /// Destroys the children one level at a time, for a node that has some.
  void release_children();
};

/// A mapping member: key node and value node.
struct Member {
  Value key;
  Value value;
};

// Defined here, where `Member` is complete, so that readers that build trees move and drop
// their many small nodes without a call each.
inline Value::Value() = default;
inline Value::Value(ValueKind k) : kind(k) {}
inline Value::Value(const Value& other) = default;
inline Value::Value(Value&& other) noexcept = default;
inline Value& Value::operator=(const Value& other) = default;
inline Value& Value::operator=(Value&& other) noexcept = default;
inline Value::~Value() {
  if (!items.empty() || !members.empty()) release_children();
}

/// Convenience constructors for trees built in memory.
Value make_string(std::string s);
Value make_scalar(std::string s, bool plain);
Value make_bool(bool b);
Value make_uint(uint64_t u);
Value make_int(int64_t i);
Value make_float(double d);

}  // namespace tolvex::common
