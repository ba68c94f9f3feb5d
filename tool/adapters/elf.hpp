#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tolvex::adapters::elf {

/// What the coverage export needs to know of one program or shared library that a build made:
/// whether clang's coverage mapping is in it, and which shared libraries it loads.
struct ElfFile {
  /// The file holds a coverage mapping section ("__llvm_covmap" or "__llvm_covfun"), so
  /// `llvm-cov` can export it.
  bool instrumented = false;
  /// The DT_NEEDED names, in the order of the dynamic section.
  std::vector<std::string> needed;
  /// The directories of DT_RUNPATH (else DT_RPATH), "$ORIGIN" and "${ORIGIN}" replaced by the
  /// file's own directory.
  std::vector<std::filesystem::path> search;
};

/// Reads the section headers and the dynamic section of the 64-bit little-endian ELF file at
/// `path` (links followed); none for anything else, for what cannot be read and for a file
/// whose headers point outside it. Only the headers and the two small sections are read, so
/// a large program with debug information costs a few reads.
std::optional<ElfFile> read_elf(const std::filesystem::path& path);

/// The shared library that `name` (a DT_NEEDED entry of a file) stands for: the first
/// regular file called `name` in the `search` directories; none when the name holds a "/" or
/// no directory has it.
std::optional<std::filesystem::path> find_needed(const std::string& name,
                                                 const std::vector<std::filesystem::path>& search);

}  // namespace tolvex::adapters::elf
