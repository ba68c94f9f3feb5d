// The libFuzzer program of one target, chosen at build time by TOLVEX_FUZZ_TARGET (the name
// of its directory under tests/fuzz/, as listed by `targets()`).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "tests/fuzz/fuzz_targets.hpp"

namespace {

void (*entry())(std::string_view) {
  static void (*run)(std::string_view) = [] {
    for (const auto& target : tolvex::fuzz::targets()) {
      if (target.name == TOLVEX_FUZZ_TARGET) return target.run;
    }
    std::fprintf(stderr, "no fuzz target %s\n", TOLVEX_FUZZ_TARGET);
    std::abort();
  }();
  return run;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  entry()(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
