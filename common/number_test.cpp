/*
 * Checks the readers of number.hpp against tables of inputs. Each integer case must give one value
 * from both the throwing and the lenient reader, or else one message naming the first fault met.
 * Float cases are compared by value, or by the joined message of the error. Named values and
 * out-of-range exponents are checked at the end.
 */
#include "common/number.hpp"

#include <gtest/gtest.h>

#include <cmath>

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
    // The lenient reader must fail on exactly the inputs that make the throwing one throw.
    EXPECT_EQ(try_parse_u64(c.text), c.value);
    if (c.value) {
      EXPECT_EQ(parse_u64(c.text), *c.value);
    } else {
      try {
        parse_u64(c.text);
        ADD_FAILURE() << "no error";
      } catch (const Error& e) {
        // Exactly one message is expected, so the error must carry nothing beyond the fault
        // itself.
        EXPECT_EQ(e.chain(), std::vector<std::string>{c.message});
      }
    }
  }
}

TEST(Number, ThirtyTwoBitLimit) {
  // The largest 32-bit value passes; one more trips the overflow check.
  EXPECT_EQ(try_parse_u32("4294967295"), 4294967295u);
  EXPECT_EQ(try_parse_u32("4294967296"), std::nullopt);
  EXPECT_THROW(parse_u32("4294967296"), Error);
}

TEST(Number, FloatsOrTheirMessage) {
  struct Case {
    const char* text;
    double value;  // checked when message is empty
    const char* message;
  };
  // "0x10" fails at the "x" after a valid "0". `EXPECT_DOUBLE_EQ` holds -0.0 and 0.0 equal, so the
  // "-0" case does not test the sign.
  const Case cases[] = {
      {"0.0015", 0.0015, ""},  {"1e3", 1000.0, ""},    {"+2.5", 2.5, ""},
      {".5", 0.5, ""},         {"5.", 5.0, ""},        {"-0", -0.0, ""},
      {"1E-2", 0.01, ""},      {"", 0, "cannot parse float from empty string"},
      {"abc", 0, "invalid float literal"},             {"1,5", 0, "invalid float literal"},
      {".", 0, "invalid float literal"},               {"1e", 0, "invalid float literal"},
      {" 1", 0, "invalid float literal"},              {"0x10", 0, "invalid float literal"},
      {"+", 0, "invalid float literal"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // An empty message marks a case that must parse.
    if (*c.message == '\0') {
      EXPECT_DOUBLE_EQ(parse_f64(c.text), c.value);
    } else {
      try {
        parse_f64(c.text);
        ADD_FAILURE() << "no error";
      } catch (const Error& e) {
        EXPECT_EQ(e.joined(), c.message);
      }
    }
  }
  EXPECT_TRUE(std::isinf(parse_f64("-Infinity")));
  EXPECT_TRUE(std::isnan(parse_f64("NaN")));
  // "1e999" passes the grammar check, and `strtod` turns the out-of-range value into infinity.
  EXPECT_TRUE(std::isinf(parse_f64("1e999")));
}

}  // namespace
}  // namespace tolvex::common
