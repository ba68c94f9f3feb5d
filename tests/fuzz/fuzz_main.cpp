// The libFuzzer program of one target, chosen at build time by TOLVEX_FUZZ_TARGET (the
// name of its entry function in fuzz_targets.hpp).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "tests/fuzz/fuzz_targets.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tolvex::fuzz::TOLVEX_FUZZ_TARGET(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
