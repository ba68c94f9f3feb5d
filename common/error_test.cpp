/*
 * Checks the `format_fatal` layouts for no cause, one cause and several causes, including indented
 * continuation lines and a two-digit cause number. Also checks that `with_context` turns a
 * filesystem error into a two-line chain and that nested contexts stack outermost first.
 */
#include "common/error.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace tolvex::common {
namespace {

TEST(Error, FatalFormatByNumberOfCauses) {
  struct Case {
    std::vector<std::string> chain;
    std::string printed;
  };
  std::vector<Case> cases = {
      {{"boom"}, "Error: boom\n"},
      {{"read x", "No such file"}, "Error: read x\n\nCaused by:\n    No such file\n"},
      {{"read x", "two\nlines"}, "Error: read x\n\nCaused by:\n    two\n    lines\n"},
      {{"a", "b", "c\nd"}, "Error: a\n\nCaused by:\n    0: b\n    1: c\n       d\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_fatal(Error(c.chain)), c.printed);
  std::vector<std::string> many = {"top"};
  // Eleven causes make the last index 10, which tests the right alignment within five columns.
  for (int i = 0; i < 11; ++i) many.push_back("c");
  EXPECT_NE(format_fatal(Error(many)).find("\n   10: c\n"), std::string::npos);
}

TEST(Error, ContextWrapsSystemErrors) {
  try {
    with_context("read /nope", [] {
      return std::filesystem::file_size("/definitely/not/here");
    });
    // This is reached only if file_size did not throw.
    FAIL();
  } catch (const Error& e) {
    ASSERT_EQ(e.chain().size(), 2u);
    EXPECT_EQ(e.chain()[0], "read /nope");
    // The filesystem_error's what() would include the paths; to_error keeps just the code's
    // message.
    EXPECT_EQ(e.chain()[1], "No such file or directory (os error 2)");
    EXPECT_EQ(e.joined(), "read /nope: No such file or directory (os error 2)");
  }
  try {
    // The inner call puts "inner" in front of "root" and rethrows the same Error; the outer call
    // then puts "outer" in front of both.
    with_context("outer", [] { with_context("inner", [] { throw Error("root"); }); });
  } catch (const Error& e) {
    EXPECT_EQ(e.chain(), (std::vector<std::string>{"outer", "inner", "root"}));
  }
}

}  // namespace
}  // namespace tolvex::common
