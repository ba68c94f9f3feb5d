#include "tool/runner.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <optional>

#include "common/env.hpp"
#include "common/error.hpp"
#include "common/fs.hpp"
#include "tests/support/gcc_coverage.hpp"
#include "tests/support/process_support.hpp"
#include "tests/support/test_support.hpp"
#include "tool/coverage.hpp"

namespace tolvex {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const common::Error& e) {
    return e.joined();
  }
  return "no error";
}

// ---------------------------------------------------------------------------------------------
// ".env.test"

TEST(EnvText, SetsTrimmedKeysAndValuesAndPassesOverUnusableLines) {
  ScopedEnv a("TVX_ENV_A", std::nullopt), b("TVX_ENV_B", std::nullopt);
  ScopedEnv c("TVX_ENV_C", "before"), d("TVX_ENV_D", std::nullopt);
  ScopedEnv e("TVX_ENV_E", std::nullopt);
  apply_env_text(
      "  TVX_ENV_A  =  x=y  \r\n"
      "# TVX_ENV_D=comment\n"
      "TVX_ENV_B=\"quoted\"\n"
      "no equals sign here\n"
      "=orphan value\n"
      "\n"
      "TVX_ENV_C=\n"
      "TVX_ENV_E=last line without end");
  EXPECT_EQ(common::env::get("TVX_ENV_A"), "x=y");
  EXPECT_EQ(common::env::get("TVX_ENV_B"), "\"quoted\"");
  EXPECT_EQ(common::env::get("TVX_ENV_C"), "");
  EXPECT_EQ(common::env::get("TVX_ENV_D"), std::nullopt);
  EXPECT_EQ(common::env::get("TVX_ENV_E"), "last line without end");
}

TEST(EnvFile, TheRootsFileWinsOverTheProjectsAndBrokenFilesArePassedOver) {
  ScopedEnv v("TVX_ENV_FROM", std::nullopt);
  TempDir dir;
  dir.write("web/.env.test", "TVX_ENV_FROM=project\n");
  apply_env_file(dir.path(), "web");
  EXPECT_EQ(common::env::get("TVX_ENV_FROM"), "project");

  dir.write(".env.test", "TVX_ENV_FROM=root\n");
  apply_env_file(dir.path(), "web");
  EXPECT_EQ(common::env::get("TVX_ENV_FROM"), "root");

  // Not UTF-8: nothing of it is applied, and nothing is thrown.
  dir.write(".env.test", "TVX_ENV_FROM=\xff\xfe\n");
  apply_env_file(dir.path(), "web");
  EXPECT_EQ(common::env::get("TVX_ENV_FROM"), "root");
}

TEST(RequestEnv, CarriesRunVariablesButNoSecrets) {
  struct Case {
    const char* name;
    bool carried;
  } cases[] = {
      {"TOLVEX_TEST_RUN_ID", true},
      {"TOLVEX_TEST_", true},
      {"TOLVEX_TEST_AUTH_ADMIN_ACCESS_TOKEN", false},
      {"TOLVEX_TEST_AUTH_ADMIN_TOKEN_TYPE", false},
      {"TOLVEX_TEST_DB_SECRET", false},
      {"TOLVEX_TEST_MY_TOKEN", false},
      {"tolvex_test_lower", false},
      {"XTOLVEX_TEST_OTHER", false},
      {"TOLVEX_TEST_auth_lower", true},
  };
  std::vector<std::unique_ptr<ScopedEnv>> set;
  for (const Case& c : cases) set.push_back(std::make_unique<ScopedEnv>(c.name, "v"));
  ScopedEnv bad("TOLVEX_TEST_NOT_TEXT", "\xff");
  auto env = request_env();
  for (const Case& c : cases) EXPECT_EQ(env.count(c.name) == 1, c.carried) << c.name;
  EXPECT_EQ(env.count("TOLVEX_TEST_NOT_TEXT"), 0u);
}

// ---------------------------------------------------------------------------------------------
// Coverage import

common::AdapterRequest request_at(const stdfs::path& root) {
  common::AdapterRequest r;
  r.project = "proj";
  r.package = "pkg";
  r.phase = "unit";
  r.root = root;
  r.cwd = root / "pkg";
  r.manifest = root / "pkg" / "Cargo.toml";
  r.output = root / "out";
  return r;
}

std::string record(const std::string& source, int line, int hits) {
  return fmt::format("SF:{}\nDA:{},{}\nend_of_record\n", source, line, hits);
}

TEST(NormalizeCoverage, KeepsSourcesUnderTheRootRelativeAndMergesThem) {
  TempDir outside;
  outside.write("elsewhere.rs", "fn x() {}\n");
  TempDir dir;
  // The root itself lies in a git checkout, so "/workspace/" maps to it.
  stdfs::create_directories(dir.path() / ".git");
  dir.write("pkg/src/lib.rs", "fn f() {}\n");
  dir.write("pkg/src/main.rs", "fn main() {}\n");
  stdfs::create_directory_symlink(outside.path(), dir.path() / "pkg" / "linked");
  common::AdapterRequest r = request_at(dir.path());

  stdfs::path first = dir.write(
      "out/a.lcov", "TN:unit\n" + record("src/lib.rs", 1, 2) +
                        record((outside.path() / "elsewhere.rs").string(), 1, 1) +
                        record("linked/elsewhere.rs", 1, 5));
  // CRLF line ends, a container path and the same source again.
  stdfs::path second = dir.write("out/b.lcov",
                                 "SF:/workspace/pkg/src/lib.rs\r\nDA:1,3\r\nend_of_record\r\n" +
                                     record(dir.path().string() + "/pkg/src/main.rs", 1, 0));
  stdfs::path target = dir.path() / "cov" / "pkg-unit.lcov";
  normalize_coverage(r, {first, second}, target);
  // The two records of lib.rs become one with summed hits; the outside ones are gone.
  std::string text = common::fs::read_utf8(target);
  auto records = parse_lcov_files(target);
  ASSERT_EQ(records.size(), 2u) << text;
  EXPECT_EQ(records[0].path, "pkg/src/lib.rs");
  EXPECT_EQ(records[1].path, "pkg/src/main.rs");
  size_t lib = text.find("SF:pkg/src/lib.rs\n");
  EXPECT_LT(text.find("DA:1,5\n", lib), text.find("end_of_record", lib)) << text;
  EXPECT_EQ(text.find("elsewhere"), std::string::npos) << text;
}

TEST(NormalizeCoverage, ImportFailures) {
  TempDir outside;
  outside.write("elsewhere.rs", "");
  TempDir dir;
  common::AdapterRequest r = request_at(dir.path());
  stdfs::path target = dir.path() / "cov" / "pkg-unit.lcov";

  stdfs::path only_outside =
      dir.write("out/outside.lcov", record((outside.path() / "elsewhere.rs").string(), 1, 1));
  EXPECT_EQ(error_of([&] { normalize_coverage(r, {only_outside}, target); }),
            "no measured source lines inside selected workspace");
  EXPECT_FALSE(stdfs::exists(target));

  stdfs::path missing_source = dir.write("out/missing.lcov", record("src/gone.rs", 1, 1));
  EXPECT_EQ(error_of([&] { normalize_coverage(r, {missing_source}, target); }),
            fmt::format("coverage source {}/pkg/src/gone.rs: No such file or directory (os "
                        "error 2)",
                        dir.path().string()));

  EXPECT_EQ(error_of([&] { normalize_coverage(r, {dir.path() / "out" / "none.lcov"}, target); })
                .rfind("read ", 0),
            0u);

  // A kept record that is not valid LCOV fails in the normalising merge.
  dir.write("pkg/src/lib.rs", "");
  stdfs::path truncated = dir.write("out/truncated.lcov", "SF:src/lib.rs\nDA:1,1\n");
  EXPECT_NE(error_of([&] { normalize_coverage(r, {truncated}, target); })
                .find("truncated LCOV record"),
            std::string::npos);
}

TEST(NormalizeCoverage, RealCompilerOutputKeepsItsCounters) {
  if (!testing::gcc_coverage_tools()) GTEST_SKIP() << "gcc or lcov is not installed";
  TempDir dir;
  stdfs::path trace = testing::gcc_tracefile(dir, "prog.info", {"5", "-3"});
  common::AdapterRequest r = request_at(dir.path());
  r.cwd = dir.path();
  stdfs::path target = dir.path() / "cov" / "prog-unit.lcov";
  normalize_coverage(r, {trace}, target);
  auto records = parse_lcov_files(target);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].path, "prog.c");
  // The program's eleven lines and three functions, as the compiler measured one run.
  EXPECT_EQ(records[0].lines_found, 11u);
  EXPECT_EQ(records[0].lines_hit, 10u);
  EXPECT_EQ(records[0].functions_found, 3u);
  EXPECT_EQ(records[0].functions_hit, 2u);
}

}  // namespace
}  // namespace tolvex
