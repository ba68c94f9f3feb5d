/*
 * Parses unsigned decimal integers and decimal floats from text, throwing `Error` with fixed
 * messages. The integer readers share `scan`, which checks characters and overflow against a
 * caller-given maximum in one left-to-right pass. The throwing readers turn its fault into a
 * message, and the lenient ones turn it into an empty optional. The float reader checks its
 * grammar by hand and leaves only the conversion to `strtod`.
 */
#include "common/number.hpp"

#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>

#include "common/error.hpp"

namespace tolvex::common {

namespace {

enum class ParseFault { None, Empty, InvalidDigit, TooLarge };

// Scans left to right and stops at the first fault, the way the messages are ordered:
// an overflow met before a bad character is reported as the overflow.
ParseFault scan(std::string_view text, uint64_t max, uint64_t& out) {
  if (text.empty()) return ParseFault::Empty;
  std::string_view digits = text;
  if (digits.front() == '+') {
    digits.remove_prefix(1);
    // A lone "+" counts as a bad digit, not as empty text.
    if (digits.empty()) return ParseFault::InvalidDigit;
  }
  uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return ParseFault::InvalidDigit;
    uint64_t d = static_cast<uint64_t>(c - '0');
    // value * 10 + d fits under max exactly when value <= (max - d) / 10. With the 32-bit max
    // 4294967295 and value 429496729, d = 5 gives 429496729 (kept, result 4294967295). d = 6 gives
    // 429496728, so it is too large.
    if (value > (max - d) / 10) return ParseFault::TooLarge;
    value = value * 10 + d;
  }
  out = value;
  return ParseFault::None;
}

uint64_t parse_or_throw(std::string_view text, uint64_t max) {
  uint64_t value = 0;
  switch (scan(text, max, value)) {
    case ParseFault::None: return value;
    case ParseFault::Empty: throw Error("cannot parse integer from empty string");
    case ParseFault::InvalidDigit: throw Error("invalid digit found in string");
    case ParseFault::TooLarge: throw Error("number too large to fit in target type");
  }
  return value;
}

}  // namespace

uint64_t parse_u64(std::string_view text) {
  return parse_or_throw(text, std::numeric_limits<uint64_t>::max());
}

uint32_t parse_u32(std::string_view text) {
  // `scan` was bounded by the 32-bit maximum, so the cast drops no bits.
  return static_cast<uint32_t>(parse_or_throw(text, std::numeric_limits<uint32_t>::max()));
}

std::optional<uint64_t> try_parse_u64(std::string_view text) {
  uint64_t value = 0;
  if (scan(text, std::numeric_limits<uint64_t>::max(), value) != ParseFault::None) return {};
  return value;
}

std::optional<uint32_t> try_parse_u32(std::string_view text) {
  uint64_t value = 0;
  if (scan(text, std::numeric_limits<uint32_t>::max(), value) != ParseFault::None) return {};
  return static_cast<uint32_t>(value);
}

double parse_f64(std::string_view text) {
  if (text.empty()) throw Error("cannot parse float from empty string");
  std::string_view body = text;
  bool negative = false;
  // Unlike the integer readers, a "-" is accepted here.
  if (body.front() == '+' || body.front() == '-') {
    negative = body.front() == '-';
    body.remove_prefix(1);
  }
  auto named = [&](std::string_view word) {
    // Compares case-insensitively by lowering ASCII capitals of `body` only, so each `word` must
    // be given in lower case.
    if (body.size() != word.size()) return false;
    for (size_t i = 0; i < word.size(); ++i) {
      char c = body[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != word[i]) return false;
    }
    return true;
  };
  if (named("inf") || named("infinity")) {
    return negative ? -std::numeric_limits<double>::infinity()
                    : std::numeric_limits<double>::infinity();
  }
  // A sign before "nan" is dropped: the result is the same quiet NaN.
  if (named("nan")) return std::numeric_limits<double>::quiet_NaN();
  auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
  size_t i = 0;
  size_t int_digits = 0;
  while (i < body.size() && is_digit(body[i])) ++i, ++int_digits;
  size_t frac_digits = 0;
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (i < body.size() && is_digit(body[i])) ++i, ++frac_digits;
  }
  // At least one digit must stand on either side of the point: "." fails, while ".5" and "5."
  // pass.
  if (int_digits + frac_digits == 0) throw Error("invalid float literal");
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
    size_t exp_digits = 0;
    while (i < body.size() && is_digit(body[i])) ++i, ++exp_digits;
    // An exponent mark needs digits after its optional sign, so "1e" and "1e+" fail.
    if (exp_digits == 0) throw Error("invalid float literal");
  }
  if (i != body.size()) throw Error("invalid float literal");
  // The grammar is checked above; strtod only converts (and gives infinity past the range).
  std::string copy(text);
  // The view need not end in a null character, so a copy gives `strtod` a C string. The sign is
  // still in it, so a leading "-" comes through.
  return std::strtod(copy.c_str(), nullptr);
}

}  // namespace tolvex::common
