#include "common/fs.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <random>

#include "common/error.hpp"

namespace tolvex::common::fs {

bool exists(const stdfs::path& p) {
  std::error_code ec;
  return stdfs::exists(p, ec) && !ec;
}

bool is_dir(const stdfs::path& p) {
  std::error_code ec;
  return stdfs::is_directory(p, ec) && !ec;
}

bool is_file(const stdfs::path& p) {
  std::error_code ec;
  return stdfs::is_regular_file(p, ec) && !ec;
}

namespace {

// Opens `p` for reading without blocking on a FIFO or device and fails unless it is a regular
// file: "{p}: not a regular file" when links are followed, where the caller may name another
// path; without following, a link at the last component is "is a symbolic link, not a regular
// file". The descriptor is close-on-exec, its blocking mode restored.
int open_checked(const stdfs::path& p, bool follow) {
  int fd = ::open(p.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW));
  if (fd < 0) {
    int err = errno;
    struct stat st {};
    if (!follow && err == ELOOP && ::lstat(p.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      throw Error("is a symbolic link, not a regular file");
    }
    throw Error(os_error_text(err));
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    throw Error(os_error_text(err));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    if (!follow) throw Error("not a regular file");
    // A directory is told as the system tells it.
    if (S_ISDIR(st.st_mode)) throw Error(os_error_text(EISDIR));
    throw Error(fmt::format("{}: not a regular file", path_text(p)));
  }
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

// Reads the regular file open at `fd` to its end, at most `limit` bytes, and closes it; into
// `out`'s memory when it holds enough.
std::string read_whole(int fd, uint64_t limit, std::string out = {}) {
  out.clear();
  // The size the file has now saves the string's regrowth; it is a hint only, as the file
  // may grow or shrink while it is read.
  struct stat st {};
  if (::fstat(fd, &st) == 0 && st.st_size > 0) {
    constexpr uint64_t kMaxHint = uint64_t{1} << 30;
    out.reserve(
        static_cast<size_t>(std::min({static_cast<uint64_t>(st.st_size) + 1, limit, kMaxHint})));
  }
  char buf[65536];
  while (out.size() < limit) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(sizeof buf, limit - out.size()));
    ssize_t n = ::read(fd, buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      throw Error(os_error_text(err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace

std::string read_bytes(const stdfs::path& p, uint64_t limit) {
  // Links are followed (a repository may link one file to another), but what they end at must
  // be a regular file: a device such as /dev/zero never ends, and opening a FIFO would wait for
  // a writer.
  int fd = open_checked(p, true);
  auto too_large = [&] {
    return Error(fmt::format("{}: larger than {} bytes", path_text(p), limit));
  };
  struct stat st {};
  if (::fstat(fd, &st) == 0 && static_cast<uint64_t>(st.st_size) > limit) {
    ::close(fd);
    throw too_large();
  }
  // One byte past the limit tells a file that grew while it was read.
  std::string out = read_whole(fd, limit == UINT64_MAX ? limit : limit + 1);
  if (out.size() > limit) throw too_large();
  return out;
}

std::string read_utf8(const stdfs::path& p, uint64_t limit) {
  std::string bytes = read_bytes(p, limit);
  if (!is_valid_utf8(bytes)) throw Error("stream did not contain valid UTF-8");
  return bytes;
}

// Files are written in pieces of 64 KiB. On this kind of virtual machine a large write()
// makes the kernel take large page-cache folios from memory the host has reclaimed, and runs
// twenty to forty times slower than the same bytes written in small pieces.
constexpr size_t kWritePiece = 64 << 10;

void write_all(int fd, std::string_view bytes) {
  const char* data = bytes.data();
  size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(fd, data, std::min(left, kWritePiece));
    if (n < 0) {
      if (errno == EINTR) continue;
      throw Error(os_error_text(errno));
    }
    data += n;
    left -= static_cast<size_t>(n);
  }
}

void write_file(const stdfs::path& p, std::string_view bytes) {
  if (p.has_parent_path()) create_dirs(p.parent_path());
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) throw Error(os_error_text(errno));
  try {
    write_all(fd, bytes);
  } catch (...) {
    ::close(fd);
    throw;
  }
  if (::close(fd) != 0) throw Error(os_error_text(errno));
}

unsigned new_file_mode() {
  // Setting the umask is the only portable way to read it, and would change it for every
  // thread for a moment; Linux shows it in /proc. Read once.
  static const unsigned mask = [] {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("Umask:", 0) == 0)
        return static_cast<unsigned>(std::stoul(line.substr(6), nullptr, 8));
    }
    mode_t m = ::umask(0);
    ::umask(m);
    return static_cast<unsigned>(m);
  }();
  return 0666 & ~mask;
}

namespace {

void replace_file(const stdfs::path& p, std::string_view bytes, std::optional<unsigned> mode,
                  bool sync) {
  ReplacedFile file(p);
  file.write(bytes);
  file.commit(mode, sync);
}

}  // namespace

ReplacedFile::ReplacedFile(const stdfs::path& p) : path_(p) {
  stdfs::path dir = p.has_parent_path() ? p.parent_path() : stdfs::path(".");
  temp_ = (dir / fmt::format(".{}.tmp-XXXXXX", p.filename().string())).string();
  fd_ = ::mkstemp(temp_.data());
  if (fd_ < 0) throw Error(os_error_text(errno));
}

ReplacedFile::~ReplacedFile() {
  if (fd_ >= 0) ::close(fd_);
  if (!temp_.empty()) ::unlink(temp_.c_str());
}

void ReplacedFile::write(std::string_view bytes) {
  if (buffer_.size() + bytes.size() < kWritePiece) {
    buffer_ += bytes;
    return;
  }
  write_all(fd_, buffer_);
  buffer_.clear();
  if (bytes.size() >= kWritePiece) {
    write_all(fd_, bytes);
  } else {
    buffer_ = bytes;
  }
}

void ReplacedFile::commit(std::optional<unsigned> mode, bool sync) {
  write_all(fd_, buffer_);
  buffer_.clear();
  if (sync && ::fsync(fd_) != 0) throw Error(os_error_text(errno));
  // mkstemp creates the file with mode 0600. A file that is replaced keeps its own mode (a
  // configuration holding secrets may be private); a new file gets the usual mode.
  struct stat old;
  if (mode) {
    ::fchmod(fd_, static_cast<mode_t>(*mode & 07777));
  } else if (::stat(path_.c_str(), &old) == 0 && S_ISREG(old.st_mode)) {
    ::fchmod(fd_, old.st_mode & 07777);
  } else {
    ::fchmod(fd_, new_file_mode());
  }
  const int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0) throw Error(os_error_text(errno));
  if (::rename(temp_.c_str(), path_.c_str()) != 0) throw Error(os_error_text(errno));
  temp_.clear();
}

void write_file_atomic(const stdfs::path& p, std::string_view bytes, std::optional<unsigned> mode) {
  replace_file(p, bytes, mode, true);
}

void write_file_replaced(const stdfs::path& p, std::string_view bytes) {
  replace_file(p, bytes, std::nullopt, false);
}

bool first_entry(VisitedDirs& visited, const stdfs::path& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return true;
  return visited.ids.emplace(static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino))
      .second;
}

int open_regular(const stdfs::path& p) { return open_checked(p, false); }

std::optional<FileIdentity> identity(const stdfs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  auto ns = [](const timespec& t) { return int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec; };
  return FileIdentity{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
                      static_cast<uint64_t>(st.st_size), ns(st.st_mtim), ns(st.st_ctim)};
}

std::optional<FileIdentity> identity_across(const stdfs::path& p,
                                            const std::function<void()>& read) {
  std::optional<FileIdentity> before = identity(p);
  read();
  if (!before || identity(p) != before) return std::nullopt;
  return before;
}

std::string read_regular(const stdfs::path& p, uint64_t limit) {
  return read_whole(open_regular(p), limit);
}

std::string read_regular_into(const stdfs::path& p, std::string buffer) {
  return read_whole(open_regular(p), UINT64_MAX, std::move(buffer));
}

void create_dirs(const stdfs::path& p) {
  std::error_code ec;
  stdfs::create_directories(p, ec);
  if (ec) throw Error(os_error_text(ec));
}

namespace {

// Decodes one UTF-8 sequence at `i` by the well-formed byte ranges of Unicode. Returns the
// number of bytes it covers and whether they form a valid character; an invalid sequence
// covers its maximal valid prefix (at least one byte), which is what one U+FFFD replaces.
std::pair<size_t, bool> decode_step(std::string_view s, size_t i) {
  auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = byte(i);
  if (c < 0x80) return {1, true};
  size_t len;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return {1, false};
  }
  size_t k = 1;
  for (; k < len; ++k) {
    if (i + k >= s.size()) return {k, false};
    unsigned char cc = byte(i + k);
    unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    if (cc < l || cc > h) return {k, false};
  }
  return {len, true};
}

}  // namespace

bool is_valid_utf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    // Runs of ASCII, eight bytes at a time.
    while (i + 8 <= s.size()) {
      uint64_t word;
      std::memcpy(&word, s.data() + i, 8);
      if (word & 0x8080808080808080ull) break;
      i += 8;
    }
    if (i >= s.size()) break;
    auto [n, ok] = decode_step(s, i);
    if (!ok) return false;
    i += n;
  }
  return true;
}

std::string utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    auto [n, ok] = decode_step(s, i);
    if (ok) {
      out.append(s.substr(i, n));
    } else {
      out += "\xEF\xBF\xBD";
    }
    i += n;
  }
  return out;
}

std::string path_text(const stdfs::path& p) { return utf8_lossy(p.native()); }

stdfs::path make_temp_dir(std::string_view prefix) {
  std::string tmpl = (stdfs::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
  if (!::mkdtemp(tmpl.data()))
    throw Error(os_error_text(errno)).context("create temporary directory");
  return stdfs::path(tmpl);
}

}  // namespace tolvex::common::fs
