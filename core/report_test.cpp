/*
 * Tests read_all_records on temporary report directories. A table pairs file layouts with either
 * the expected records or part of the expected error message. Further tests check that files are
 * joined in whatever order the directory listing yields, and the error for a file standing where
 * the directory belongs.
 */
#include "core/report.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "tests/support/test_support.hpp"

namespace tolvex::core {
namespace {

using nlohmann::json;

TEST(Report, RecordFilesTable) {
  struct Case {
    const char* what;
    std::map<std::string, std::string> files;  // relative to the reports directory
    std::vector<json> records;                 // expected, when no error
    std::optional<std::string> error;          // a part of the expected message
  };
  // Of the extension cases only a.jsonl is read: c.JSONL fails on letter case, .jsonl on its
  // leading dot, d.jsonl.bak on its last extension, and sub/e.jsonl is not directly in the
  // directory.
  std::vector<Case> cases = {
      {"no integration directory", {{"other/a.jsonl", "{\"x\":1}\n"}}, {}, std::nullopt},
      {"only the exact extension counts",
       {{"integration/a.jsonl", "{\"f\":\"a\"}\n"},
        {"integration/b.json", "{\"f\":\"b\"}\n"},
        {"integration/c.JSONL", "{\"f\":\"c\"}\n"},
        {"integration/.jsonl", "{\"f\":\"hidden\"}\n"},
        {"integration/d.jsonl.bak", "{\"f\":\"d\"}\n"},
        {"integration/sub/e.jsonl", "{\"f\":\"e\"}\n"}},
       {json{{"f", "a"}}},
       std::nullopt},
      {"blank lines, blanks, CR LF and a last line without end",
       {{"integration/r.jsonl",
         "\n{\"n\":1}\r\n   \r\n\t\n\xE3\x80\x80\n  [1, 2]  \r\n\"text\"\n{\"n\":2}"}},
       {json{{"n", 1}}, json::array({1, 2}), json("text"), json{{"n", 2}}},
       std::nullopt},
      {"an empty file", {{"integration/e.jsonl", ""}}, {}, std::nullopt},
      {"a line that is not JSON fails the whole read",
       {{"integration/r.jsonl", "{\"n\":1}\nnot json\n{\"n\":2}\n"}},
       {},
       "parse error"},
      {"two values on one line", {{"integration/r.jsonl", "{} {}\n"}}, {}, "parse error"},
      {"a file that is not UTF-8", {{"integration/r.jsonl", "\"\xFF\"\n"}}, {}, "UTF-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing::TempDir dir;
    // Each case writes into its own temporary directory, so no case sees another's files.
    for (const auto& [rel, text] : c.files) dir.write(rel, text);
    if (!c.error) {
      EXPECT_EQ(read_all_records(dir.path()), c.records);
      continue;
    }
    try {
      read_all_records(dir.path());
      ADD_FAILURE() << "read succeeded";
    } catch (const common::Error& e) {
      // A chain of one entry shows the message comes from the system or the JSON reader with no
      // added context.
      EXPECT_EQ(e.chain().size(), 1u) << e.joined();
      EXPECT_NE(e.message().find(*c.error), std::string::npos) << e.message();
    }
  }
}

TEST(Report, FilesFollowEachOtherInListingOrder) {
  testing::TempDir dir;
  dir.write("integration/one.jsonl", "1\n2\n");
  dir.write("integration/two.jsonl", "3\n4\n");
  std::vector<json> want;
  // The expectation is built from the same kind of listing the code walks, since that order is not
  // sorted and can differ between file systems.
  for (const auto& e : std::filesystem::directory_iterator(dir.path() / "integration")) {
    if (e.path().filename() == "one.jsonl") want.insert(want.end(), {1, 2});
    if (e.path().filename() == "two.jsonl") want.insert(want.end(), {3, 4});
  }
  EXPECT_EQ(read_all_records(dir.path()), want);
}

TEST(Report, UnreadableIntegrationDirectoryIsAnError) {
  testing::TempDir dir;
  // A file in place of the directory: its metadata reads, its listing does not.
  dir.write("integration", "");
  try {
    read_all_records(dir.path());
    ADD_FAILURE() << "read succeeded";
  } catch (const common::Error& e) {
    // The whole text is compared, so the message is the OS text alone, with no prefix.
    EXPECT_EQ(e.message(), "Not a directory (os error 20)");
  }
}

}  // namespace
}  // namespace tolvex::core
