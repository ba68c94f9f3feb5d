// A run whose index page holds more than one deferred block of each kind: a suite of 250 test
// cases (blocks of a hundred) and a module of 111 changed files (blocks of a hundred), with
// passed, failed and skipped cases, two hunks per file, covered, uncovered and failed lines, a
// new file and a binary one. In Chromium, once the reader has scrolled to every block and
// opened every file, the cases and rows equal those of the page the build before made
// (tests/fixtures/report-blocks-golden.json), which held each case and row as markup.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tests/support/git_support.hpp"
#include "tests/support/npm_support.hpp"
#include "tests/support/test_support.hpp"

namespace tolvex {
namespace {

namespace stdfs = std::filesystem;
using testing::git;
using testing::Ran;
using testing::RunOptions;
using testing::TempDir;

constexpr int kCases = 250;
constexpr int kFiles = 110;

// Twenty lines of Rust; the branch changes lines 2 and 16, far enough apart for two hunks.
std::string source(int file, bool changed) {
  std::string out;
  for (int line = 1; line <= 20; ++line) {
    if ((line == 2 || line == 16) && changed) {
      out += fmt::format("    let v{} = x * {} + 1; // changed <b>\n", line, file);
    } else if (line % 10 == 1) {
      out += fmt::format("pub fn f{}_{}(x: u32) -> u32 {{\n", file, line);
    } else if (line % 10 == 0) {
      out += "}\n";
    } else {
      out += fmt::format("    let v{} = x + {};\n", line, file);
    }
  }
  return out;
}

// The unit phase's result: every status, messages with markup, and coverage of every source
// with covered and uncovered lines.
std::string adapter_script() {
  return R"sh(set -e
out="$TOLVEX_TEST_ADAPTER_OUTPUT"
here="$(pwd)"
: > "$out/unit.lcov"
for f in src/*.rs; do
  printf 'SF:%s/%s\n' "$here" "$f" >> "$out/unit.lcov"
  i=1
  while [ $i -le 20 ]; do printf 'DA:%s,%s\n' $i $((i % 3)) >> "$out/unit.lcov"; i=$((i + 1)); done
  printf 'end_of_record\n' >> "$out/unit.lcov"
done
{
  printf '{"protocol":1,"success":false,"tests":['
  i=0
  while [ $i -lt )sh" +
         std::to_string(kCases) + R"sh( ]; do
    [ $i -gt 0 ] && printf ','
    case $((i % 9)) in
      4) printf '{"name":"case_%03d <i>","status":"failed","duration_ms":%d,"message":"left <%d>\\nright"}' $i $((i % 13)) $i ;;
      7) printf '{"name":"case_%03d","status":"skipped","duration_ms":0,"message":"not here"}' $i ;;
      *) printf '{"name":"case_%03d","status":"passed","duration_ms":%d}' $i $((i % 17)) ;;
    esac
    i=$((i + 1))
  done
  printf '],"coverage":["%s/unit.lcov"],"diagnostics":[]}' "$out"
} > "$out/result.json"
)sh";
}

void write_repository(const TempDir& dir, const stdfs::path& root) {
  auto put = [&](const std::string& relative, const std::string& text) {
    dir.write((stdfs::relative(root, dir.path()) / relative).string(), text);
  };
  put("tolvex-test.yaml",
      "projects:\n  big:\n    path: big\n    packages:\n      lib:\n"
      "        manifest: big/lib/unit.sh\n        kinds: [unit]\n        unit:\n"
      "          adapter: command\n          command: sh\n          args: [unit.sh]\n");
  put("big/lib/unit.sh", adapter_script());
  for (int f = 0; f < kFiles - 1; ++f) {
    put(fmt::format("big/lib/src/m{:03}.rs", f), source(f, false));
  }
  put("big/lib/logo.png", std::string("\x89PNG\r\n\x1a\n\0\0", 10));
  git(root, {"init", "-q", "-b", "main"});
  git(root, {"add", "-A"});
  git(root, {"commit", "-q", "-m", "base"});
  git(root, {"checkout", "-q", "-b", "feature"});
  for (int f = 0; f < kFiles - 1; ++f) {
    put(fmt::format("big/lib/src/m{:03}.rs", f), source(f, true));
  }
  put(fmt::format("big/lib/src/m{:03}.rs", kFiles - 1), source(kFiles - 1, true));
  put("big/lib/logo.png", std::string("\x89PNG\r\n\x1a\n\1\1", 10));
  git(root, {"add", "-A"});
  git(root, {"commit", "-q", "-m", "work"});
}

// TOLVEX_UPDATE_GOLDEN=1 records the golden from the page of the build under test: do that only
// with the build before a change to how the page holds its cases and rows.
TEST(ReportBlocks, CasesAndRowsMadeOnDemandAreThoseOfTheGolden) {
  TempDir dir;
  const stdfs::path root = dir.path() / "repo";
  write_repository(dir, root);
  Ran run = testing::tolvex({}, testing::tool_env(root));
  ASSERT_EQ(run.status, 1) << run.out << run.err;  // the failed cases fail the root
  const stdfs::path index = root / "target/tolvex-test/latest/reports/index.html";
  ASSERT_TRUE(stdfs::is_regular_file(index)) << run.out << run.err;

  stdfs::path package = testing::installed_npm_fixture("report-browser");
  stdfs::copy_file(testing::npm_fixture_source("report-browser") / "check-blocks.mjs",
                   package / "check-blocks.mjs", stdfs::copy_options::overwrite_existing);
  RunOptions opts;
  opts.cwd = package;
  opts.set_env = testing::npm_env();
  const stdfs::path golden = testing::source_dir() / "tests/fixtures/report-blocks-golden.json";
  const bool record = std::getenv("TOLVEX_UPDATE_GOLDEN") != nullptr;
  Ran ran = testing::run_program({"node", "check-blocks.mjs", record ? "record" : "check",
                                  stdfs::canonical(index).string(), golden.string()},
                                 opts);
  EXPECT_EQ(ran.status, 0) << ran.out << ran.err;
  EXPECT_NE(ran.out.find(fmt::format("1 suites, {} changed files", kFiles + 1)), std::string::npos)
      << ran.out;
}

}  // namespace
}  // namespace tolvex
