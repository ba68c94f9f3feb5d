/*
 * Turns parsed document nodes from four dialects (JSON text, JSON tree, YAML, TOML) into typed
 * results, and raises errors whose wording and position follow the dialect. A YAML plain scalar
 * arrives as bare text, so the word tests here type it under the YAML core schema each time a
 * reader or a message needs its type. Leaf readers check one node's kind and hand back a string,
 * path, boolean, unsigned integer or variant index; `read_fields` walks a record and hands each
 * known field to a callback; `read_json` copies a subtree into `nlohmann::json`. Every failure
 * goes through `fail_at`, which stores the position in the Reader before throwing `Error`.
 * `DepthGuard` and `read_json` count nesting in `r.depth`, and the JSON dialects fail past
 * `kJsonDepthLimit`.
 */
#include "common/record_reader.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "common/error.hpp"

namespace tolvex::common {

namespace {

// Only these two dialects are held to the nesting limit in `DepthGuard` and `read_json`.
bool json_dialect(const Reader& r) {
  return r.dialect == Dialect::JsonText || r.dialect == Dialect::JsonTree;
}

// Where a streaming JSON reader stands just before the node: the last character read
// before it (column 0 when the node opens a line).
Position before(const Value& v) {
  Position p = v.pos;
  if (p.known() && p.column > 0) --p.column;
  return p;
}

Position where(const Reader& r, const Value& v) {
  // JSON text errors point at the end of the node, the other dialects at its start.
  return r.dialect == Dialect::JsonText ? v.end : v.pos;
}

bool is_yaml_null_word(std::string_view s) {
  // Empty text counts as null, so a YAML key with nothing after it reads as absent.
  return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL";
}

bool is_yaml_bool_word(std::string_view s, bool* value) {
  if (s == "true" || s == "True" || s == "TRUE") {
    *value = true;
    return true;
  }
  if (s == "false" || s == "False" || s == "FALSE") {
    *value = false;
    return true;
  }
  return false;
}

bool all_digits(std::string_view s) {
  // Empty text is not digits, so a lone sign such as "-" is no integer.
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// A YAML integer: decimal digits with an optional sign.
bool is_yaml_int(std::string_view s) {
  // "+12" and "-0" pass; "1_000" and "0x1F" do not.
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  return all_digits(s);
}

// A YAML float of the core schema: [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?,
// or one of the infinity and not-a-number words.
bool is_yaml_float(std::string_view s, double* value) {
  std::string_view t = s;
  bool neg = false;
  // The sign is stripped into `t` for the infinity and digit checks, while the not-a-number words
  // are matched against the whole `s`, so "-.nan" fails the digit checks below and is no float.
  if (!t.empty() && (t[0] == '+' || t[0] == '-')) {
    neg = t[0] == '-';
    t.remove_prefix(1);
  }
  if (t == ".inf" || t == ".Inf" || t == ".INF") {
    double inf = std::numeric_limits<double>::infinity();
    *value = neg ? -inf : inf;
    return true;
  }
  if (s == ".nan" || s == ".NaN" || s == ".NAN") {
    *value = std::numeric_limits<double>::quiet_NaN();
    return true;
  }
  size_t i = 0;
  size_t int_digits = 0;
  while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i, ++int_digits;
  size_t frac_digits = 0;
  bool dot = false;
  if (i < t.size() && t[i] == '.') {
    dot = true;
    ++i;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i, ++frac_digits;
  }
  // ".5" and "5." pass, a lone "." does not.
  if (int_digits == 0 && frac_digits == 0) return false;
  if (int_digits == 0 && !dot) return false;
  bool exp = false;
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    exp = true;
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    size_t exp_digits = 0;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i, ++exp_digits;
    // "1e" and "1e+" are rejected: an exponent needs digits.
    if (exp_digits == 0) return false;
  }
  if (i != t.size()) return false;
  // "12" alone is left to `is_yaml_int`, while "12." and "1e3" are floats.
  if (!dot && !exp) return false;  // plain digits are integers
  *value = std::strtod(std::string(s).c_str(), nullptr);
  return true;
}

// Parses decimal digits with an optional sign; false when out of the 64-bit ranges.
bool parse_yaml_int(std::string_view s, bool* negative, uint64_t* magnitude) {
  *negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    *negative = s[0] == '-';
    s.remove_prefix(1);
  }
  // The sign is already stripped, so `from_chars` sees digits only; it fails past
  // 18446744073709551615, and the pointer check rejects trailing text.
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), *magnitude);
  return ec == std::errc() && ptr == s.data() + s.size();
}

std::string integer_found(bool negative, uint64_t magnitude, int64_t sint) {
  // Negative values print the signed field, others the magnitude, so the full unsigned range
  // prints exactly.
  if (negative) return fmt::format("integer `{}`", sint);
  return fmt::format("integer `{}`", magnitude);
}

// An unsigned integer of at most `max`, expected text `name`.
uint64_t read_unsigned(Reader& r, const Value& v, uint64_t max, std::string_view name) {
  if (r.dialect == Dialect::Yaml) {
    // A quoted "5" is a type error here, since only plain scalars are YAML integers.
    if (v.kind != ValueKind::Scalar || !v.plain || !is_yaml_int(v.text)) invalid_type(r, v, name);
    bool negative = false;
    uint64_t magnitude = 0;
    if (!parse_yaml_int(v.text, &negative, &magnitude)) {
      invalid_value(r, v, fmt::format("integer `{}`", v.text), name);
    }
    // "-0" reads as 0; "-3" is a value error naming `-3`, not a type error.
    if (negative && magnitude != 0) {
      invalid_value(r, v, fmt::format("integer `-{}`", magnitude), name);
    }
    // For u16, "70000" passes the parse but fails here.
    if (magnitude > max) invalid_value(r, v, fmt::format("integer `{}`", magnitude), name);
    return magnitude;
  }
  if (v.kind != ValueKind::Integer) invalid_type(r, v, name);
  // Other dialects hand over a parsed Integer node; a negative one or one above `max` is a value
  // error.
  if (v.negative || v.uint > max) {
    invalid_value(r, v, integer_found(v.negative, v.uint, v.sint), name);
  }
  return v.uint;
}

}  // namespace

// ---- failures -----------------------------------------------------------------------------

void fail_at(Reader& r, Position at, std::string_view message) {
  // Stored before throwing, so a caller that catches the `Error` can still read where reading
  // stopped.
  r.failed_at = at;
  // Only JSON text and YAML append line and column; JSON tree and TOML messages carry no position.
  if ((r.dialect == Dialect::JsonText || r.dialect == Dialect::Yaml) && at.known()) {
    throw Error(fmt::format("{} at line {} column {}", message, at.line, at.column));
  }
  throw Error(std::string(message));
}

void fail(Reader& r, const Value& at, std::string_view message) {
  fail_at(r, where(r, at), message);
}

std::string quoted_text(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

// Rewrites the shortest round-trip form as plain decimal with no exponent and always a point:
// "1e+20" gives 1 followed by twenty zeros and ".0", "1.5e-07" gives "0.00000015", and 0 gives
// "0.0".
std::string float_text(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
  // Shortest round-trip digits, in plain or scientific form ("1.5", "1.8446744073709552e+19").
  std::string shortest = fmt::format("{}", d);
  std::string out;
  size_t i = 0;
  if (shortest[0] == '-') {
    out += '-';
    i = 1;
  }
  size_t e = shortest.find_first_of("eE");
  std::string mantissa = shortest.substr(i, e == std::string::npos ? std::string::npos : e - i);
  int exp10 = e == std::string::npos ? 0 : std::atoi(shortest.c_str() + e + 1);
  size_t dot = mantissa.find('.');
  int int_len = static_cast<int>(dot == std::string::npos ? mantissa.size() : dot);
  std::string digits;
  for (char c : mantissa) {
    if (c != '.') digits += c;
  }
  // Leading zeros carry no digits of the value.
  size_t lead = 0;
  while (lead + 1 < digits.size() && digits[lead] == '0') ++lead;
  digits.erase(0, lead);
  // The power of ten of the first significant digit: for "0.001", 1 - 3 + 0 - 1 = -3, so the point
  // lands two zeros before the "1".
  int exp = int_len - static_cast<int>(lead) + exp10 - 1;
  // The value is 0.d1d2d3... * 10^(exp + 1).
  int point = exp + 1;
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-point), '0');
    out += digits;
  } else if (static_cast<size_t>(point) >= digits.size()) {
    out += digits;
    out.append(static_cast<size_t>(point) - digits.size(), '0');
    out += ".0";
  } else {
    out += digits.substr(0, static_cast<size_t>(point));
    out += '.';
    out += digits.substr(static_cast<size_t>(point));
  }
  return out;
}

// Names the found value for messages. A plain YAML scalar is described by the type its text would
// have, so plain 12 is integer `12` and quoted "12" is a string; boolean words keep their
// spelling, floats are rewritten by `float_text`.
std::string describe(const Reader& r, const Value& v) {
  switch (v.kind) {
    case ValueKind::Null:
      return "null";
    case ValueKind::Bool:
      return fmt::format("boolean `{}`", v.boolean ? "true" : "false");
    case ValueKind::Integer:
      return integer_found(v.negative, v.uint, v.sint);
    case ValueKind::Float:
      return fmt::format("floating point `{}`", float_text(v.number));
    case ValueKind::String:
      return "string " + quoted_text(v.text);
    case ValueKind::Datetime:
      return fmt::format("datetime `{}`", v.text);
    case ValueKind::Sequence:
      return "sequence";
    case ValueKind::Mapping:
      return "map";
    case ValueKind::Scalar: {
      if (!v.plain) return "string " + quoted_text(v.text);
      bool b = false;
      double d = 0;
      if (is_yaml_null_word(v.text)) return "null";
      if (is_yaml_bool_word(v.text, &b)) return fmt::format("boolean `{}`", v.text);
      if (is_yaml_int(v.text)) return fmt::format("integer `{}`", v.text);
      if (is_yaml_float(v.text, &d)) return fmt::format("floating point `{}`", float_text(d));
      return "string " + quoted_text(v.text);
    }
  }
  // Reached only for a kind outside the switch.
  return "value";
}

void invalid_type(Reader& r, const Value& v, std::string_view expected) {
  std::string message = fmt::format("invalid type: {}, expected {}", describe(r, v), expected);
  // For JSON text a container's type error points one column before its start instead of at its
  // end.
  if (r.dialect == Dialect::JsonText && (v.is_sequence() || v.is_mapping())) {
    fail_at(r, before(v), message);
  }
  fail(r, v, message);
}

void invalid_value(Reader& r, const Value& v, std::string_view found, std::string_view expected) {
  fail(r, v, fmt::format("invalid value: {}, expected {}", found, expected));
}

DepthGuard::DepthGuard(Reader& r, const Value& v) : reader(r) {
  // The constructor undoes its increment before throwing, because a constructor that throws never
  // runs the destructor that would undo it.
  ++r.depth;
  if (json_dialect(r) && r.depth > kJsonDepthLimit) {
    --r.depth;
    fail_at(r, v.pos, "recursion limit exceeded");
  }
}

DepthGuard::~DepthGuard() { --reader.depth; }

// ---- leaf readers -------------------------------------------------------------------------

namespace {

std::string read_text(Reader& r, const Value& v, std::string_view expected) {
  switch (r.dialect) {
    case Dialect::Yaml:
      // YAML takes plain and quoted scalars alike, so an unquoted true or 12 reads as text here;
      // the other dialects need a String node.
      if (v.kind == ValueKind::Scalar || v.kind == ValueKind::String) return v.text;
      break;
    default:
      if (v.kind == ValueKind::String) return v.text;
      break;
  }
  invalid_type(r, v, expected);
}

}  // namespace

std::string read_string(Reader& r, const Value& v) { return read_text(r, v, "a string"); }

std::filesystem::path read_path(Reader& r, const Value& v) {
  std::string text = read_text(r, v, "path string");
  // Text with an embedded NUL byte is refused as a path.
  if (text.find('\0') != std::string::npos) fail(r, v, "path contains a NUL byte");
  return std::filesystem::path(std::move(text));
}

bool read_bool(Reader& r, const Value& v) {
  if (r.dialect == Dialect::Yaml) {
    bool b = false;
    // YAML booleans must be plain; a quoted "true" is a type error.
    if (v.kind == ValueKind::Scalar && v.plain && is_yaml_bool_word(v.text, &b)) return b;
    invalid_type(r, v, "a boolean");
  }
  if (v.kind != ValueKind::Bool) invalid_type(r, v, "a boolean");
  return v.boolean;
}

uint16_t read_u16(Reader& r, const Value& v) {
  return static_cast<uint16_t>(read_unsigned(r, v, std::numeric_limits<uint16_t>::max(), "u16"));
}

uint32_t read_u32(Reader& r, const Value& v) {
  return static_cast<uint32_t>(read_unsigned(r, v, std::numeric_limits<uint32_t>::max(), "u32"));
}

uint64_t read_u64(Reader& r, const Value& v) {
  return read_unsigned(r, v, std::numeric_limits<uint64_t>::max(), "u64");
}

bool is_absent(const Reader& r, const Value& v) {
  switch (r.dialect) {
    case Dialect::Yaml:
      // A null word counts only when plain and untagged, so a tagged node with null text is
      // present; TOML has no null, so nothing there is absent.
      return (v.kind == ValueKind::Scalar && v.plain && v.tag.empty() &&
              is_yaml_null_word(v.text)) ||
             v.kind == ValueKind::Null;
    case Dialect::Toml:
      return false;
    default:
      return v.kind == ValueKind::Null;
  }
}

namespace {

// An empty, plain, untagged scalar, as after `key:` with nothing following, stands for an empty
// sequence, map or record in the readers below.
bool yaml_empty(const Reader& r, const Value& v) {
  return r.dialect == Dialect::Yaml && v.kind == ValueKind::Scalar && v.plain && v.text.empty() &&
         v.tag.empty();
}

// A scalar as a JSON value: typed by the dialect.
nlohmann::json scalar_json(const Reader& r, const Value& v) {
  switch (v.kind) {
    case ValueKind::Null:
      return nullptr;
    case ValueKind::Bool:
      return v.boolean;
    case ValueKind::Integer:
      // Negative integers use the signed field, others the unsigned one, so values up to 2^64-1
      // stay integers.
      if (v.negative) return v.sint;
      return v.uint;
    case ValueKind::Float:
      return v.number;
    case ValueKind::String:
    case ValueKind::Datetime:
      return v.text;
    case ValueKind::Scalar: {
      if (!v.plain) return v.text;
      bool b = false;
      double d = 0;
      if (is_yaml_null_word(v.text)) return nullptr;
      if (is_yaml_bool_word(v.text, &b)) return b;
      if (is_yaml_int(v.text)) {
        bool negative = false;
        uint64_t magnitude = 0;
        // "-9223372036854775808" is the lowest value that fits and becomes an int64;
        // "-9223372036854775809", or a magnitude above 2^64-1, falls through to `strtod` and
        // becomes a double.
        if (parse_yaml_int(v.text, &negative, &magnitude)) {
          if (!negative) return magnitude;
          if (magnitude <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + 1) {
            // Negated in unsigned arithmetic so that a magnitude of 2^63 maps to the int64
            // minimum.
            return static_cast<int64_t>(0 - magnitude);
          }
        }
        return std::strtod(v.text.c_str(), nullptr);
      }
      if (is_yaml_float(v.text, &d)) return d;
      return v.text;
    }
    default:
      // Kinds not listed above come out as null.
      return nullptr;
  }
}

}  // namespace

nlohmann::json read_json(Reader& r, const Value& v) {
  if (!v.is_sequence() && !v.is_mapping()) return scalar_json(r, v);
  // Depth-first over an explicit stack. A container's slot in its parent is created before
  // the container is filled, and a parent is not touched again until its child is done, so
  // the pointers on the stack stay valid.
  struct Frame {
    const Value* node;
    nlohmann::json* target;
    size_t next = 0;
  };
  nlohmann::json out;
  std::vector<Frame> stack;
  // Restored before each throw, because the containers opened so far would otherwise leave the
  // depth raised.
  int base_depth = r.depth;
  auto open = [&](const Value& node, nlohmann::json& target) {
    ++r.depth;
    if (json_dialect(r) && r.depth > kJsonDepthLimit) {
      r.depth = base_depth;
      fail_at(r, node.pos, "recursion limit exceeded");
    }
    target = node.is_sequence() ? nlohmann::json::array() : nlohmann::json::object();
    stack.push_back({&node, &target, 0});
  };
  open(v, out);
  while (!stack.empty()) {
    Frame& f = stack.back();
    const Value& node = *f.node;
    size_t count = node.is_sequence() ? node.items.size() : node.members.size();
    if (f.next == count) {
      stack.pop_back();
      // Each finished container gives back the depth its `open` took, so the depth ends where it
      // began.
      --r.depth;
      continue;
    }
    size_t i = f.next++;
    nlohmann::json* slot = nullptr;
    const Value* child = nullptr;
    if (node.is_sequence()) {
      // A null is pushed first and filled in place, either by a nested `open` or by a scalar.
      f.target->push_back(nullptr);
      slot = &f.target->back();
      child = &node.items[i];
    } else {
      const Member& m = node.members[i];
      std::string key;
      if (m.key.is_sequence() || m.key.is_mapping()) {
        r.depth = base_depth;
        invalid_type(r, m.key, "a string");
      }
      // Scalar and string keys keep their text; other keys become their JSON dump, so integer key
      // 5 gives "5" and a null key "null". A repeated key reuses its slot, and the later value
      // replaces the earlier one.
      key = m.key.kind == ValueKind::Scalar || m.key.kind == ValueKind::String ||
                    m.key.kind == ValueKind::Datetime
                ? m.key.text
                : scalar_json(r, m.key).dump();
      slot = &(*f.target)[key];
      child = &m.value;
    }
    if (child->is_sequence() || child->is_mapping()) {
      open(*child, *slot);
    } else {
      *slot = scalar_json(r, *child);
    }
  }
  return out;
}

std::span<const Value> sequence_items(Reader& r, const Value& v) {
  if (v.is_sequence()) return v.items;
  // An empty YAML scalar reads as a sequence with no items.
  if (yaml_empty(r, v)) return {};
  invalid_type(r, v, "a sequence");
}

std::span<const Member> mapping_members(Reader& r, const Value& v) {
  if (v.is_mapping()) return v.members;
  if (yaml_empty(r, v)) return {};
  invalid_type(r, v, "a map");
}

std::string map_key(Reader& r, const Value& key) {
  if (key.is_sequence() || key.is_mapping()) invalid_type(r, key, "a string");
  // YAML takes the text of any scalar key, so a plain 1 gives "1"; the other dialects need a
  // String or Scalar key.
  if (r.dialect == Dialect::Yaml || key.kind == ValueKind::String ||
      key.kind == ValueKind::Scalar) {
    return key.text;
  }
  invalid_type(r, key, "a string");
}

// Lists names for messages: two give "`a` or `b`", three give "one of `a`, `b`, `c`".
std::string one_of(std::span<const std::string_view> names) {
  switch (names.size()) {
    case 0:
      return "there are no variants";
    case 1:
      return fmt::format("`{}`", names[0]);
    case 2:
      return fmt::format("`{}` or `{}`", names[0], names[1]);
    default: {
      std::string out = "one of ";
      for (size_t i = 0; i < names.size(); ++i) {
        if (i) out += ", ";
        out += fmt::format("`{}`", names[i]);
      }
      return out;
    }
  }
}

namespace {

size_t find_variant(Reader& r, const Value& at, std::string_view name,
                    std::span<const std::string_view> names) {
  for (size_t i = 0; i < names.size(); ++i) {
    if (names[i] == name) return i;
  }
  // `fail` throws, so no index is returned after it.
  fail(r, at, fmt::format("unknown variant `{}`, expected {}", name, one_of(names)));
}

}  // namespace

size_t read_variant(Reader& r, const Value& v, std::span<const std::string_view> names) {
  switch (r.dialect) {
    case Dialect::JsonText: {
      // JSON text takes a bare string or a map whose first key names the variant with a null
      // value, e.g. {"Fast": null}. An empty map fails at its end and a second member after the
      // first value, as a streaming reader would stop.
      if (v.kind == ValueKind::String) return find_variant(r, v, v.text, names);
      if (!v.is_mapping()) fail_at(r, before(v), "expected value");
      DepthGuard guard(r, v);
      if (v.members.empty()) fail_at(r, v.end, "expected value");
      const Member& m = v.members[0];
      size_t i = find_variant(r, m.key, m.key.text, names);
      if (!m.value.is_null()) invalid_type(r, m.value, "unit");
      if (v.members.size() > 1) fail_at(r, m.value.end, "expected value");
      return i;
    }
    case Dialect::JsonTree: {
      if (v.kind == ValueKind::String) return find_variant(r, v, v.text, names);
      // The JSON tree needs exactly one member and reports a wrong count as a value error, without
      // a position.
      if (!v.is_mapping()) invalid_type(r, v, "string or map");
      if (v.members.size() != 1) invalid_value(r, v, "map", "map with a single key");
      const Member& m = v.members[0];
      size_t i = find_variant(r, m.key, m.key.text, names);
      if (!m.value.is_null()) invalid_type(r, m.value, "unit");
      return i;
    }
    case Dialect::Yaml: {
      // A tag beginning with '!' names the variant without it, so `!Fast` selects Fast whatever
      // the node holds.
      if (!v.tag.empty() && v.tag[0] == '!' && v.tag.rfind("tag:yaml.org,2002:", 0) != 0) {
        return find_variant(r, v, std::string_view(v.tag).substr(1), names);
      }
      if (v.kind == ValueKind::Scalar || v.kind == ValueKind::String) {
        return find_variant(r, v, v.text, names);
      }
      invalid_type(r, v, "variant identifier");
    }
    case Dialect::Toml: {
      if (v.kind == ValueKind::String) return find_variant(r, v, v.text, names);
      if (!v.is_mapping()) invalid_type(r, v, "variant identifier");
      if (v.members.size() != 1) invalid_value(r, v, "map", "map with a single key");
      const Member& m = v.members[0];
      size_t i = find_variant(r, m.key, m.key.text, names);
      // TOML has no null, so the value under the single key must be an empty table or array.
      bool empty = (m.value.is_mapping() && m.value.members.empty()) ||
                   (m.value.is_sequence() && m.value.items.empty());
      if (!empty) invalid_type(r, m.value, "unit");
      return i;
    }
  }
  // Reached only for a dialect outside the switch.
  invalid_type(r, v, "variant identifier");
}

// ---- records ------------------------------------------------------------------------------

void read_fields(Reader& r, const Value& v, std::string_view record,
                 std::span<const FieldInfo> fields,
                 const std::function<void(size_t, const Value&)>& read_field) {
  std::string expected = fmt::format("struct {}", record);
  // An empty YAML scalar counts as a map with no members, so only required fields can then fail;
  // YAML never accepts a record written as a sequence.
  bool as_mapping = v.is_mapping() || yaml_empty(r, v);
  bool as_sequence = v.is_sequence() && r.dialect != Dialect::Yaml;
  if (!as_mapping && !as_sequence) invalid_type(r, v, expected);
  // Held while `read_field` runs, so nested records read by the callback count toward the depth.
  DepthGuard guard(r, v);

  if (as_sequence) {
    const auto& items = v.items;
    // Items map to fields by position. With 3 fields, 2 items and the third required, the error is
    // "invalid length 2, expected struct X with 3 elements".
    for (size_t i = 0; i < fields.size(); ++i) {
      if (i < items.size()) {
        read_field(i, items[i]);
      } else if (fields[i].required) {
        fail(r, v,
             fmt::format("invalid length {}, expected {} with {} elements", i, expected,
                         fields.size()));
      }
    }
    // Extra items fail in both JSON dialects; YAML cannot get here, and TOML ignores them.
    if (items.size() > fields.size()) {
      if (r.dialect == Dialect::JsonText) {
        fail_at(r, items[fields.size()].pos, "trailing characters");
      } else if (r.dialect == Dialect::JsonTree) {
        fail(r, v,
             fmt::format("invalid length {}, expected fewer elements in array", items.size()));
      }
    }
    return;
  }

  std::vector<bool> seen(fields.size(), false);
  for (const Member& m : v.members) {
    const Value& key = m.key;
    // Container keys fail first; outside YAML a key must also be a String or Scalar node.
    if (key.is_sequence() || key.is_mapping()) invalid_type(r, key, "field identifier");
    if (r.dialect != Dialect::Yaml && key.kind != ValueKind::String &&
        key.kind != ValueKind::Scalar) {
      invalid_type(r, key, "field identifier");
    }
    size_t index = fields.size();
    for (size_t i = 0; i < fields.size(); ++i) {
      if (fields[i].name == key.text) {
        index = i;
        break;
      }
    }
    // Names that match no field are skipped, not reported.
    if (index == fields.size()) continue;
    // A repeated field fails at its second key, before its value is read again.
    if (seen[index]) fail(r, key, fmt::format("duplicate field `{}`", fields[index].name));
    seen[index] = true;
    read_field(index, m.value);
  }
  for (size_t i = 0; i < fields.size(); ++i) {
    // Missing fields are checked once every member was read, and the first missing one in field
    // order is reported.
    if (fields[i].required && !seen[i]) {
      fail(r, v, fmt::format("missing field `{}`", fields[i].name));
    }
  }
}

}  // namespace tolvex::common
