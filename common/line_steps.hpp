#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

/// Sequences of line numbers with one flag each, held in a byte or two per line: the steps
/// between them, each step with its flag. Coverage marks are kept this way while a run holds
/// many files' lines at once.
namespace tolvex::common::line_steps {

/// One step and its flag.
struct Step {
  uint64_t step = 0;
  bool flag = false;
};

/// Appends one step to `out`. Its first byte holds the flag (bit 6), the low six bits of the
/// step and, in bit 7, whether more bytes follow; each further byte holds seven more bits.
inline void append(std::string& out, uint64_t step, bool flag) {
  out += static_cast<char>((flag ? 0x40 : 0) | (step & 0x3F) | (step >> 6 ? 0x80 : 0));
  step >>= 6;
  while (step) {
    out += static_cast<char>((step & 0x7F) | (step >> 7 ? 0x80 : 0));
    step >>= 7;
  }
}

/// The step that starts at `at` in `bytes`, moving `at` past it.
inline Step next(std::string_view bytes, size_t& at) {
  auto byte = static_cast<uint8_t>(bytes[at++]);
  Step out{static_cast<uint64_t>(byte & 0x3F), (byte & 0x40) != 0};
  for (int shift = 6; (byte & 0x80) && at < bytes.size(); shift += 7) {
    byte = static_cast<uint8_t>(bytes[at++]);
    out.step |= static_cast<uint64_t>(byte & 0x7F) << shift;
  }
  return out;
}

/// The bit of a step's first byte that holds its flag.
constexpr uint8_t kFlagBit = 0x40;

/// Whether every step of `bytes` takes one byte, as the steps between nearby lines do: each
/// byte is then the start of a step.
inline bool one_byte_steps(std::string_view bytes) {
  uint8_t any = 0;
  for (char c : bytes) any |= static_cast<uint8_t>(c);
  return (any & 0x80) == 0;
}

/// Calls `start(i)` with the place of each step's first byte in `bytes`, in order, so that a
/// step's flag can be read or set without the step itself; `start` may change that bit.
template <class Start>
void for_each_step_start(std::string_view bytes, Start&& start) {
  // Nearly every source's lines lie close together: then each byte starts a step, and the
  // walk is a plain loop.
  if (one_byte_steps(bytes)) {
    for (size_t i = 0; i < bytes.size(); ++i) start(i);
    return;
  }
  for (size_t i = 0; i < bytes.size();) {
    start(i);
    next(bytes, i);
  }
}

/// A signed distance as a step: 0, -1, 1, -2, 2 ... as 0, 1, 2, 3, 4 ...
inline uint64_t step_of(int64_t distance) {
  return (static_cast<uint64_t>(distance) << 1) ^ static_cast<uint64_t>(distance >> 63);
}

/// The signed distance of a step made by `step_of`.
inline int64_t distance_of(uint64_t step) {
  return static_cast<int64_t>(step >> 1) ^ -static_cast<int64_t>(step & 1);
}

}  // namespace tolvex::common::line_steps
