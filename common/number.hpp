#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace tolvex::common {

/// Reads a whole number from text files: one or more decimal digits after one optional "+".
/// Fails with "cannot parse integer from empty string", "invalid digit found in string" (any
/// other character, a lone sign and a "-" included) or "number too large to fit in target
/// type", whichever the digits meet first from the left. No blank is allowed anywhere.
uint64_t parse_u64(std::string_view text);
/// The same for values that must fit in 32 bits unsigned.
uint32_t parse_u32(std::string_view text);

/// `parse_u64` for lenient readers: nothing instead of an error.
std::optional<uint64_t> try_parse_u64(std::string_view text);
/// `parse_u32` for lenient readers: nothing instead of an error.
std::optional<uint32_t> try_parse_u32(std::string_view text);

/// Reads a decimal floating-point number the way text reports write durations: an optional
/// sign, then digits with an optional fraction (".5" and "5." too) and exponent, or "inf",
/// "infinity" and "nan" in any letter case. Nothing else may stand around it. Fails with
/// "cannot parse float from empty string" or "invalid float literal".
double parse_f64(std::string_view text);

}  // namespace tolvex::common
