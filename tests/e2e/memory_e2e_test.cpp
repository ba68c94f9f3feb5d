#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>

#include "tests/support/git_support.hpp"
#include "tests/support/test_support.hpp"

namespace tolvex {
namespace {

namespace stdfs = std::filesystem;
using testing::TempDir;

// One package whose adapter hands over one LCOV file: `sources` sources of `functions`
// functions each, every function of `lines_per_function` lines, with the lines and branches
// of each record in the file; the first `changed` sources are changed on the branch.
struct OneFileCase {
  const char* name;
  int sources = 0;
  int functions = 0;
  int lines_per_function = 0;
  int lines = 0;
  int branches = 0;
  int changed = 0;
  uint64_t at_least = 0;
};

void PrintTo(const OneFileCase& c, std::ostream* os) { *os << c.name; }

// The source text: each function on one line, or on `lines_per_function` lines.
std::string program_of(const OneFileCase& c) {
  std::string program;
  for (int f = 0; f < c.functions; ++f) {
    if (c.lines_per_function == 1) {
      program += fmt::format("int f{}(int x) {{ return x + {}; }}\n", f, f);
      continue;
    }
    program += fmt::format("int f{}(int x) {{\n", f);
    for (int l = 3; l < c.lines_per_function; ++l) program += fmt::format("  x += {};\n", l);
    program += "  return x;\n}\n";
  }
  return program;
}

// The body of every source's record, its path apart: FN and FNDA per function, DA per line,
// BRDA two per line over the first lines, with their summaries.
std::string record_body(const OneFileCase& c) {
  std::string body;
  for (int f = 0; f < c.functions; ++f) {
    body += fmt::format("FN:{},fn_{}\n", f * c.lines_per_function + 1, f);
  }
  for (int f = 0; f < c.functions; ++f) body += fmt::format("FNDA:{},fn_{}\n", f % 3, f);
  body += fmt::format("FNF:{}\nFNH:{}\n", c.functions, c.functions * 2 / 3);
  for (int l = 1; l <= c.lines; ++l) body += fmt::format("DA:{},{}\n", l, l * 7 % 13);
  body += fmt::format("LF:{}\nLH:{}\n", c.lines, c.lines * 12 / 13);
  for (int b = 0; b < c.branches; ++b) {
    body += fmt::format("BRDA:{},0,{},{}\n", b / 2 + 1, b % 2,
                        b % 7 == 0 ? std::string("-") : std::to_string(b * 3 % 5));
  }
  body += fmt::format("BRF:{}\nBRH:{}\nend_of_record\n", c.branches, c.branches * 2 / 3);
  return body;
}

// Writes the package of `c` into `dir`, its sources committed on main and the changed ones
// on the branch "feature", its LCOV file in "coverage/big.lcov". With NO_COVERAGE set the
// adapter names no coverage file, for the same run without coverage.
void write_one_file_package(const TempDir& dir, const OneFileCase& c) {
  dir.write("tolvex-test.yaml",
            "adapters:\n  copy:\n    command: sh\n    args: [adapter.sh]\n"
            "defaults:\n  diff_base: main\n  open_report: false\nprojects:\n  crates:\n"
            "    path: crates\n    packages:\n      big:\n        adapter: copy\n"
            "        manifest: crates/big/Cargo.toml\n        kinds: [unit]\n");
  // The adapter hands over the file as its coverage, beside one passing test.
  dir.write("adapter.sh",
            "out=$(sed -n 's/.*\"output\":\"\\([^\"]*\\)\".*/\\1/p')\nmkdir -p \"$out\"\n"
            "cp coverage/big.lcov \"$out/coverage.lcov\"\n"
            "covered=$(printf '\"%s/coverage.lcov\"' \"$out\")\n"
            "[ -n \"$NO_COVERAGE\" ] && covered=\n"
            "printf '{\"protocol\":1,\"success\":true,\"tests\":[{\"name\":\"big::works\","
            "\"status\":\"passed\"}],\"coverage\":[%s],\"diagnostics\":[]}' \"$covered\"\n");
  dir.write(".gitignore", "target/\ncoverage/\n");
  dir.write("crates/big/Cargo.toml", "[package]\nname = \"big\"\n");
  const std::string program = program_of(c);
  auto source = [&](int s) { return fmt::format("crates/big/src/m{:05}.c", s); };
  for (int s = 0; s < c.sources; ++s) dir.write(source(s), program);
  testing::git(dir.path(), {"init", "-q", "-b", "main"});
  testing::git(dir.path(), {"add", "-A"});
  testing::git(dir.path(), {"commit", "-q", "-m", "base"});
  testing::git(dir.path(), {"checkout", "-q", "-b", "feature"});
  for (int s = 0; s < c.changed; ++s) dir.write(source(s), program + "int g(void) { return 1; }\n");
  testing::git(dir.path(), {"commit", "-q", "-a", "-m", "change"});
  stdfs::create_directories(dir.path() / "coverage");
  const std::string body = record_body(c);
  std::ofstream out(dir.path() / "coverage/big.lcov", std::ios::binary);
  for (int s = 0; s < c.sources; ++s) {
    out << "SF:" << (dir.path() / source(s)).string() << "\n" << body;
  }
}

// The peak of a run with the HTML report (its runs cleared first); `coverage` off, the run
// whose adapter names no coverage file. The tool is run through a small program that reports
// its own peak: counted for a child of this process, it would start from what this process
// holds.
uint64_t run_peak(const TempDir& dir, bool coverage) {
  stdfs::remove_all(dir.path() / "target/tolvex-test/runs");
  testing::RunOptions options = testing::coverage_tool_env(dir.path());
  if (!coverage) options.set_env["NO_COVERAGE"] = "1";
  const stdfs::path peak = dir.path() / "target/peak.txt";
  testing::Ran ran =
      testing::run_program({TOLVEX_PEAK_RSS, peak.string(), TOLVEX_MEMORY_TOOL, "-q"}, options);
  EXPECT_EQ(ran.status, 0) << ran.out << ran.err;
  return std::stoull("0" + testing::slurp(peak));
}

class Memory : public ::testing::TestWithParam<OneFileCase> {};

// A run with the HTML report over one LCOV file holds at its peak, above what the same run
// holds without coverage (the executable, its libraries, the changed files' listing), at most
// one and a half bytes per byte of that file and the merged result, whether the file holds a
// few large records or many small ones: the file's text is let go as it is parsed, its
// records stay compact, and the phases page holds each source as the lines it shows. The
// tool is the one users run (built without the sanitizers, whose own memory would be
// measured instead).
TEST_P(Memory, ARunOverOneLcovFilePeaksWithinItsBound) {
  const OneFileCase& c = GetParam();
  TempDir dir;
  write_one_file_package(dir, c);
  const uint64_t file = stdfs::file_size(dir.path() / "coverage/big.lcov");
  ASSERT_GT(file, c.at_least);
  const uint64_t floor = run_peak(dir, false);
  const uint64_t peak = run_peak(dir, true);
  stdfs::path merged;
  for (const auto& run : stdfs::directory_iterator(dir.path() / "target/tolvex-test/runs")) {
    merged = run.path() / "coverage/merged.lcov";
  }
  ASSERT_TRUE(stdfs::exists(merged));
  const uint64_t bound = (file + stdfs::file_size(merged)) * 3 / 2;
  EXPECT_LE(peak - std::min(peak, floor), bound) << fmt::format(
      "peak {:.1f} MB, {:.1f} MB without coverage, over a {:.1f} MB file and a {:.1f} MB "
      "merged result",
      peak / 1e6, floor / 1e6, file / 1e6, stdfs::file_size(merged) / 1e6);
  const std::string last = fmt::format("SF:crates/big/src/m{:05}.c\n", c.sources - 1);
  EXPECT_NE(testing::slurp(merged).find(last), std::string::npos);
}

// Large records: 4,000 sources of 18 KB of LCOV each (71 MB), all changed. Many small ones:
// 32,000 sources of under a kilobyte each, half of them changed.
INSTANTIATE_TEST_SUITE_P(OneFile, Memory,
                         ::testing::Values(OneFileCase{"LargeRecords", 4000, 50, 1, 1300, 300,
                                                       4000, 70'000'000},
                                           OneFileCase{"ManySmallRecords", 32000, 4, 10, 40,
                                                       20, 16000, 20'000'000}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tolvex
