#pragma once

#include <filesystem>
#include <string>
#include <string_view>

/// A report page written in pieces as it is made, so a large page is never held whole.
namespace tolvex::report::page_file {

namespace stdfs = std::filesystem;

/// A page being written: a temp file beside the page, renamed over it by `commit`. Dropping
/// a page that was not committed removes the temp file, so a failed write leaves the old
/// page (or none) in place.
struct PageFile {
  stdfs::path path;
  std::string temp;
  int fd = -1;
  /// Written out in pieces of up to a megabyte; it grows to that with the page.
  std::string pending;

  PageFile() = default;
  PageFile(const PageFile&) = delete;
  PageFile& operator=(const PageFile&) = delete;
  ~PageFile();
};

/// Starts the page `path` (its directory must exist); fails with the system's error.
void open(PageFile& page, const stdfs::path& path);

/// Adds text to the page; fails with the system's error.
void append(PageFile& page, std::string_view text);

/// Writes the rest and renames the file over the page, without waiting for the disk. A page
/// that replaces a file keeps that file's permission bits; a new one gets 0666 less the umask.
void commit(PageFile& page);

}  // namespace tolvex::report::page_file
