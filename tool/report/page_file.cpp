#include "tool/report/page_file.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "common/error.hpp"
#include "common/fs.hpp"

namespace tolvex::report::page_file {

namespace {

constexpr size_t PIECE = 1 << 20;

[[noreturn]] void fail(int err) { throw common::Error(common::os_error_text(err)); }

void write_out(PageFile& page) {
  common::fs::write_all(page.fd, page.pending);
  page.pending.clear();
}

}  // namespace

PageFile::~PageFile() {
  if (fd >= 0) {
    ::close(fd);
    ::unlink(temp.c_str());
  }
}

void open(PageFile& page, const stdfs::path& path) {
  stdfs::path dir = path.has_parent_path() ? path.parent_path() : stdfs::path(".");
  page.path = path;
  page.temp = (dir / fmt::format(".{}.tmp-XXXXXX", path.filename().string())).string();
  // Not inherited by the programs the tool starts meanwhile on other threads.
  page.fd = ::mkostemp(page.temp.data(), O_CLOEXEC);
  if (page.fd < 0) fail(errno);
}

void append(PageFile& page, std::string_view text) {
  // A long text goes out as it is, after what is pending, rather than through the buffer.
  if (text.size() >= PIECE / 16) {
    write_out(page);
    common::fs::write_all(page.fd, text);
    return;
  }
  if (page.pending.size() + text.size() > PIECE) write_out(page);
  // The buffer grows with the page up to a piece: a small page holds no more than its size.
  const size_t needed = page.pending.size() + text.size();
  if (needed > page.pending.capacity()) {
    page.pending.reserve(std::min(PIECE, std::max(needed, 2 * page.pending.capacity())));
  }
  page.pending += text;
}

void commit(PageFile& page) {
  write_out(page);
  // Like the run's other outputs, the page is not waited for on the disk: the rename alone
  // replaces it whole.
  // mkostemp creates the file with mode 0600.
  struct stat old{};
  if (::stat(page.path.c_str(), &old) == 0 && S_ISREG(old.st_mode)) {
    ::fchmod(page.fd, old.st_mode & 07777);
  } else {
    ::fchmod(page.fd, static_cast<mode_t>(common::fs::new_file_mode()));
  }
  int fd = page.fd;
  page.fd = -1;
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(page.temp.c_str());
    fail(err);
  }
  if (::rename(page.temp.c_str(), page.path.c_str()) != 0) {
    int err = errno;
    ::unlink(page.temp.c_str());
    fail(err);
  }
}

}  // namespace tolvex::report::page_file
