#include "common/fs.hpp"

#include <gtest/gtest.h>

#include "common/error.hpp"
#include "tests/support/test_support.hpp"

namespace tolvex::common::fs {
namespace {

TEST(Fs, Utf8LossyReplacesMaximalInvalidParts) {
  struct Case {
    std::string in, out;
  };
  std::vector<Case> cases = {
      {"plain", "plain"},
      {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
      {"\xE2\x82", "\xEF\xBF\xBD"},               // truncated sequence: one replacement
      {"\xE2\x82" "A", "\xEF\xBF\xBD" "A"},
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate: each byte
      {"\xC3\xA9", "\xC3\xA9"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8_lossy(c.in), c.out);
    EXPECT_EQ(is_valid_utf8(c.in), c.in == c.out);
  }
}

TEST(Fs, AtomicWriteReplacesWholeFile) {
  testing::TempDir dir;
  auto p = dir.write("f.txt", "old content");
  write_file_atomic(p, "new");
  EXPECT_EQ(read_bytes(p), "new");
  // No temporary file is left behind.
  int entries = 0;
  for (auto& e : stdfs::directory_iterator(dir.path())) { (void)e; ++entries; }
  EXPECT_EQ(entries, 1);
  EXPECT_THROW(write_file_atomic(dir.path() / "missing" / "f", "x"), Error);
}

}  // namespace
}  // namespace tolvex::common::fs
