#include <gtest/gtest.h>

#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "tests/support/git_support.hpp"
#include "tests/support/test_support.hpp"

namespace tolvex {
namespace {

namespace stdfs = std::filesystem;
using testing::TempDir;

// A package whose adapter leaves one LCOV file of `sources` sources, each of 50 functions, 1,300
// lines and 300 branches (18 KB of LCOV per source), all of them changed on the branch.
void write_one_file_package(const TempDir& dir, int sources) {
  dir.write("tolvex-test.yaml",
            "adapters:\n  copy:\n    command: sh\n    args: [adapter.sh]\n"
            "defaults:\n  diff_base: main\n  open_report: false\nprojects:\n  crates:\n"
            "    path: crates\n    packages:\n      big:\n        adapter: copy\n"
            "        manifest: crates/big/Cargo.toml\n        kinds: [unit]\n");
  // The adapter hands over the file as its coverage, beside one passing test.
  dir.write("adapter.sh",
            "out=$(sed -n 's/.*\"output\":\"\\([^\"]*\\)\".*/\\1/p')\nmkdir -p \"$out\"\n"
            "cp coverage/big.lcov \"$out/coverage.lcov\"\n"
            "printf '{\"protocol\":1,\"success\":true,\"tests\":[{\"name\":\"big::works\","
            "\"status\":\"passed\"}],\"coverage\":[\"%s/coverage.lcov\"],\"diagnostics\":[]}' "
            "\"$out\"\n");
  dir.write(".gitignore", "target/\ncoverage/\n");
  dir.write("crates/big/Cargo.toml", "[package]\nname = \"big\"\n");
  std::string program;
  for (int f = 0; f < 50; ++f) {
    program += fmt::format("int f{}(int x) {{ return x + {}; }}\n", f, f);
  }
  auto source = [&](int s) { return fmt::format("crates/big/src/m{:05}.c", s); };
  for (int s = 0; s < sources; ++s) dir.write(source(s), program);
  testing::git(dir.path(), {"init", "-q", "-b", "main"});
  testing::git(dir.path(), {"add", "-A"});
  testing::git(dir.path(), {"commit", "-q", "-m", "base"});
  testing::git(dir.path(), {"checkout", "-q", "-b", "feature"});
  for (int s = 0; s < sources; ++s) dir.write(source(s), program + "int g(void) { return 1; }\n");
  testing::git(dir.path(), {"commit", "-q", "-a", "-m", "change"});
  stdfs::create_directories(dir.path() / "coverage");
  // Every source's record but its path is the same.
  std::string body;
  for (int f = 0; f < 50; ++f) body += fmt::format("FN:{},fn_{}\n", f * 20 + 1, f);
  for (int f = 0; f < 50; ++f) body += fmt::format("FNDA:{},fn_{}\n", f % 3, f);
  body += "FNF:50\nFNH:33\n";
  for (int l = 1; l <= 1300; ++l) body += fmt::format("DA:{},{}\n", l, l * 7 % 13);
  body += "LF:1300\nLH:1200\n";
  for (int b = 0; b < 300; ++b) {
    body += fmt::format("BRDA:{},0,{},{}\n", b / 2 + 1, b % 2,
                        b % 7 == 0 ? std::string("-") : std::to_string(b * 3 % 5));
  }
  body += "BRF:300\nBRH:200\nend_of_record\n";
  std::ofstream out(dir.path() / "coverage/big.lcov", std::ios::binary);
  for (int s = 0; s < sources; ++s) {
    out << "SF:" << (dir.path() / source(s)).string() << "\n" << body;
  }
}

// A run with the HTML report over one LCOV file of 73 MB holds at its peak at most one and a
// half bytes per byte of that file and the merged result: the file's text is let go as it is
// parsed, and its records stay compact. The tool is the one users run (built without the
// sanitizers, whose own memory would be measured instead).
TEST(Memory, ARunOverOneLargeLcovFilePeaksWithinItsBound) {
  TempDir dir;
  write_one_file_package(dir, 4000);
  const uint64_t file = stdfs::file_size(dir.path() / "coverage/big.lcov");
  ASSERT_GT(file, 70'000'000u);
  testing::Ran ran =
      testing::run_program({TOLVEX_MEMORY_TOOL, "-q"}, testing::coverage_tool_env(dir.path()));
  ASSERT_EQ(ran.status, 0) << ran.out << ran.err;
  stdfs::path merged;
  for (const auto& run : stdfs::directory_iterator(dir.path() / "target/tolvex-test/runs")) {
    merged = run.path() / "coverage/merged.lcov";
  }
  ASSERT_TRUE(stdfs::exists(merged));
  const uint64_t bound = (file + stdfs::file_size(merged)) * 3 / 2;
  EXPECT_LE(ran.peak_bytes, bound) << fmt::format(
      "peak {:.1f} MB over a {:.1f} MB file and a {:.1f} MB merged result", ran.peak_bytes / 1e6,
      file / 1e6, stdfs::file_size(merged) / 1e6);
  EXPECT_NE(testing::slurp(merged).find("SF:crates/big/src/m03999.c\n"), std::string::npos);
}

}  // namespace
}  // namespace tolvex
