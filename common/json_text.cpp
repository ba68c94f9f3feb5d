/*
 * Reads JSON text into a Value tree that records source positions, and converts between Value
 * trees and nlohmann::json. It also provides helpers for hex digits, UTF-8 encoding and JSON
 * string quoting. Parser keeps one cursor over the text and an explicit stack of open containers.
 * parse asks scalar_or_open for each value, which returns a finished scalar or empty container, or
 * else pushes a Frame. parse then appends each finished value to the top frame, reads the comma or
 * closing bracket after it, and pops each closed container into its parent. json_to_value walks an
 * nlohmann tree with a similar stack, so neither direction recurses on nesting.
 */
#include "common/json_text.hpp"

#include <fmt/format.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "common/record_reader.hpp"

namespace tolvex::common {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Picks the byte count from the code point's range and spreads its bits over a lead byte and
// 0x80-tagged continuation bytes; e.g. 0xE9 is below 0x800, so it becomes 0xC0|3 and 0x80|0x29,
// the bytes C3 A9.
void append_utf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

namespace {

/// The members an object has room for as it is read.
constexpr size_t kMembersAhead = 8;

// Positions follow a streaming reader: a node starts at the 1-based column of its first
// byte; `end` and the "error" position are the column of the last byte read (0 before
// the first byte of a line); a "peek" position is the column of the next byte.
class Parser {
 public:
  explicit Parser(std::string_view text) : s_(text) {}

  Value parse();

 private:
  // One open container: `node` collects its items or members until its closing bracket is read,
  // and for an object `key` holds the already-read key of the member whose value comes next.
  struct Frame {
    Value node;
    Value key;  // objects: the key of the member whose value is being read
  };

  bool eof() const { return i_ >= s_.size(); }
  char peek() const { return s_[i_]; }
  // here() is the 1-based column of the byte at the cursor and last() is one less, the column of
  // the byte just consumed; e.g. after reading "nul" from the start of a line, last() is 3.
  Position here() const { return {line_, i_ - line_start_ + 1}; }
  Position last() const { return {line_, i_ - line_start_}; }

  [[noreturn]] void fail(Position p, std::string_view message) const {
    throw Error(fmt::format("{} at line {} column {}", message, p.line, p.column));
  }
  // At the byte not yet read (or the last one at the end of the input).
  [[noreturn]] void peek_fail(std::string_view message) const {
    fail(eof() ? last() : here(), message);
  }
  [[noreturn]] void last_fail(std::string_view message) const { fail(last(), message); }

  void skip_ws() {
    while (!eof()) {
      char c = s_[i_];
      if (c == '\n') {
        ++i_;
        ++line_;
        line_start_ = i_;
      } else if (c == ' ' || c == '\t' || c == '\r') {
        ++i_;
      } else {
        break;
      }
    }
  }

  Value scalar_or_open(std::vector<Frame>& stack, bool* opened);
  Value parse_string();
  void append_escape(std::string& out);
  Value parse_ident();
  Value parse_number();
  uint32_t hex4();
  // After '{' or ',' inside an object with whitespace skipped: reads the key and the colon.
  Value parse_key_and_colon();

  std::string_view s_;
  size_t i_ = 0;
  // Only skip_ws advances these, which is enough because a raw line feed inside a string fails as
  // a control character.
  size_t line_ = 1;
  size_t line_start_ = 0;
};

Value Parser::parse() {
  std::vector<Frame> stack;
  skip_ws();
  if (eof()) peek_fail("EOF while parsing a value");
  Value done;
  while (true) {
    bool opened = false;
    Value v = scalar_or_open(stack, &opened);
    // A container was pushed and the cursor stands on its first element, or on the first member's
    // value with the key and colon already read.
    if (opened) continue;
    // `v` is complete: hand it to its parent, closing parents as far as they end.
    while (true) {
      if (stack.empty()) {
        done = std::move(v);
        break;
      }
      Frame& top = stack.back();
      if (top.node.is_sequence()) {
        top.node.items.push_back(std::move(v));
        skip_ws();
        if (eof()) peek_fail("EOF while parsing a list");
        char c = peek();
        if (c == ',') {
          ++i_;
          skip_ws();
          if (eof()) peek_fail("EOF while parsing a value");
          if (peek() == ']') peek_fail("trailing comma");
          break;  // read the next element
        }
        if (c != ']') peek_fail("expected `,` or `]`");
      } else {
        // Members are appended, never looked up, so a repeated key yields a second member in
        // source order.
        top.node.members.emplace_back(std::move(top.key), std::move(v));
        skip_ws();
        if (eof()) peek_fail("EOF while parsing an object");
        char c = peek();
        if (c == ',') {
          ++i_;
          skip_ws();
          if (eof()) peek_fail("EOF while parsing a value");
          if (peek() == '}') peek_fail("trailing comma");
          if (peek() != '"') peek_fail("key must be a string");
          top.key = parse_key_and_colon();
          break;  // read the member's value
        }
        if (c != '}') peek_fail("expected `,` or `}`");
      }
      // The container closes here.
      ++i_;
      top.node.end = last();
      // An object of a few members keeps no more room than growing one member at a time
      // would have left it.
      std::vector<Member>& members = top.node.members;
      // Only a vector whose 8 reserved slots were never exceeded is considered. With at most 4
      // members, one-at-a-time growth would have stopped at capacity 4 or less, so the spare room
      // is asked back.
      if (members.size() <= kMembersAhead / 2 && members.capacity() == kMembersAhead) {
        members.shrink_to_fit();
      }
      // The closed container becomes the value to hand on. For "[[[]]]", scalar_or_open closes the
      // innermost list at once, and this loop closes the two outer ones in one pass.
      v = std::move(top.node);
      stack.pop_back();
    }
    if (stack.empty()) break;
    skip_ws();
  }
  skip_ws();
  // Anything but whitespace after the outermost value fails; e.g. "1 x" fails at column 3.
  if (!eof()) peek_fail("trailing characters");
  return done;
}

// Leaves the cursor on the first byte of the member's value, so the next scalar_or_open starts
// there.
Value Parser::parse_key_and_colon() {
  Value key = parse_string();
  skip_ws();
  if (eof()) peek_fail("EOF while parsing an object");
  if (peek() != ':') peek_fail("expected `:`");
  ++i_;
  skip_ws();
  if (eof()) peek_fail("EOF while parsing a value");
  return key;
}

// Either returns a finished value with *opened left false, or pushes a Frame, sets *opened and
// returns an empty Value that the caller ignores. An empty "{}" or "[]" is finished at once and
// never pushed.
Value Parser::scalar_or_open(std::vector<Frame>& stack, bool* opened) {
  if (eof()) peek_fail("EOF while parsing a value");
  char c = peek();
  switch (c) {
    case '{':
    case '[': {
      Value node(c == '{' ? ValueKind::Mapping : ValueKind::Sequence);
      node.pos = here();
      ++i_;
      skip_ws();
      char close = c == '{' ? '}' : ']';
      if (eof()) peek_fail(c == '{' ? "EOF while parsing an object" : "EOF while parsing a list");
      if (peek() == close) {
        ++i_;
        node.end = last();
        return node;
      }
      Frame frame{std::move(node), Value()};
      if (c == '{') {
        // Room for the few members most objects have, taken at once instead of growing one,
        // two, four and eight: every growth moves the members made so far.
        frame.node.members.reserve(kMembersAhead);
        // An object's first member must start with a quoted key; "{1:2}" fails here at column 2.
        if (peek() != '"') peek_fail("key must be a string");
        frame.key = parse_key_and_colon();
      }
      stack.push_back(std::move(frame));
      *opened = true;
      return Value();
    }
    case '"':
      return parse_string();
    case 't':
    case 'f':
    case 'n':
      return parse_ident();
    default:
      if (c == '-' || (c >= '0' && c <= '9')) return parse_number();
      peek_fail("expected value");
  }
}

// Chooses the word from its first byte and matches the rest byte by byte, failing at the differing
// byte's column; in "[nulx]" that is 'x' at column 5. Only the word is consumed, so "truex" is
// left for the caller to reject.
Value Parser::parse_ident() {
  Value v;
  v.pos = here();
  std::string_view word = peek() == 't' ? "true" : peek() == 'f' ? "false" : "null";
  ++i_;
  for (size_t k = 1; k < word.size(); ++k) {
    if (eof()) last_fail("EOF while parsing a value");
    char c = s_[i_++];
    if (c != word[k]) last_fail("expected ident");
  }
  v.end = last();
  if (word == "null") {
    v.kind = ValueKind::Null;
  } else {
    v.kind = ValueKind::Bool;
    v.boolean = word == "true";
    v.text = word;
  }
  return v;
}

// Scans the JSON number grammar while accumulating the integer part. It keeps the exact source
// text and picks the kind: unsigned Integer, negative Integer, or Float parsed from that text.
Value Parser::parse_number() {
  Value v;
  v.pos = here();
  size_t start = i_;
  bool negative = false;
  if (peek() == '-') {
    negative = true;
    ++i_;
    if (eof()) peek_fail("EOF while parsing a value");
  }
  auto digit = [&]() { return !eof() && peek() >= '0' && peek() <= '9'; };
  if (!digit()) peek_fail("invalid number");
  bool overflow = false;
  uint64_t magnitude = 0;
  if (peek() == '0') {
    ++i_;
    // A zero may not be followed by more digits: "01" fails at the '1', column 2.
    if (digit()) peek_fail("invalid number");
  } else {
    while (digit()) {
      uint64_t d = static_cast<uint64_t>(peek() - '0');
      // Flags when magnitude*10 + d would exceed 2^64-1. 18446744073709551615 still fits, while
      // 18446744073709551616 sets the flag and is read as a Float.
      if (magnitude > (std::numeric_limits<uint64_t>::max() - d) / 10) overflow = true;
      magnitude = magnitude * 10 + d;
      ++i_;
    }
  }
  bool is_float = false;
  if (!eof() && peek() == '.') {
    is_float = true;
    ++i_;
    if (!digit()) peek_fail(eof() ? "EOF while parsing a value" : "invalid number");
    while (digit()) ++i_;
  }
  if (!eof() && (peek() == 'e' || peek() == 'E')) {
    is_float = true;
    ++i_;
    if (!eof() && (peek() == '+' || peek() == '-')) ++i_;
    if (!digit()) peek_fail(eof() ? "EOF while parsing a value" : "invalid number");
    while (digit()) ++i_;
  }
  v.text = std::string(s_.substr(start, i_ - start));
  v.end = last();
  if (!is_float && !overflow) {
    if (!negative) {
      v.kind = ValueKind::Integer;
      v.uint = magnitude;
      return v;
    }
    // -0 and magnitudes beyond the signed range become floats.
    constexpr uint64_t kMostNegative =
        static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + 1;
    // Magnitudes up to 2^63 fit: negating 9223372036854775808 in uint64 gives 2^63, which converts
    // to the most negative int64.
    if (magnitude != 0 && magnitude <= kMostNegative) {
      v.kind = ValueKind::Integer;
      v.negative = true;
      v.sint = static_cast<int64_t>(0 - magnitude);
      return v;
    }
  }
  v.kind = ValueKind::Float;
  // Only an infinite result fails, e.g. "1e999", and the error column is the number's last byte.
  v.number = std::strtod(v.text.c_str(), nullptr);
  if (std::isinf(v.number)) last_fail("number out of range");
  return v;
}

// Reads exactly four hex digits; a missing or non-hex byte fails at the column of the byte just
// read.
uint32_t Parser::hex4() {
  uint32_t n = 0;
  for (int k = 0; k < 4; ++k) {
    if (eof()) last_fail("EOF while parsing a string");
    const int d = hex_digit(s_[i_++]);
    if (d < 0) last_fail("invalid escape");
    n = n * 16 + static_cast<uint32_t>(d);
  }
  return n;
}

void Parser::append_escape(std::string& out) {
  if (eof()) last_fail("EOF while parsing a string");
  char c = s_[i_++];
  switch (c) {
    case '"':
      out += '"';
      return;
    case '\\':
      out += '\\';
      return;
    case '/':
      out += '/';
      return;
    case 'b':
      out += '\b';
      return;
    case 'f':
      out += '\f';
      return;
    case 'n':
      out += '\n';
      return;
    case 'r':
      out += '\r';
      return;
    case 't':
      out += '\t';
      return;
    case 'u': {
      uint32_t cp = hex4();
      if (cp >= 0xDC00 && cp <= 0xDFFF) last_fail("lone leading surrogate in hex escape");
      if (cp >= 0xD800 && cp <= 0xDBFF) {
        if (i_ + 1 >= s_.size() || s_[i_] != '\\' || s_[i_ + 1] != 'u') {
          if (eof()) last_fail("EOF while parsing a string");
          last_fail("unexpected end of hex escape");
        }
        i_ += 2;
        uint32_t low = hex4();
        if (low < 0xDC00 || low > 0xDFFF) last_fail("lone leading surrogate in hex escape");
        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
      }
      append_utf8(out, cp);
      return;
    }
    default:
      last_fail("invalid escape");
  }
}

// The length of the UTF-8 sequence at `p` (of `n` bytes), 0 when it is not valid.
size_t utf8_sequence(const unsigned char* p, size_t n) {
  unsigned char c = p[0];
  size_t len = 0;
  uint32_t cp = 0;
  if (c < 0x80) return 1;
  if ((c & 0xE0) == 0xC0) {
    len = 2;
    cp = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    len = 3;
    cp = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    len = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  if (n < len) return 0;
  for (size_t k = 1; k < len; ++k) {
    if ((p[k] & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (p[k] & 0x3F);
  }
  // Overlong forms, values past 0x10FFFF and surrogate values are refused; e.g. C0 80 decodes to 0
  // in two bytes and returns 0.
  if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) ||
      cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    return 0;
  }
  return len;
}

// Copies plain ASCII runs whole, expands escapes through append_escape, and copies a non-ASCII
// sequence only after utf8_sequence accepts it. Together these keep `text` valid UTF-8.
Value Parser::parse_string() {
  Value v(ValueKind::String);
  v.pos = here();
  ++i_;  // opening quote
  std::string out;
  while (true) {
    // A run of plain ASCII is taken at once; what ends it is looked at below.
    size_t run = i_;
    while (run < s_.size()) {
      unsigned char d = static_cast<unsigned char>(s_[run]);
      if (d < 0x20 || d >= 0x80 || d == '"' || d == '\\') break;
      ++run;
    }
    out.append(s_.substr(i_, run - i_));
    i_ = run;
    if (eof()) last_fail("EOF while parsing a string");
    unsigned char c = static_cast<unsigned char>(s_[i_]);
    if (c == '"') {
      ++i_;
      break;
    }
    if (c == '\\') {
      ++i_;
      append_escape(out);
      continue;
    }
    if (c < 0x20) {
      // Consumed before failing so the error names the control byte's own column.
      ++i_;
      last_fail("control character (\\u0000-\\u001F) found while parsing a string");
    }
    size_t len =
        utf8_sequence(reinterpret_cast<const unsigned char*>(s_.data()) + i_, s_.size() - i_);
    if (len == 0) {
      ++i_;
      last_fail("invalid unicode code point");
    }
    out.append(s_.substr(i_, len));
    i_ += len;
  }
  // `end` is the closing quote's column; `text` holds the decoded content without quotes.
  v.end = last();
  v.text = std::move(out);
  return v;
}

}  // namespace

Value parse_json_text(std::string_view text) { return Parser(text).parse(); }

namespace {

// Null and any other kind without a Value counterpart become Null; json_to_value passes only
// scalars here.
Value scalar_from_json(const nlohmann::json& j) {
  switch (j.type()) {
    case nlohmann::json::value_t::boolean:
      return make_bool(j.get<bool>());
    case nlohmann::json::value_t::number_unsigned:
      return make_uint(j.get<uint64_t>());
    case nlohmann::json::value_t::number_integer:
      return make_int(j.get<int64_t>());
    case nlohmann::json::value_t::number_float:
      return make_float(j.get<double>());
    case nlohmann::json::value_t::string:
      return make_string(j.get<std::string>());
    default:
      return Value(ValueKind::Null);
  }
}

}  // namespace

// Each Frame records how far iteration has gone in one container. A finished container is popped
// and added to its parent, under the key saved in parent.key for objects, while scalars are added
// at once. Keys follow the nlohmann object's iteration order, not any source text.
Value json_to_value(const nlohmann::json& json) {
  if (!json.is_array() && !json.is_object()) return scalar_from_json(json);
  struct Frame {
    const nlohmann::json* src;
    nlohmann::json::const_iterator it;
    Value node;
    std::string key;
  };
  std::vector<Frame> stack;
  auto open = [&](const nlohmann::json& j) {
    Frame f{&j, j.cbegin(), Value(j.is_array() ? ValueKind::Sequence : ValueKind::Mapping), {}};
    stack.push_back(std::move(f));
  };
  open(json);
  Value result;
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (f.it == f.src->cend()) {
      Value done = std::move(f.node);
      stack.pop_back();
      if (stack.empty()) {
        result = std::move(done);
        break;
      }
      Frame& parent = stack.back();
      if (parent.node.is_sequence()) {
        parent.node.items.push_back(std::move(done));
      } else {
        parent.node.members.emplace_back(make_string(std::move(parent.key)), std::move(done));
      }
      continue;
    }
    auto it = f.it++;
    const nlohmann::json& child = *it;
    std::string key = f.node.is_mapping() ? it.key() : std::string();
    if (child.is_array() || child.is_object()) {
      // The key is saved in the parent frame before open, because push_back may move the frames
      // and leave `f` dangling; each turn rereads stack.back().
      f.key = std::move(key);
      open(child);  // `f` may dangle from here on
      continue;
    }
    if (f.node.is_sequence()) {
      f.node.items.push_back(scalar_from_json(child));
    } else {
      f.node.members.emplace_back(make_string(std::move(key)), scalar_from_json(child));
    }
  }
  return result;
}

nlohmann::json value_to_json(const Value& value) {
  Reader r;
  r.dialect = Dialect::JsonTree;
  r.depth = std::numeric_limits<int>::min() / 2;  // no depth limit here
  return read_json(r, value);
}

void append_json_string(std::string& out, std::string_view s) {
  out += '"';
  // The runs between characters to escape are copied whole.
  size_t run = 0;
  for (size_t at = 0; at < s.size(); ++at) {
    const auto c = static_cast<unsigned char>(s[at]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s.data() + run, at - run);
    run = at + 1;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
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
      default:
        out += fmt::format("\\u{:04x}", c);
    }
  }
  out.append(s.data() + run, s.size() - run);
  out += '"';
}

}  // namespace tolvex::common
