#include "tool/report/page_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "common/fs.hpp"
#include "tests/support/test_support.hpp"

namespace tolvex::report::page_file {
namespace {

using testing::TempDir;

size_t entries(const stdfs::path& dir) {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : stdfs::directory_iterator(dir)) ++n;
  return n;
}

// A page written in pieces replaces the old one whole, keeping its mode; one that is dropped
// before it is committed leaves the old page as it was and no temp file.
TEST(PageFile, ReplacesWholeOrNotAtAll) {
  TempDir dir;
  stdfs::path path = dir.write("phases.html", "old");
  ::chmod(path.c_str(), 0640);
  {
    PageFile page;
    open(page, path);
    append(page, std::string(3 << 20, 'x'));  // more than one piece reaches the temp file
    EXPECT_EQ(entries(dir.path()), 2u);
  }
  EXPECT_EQ(common::fs::read_bytes(path), "old");
  EXPECT_EQ(entries(dir.path()), 1u);

  PageFile page;
  open(page, path);
  append(page, "<!DOCTYPE html>");
  append(page, "<p>new</p>");
  commit(page);
  EXPECT_EQ(common::fs::read_bytes(path), "<!DOCTYPE html><p>new</p>");
  EXPECT_EQ(entries(dir.path()), 1u);
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
}

}  // namespace
}  // namespace tolvex::report::page_file
