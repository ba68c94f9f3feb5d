#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

namespace tolvex::common::fs {

namespace stdfs = std::filesystem;

/// True when the file system reports an entry for `p`, following symbolic links.
/// Any failure of the test (no entry, a dangling link, no permission) counts as absent.
bool exists(const stdfs::path& p);
/// True when `p` is a directory (following links); failures count as false.
bool is_dir(const stdfs::path& p);
/// True when `p` is a regular file (following links); failures count as false.
bool is_file(const stdfs::path& p);

/// The most a whole-file read takes in by default: far above any real source, configuration
/// or coverage file, and below what would exhaust the machine.
inline constexpr uint64_t MAX_READ_BYTES = uint64_t{4} << 30;

/// Reads a whole file as bytes. Symbolic links are followed, but the file must be a regular
/// one of at most `limit` bytes: anything else (a device, a FIFO, a socket) fails at once with
/// "{p}: not a regular file", a larger file with "{p}: larger than {limit} bytes". System
/// errors carry the system's description only; callers add the "read {}" line where they know
/// what was read.
std::string read_bytes(const stdfs::path& p, uint64_t limit = MAX_READ_BYTES);
/// Reads a whole file that must be valid UTF-8, as `read_bytes` does.
std::string read_utf8(const stdfs::path& p, uint64_t limit = MAX_READ_BYTES);

/// The permission bits of a newly created file: 0666 less the process's umask.
unsigned new_file_mode();
/// Writes all of `bytes` to `fd`, in small pieces; the error is the system's text.
void write_all(int fd, std::string_view bytes);
/// Writes `bytes` to `p`, creating its parent directories.
void write_file(const stdfs::path& p, std::string_view bytes);
/// Writes `bytes` to a temporary file beside `p` and renames it over `p`, so that a failed
/// write never leaves `p` half-written; a symbolic link at `p` is replaced, never followed. A
/// replaced file keeps its permission bits unless `mode` gives them. Creates no directory.
void write_file_atomic(const stdfs::path& p, std::string_view bytes,
                       std::optional<unsigned> mode = std::nullopt);
/// `write_file_atomic` without waiting for the data to reach the disk: readers never see a
/// half-written file, but after a machine crash it may be empty. For outputs that a later run
/// makes again, such as a run's reports.
void write_file_replaced(const stdfs::path& p, std::string_view bytes);
/// A file written in pieces, as `write_file_replaced` writes one whole: into a temporary file
/// beside `p`, renamed over `p` by `commit`. Until then `p` is untouched; dropped uncommitted,
/// the temporary file is removed. Errors are the system's text.
class ReplacedFile {
 public:
  explicit ReplacedFile(const stdfs::path& p);
  ReplacedFile(const ReplacedFile&) = delete;
  ReplacedFile& operator=(const ReplacedFile&) = delete;
  ~ReplacedFile();
  /// Appends `bytes`; they reach the file in pieces.
  void write(std::string_view bytes);
  /// Writes what is left, with `mode` as the file's permission bits when given (else the
  /// replaced file's, or those of a new file), waits for the disk when `sync`, and renames the
  /// file over `p`.
  void commit(std::optional<unsigned> mode = std::nullopt, bool sync = false);

 private:
  stdfs::path path_;
  std::string temp_;
  int fd_ = -1;
  std::string buffer_;
};
/// Creates a directory and its parents.
void create_dirs(const stdfs::path& p);

/// The directories one walk has entered, by device and inode. A walk that follows symbolic
/// links keeps one of these so that a link back to an ancestor, or several links to one
/// directory, cannot make it enter a directory twice.
struct VisitedDirs {
  std::set<std::pair<uint64_t, uint64_t>> ids;
};

/// Marks `dir` (links followed) as entered and tells whether this is its first entry. A
/// directory whose identity cannot be read counts as new, so the walk meets the system's
/// error where it reads the directory.
bool first_entry(VisitedDirs& visited, const stdfs::path& dir);

/// Opens `p` for reading without following a symbolic link at its last component and
/// without blocking on a FIFO or device, and fails with "{p}: not a regular file" unless it
/// is one. Returns the descriptor (close-on-exec, blocking mode restored); errors opening it
/// carry the system's description.
int open_regular(const stdfs::path& p);
/// What tells one state of a regular file from another: its device and inode, its size and the
/// times it was last written and changed.
struct FileIdentity {
  uint64_t device = 0;
  uint64_t inode = 0;
  uint64_t size = 0;
  int64_t modified_ns = 0;
  int64_t changed_ns = 0;
  bool operator==(const FileIdentity&) const = default;
};

/// The identity of the regular file at `p`, a link not followed; none for anything else or
/// what cannot be looked at.
std::optional<FileIdentity> identity(const stdfs::path& p);
/// Runs `read` (which reads `p`) and gives the identity `p` had before it and still has
/// after it: none when `p` is no regular file itself or changed meanwhile. What was read is
/// then what a later look finds as long as the identity stays.
std::optional<FileIdentity> identity_across(const stdfs::path& p,
                                            const std::function<void()>& read);

/// Reads a whole regular file opened with `open_regular`, at most `limit` bytes of it.
std::string read_regular(const stdfs::path& p, uint64_t limit = UINT64_MAX);
/// `read_regular` into the memory of `buffer` when it holds enough: memory the process has
/// written before costs less to fill than memory the system has yet to hand it.
std::string read_regular_into(const stdfs::path& p, std::string buffer);

/// True when `text` is valid UTF-8.
bool is_valid_utf8(std::string_view text);
/// The text with every byte sequence that is not valid UTF-8 replaced by U+FFFD.
std::string utf8_lossy(std::string_view text);
/// A path as text, invalid UTF-8 replaced by U+FFFD.
std::string path_text(const stdfs::path& p);

/// A fresh temporary directory under the system's temporary directory (for tests and
/// scratch work); removed by the caller.
stdfs::path make_temp_dir(std::string_view prefix);

}  // namespace tolvex::common::fs
