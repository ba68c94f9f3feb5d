/*
 * Tests of the file helpers in `common/fs.hpp`, each in its own temporary directory. They check
 * lossy UTF-8 repair against the validity test, and atomic writes that leave no temporary file and
 * replace links and FIFOs. They check the permission bits of new files written from many threads,
 * opening only regular files without blocking, and telling directories apart by device and inode.
 */
#include "common/fs.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "common/error.hpp"
#include "tests/support/process_support.hpp"
#include "tests/support/test_support.hpp"

namespace tolvex::common::fs {
namespace {

TEST(Fs, Utf8LossyReplacesMaximalInvalidParts) {
  struct Case {
    std::string in, out;
  };
  std::vector<Case> cases = {
      {"plain", "plain"},
      {"a\xFF"
       "b",
       "a\xEF\xBF\xBD"
       "b"},
      {"\xE2\x82", "\xEF\xBF\xBD"},  // truncated sequence: one replacement
      {"\xE2\x82"
       "A",
       "\xEF\xBF\xBD"
       "A"},
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate: each byte
      {"\xC3\xA9", "\xC3\xA9"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8_lossy(c.in), c.out);
    // An input counts as valid exactly when lossy repair leaves it unchanged, so each case tests
    // both functions.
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
  for (auto& e : stdfs::directory_iterator(dir.path())) {
    (void)e;
    ++entries;
  }
  EXPECT_EQ(entries, 1);
  // No parent directory is created, so a missing one makes the write throw.
  EXPECT_THROW(write_file_atomic(dir.path() / "missing" / "f", "x"), Error);
}

// New files get 0666 less the umask, also when several threads write at once, and writing
// never changes the umask (setting it to read it would, for a moment, for every thread).
TEST(Fs, NewFilesWrittenFromManyThreadsGetTheUmasksMode) {
  testing::TempDir dir;
  // The umask is changed only in a child process, so the runner's other threads and files never
  // see it.
  int status = testing::in_child_process([&] {
    ::umask(027);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < 100; ++i) {
          stdfs::path p = dir.path() / ("f" + std::to_string(t) + "-" + std::to_string(i));
          // Odd iterations use the unsynced write and even ones the atomic write, so both run at
          // once.
          if (i % 2) {
            write_file_replaced(p, "x");
          } else {
            write_file_atomic(p, "x");
          }
        }
      });
    }
    for (auto& thread : threads) thread.join();
    int wrong = 0;
    for (const auto& e : stdfs::directory_iterator(dir.path())) {
      struct stat st{};
      ::stat(e.path().c_str(), &st);
      // With umask 027, 0666 less 027 is 0640.
      if ((st.st_mode & 07777) != 0640) ++wrong;
    }
    // `umask(0)` returns the previous mask, which must still be 027; the child ends right after,
    // so the cleared mask does no harm.
    mode_t now = ::umask(0);
    return wrong == 0 && now == 027 ? 0 : 1;
  });
  EXPECT_EQ(status, 0);
  // 8 threads times 100 distinct names give 800 files.
  EXPECT_EQ(std::distance(stdfs::directory_iterator(dir.path()), stdfs::directory_iterator()), 800);
}

TEST(Fs, OnlyRegularFilesAreOpenedAndNothingWaits) {
  testing::TempDir dir;
  stdfs::path file = dir.write("file", "content");
  stdfs::create_symlink(file, dir.path() / "link");
  ASSERT_EQ(::mkfifo((dir.path() / "fifo").c_str(), 0600), 0);
  stdfs::create_directories(dir.path() / "dir");
  struct Case {
    stdfs::path path;
    std::string error;  // empty: reads "content"
  } cases[] = {
      {file, ""},
      {dir.path() / "link", "is a symbolic link, not a regular file"},
      {dir.path() / "fifo", "not a regular file"},
      {dir.path() / "dir", "not a regular file"},
      {"/dev/zero", "not a regular file"},
      {dir.path() / "missing", "No such file or directory (os error 2)"},
  };
  for (const Case& c : cases) {
    if (c.error.empty()) {
      EXPECT_EQ(read_regular(c.path), "content");
      // A limit shorter than the file returns its first bytes ("con") instead of failing.
      EXPECT_EQ(read_regular(c.path, 3), "con");
      // Read into the memory of an earlier, longer text, nothing of that text is left.
      EXPECT_EQ(read_regular_into(c.path, std::string(100000, 'x')), "content");
    } else {
      EXPECT_EQ(testing::error_of([&] { read_regular(c.path); }), c.error) << c.path;
      EXPECT_EQ(testing::error_of([&] { read_regular_into(c.path, "earlier"); }), c.error)
          << c.path;
    }
  }
}

TEST(Fs, AtomicWriteReplacesALinkInsteadOfFollowingIt) {
  testing::TempDir dir;
  stdfs::path victim = dir.write("victim", "keep");
  stdfs::path planted = dir.path() / "out" / "result.json";
  stdfs::create_directories(planted.parent_path());
  stdfs::create_symlink(victim, planted);
  // Writing through the planted link must leave `victim` as it was and put a regular file at
  // `planted`.
  write_file_atomic(planted, "record");
  EXPECT_EQ(read_bytes(victim), "keep");
  EXPECT_FALSE(stdfs::is_symlink(planted));
  EXPECT_EQ(read_bytes(planted), "record");
  // A FIFO in its place is replaced too, without waiting for a reader.
  stdfs::remove(planted);
  ASSERT_EQ(::mkfifo(planted.c_str(), 0600), 0);
  write_file_atomic(planted, "again");
  EXPECT_EQ(read_regular(planted), "again");
}

TEST(Fs, FirstEntryTellsDirectoriesApartByIdentity) {
  testing::TempDir dir;
  stdfs::create_directories(dir.path() / "a");
  stdfs::create_directory_symlink(dir.path() / "a", dir.path() / "link");
  VisitedDirs visited;
  EXPECT_TRUE(first_entry(visited, dir.path() / "a"));
  // The link and "a/." resolve to the same device and inode as `a`, so neither counts as a first
  // entry.
  EXPECT_FALSE(first_entry(visited, dir.path() / "link"));
  EXPECT_FALSE(first_entry(visited, dir.path() / "a" / "."));
  EXPECT_TRUE(first_entry(visited, dir.path()));
  // A missing directory's identity cannot be read, so it counts as new.
  EXPECT_TRUE(first_entry(visited, dir.path() / "missing"));
}

}  // namespace
}  // namespace tolvex::common::fs
