/*
 * Table test checking that `parse_test_name` and `match_test_name` agree on each name: an accepted
 * name gives the same `TestId` from both, while a rejected name gives nothing from the matcher and
 * a one-entry error from the parser whose message ends with the expected tail.
 */
#include "core/naming.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "common/error.hpp"

namespace tolvex::core {
namespace {

// Single braces here, because these are compared literally with the formatted message text, not
// passed to a formatter.
constexpr const char* kEnd =
    "must end with `_test`; expected {project}_project_{suite}_suite_{test}_test";
constexpr const char* kMatch = "must match {project}_project_{suite}_suite_{test}_test";

TEST(Naming, ParseTestNameTable) {
  struct Case {
    std::string name;
    // message_tail is read only for rejected names; it is the part after "tolvex-test name
    // `<name>` ".
    std::optional<TestId> id;  // nothing: the name is rejected
    const char* message_tail = nullptr;
  };
  // full_name is left empty in the expected ids and filled in from the case's name in the loop.
  std::vector<Case> cases = {
      {"shop_project_cart_suite_add_item_test", TestId{"shop", "cart", "add_item", ""}},
      // The first "_project_" and the last "_suite_" split the name.
      {"a_project_b_project_c_suite_d_test", TestId{"a", "b_project_c", "d", ""}},
      {"a_project_b_suite_c_suite_d_test", TestId{"a", "b_suite_c", "d", ""}},
      {"a_project_b_suite_c_project_d_test", TestId{"a", "b", "c_project_d", ""}},
      // "_suite_test" at the end: the suffix is not part of the stem, so the test part is empty.
      {"a_project_b_suite_test", std::nullopt, kMatch},
      {"a_project__suite_c_test", std::nullopt, kMatch},
      {"a_project_b_suite__test", std::nullopt, kMatch},
      {"_project_b_suite_c_test", std::nullopt, kMatch},
      {"a_project_suite_c_test", std::nullopt, kMatch},
      {"a_suite_b_project_c_test", std::nullopt, kMatch},
      {"_test", std::nullopt, kMatch},
      {"a_project_b_suite_c_Test", std::nullopt, kEnd},
      {"a_project_b_suite_c_tests", std::nullopt, kEnd},
      {"test", std::nullopt, kEnd},
      {"", std::nullopt, kEnd},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.id) {
      TestId want = *c.id;
      // The expected full name is the whole input, suffix included.
      want.full_name = c.name;
      EXPECT_EQ(parse_test_name(c.name), want);
      EXPECT_EQ(match_test_name(c.name), want);
      continue;
    }
    // A rejected name is checked through both functions, so neither can accept what the other
    // refuses.
    EXPECT_EQ(match_test_name(c.name), std::nullopt);
    try {
      parse_test_name(c.name);
      ADD_FAILURE() << "accepted";
    } catch (const common::Error& e) {
      // One entry in the chain: the parser adds no context around its message.
      EXPECT_EQ(e.chain().size(), 1u);
      EXPECT_EQ(e.message(), "tolvex-test name `" + c.name + "` " + c.message_tail);
    }
  }
}

}  // namespace
}  // namespace tolvex::core
