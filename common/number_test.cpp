#include "common/number.hpp"

#include <gtest/gtest.h>

#include "common/error.hpp"

namespace tolvex::common {
namespace {

TEST(Number, ParsesDigitsOrNamesTheFirstFault) {
  struct Case {
    std::string text;
    std::optional<uint64_t> value;
    std::string message;
  };
  std::vector<Case> cases = {
      {"0", 0, ""},
      {"+42", 42, ""},
      {"007", 7, ""},
      {"18446744073709551615", UINT64_MAX, ""},
      {"", {}, "cannot parse integer from empty string"},
      {"+", {}, "invalid digit found in string"},
      {"-", {}, "invalid digit found in string"},
      {"-1", {}, "invalid digit found in string"},
      {"++1", {}, "invalid digit found in string"},
      {" 1", {}, "invalid digit found in string"},
      {"1 ", {}, "invalid digit found in string"},
      {"1a", {}, "invalid digit found in string"},
      {"18446744073709551616", {}, "number too large to fit in target type"},
      // The overflow is met before the bad character.
      {"99999999999999999999x", {}, "number too large to fit in target type"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(try_parse_u64(c.text), c.value);
    if (c.value) {
      EXPECT_EQ(parse_u64(c.text), *c.value);
    } else {
      try {
        parse_u64(c.text);
        ADD_FAILURE() << "no error";
      } catch (const Error& e) {
        EXPECT_EQ(e.chain(), std::vector<std::string>{c.message});
      }
    }
  }
}

TEST(Number, ThirtyTwoBitLimit) {
  EXPECT_EQ(try_parse_u32("4294967295"), 4294967295u);
  EXPECT_EQ(try_parse_u32("4294967296"), std::nullopt);
  EXPECT_THROW(parse_u32("4294967296"), Error);
}

}  // namespace
}  // namespace tolvex::common
