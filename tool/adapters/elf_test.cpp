/*
 * Checks read_elf and find_needed against files built by clang: an instrumented shared library, a
 * program linked to it with a run path, an uninstrumented program, and inputs that are not
 * complete ELF files.
 */
#include "tool/adapters/elf.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "tests/support/test_support.hpp"

namespace tolvex::adapters::elf {
namespace {

using testing::TempDir;
namespace stdfs = std::filesystem;

// Runs the compiler with the given arguments and fails the test, showing its stderr, on a nonzero
// exit.
void compile(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"/usr/bin/clang-22"};
  argv.insert(argv.end(), args.begin(), args.end());
  testing::Ran ran = testing::run_program(argv);
  ASSERT_EQ(ran.status, 0) << ran.err;
}

// Programs and libraries made by the real compiler: an instrumented library loaded through
// the program's run path, and a program built without coverage.
TEST(ReadElf, CoverageSectionsNeededLibrariesAndRunPaths) {
  TempDir dir;
  stdfs::path lib = dir.write("lib/shout.c", "int shout(void) { return 1; }\n");
  stdfs::path main = dir.write("main.c", "int shout(void);\nint main(void) { return shout(); }\n");
  std::string so = (dir.path() / "lib/libshout.so").string();
  std::string program = (dir.path() / "prog").string();
  std::string plain = (dir.path() / "plain").string();
  compile({"-shared", "-fPIC", "-fprofile-instr-generate", "-fcoverage-mapping", lib.string(), "-o",
           so});
  compile({"-fprofile-instr-generate", "-fcoverage-mapping", main.string(), "-o", program,
           "-L" + (dir.path() / "lib").string(), "-lshout", "-Wl,-rpath,$ORIGIN/lib:/nowhere"});
  compile({main.string(), so, "-o", plain});

  std::optional<ElfFile> read = read_elf(program);
  ASSERT_TRUE(read);
  EXPECT_TRUE(read->instrumented);
  EXPECT_NE(std::find(read->needed.begin(), read->needed.end(), "libshout.so"), read->needed.end());
  EXPECT_EQ(read->search, (std::vector<stdfs::path>{dir.path() / "lib", "/nowhere"}));
  EXPECT_EQ(find_needed("libshout.so", read->search), dir.path() / "lib/libshout.so");
  // libc.so.6 is in neither run path directory, so the search finds nothing.
  EXPECT_EQ(find_needed("libc.so.6", read->search), std::nullopt);
  // A name with a slash is never searched, even though dir/lib/libshout.so exists.
  EXPECT_EQ(find_needed("lib/libshout.so", {dir.path()}), std::nullopt);

  std::optional<ElfFile> library = read_elf(so);
  ASSERT_TRUE(library);
  EXPECT_TRUE(library->instrumented);
  std::optional<ElfFile> uninstrumented = read_elf(plain);
  ASSERT_TRUE(uninstrumented);
  EXPECT_FALSE(uninstrumented->instrumented);
}

TEST(ReadElf, AnythingElseIsNoElfFile) {
  TempDir dir;
  stdfs::path main = dir.write("main.c", "int main(void) { return 0; }\n");
  std::string program = (dir.path() / "prog").string();
  compile({main.string(), "-o", program});
  std::string bytes = testing::slurp(program);
  // Cut before the section headers, which sit at the end of the file.
  stdfs::path cut = dir.write("cut", bytes.substr(0, bytes.size() / 2));
  // The first 64 bytes are exactly the ELF header, so the header checks pass but the section table
  // lies outside the file.
  stdfs::path header_only = dir.write("header", bytes.substr(0, 64));
  for (const stdfs::path& path : {stdfs::path(main), cut, header_only, dir.path(),
                                  dir.path() / "missing", stdfs::path("/dev/null")}) {
    EXPECT_FALSE(read_elf(path)) << path;
  }
  EXPECT_TRUE(read_elf(program));
}

}  // namespace
}  // namespace tolvex::adapters::elf
