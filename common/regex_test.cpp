#include "common/regex.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/error.hpp"

namespace tolvex::common {
namespace {

// Group 1 of every match, in order.
std::vector<std::string> firsts(std::string_view pattern, std::string_view subject) {
  std::vector<std::string> out;
  for (const auto& m : regex_find_all(compile_regex(pattern), subject)) {
    out.emplace_back(m.group(subject, 1));
  }
  return out;
}

TEST(Regex, FindAllGivesGroupsAndPositionsInOrder) {
  std::string_view text = "a=1, bb=22, c=";
  auto matches = regex_find_all(compile_regex(R"((\w+)=(\d+)?)"), text);
  ASSERT_EQ(matches.size(), 3u);
  EXPECT_EQ(matches[0].start(), 0u);
  EXPECT_EQ(matches[0].end(), 3u);
  EXPECT_EQ(matches[1].group(text, 1), "bb");
  EXPECT_EQ(matches[1].group(text, 2), "22");
  EXPECT_EQ(matches[1].start(), 5u);
  // An optional group that took no part is reported as unmatched, not as an empty match.
  ASSERT_EQ(matches[2].groups.size(), 3u);
  EXPECT_TRUE(matches[2].groups[1].matched);
  EXPECT_FALSE(matches[2].groups[2].matched);
  EXPECT_EQ(matches[2].group(text, 2), "");
}

TEST(Regex, UnicodeClassesAndInlineFlags) {
  struct Case {
    std::string pattern, subject;
    std::vector<std::string> want;
  };
  std::vector<Case> cases = {
      // \b is a Unicode word boundary: "é" is a word character, so no boundary before "it".
      {R"(\b(it)\()", "éit( fit( it(", {"it"}},
      {R"(\b(\w+)\b)", "über straße", {"über", "straße"}},
      // \s takes Unicode white space (no-break space, ideographic space).
      {R"(x\s+(y))", "x\u00a0y x\u3000y", {"y", "y"}},
      // Inline case-insensitive and multi-line flags.
      {R"((?i)(project))", "PROJECT Project", {"PROJECT", "Project"}},
      {R"((?m)^(\w+))", "one\ntwo", {"one", "two"}},
      {R"(^(\w+))", "one\ntwo", {"one"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(firsts(c.pattern, c.subject), c.want) << c.pattern << " on " << c.subject;
  }
}

TEST(Regex, EmptyMatchesAdvanceByWholeCharacters) {
  std::string_view text = "aé";
  auto matches = regex_find_all(compile_regex("x*"), text);
  std::vector<size_t> starts;
  for (const auto& m : matches) starts.push_back(m.start());
  EXPECT_EQ(starts, (std::vector<size_t>{0, 1, 3}));
  // A non-empty match right after an empty one is still found.
  auto ab = regex_find_all(compile_regex("a*"), "baa");
  ASSERT_EQ(ab.size(), 3u);
  EXPECT_EQ(ab[1].start(), 1u);
  EXPECT_EQ(ab[1].end(), 3u);
}

TEST(Regex, FindStartsAtOffsetAndSurvivesInvalidUtf8) {
  Regex re = compile_regex(R"(\{)");
  std::string text = "{ a { b";
  auto m = regex_find(re, text, 1);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->start(), 4u);
  EXPECT_FALSE(regex_find(re, text, 5));
  EXPECT_FALSE(regex_find(re, text, 99));
  std::string bad = "\xff\xfe name(\"x\")";
  EXPECT_EQ(firsts(R"re(name\("(\w+)"\))re", bad), std::vector<std::string>{"x"});
}

TEST(Regex, BadPatternIsAnError) {
  try {
    compile_regex("(unclosed");
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(e.message().rfind("regex parse error: ", 0), 0u) << e.message();
  }
}

}  // namespace
}  // namespace tolvex::common
