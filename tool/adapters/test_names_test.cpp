/*
 * Checks make_names_unique on plain name lists: named builds results that carry only a name, and
 * names_of reads the names back after the call.
 */
#include "tool/adapters/test_names.hpp"

#include <gtest/gtest.h>

namespace tolvex::adapters {
namespace {

std::vector<common::TestResult> named(const std::vector<std::string>& names) {
  std::vector<common::TestResult> tests;
  for (const auto& n : names) {
    common::TestResult t;
    t.name = n;
    tests.push_back(t);
  }
  return tests;
}

std::vector<std::string> names_of(const std::vector<common::TestResult>& tests) {
  std::vector<std::string> out;
  for (const auto& t : tests) out.push_back(t.name);
  return out;
}

TEST(MakeNamesUnique, KeepsUniqueNamesQualifiesRepeatsAndNumbersTheRest) {
  struct Case {
    std::string label;
    std::vector<std::string> names;
    std::vector<std::string> qualified;
    std::vector<std::string> expected;
    size_t warnings;
  };
  // In "qualified apart" only tests::parses repeats, so other keeps its plain name. In "same file
  // twice" two qualified forms still clash, and the second gets " #2".
  const Case cases[] = {
      {"unique", {"a", "b"}, {"t::a", "t::b"}, {"a", "b"}, 0},
      {"qualified apart",
       {"tests::parses", "tests::parses", "other", "tests::parses"},
       {"lib::tests::parses", "it_a::tests::parses", "lib::other", "it_b::tests::parses"},
       {"lib::tests::parses", "it_a::tests::parses", "other", "it_b::tests::parses"},
       1},
      {"same file twice",
       {"x", "x", "x"},
       {"f.ts > x", "f.ts > x", "g.ts > x"},
       {"f.ts > x", "f.ts > x #2", "g.ts > x"},
       1},
      {"no qualifier", {"x", "x"}, {"", ""}, {"x", "x #2"}, 1},
      {"suffix never steals a name", {"x", "x", "x #2"}, {"", "", ""}, {"x", "x #3", "x #2"}, 1},
  };
  for (const Case& c : cases) {
    auto tests = named(c.names);
    // The kind passed only shapes the warning text, which the next test checks; here just the
    // count of warnings matters.
    auto warnings = make_names_unique(tests, c.qualified, "file");
    EXPECT_EQ(names_of(tests), c.expected) << c.label;
    EXPECT_EQ(warnings.size(), c.warnings) << c.label;
  }
}

TEST(MakeNamesUnique, WarningNamesTheRepeatedName) {
  auto tests = named({"tests::parses", "tests::parses"});
  auto warnings = make_names_unique(tests, {"a::tests::parses", "b::tests::parses"}, "test target");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0],
            "test name `tests::parses` is used by 2 tests; told apart by their test target");
}

}  // namespace
}  // namespace tolvex::adapters
