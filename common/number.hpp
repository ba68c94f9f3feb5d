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

}  // namespace tolvex::common
