/*
 * Reads just enough of a 64-bit little-endian ELF file to tell whether it carries clang coverage
 * mapping and which shared libraries it loads, and from which directories. read_elf checks the
 * header, then loads the section header table and its name table. It scans the section names for
 * coverage sections, takes the first dynamic section, and reads its entries through its linked
 * string table. Every read goes through read_at, which bounds it by the file size and
 * kSectionLimit. find_needed resolves one DT_NEEDED name against the directories that read_elf
 * collected.
 */
#include "tool/adapters/elf.hpp"

#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

namespace tolvex::adapters::elf {

namespace {

namespace stdfs = std::filesystem;

// Sections larger than this are no section table, name table or dynamic section of a real
// build's output.
constexpr uint64_t kSectionLimit = 64ull << 20;

// Closes the descriptor on every return path of read_elf; -1 means there is nothing to close.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// `size` bytes at `offset`, none when the file is shorter.
std::optional<std::string> read_at(int fd, uint64_t offset, uint64_t size, uint64_t file_size) {
  // Checking size against file_size - offset only after offset <= file_size means no sum can
  // overflow. For example, offset 100 and size 50 in a 120-byte file fail, since 50 > 20.
  if (size > kSectionLimit || offset > file_size || size > file_size - offset) return std::nullopt;
  std::string bytes(size, '\0');
  size_t done = 0;
  while (done < size) {
    ssize_t got = ::pread(fd, bytes.data() + done, size - done, static_cast<off_t>(offset + done));
    // A return of 0 (end of file) or -1 ends the read as none, so the loop cannot spin on a short
    // file.
    if (got <= 0) return std::nullopt;
    done += static_cast<size_t>(got);
  }
  return bytes;
}

// The NUL-terminated text at `offset` of a string table, none past its end.
std::optional<std::string> string_at(const std::string& table, uint64_t offset) {
  if (offset >= table.size()) return std::nullopt;
  size_t end = table.find('\0', offset);
  // A string that runs to the table's end without a NUL counts as absent instead of being read
  // past the table.
  if (end == std::string::npos) return std::nullopt;
  return table.substr(offset, end - offset);
}

void replace_all(std::string& text, const std::string& from, const std::string& to) {
  // The search resumes after the inserted text, so a replacement that itself contains `from` is
  // not replaced again.
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

}  // namespace

std::optional<ElfFile> read_elf(const stdfs::path& path) {
  // O_NONBLOCK keeps open from blocking on a FIFO, and the S_ISREG check then rejects the FIFO
  // along with directories and devices.
  Fd file{::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)};
  struct stat st{};
  if (file.fd < 0 || ::fstat(file.fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  auto header_bytes = read_at(file.fd, 0, sizeof(Elf64_Ehdr), size);
  if (!header_bytes) return std::nullopt;
  Elf64_Ehdr header;
  std::memcpy(&header, header_bytes->data(), sizeof header);
  // e_shentsize must equal sizeof(Elf64_Shdr) so that the table can be copied straight into
  // Elf64_Shdr values. e_shstrndx must name an existing section.
  if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS64 ||
      header.e_ident[EI_DATA] != ELFDATA2LSB || header.e_shentsize != sizeof(Elf64_Shdr) ||
      header.e_shstrndx >= header.e_shnum) {
    return std::nullopt;
  }
  auto table =
      read_at(file.fd, header.e_shoff, uint64_t{header.e_shnum} * sizeof(Elf64_Shdr), size);
  if (!table) return std::nullopt;
  std::vector<Elf64_Shdr> sections(header.e_shnum);
  std::memcpy(sections.data(), table->data(), table->size());
  const Elf64_Shdr& names_section = sections[header.e_shstrndx];
  auto names = read_at(file.fd, names_section.sh_offset, names_section.sh_size, size);
  if (!names) return std::nullopt;

  ElfFile elf;
  const Elf64_Shdr* dynamic = nullptr;
  for (const Elf64_Shdr& section : sections) {
    std::optional<std::string> name = string_at(*names, section.sh_name);
    if (name && (*name == "__llvm_covmap" || *name == "__llvm_covfun")) elf.instrumented = true;
    if (section.sh_type == SHT_DYNAMIC && !dynamic) dynamic = &section;
  }
  // Without a dynamic section, or when its sh_link is out of range, the result still reports
  // instrumentation, with no needed libraries or search directories.
  if (!dynamic || dynamic->sh_link >= sections.size()) return elf;
  auto entries = read_at(file.fd, dynamic->sh_offset, dynamic->sh_size, size);
  const Elf64_Shdr& strings_section = sections[dynamic->sh_link];
  auto strings = read_at(file.fd, strings_section.sh_offset, strings_section.sh_size, size);
  // An unreadable entry list or string table likewise keeps only what the section scan found.
  if (!entries || !strings) return elf;

  std::string origin = path.parent_path().string();
  std::vector<std::string> runpath;
  std::vector<std::string> rpath;
  // Each entry is copied out because the byte buffer need not be aligned for Elf64_Dyn. A trailing
  // partial entry is ignored.
  for (size_t at = 0; at + sizeof(Elf64_Dyn) <= entries->size(); at += sizeof(Elf64_Dyn)) {
    Elf64_Dyn entry;
    std::memcpy(&entry, entries->data() + at, sizeof entry);
    if (entry.d_tag == DT_NULL) break;
    if (entry.d_tag != DT_NEEDED && entry.d_tag != DT_RUNPATH && entry.d_tag != DT_RPATH) continue;
    std::optional<std::string> text = string_at(*strings, entry.d_un.d_val);
    if (!text) continue;
    if (entry.d_tag == DT_NEEDED) {
      elf.needed.push_back(*text);
    } else {
      (entry.d_tag == DT_RUNPATH ? runpath : rpath).push_back(*text);
    }
  }
  // The loader takes DT_RPATH only when DT_RUNPATH is absent.
  for (std::string list : runpath.empty() ? rpath : runpath) {
    replace_all(list, "${ORIGIN}", origin);
    replace_all(list, "$ORIGIN", origin);
    size_t start = 0;
    // Empty pieces from doubled, leading or trailing colons are skipped. For example,
    // "$ORIGIN/lib:/nowhere" with origin /d gives /d/lib and /nowhere.
    while (start <= list.size()) {
      size_t colon = list.find(':', start);
      std::string dir = list.substr(start, colon == std::string::npos ? colon : colon - start);
      if (!dir.empty()) elf.search.emplace_back(dir);
      if (colon == std::string::npos) break;
      start = colon + 1;
    }
  }
  return elf;
}

std::optional<stdfs::path> find_needed(const std::string& name,
                                       const std::vector<stdfs::path>& search) {
  // A name with a slash is a path rather than a name to search for, and an empty name matches
  // nothing.
  if (name.empty() || name.find('/') != std::string::npos) return std::nullopt;
  for (const stdfs::path& dir : search) {
    std::error_code ec;
    stdfs::path candidate = dir / name;
    if (stdfs::is_regular_file(candidate, ec)) return candidate;
  }
  return std::nullopt;
}

}  // namespace tolvex::adapters::elf
