/*
 * Tests the runner's building blocks and its phase loop. The building blocks are reading and
 * applying ".env.test" text, the "failed:" summary line, the filter that picks the adapter
 * environment, and the coverage import in its two halves (`read_coverage_for_import`, then
 * `import_coverage`), plus how the phases page uses what the import found. The coverage tests go
 * through `normalize_coverage`, which chains both halves. The loop tests build a `LoopFixture`:
 * `add` and `adapter` fill its config, groups and settings, and then `run` calls `run_projects`,
 * with adapters that are `sh -c` scripts. Each test gets its own `TempDir` and sets its variables
 * through `ScopedEnv`.
 */
#include "tool/runner.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>

#include "common/env.hpp"
#include "common/error.hpp"
#include "common/fs.hpp"
#include "tests/support/gcc_coverage.hpp"
#include "tests/support/process_support.hpp"
#include "tests/support/test_support.hpp"
#include "tool/adapters/interrupt.hpp"
#include "tool/coverage.hpp"
#include "tool/report/adapter_view.hpp"

namespace tolvex {
namespace {

// An import of coverage files in one call, both halves: the read error of a file, then
// everything `import_coverage` reports.
std::vector<std::string> normalize_coverage(
    const common::AdapterRequest& request, const std::vector<stdfs::path>& coverage,
    const stdfs::path& target, std::string* written = nullptr,
    std::optional<adapters::lcov::Records>* records = nullptr,
    adapters::CoverageTexts* texts = nullptr) {
  // The read runs first, as the argument, so a file's read error is thrown before
  // `import_coverage` starts. This is why "every file read" is the first check in the error-order
  // table below. The `CoverageRead` is moved into the by-value parameter.
  return import_coverage(request, read_coverage_for_import(request, coverage, texts), target,
                         written, records);
}

using testing::error_of;
using testing::ScopedEnv;
using testing::TempDir;

// ---------------------------------------------------------------------------------------------
// ".env.test"

TEST(EnvText, SetsTrimmedKeysAndValuesAndPassesOverUnusableLines) {
  // A, B, D and E start unset, so any value they end up with comes from the text.
  ScopedEnv a("TVX_ENV_A", std::nullopt), b("TVX_ENV_B", std::nullopt);
  // C starts as "before", so its empty value afterwards shows the line "TVX_ENV_C=" was applied
  // rather than passed over.
  ScopedEnv c("TVX_ENV_C", "before"), d("TVX_ENV_D", std::nullopt);
  ScopedEnv e("TVX_ENV_E", std::nullopt);
  // Line by line: "  TVX_ENV_A  =  x=y  \r\n" is trimmed and split at its first "=", giving key
  // "TVX_ENV_A" and value "x=y". The "#" line, the line with no "=" and the empty-key "=orphan
  // value" line set nothing. The last line has no line end but is still applied.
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
  // The quotes are part of the value; nothing strips them.
  EXPECT_EQ(common::env::get("TVX_ENV_B"), "\"quoted\"");
  EXPECT_EQ(common::env::get("TVX_ENV_C"), "");
  // D appears only inside a "#" comment line, so it stays unset.
  EXPECT_EQ(common::env::get("TVX_ENV_D"), std::nullopt);
  EXPECT_EQ(common::env::get("TVX_ENV_E"), "last line without end");
}

TEST(EnvText, TheRunsOwnVariablesAreNeverSetFromTheFile) {
  // Each `ScopedEnv` is kept alive here until the end of the test, so all five protected variables
  // keep the value "mine" throughout.
  std::vector<std::unique_ptr<ScopedEnv>> kept;
  const char* own[] = {"TOLVEX_TEST_RUN_ID", "TOLVEX_TEST_RUN_DIR", "TOLVEX_TEST_REPORT_DIR",
                       "TOLVEX_TEST_COMPOSE_PROJECT", "TOLVEX_TEST_PHASE"};
  std::string text;
  for (const char* name : own) {
    kept.push_back(std::make_unique<ScopedEnv>(name, "mine"));
    // The spaces around "=" are trimmed before the key is compared, so padding does not get a
    // protected name past the check.
    text += fmt::format(" {} = victim\n", name);
  }
  ScopedEnv other("TOLVEX_TEST_OTHER", std::nullopt);
  text += "TOLVEX_TEST_OTHER=fine\n";
  std::vector<std::string> warnings = apply_env_text(text);
  // Each protected variable still holds "mine", which shows its line was refused and not applied.
  for (const char* name : own) EXPECT_EQ(common::env::get(name), "mine") << name;
  EXPECT_EQ(common::env::get("TOLVEX_TEST_OTHER"), "fine");
  // There is one warning per refused line, in file order. Index 3 and index 4 are the fourth and
  // fifth names of `own`.
  ASSERT_EQ(warnings.size(), 5u);
  EXPECT_EQ(warnings[3], ".env.test may not set TOLVEX_TEST_COMPOSE_PROJECT; line skipped");
  EXPECT_EQ(warnings[4], ".env.test may not set TOLVEX_TEST_PHASE; line skipped");

  TempDir dir;
  // The root's own ".env.test" is a file, so `apply_env_file` reads it for project "web". Its
  // warning is prefixed with the file's path and ": ".
  stdfs::path file = dir.write(".env.test", "TOLVEX_TEST_RUN_DIR=/elsewhere\n");
  EXPECT_EQ(apply_env_file(dir.path(), "web"),
            std::vector<std::string>{file.string() +
                                     ": .env.test may not set TOLVEX_TEST_RUN_DIR; line skipped"});
  EXPECT_EQ(common::env::get("TOLVEX_TEST_RUN_DIR"), "mine");
}

TEST(FailureSummary, SaysWhatFailedAndNeverTheWarnings) {
  // Builds one test result with just a name and a status.
  auto test = [](std::string name, common::TestStatus status) {
    common::TestResult t;
    t.name = std::move(name);
    t.status = status;
    return t;
  };
  using S = common::TestStatus;
  const std::string repeated = "`adds` is used by 2 tests; told apart by their file";
  const std::string leftover = "leftover processes of /r/tests were stopped";
  struct Case {
    const char* what;
    std::vector<common::TestResult> tests;
    std::vector<std::string> diagnostics;
    bool strict;
    std::string says;
  } cases[] = {
      {"failed tests, warnings only",
       {test("a", S::Passed), test("b", S::Failed), test("c", S::Failed)},
       {repeated, leftover},
       false,
       "2 of 3 tests failed (first: b)"},
      {"the adapter's own count goes on with its log",
       {test("a", S::Failed), test("b", S::Passed)},
       {repeated, "1 of 2 tests failed; see /r/tests.stdout"},
       false,
       "1 of 2 tests failed (first: a); see /r/tests.stdout"},
      {"the adapter's count of a suite that failed whole",
       {test("a", S::Failed), test("b", S::Failed)},
       {"all 2 tests failed; ctest exited with status 8; see /r/tests.stdout", repeated},
       false,
       "2 of 2 tests failed (first: a); ctest exited with status 8; see /r/tests.stdout"},
      {"skipped under strict", {test("a", S::Passed), test("s", S::Skipped)}, {}, true,
       "1 of 2 tests skipped under --strict (first: s)"},
      {"skipped without strict is not the cause", {test("s", S::Skipped)}, {"cause"}, false,
       "cause"},
      {"the adapter's cause", {test("a", S::Passed)}, {"cargo exited with status 101", repeated},
       false, "cargo exited with status 101"},
      {"no cause at all", {}, {leftover}, false,
       "the adapter reported a failure without a cause; see /r/adapter.stderr"},
  };
  // Every response is marked failed, because a summary is only asked for a failed package. The log
  // path "/r/adapter.stderr" shows up only in the no-cause case.
  for (const Case& c : cases) {
    common::AdapterResponse response;
    response.success = false;
    response.tests = c.tests;
    response.diagnostics = c.diagnostics;
    EXPECT_EQ(failure_summary(response, c.strict, "/r/adapter.stderr").line, c.says) << c.what;
  }
}

TEST(EnvFile, TheRootsFileWinsOverTheProjectsAndBrokenFilesArePassedOver) {
  ScopedEnv v("TVX_ENV_FROM", std::nullopt);
  TempDir dir;
  dir.write("web/.env.test", "TVX_ENV_FROM=project\n");
  // The root has no ".env.test" yet, so the file in "web/" under the root is applied.
  apply_env_file(dir.path(), "web");
  EXPECT_EQ(common::env::get("TVX_ENV_FROM"), "project");

  dir.write(".env.test", "TVX_ENV_FROM=root\n");
  // Once the root has its own file, that file is applied and the project's file is not. The value
  // becomes "root", not "project".
  apply_env_file(dir.path(), "web");
  EXPECT_EQ(common::env::get("TVX_ENV_FROM"), "root");

  // Not UTF-8: nothing of it is applied, and nothing is thrown.
  dir.write(".env.test", "TVX_ENV_FROM=\xff\xfe\n");
  apply_env_file(dir.path(), "web");
  // The value is still "root": the non-UTF-8 file sets nothing at all, not even the part of the
  // line before the bad bytes.
  EXPECT_EQ(common::env::get("TVX_ENV_FROM"), "root");
}

TEST(RequestEnv, CarriesRunVariablesButNoSecrets) {
  // The name filter is case-sensitive on both sides. The prefix must be exactly "TOLVEX_TEST_" at
  // the start of the name, so the lowercase and "X"-prefixed names stay out. The secret words are
  // matched only in upper case, so "auth_lower" is carried. The bare prefix "TOLVEX_TEST_" is
  // carried too. "_TOKEN_TYPE" and "_API_KEY" are left out because each contains one of the words.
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
      {"TOLVEX_TEST_DB_PASSWORD", false},
      {"TOLVEX_TEST_DB_PASSWD", false},
      {"TOLVEX_TEST_CLOUD_CREDENTIALS", false},
      {"TOLVEX_TEST_PRIVATE_KEY", false},
      {"TOLVEX_TEST_MAPS_API_KEY", false},
  };
  std::vector<std::unique_ptr<ScopedEnv>> set;
  for (const Case& c : cases) set.push_back(std::make_unique<ScopedEnv>(c.name, "v"));
  // A value that is not UTF-8 keeps its variable out even though the name qualifies.
  ScopedEnv bad("TOLVEX_TEST_NOT_TEXT", "\xff");
  // A value is looked at too: a URL whose user part holds a password stays out.
  struct Value {
    std::string name, value;
    bool carried;
  } values[] = {
      {"TOLVEX_TEST_DB_URL", "postgres://u:s3cret@db:5432/app", false},
      {"TOLVEX_TEST_MIRRORS", "http://a/x,https://me:pw@b/y", false},
      {"TOLVEX_TEST_PLAIN_URL", "http://127.0.0.1:8080/health", true},
      {"TOLVEX_TEST_USER_URL", "ssh://git@host:22/repo", true},
      {"TOLVEX_TEST_AT_IN_PATH", "http://host/a:b@c", true},
  };
  for (const Value& v : values) set.push_back(std::make_unique<ScopedEnv>(v.name, v.value));
  // `request_env` reads the live process environment, so all the `ScopedEnv` objects in `set` must
  // still be alive at this call.
  auto env = request_env();
  for (const Case& c : cases) EXPECT_EQ(env.count(c.name) == 1, c.carried) << c.name;
  for (const Value& v : values) EXPECT_EQ(env.count(v.name) == 1, v.carried) << v.name;
  EXPECT_EQ(env.count("TOLVEX_TEST_NOT_TEXT"), 0u);
}

// ---------------------------------------------------------------------------------------------
// Coverage import

common::AdapterRequest request_at(const stdfs::path& root) {
  // A unit-phase request for package "pkg" of project "proj". Its cwd is "root/pkg", so a relative
  // "SF:src/lib.rs" resolves to "pkg/src/lib.rs" under the root.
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
  // For example, `record("src/lib.rs", 1, 2)` gives "SF:src/lib.rs\nDA:1,2\nend_of_record\n".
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
  // The link sits under the root but points outside it. A source reached through the link resolves
  // outside the root and is dropped, just like the absolute path.
  stdfs::create_directory_symlink(outside.path(), dir.path() / "pkg" / "linked");
  common::AdapterRequest r = request_at(dir.path());

  stdfs::path first =
      dir.write("out/a.lcov", "TN:unit\n" + record("src/lib.rs", 1, 2) +
                                  record((outside.path() / "elsewhere.rs").string(), 1, 1) +
                                  record("linked/elsewhere.rs", 1, 5));
  // CRLF line ends, a container path and the same source again.
  stdfs::path second =
      dir.write("out/b.lcov", "SF:/workspace/pkg/src/lib.rs\r\nDA:1,3\r\nend_of_record\r\n" +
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
  // The search starts at lib.rs's "SF:" line, so "DA:1,5" has to come before that record's own
  // end_of_record, inside the merged record.
  EXPECT_LT(text.find("DA:1,5\n", lib), text.find("end_of_record", lib)) << text;
  // Neither the absolute outside path nor the one through the link leaves a trace in the written
  // file.
  EXPECT_EQ(text.find("elsewhere"), std::string::npos) << text;
}

// Sources reached through links, ".." and odd names are named by their resolved path, as
// `stdfs::canonical` resolves them, and the ones that do not resolve are dropped with its
// error; many sources of one directory share its resolution.
TEST(NormalizeCoverage, SourcesAreNamedByTheirResolvedPath) {
  TempDir dir;
  dir.write("pkg/src/real.rs", "");
  dir.write("pkg/src/x.rs", "");
  stdfs::create_symlink("real.rs", dir.path() / "pkg/src/alias.rs");
  stdfs::create_symlink("missing.rs", dir.path() / "pkg/src/dangling.rs");
  stdfs::create_directory_symlink("src", dir.path() / "pkg/linked");
  stdfs::create_directory_symlink(dir.path() / "pkg/src", dir.path() / "pkg/absolute");
  dir.write("top.rs", "");
  common::AdapterRequest r = request_at(dir.path());
  // Among these, "src/dangling.rs", "src/real.rs/x.rs" (a file used as a directory) and
  // "src/missing/x.rs" are expected to fail to resolve. The rest land on one of five paths,
  // "src/.." and "linked" among them naming directories.
  std::vector<std::string> sources = {"src/real.rs",        "src/alias.rs",    "linked/x.rs",
                                      "absolute/real.rs",   "src/../src/x.rs", "src/./real.rs",
                                      "linked/../src/x.rs", "src/dangling.rs", "src/real.rs/x.rs",
                                      "src/missing/x.rs",   "src/..",          "linked",
                                      "../top.rs"};
  // More directories than the import looks into at once, each with a file and a link to it.
  const size_t named = sources.size();
  // There are 600 directories. In each one, "f.rs" and its link "l.rs" resolve to the same file,
  // so 1200 more sources add only 600 distinct paths.
  for (int i = 0; i < 600; ++i) {
    const std::string many = fmt::format("many/d{:03}", i);
    dir.write("pkg/" + many + "/f.rs", "");
    stdfs::create_symlink("f.rs", dir.path() / "pkg" / many / "l.rs");
    sources.push_back(many + "/f.rs");
    sources.push_back(many + "/l.rs");
  }
  std::string text;
  for (const auto& source : sources) text += record(source, 1, 1);
  stdfs::path input = dir.write("out/a.lcov", text);
  stdfs::path target = dir.path() / "cov" / "pkg-unit.lcov";
  std::vector<std::string> warnings = normalize_coverage(r, {input}, target);

  std::set<std::string> expected_paths;
  std::set<std::string> named_paths;
  std::vector<std::string> expected_warnings;
  // The expected outcome is worked out by calling `stdfs::canonical` on the same joined path. The
  // import must therefore match its results and its error texts exactly, with no hard-coded list.
  for (size_t i = 0; i < sources.size(); ++i) {
    stdfs::path path = dir.path() / "pkg" / sources[i];
    std::error_code ec;
    stdfs::path canonical = stdfs::canonical(path, ec);
    if (ec) {
      // The warning names the joined path before resolution, with the OS error text, in the order
      // the sources are first named.
      expected_warnings.push_back(
          fmt::format("coverage source {} dropped: {}", path.string(), common::os_error_text(ec)));
    } else {
      expected_paths.insert(canonical.lexically_relative(dir.path()).string());
      if (i < named) named_paths.insert(canonical.lexically_relative(dir.path()).string());
    }
  }
  // This compares vectors, so the warnings must also come in the same order as the sources.
  EXPECT_EQ(warnings, expected_warnings);
  std::set<std::string> paths;
  for (const auto& file : parse_lcov_files(target)) paths.insert(file.path);
  EXPECT_EQ(paths, expected_paths);
  // The first 13 sources collapse onto these five paths. The links, "..", "." and the absolute
  // link each reach a file that is also named directly.
  EXPECT_EQ(named_paths,
            (std::set<std::string>{"pkg", "pkg/src", "pkg/src/real.rs", "pkg/src/x.rs", "top.rs"}));
  // The count is the 5 paths of the named sources plus one per many-directory (600), because each
  // "l.rs" adds no path of its own.
  EXPECT_EQ(expected_paths.size(), named_paths.size() + 600);
}

// The phases page takes what the import found of a run's coverage instead of reading its files
// again, and shows what reading them shows: sources outside the root, a link that resolves
// outside it, CRLF lines, a signed count, a checksum, a source named in two files. It reads the
// files itself where the import cannot give that: two paths of one file (one record, which the
// page shows twice), a source the import left out that the page names (a missing one) or shows
// (one that lies under the root only once its path is made normal), and a file changed since.
TEST(ImportCoverage, ThePhasesPageTakesWhatTheImportFound) {
  struct Case {
    std::string name;
    // Coverage files; "{root}" stands for the root, "{out}" for a directory outside it and
    // "{up}" for the root's directory reached through that one's parent.
    std::vector<std::string> files;
    // `handed_over` means the import gives the page what it found. `taken` means the page uses
    // that instead of reading the files itself. `rewritten` means a saved file is changed before
    // the page is built.
    bool handed_over;
    bool taken;
    bool rewritten = false;
  };
  // The first text has a signed count "+2" and a third field on a DA line, a source outside the
  // root, and a link to an outside file. The second text names lib.rs again, with CRLF ends, and
  // adds main.rs.
  const std::vector<std::string> plain = {
      "TN:unit\nSF:src/lib.rs\nDA:1,1\nDA:2,0\nDA:2,+2\nDA:3,0,Yq3c\nend_of_record\n"
      "SF:{out}/far.rs\nDA:1,1\nend_of_record\nSF:src/linked.rs\nDA:1,4\nend_of_record\n",
      "SF:src/lib.rs\r\nDA:5,0\r\nDA:1,3\r\nend_of_record\r\nSF:src/main.rs\nDA:2,0\n"
      "end_of_record\n"};
  const std::vector<Case> cases = {
      {"sources inside and outside", plain, true, true},
      {"two paths of one file",
       {"SF:src/lib.rs\nDA:1,1\nend_of_record\nSF:{root}/pkg/src/lib.rs\nDA:2,1\nend_of_record\n"},
       false,
       false},
      {"a missing source",
       {"SF:src/lib.rs\nDA:1,1\nend_of_record\nSF:src/gone.rs\nDA:1,1\nend_of_record\n"},
       true,
       false},
      {"under the root once made normal",
       {"SF:src/main.rs\nDA:1,1\nend_of_record\nSF:{up}/repo/pkg/src/lib.rs\nDA:2,1\n"
        "end_of_record\n"},
       true,
       false},
      {"rewritten after the import", plain, true, false, true},
  };
  for (const Case& c : cases) {
    // Each case runs twice. In the tampered pass the handed-over marks are replaced, so a page
    // that used them differs from one that reads the files itself.
    for (const bool tampered : {false, true}) {
      TempDir dir;
      TempDir outside;
      // The root is "repo" inside the temp directory. That way "{up}", which goes through the
      // outside directory's parent, reaches the root only after ".." is resolved.
      const stdfs::path root = dir.path() / "repo";
      outside.write("far.rs", "fn far() {}\n");
      dir.write("repo/pkg/src/lib.rs", "fn a() {}\nfn b() {}\nfn c() {}\nfn d() {}\nfn e() {}\n");
      dir.write("repo/pkg/src/main.rs", "fn main() {}\nfn other() {}\n");
      stdfs::create_symlink(outside.path() / "far.rs", root / "pkg/src/linked.rs");
      const stdfs::path reports = dir.path() / "reports";
      common::AdapterRequest request = request_at(root);
      // The output directory lies under `reports`, where `save` and the phases page look for the
      // adapter's files.
      request.output = adapters::output_dir(reports, request.project, request.package, "unit");
      common::AdapterResponse response;
      response.success = true;
      for (size_t i = 0; i < c.files.size(); ++i) {
        std::string text = c.files[i];
        for (auto [from, to] : {
                 std::pair<std::string, std::string>{"{root}", root.string()},
                 {"{out}", outside.path().string()},
                 {"{up}", (outside.path() / ".." / dir.path().filename()).string()},
             }) {
          // Every occurrence of a placeholder is replaced, not just the first one.
          for (size_t at; (at = text.find(from)) != std::string::npos;) {
            text.replace(at, from.size(), to);
          }
        }
        response.coverage.push_back(request.output / fmt::format("c{}.info", i));
        common::fs::write_file(response.coverage.back(), text);
      }
      adapters::CoverageTexts texts;
      // Validation fills `texts`, so the read below takes those texts instead of reading the files
      // again.
      adapters::validate(request, response, &texts);
      std::optional<report::adapter_view::ImportedCoverage> imported;
      import_coverage(request, read_coverage_for_import(request, response.coverage, &texts),
                      dir.path() / "cov.lcov", nullptr, nullptr, &imported);
      EXPECT_EQ(imported.has_value(), c.handed_over) << c.name;
      // Saving gives back the response with the saved file paths. A rewrite has to go to the saved
      // copy, because that is what the page reads.
      response = adapters::save(request, response, reports);
      if (c.rewritten) {
        common::fs::write_file(response.coverage[0], "SF:src/lib.rs\nDA:4,1\nend_of_record\n");
      }
      // Marks that no file gives show whether the page took what it was handed.
      if (imported && tampered) {
        for (auto& source : imported->sources) {
          if (source.marks) source.marks = report::line_marks::marks_of({{2, 7}});
        }
      }

      report::adapter_view::CoverageAhead ahead;
      ahead.add(response.coverage, std::move(imported));
      // The handed coverage must be ready before `prepare` takes it from `ahead`.
      ahead.wait();
      std::vector<std::string> handed_warnings;
      report::adapter_view::PreparedPage prepared;
      // The first page is built with what was handed over. The second, from `write`, reads every
      // file itself. Both are read back from the same "phases.html".
      report::adapter_view::prepare(prepared, reports, root, handed_warnings, &ahead);
      report::page_file::commit(prepared.page);
      const std::string handed = common::fs::read_bytes(reports / "phases.html");
      std::vector<std::string> warnings;
      report::adapter_view::write(reports, root, warnings);
      const std::string read = common::fs::read_bytes(reports / "phases.html");
      EXPECT_EQ(handed_warnings, warnings) << c.name;
      // Untampered, the two pages must be identical, so handed data shows what reading shows.
      // Tampered, they differ exactly when the page took the handed data.
      EXPECT_EQ(handed != read, tampered && c.taken) << c.name << (tampered ? ", tampered" : "");
      EXPECT_NE(read.find(" covered files</summary>"), std::string::npos) << c.name;
    }
  }
}

TEST(NormalizeCoverage, ImportFailures) {
  TempDir outside;
  outside.write("elsewhere.rs", "");
  TempDir dir;
  common::AdapterRequest r = request_at(dir.path());
  stdfs::path target = dir.path() / "cov" / "pkg-unit.lcov";

  stdfs::path only_outside =
      dir.write("out/outside.lcov", record((outside.path() / "elsewhere.rs").string(), 1, 1));
  // The only record is outside the root, so nothing measured is left. The call throws and writes
  // no target.
  EXPECT_EQ(error_of([&] { normalize_coverage(r, {only_outside}, target); }),
            "no measured source lines inside selected workspace");
  EXPECT_FALSE(stdfs::exists(target));

  // A source that is gone drops its own record with a warning; the others stay.
  dir.write("pkg/src/here.rs", "");
  stdfs::path missing_source =
      dir.write("out/missing.lcov", record("src/gone.rs", 1, 1) + record("src/here.rs", 2, 3));
  // The missing source costs only its own record and produces one warning. here.rs is still
  // written, under its root-relative path.
  EXPECT_EQ(normalize_coverage(r, {missing_source}, target),
            std::vector<std::string>{
                fmt::format("coverage source {}/pkg/src/gone.rs dropped: No such file or "
                            "directory (os error 2)",
                            dir.path().string())});
  auto kept = parse_lcov_files(target);
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].path, "pkg/src/here.rs");
  // The target is removed so each later check of "no target" is about that check's call alone.
  stdfs::remove(target);
  stdfs::path only_missing = dir.write("out/only-missing.lcov", record("src/gone.rs", 1, 1));
  EXPECT_EQ(error_of([&] { normalize_coverage(r, {only_missing}, target); }),
            "no measured source lines inside selected workspace");

  // A FIFO listed as a coverage file is refused at once instead of waited on.
  ASSERT_EQ(::mkfifo((dir.path() / "out" / "fifo.lcov").c_str(), 0600), 0);
  EXPECT_EQ(error_of([&] { normalize_coverage(r, {dir.path() / "out" / "fifo.lcov"}, target); }),
            "read " + (dir.path() / "out" / "fifo.lcov").string() + ": not a regular file");

  EXPECT_EQ(error_of([&] {
              normalize_coverage(r, {dir.path() / "out" / "none.lcov"}, target);
            }).rfind("read ", 0),
            0u);

  // A kept record that is not valid LCOV fails in the normalising merge.
  dir.write("pkg/src/lib.rs", "");
  // The record never reaches end_of_record, so the strict reader fails on it at the end of input.
  stdfs::path truncated = dir.write("out/truncated.lcov", "SF:src/lib.rs\nDA:1,1\n");
  EXPECT_NE(
      error_of([&] { normalize_coverage(r, {truncated}, target); }).find("truncated LCOV record"),
      std::string::npos);
  // The file is written once, after the kept lines read: a failed import leaves none behind.
  EXPECT_FALSE(stdfs::exists(target));
  stdfs::path not_text =
      dir.write("out/not-text.lcov", "SF:src/lib.rs\nDA:1,1\n\xFF\nend_of_record\n");
  // The error names the target and not the input file, since the check runs on the kept text meant
  // for the target.
  EXPECT_EQ(error_of([&] { normalize_coverage(r, {not_text}, target); }),
            "read coverage " + target.string() + ": stream did not contain valid UTF-8");
  EXPECT_FALSE(stdfs::exists(target));
  // When several things are wrong, the first check in this order answers: every file read,
  // some line measured, the kept text UTF-8, then the strict reader's first error.
  struct Order {
    // An empty text leaves the file absent, so it fails with a read error.
    std::vector<std::string> texts;  // "" stands for a file that does not exist
    std::string error;
  };
  const std::string bad_line = "SF:src/lib.rs\nDA:0,1\nend_of_record\n";
  const std::vector<Order> orders = {
      {{bad_line, ""}, "read "},
      {{"SF:src/lib.rs\nFN:main\nend_of_record\n"}, "no measured source lines"},
      {{bad_line, "SF:src/lib.rs\nDA:1,1\n\xFF\nend_of_record\n"}, "read coverage "},
      {{bad_line, "SF:src/lib.rs\nDA:x,1\nend_of_record\n"}, "invalid LCOV line zero"},
      {{bad_line, "SF:src/lib.rs\nDA:1,1\n"}, "invalid LCOV line zero"},
      // Text that is not UTF-8 in a dropped record does not count.
      {{"SF:/elsewhere.rs\n\xFF\nend_of_record\n" + bad_line}, "invalid LCOV line zero"},
      // The first error of the reader answers, from a plain data line too.
      {{"SF:src/lib.rs\nDA:1,18446744073709551615\nDA:1,1\nDA:0,1\nend_of_record\n"},
       "coverage counter overflow"},
      {{"SF:/elsewhere.rs\nDA:0,1\nend_of_record\n" + bad_line + "SF:src/lib.rs\nDA:1,1\n"},
       "invalid LCOV line zero"},
  };
  for (const auto& order : orders) {
    std::vector<stdfs::path> files;
    for (size_t i = 0; i < order.texts.size(); ++i) {
      stdfs::path file = dir.path() / "out" / fmt::format("order-{}.lcov", i);
      // The file from the previous row is removed first, so an empty text really means the file is
      // absent.
      stdfs::remove(file);
      // `TempDir::write` is given a path relative to the temp directory.
      if (!order.texts[i].empty()) dir.write(file.lexically_relative(dir.path()), order.texts[i]);
      files.push_back(file);
    }
    std::string error = error_of([&] { normalize_coverage(r, files, target); });
    EXPECT_EQ(error.rfind(order.error, 0), 0u) << order.error << ": " << error;
    EXPECT_FALSE(stdfs::exists(target));
  }
  // What is handed back is what was written.
  stdfs::path good = dir.write("out/good.lcov", "SF:src/lib.rs\nDA:2,1\nDA:1,3\nend_of_record\n");
  std::string written;
  normalize_coverage(r, {good}, target, &written);
  EXPECT_EQ(written, common::fs::read_utf8(target));
  EXPECT_EQ(written,
            "SF:pkg/src/lib.rs\nFNF:0\nFNH:0\nDA:1,3\nDA:2,1\nLF:2\nLH:2\nBRF:0\nBRH:0\n"
            "end_of_record\n");
}

// A file of several MB is read in parts on several threads. Whatever it holds, the import
// answers as the same lines read in one piece do (here: the same text cut at source records
// into small files, which are read in one piece each): the same file, warnings in order, and
// the same first error for a record left open, a truncated end and a sum beyond 64 bits.
TEST(NormalizeCoverage, LargeFilesReadInPartsAnswerAsOnePiece) {
  TempDir dir;
  // 300 sources exist on disk, so the indices below 300 are kept.
  for (int i = 0; i < 300; ++i) dir.write(fmt::format("pkg/src/m{}.rs", i), "");
  common::AdapterRequest r = request_at(dir.path());
  // Records of 300 sources, each source met in several places of the file (so in several
  // parts), functions listed by line, some sources missing (a warning each, in order), some
  // outside the root, some lines with CRLF ends.
  auto records = [](int rounds) {
    return testing::lcov_rounds(rounds, 330, [](int i) {
      // Indices 300 to 314 name missing files, which give one warning each. Indices 315 to 329 lie
      // outside the root and are dropped without a warning.
      return i < 300   ? fmt::format("src/m{}.rs", i)
             : i < 315 ? fmt::format("src/gone{}.rs", i)
                       : fmt::format("/elsewhere/o{}.rs", i);
    });
  };
  struct Case {
    std::string name;
    std::function<void(std::vector<std::string>&)> change;
  };
  const std::vector<Case> cases = {
      {"clean", [](std::vector<std::string>&) {}},
      {"record left open",
       [](std::vector<std::string>& rs) {
         std::string& mid = rs[rs.size() / 2];
         // Cutting the middle record at its last "end_of_record" leaves it open, with the next
         // record's "SF:" following inside it.
         mid.erase(mid.rfind("end_of_record"));
       }},
      {"truncated end",
       [](std::vector<std::string>& rs) { rs.push_back("SF:src/m3.rs\nDA:1,1\n"); }},
      {"sum beyond 64 bits",
       [](std::vector<std::string>& rs) {
         rs.front() = "SF:src/m7.rs\nDA:1,18446744073709551615\nend_of_record\n" + rs.front();
       }},
  };
  stdfs::path target = dir.path() / "cov" / "pkg-unit.lcov";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> rs = records(12);
    c.change(rs);
    std::string whole;
    std::vector<stdfs::path> pieces;
    std::string piece;
    for (size_t i = 0; i < rs.size(); ++i) {
      whole += rs[i];
      piece += rs[i];
      // A piece is closed after it passes 100,000 bytes, and always at a record boundary, and the
      // last record always closes a piece. So no record is split between files.
      if (piece.size() > 100'000 || i + 1 == rs.size()) {
        pieces.push_back(dir.write(fmt::format("out/piece-{}.lcov", pieces.size()), piece));
        piece.clear();
      }
    }
    // These guards make sure the whole file is large enough to be read in parts and that the
    // pieces are many, so the comparison tests what it should.
    ASSERT_GT(whole.size(), 3'000'000u);
    ASSERT_GT(pieces.size(), 20u);
    stdfs::path big = dir.write("out/big.lcov", whole);

    auto import = [&](const std::vector<stdfs::path>& files) {
      // The target is removed before each import, so a file left by an earlier import cannot pass
      // for this one.
      stdfs::remove(target);
      std::string answer;
      try {
        // The answer is the warnings, one per line, followed by the written file. On failure it is
        // only the joined error. That makes the order of warnings part of the comparison.
        for (const auto& warning : normalize_coverage(r, files, target)) answer += warning + "\n";
        answer += common::fs::read_utf8(target);
      } catch (const common::Error& e) {
        answer = "error: " + e.joined();
      }
      return answer;
    };
    std::string in_pieces = import(pieces);
    EXPECT_EQ(import({big}), in_pieces);
    // After a small file, and after one left open.
    stdfs::path small = dir.write("out/small.lcov", "SF:src/m1.rs\nDA:1,1\nend_of_record\n");
    std::vector<stdfs::path> after_small{small};
    after_small.insert(after_small.end(), pieces.begin(), pieces.end());
    // A small file read before the big one must combine with it exactly as it does with the
    // pieces.
    EXPECT_EQ(import({small, big}), import(after_small));
    stdfs::path open = dir.write("out/open.lcov", "SF:src/m1.rs\nDA:1,1\n");
    // An open record in the first file makes the whole import fail with this error, whatever the
    // big file holds.
    EXPECT_EQ(import({open, big}), "error: invalid LCOV source record");
    if (c.name == "clean") {
      // In the clean case the first missing index is 300, so its warning must come first.
      EXPECT_EQ(in_pieces.rfind("coverage source " + (dir.path() / "pkg/src/gone300.rs").string() +
                                    " dropped: No such file or directory",
                                0),
                0u);
      // The last existing source is found as its own record line inside the written text.
      EXPECT_NE(in_pieces.find("\nSF:pkg/src/m299.rs\n"), std::string::npos);
    } else {
      EXPECT_EQ(in_pieces.rfind("error: ", 0), 0u) << in_pieces.substr(0, 300);
    }
  }
}

TEST(NormalizeCoverage, RealCompilerOutputKeepsItsCounters) {
  // The test is skipped when the machine lacks the compiler tools.
  if (!testing::gcc_coverage_tools()) GTEST_SKIP() << "gcc or lcov is not installed";
  TempDir dir;
  stdfs::path trace = testing::gcc_tracefile(dir, "prog.info", {"5", "-3"});
  common::AdapterRequest r = request_at(dir.path());
  // cwd is the temp directory itself, so the compiler's "prog.c" resolves directly under the root.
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

// ---------------------------------------------------------------------------------------------
// The phase loop, with configured adapters that are small shell scripts.

struct LoopFixture {
  TempDir dir;
  RunDir run_dir;
  core::VemTarConfig config;
  std::vector<ProjectGroup> groups;
  PhaseLoopSettings settings;

  LoopFixture() {
    // The run id is used only to name the run directory below.
    run_dir.id = "20260101-000000-000000";
    run_dir.dir = dir.path() / "runs" / run_dir.id;
    run_dir.reports = run_dir.dir / "reports";
    run_dir.coverage = run_dir.dir / "coverage";
    // The reports and coverage directories are created up front, as the loop expects them to
    // exist.
    stdfs::create_directories(run_dir.reports);
    stdfs::create_directories(run_dir.coverage);
    config.root = dir.path();
    settings.root = dir.path();
    // Quiet by default, so only tests that capture output turn the progress and failure lines back
    // on.
    settings.quiet = true;
  }

  // Adds a package whose adapter `adapter` is configured as a shell script.
  core::PackageConfig& add(const std::string& project, const std::string& package) {
    // A manifest file is written at the configured path as well. The requests carry that path.
    core::PackageConfig& p = config.projects[project].packages[package];
    p.manifest = project + "/" + package + "/Cargo.toml";
    dir.write(project + "/" + package + "/Cargo.toml", "");
    ProjectGroup* group = nullptr;
    // There is one group per project, in the order projects are first added. Packages keep the
    // order they were added in within their group.
    for (auto& g : groups) {
      if (g.id == project) group = &g;
    }
    if (!group) {
      groups.push_back(ProjectGroup{});
      group = &groups.back();
      group->id = project;
    }
    WorkspaceMember m;
    m.name = package;
    m.manifest = project + "/" + package + "/Cargo.toml";
    m.project = project;
    group->members.push_back(m);
    return p;
  }

  // Configures `name` as a shell adapter running `script` (the request is on its stdin).
  void adapter(const std::string& name, const std::string& script) {
    // `sh -c script name` makes `name` the script's `$0`. The adapter reads its request on stdin.
    config.adapters[name] = common::AdapterConfig{"sh", {"-c", script, name}, 60};
  }

  stdfs::path output(const std::string& project, const std::string& package,
                     const std::string& phase) const {
    // Each adapter run writes its request.json, result.json and adapter.stderr in this directory.
    return run_dir.reports / "adapters" / project / package / phase;
  }

  nlohmann::json result(const std::string& project, const std::string& package,
                        const std::string& phase) const {
    return nlohmann::json::parse(
        common::fs::read_utf8(output(project, package, phase) / "result.json"));
  }

  nlohmann::json request(const std::string& project, const std::string& package,
                         const std::string& phase) const {
    return nlohmann::json::parse(
        common::fs::read_utf8(output(project, package, phase) / "request.json"));
  }

  RunOutcome run(PreflightPlan plan = {}) {
    return run_projects(groups, settings, run_dir, config, std::move(plan));
  }
};

const char* kPass =
    "cat >/dev/null; printf '%s' "
    "'{\"protocol\":1,\"success\":true,\"tests\":[{\"name\":\"t\",\"status\":\"passed\"}]}'";
const char* kFail =
    "cat >/dev/null; printf '%s' "
    "'{\"protocol\":1,\"success\":false,\"tests\":[{\"name\":\"t\",\"status\":\"failed\"}],"
    "\"diagnostics\":[\"boom\"]}'";

TEST(PhaseLoop, BuildsRequestsRunsSelectedPhasesAndSavesResults) {
  ScopedEnv phase("TOLVEX_TEST_PHASE", std::nullopt);
  ScopedEnv run_id("TOLVEX_TEST_RUN_ID", "rid");
  // The secret-looking variable is set so the request's env can be checked for its absence.
  ScopedEnv token("TOLVEX_TEST_AUTH_ADMIN_ACCESS_TOKEN", "secret-value");
  LoopFixture f;
  f.adapter("cargo", kPass);
  f.adapter("shell", kFail);
  core::PackageConfig& core_pkg = f.add("api", "core");
  core_pkg.options["mode"] = "pkg";
  // "core" has an integration runner. Its options, arguments, cwd and command replace the
  // package's own for that phase.
  core_pkg.integration = core::ExternalRunner{};
  core_pkg.integration->options["mode"] = "runner";
  core_pkg.integration->args = {"--runner-arg"};
  core_pkg.integration->cwd = "api";
  core_pkg.integration->command = "make check";
  core::PackageConfig& web = f.add("api", "web");
  web.adapter = "shell";
  web.kinds = {"integration"};
  // Only the integration phase runs. "web" lists no other kind either.
  f.settings.kinds = {"integration"};
  f.settings.cargo_test_args = {"--", "--nocapture"};
  f.settings.quiet = false;

  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  RunOutcome outcome = f.run();
  std::string out = ::testing::internal::GetCapturedStdout();
  std::string err = ::testing::internal::GetCapturedStderr();
  // One progress line per adapter run, in package order, naming the phase and the adapter.
  EXPECT_EQ(out, "==> api/core/integration (cargo)\n==> api/web/integration (shell)\n");
  // The failed line names the failed test; the adapter's other diagnostics follow.
  EXPECT_EQ(err, "  failed: 1 of 1 tests failed (first: t)\n  warning: boom\n");
  // The loop sets `TOLVEX_TEST_PHASE` in the process and leaves it set after the run.
  EXPECT_EQ(common::env::get("TOLVEX_TEST_PHASE"), "integration");
  EXPECT_FALSE(stdfs::exists(f.output("api", "core", "unit")));

  nlohmann::json req = f.request("api", "core", "integration");
  EXPECT_EQ(req["phase"], "integration");
  EXPECT_EQ(req["root"], f.dir.path().string());
  EXPECT_EQ(req["manifest"], (f.dir.path() / "api/core/Cargo.toml").string());
  // The runner's cwd, "api", is taken relative to the root.
  EXPECT_EQ(req["cwd"], (f.dir.path() / "api").string());
  EXPECT_EQ(req["output"], f.output("api", "core", "integration").string());
  // The runner's arguments come first, then the command line's trailing test arguments, because
  // core uses the cargo adapter.
  EXPECT_EQ(req["args"], nlohmann::json({"--runner-arg", "--", "--nocapture"}));
  // The runner's "mode" overrides the package's value "pkg". Its `command` is passed as an option.
  EXPECT_EQ(req["options"], nlohmann::json({{"command", "make check"}, {"mode", "runner"}}));
  EXPECT_EQ(req["env"]["TOLVEX_TEST_RUN_ID"], "rid");
  EXPECT_EQ(req["env"]["TOLVEX_TEST_PHASE"], "integration");
  EXPECT_FALSE(req["env"].contains("TOLVEX_TEST_AUTH_ADMIN_ACCESS_TOKEN"));
  EXPECT_EQ(req["coverage"], false);

  // Not the cargo adapter: no trailing test arguments; cwd from the manifest.
  nlohmann::json web_req = f.request("api", "web", "integration");
  EXPECT_EQ(web_req["args"], nlohmann::json::array());
  EXPECT_EQ(web_req["cwd"], (f.dir.path() / "api/web").string());

  EXPECT_EQ(f.result("api", "core", "integration")["result"]["success"], true);
  EXPECT_EQ(f.result("api", "web", "integration")["result"]["diagnostics"],
            nlohmann::json({"boom"}));
  // The results are ordered by project and then package, so core comes before web.
  ASSERT_EQ(outcome.results.size(), 2u);
  EXPECT_EQ(outcome.results[0].package, "core");
  EXPECT_TRUE(outcome.results[0].passed);
  EXPECT_EQ(outcome.results[1].package, "web");
  EXPECT_FALSE(outcome.results[1].passed);
  EXPECT_TRUE(outcome.failed);
  EXPECT_FALSE(outcome.scopes_booted);
  // No adapter reported coverage, so there is nothing to merge.
  EXPECT_TRUE(outcome.merged_lcovs.empty());
}

TEST(PhaseLoop, DefaultKindsAndAdapters) {
  // No kinds: unit and integration, functional when the project has a runner; never visual.
  // Each configured adapter names itself on standard error, kept as "adapter.stderr".
  ScopedEnv phase("TOLVEX_TEST_PHASE", std::nullopt);
  LoopFixture f;
  // "playwright" is configured too, but no selected phase calls for it.
  for (const char* name : {"cargo", "vitest", "command", "playwright"}) {
    f.adapter(name, fmt::format("echo {} >&2; {}", name, kPass));
  }
  f.add("app", "rs");
  // A Node package defaults to "vitest" in the unit phase. The Rust package defaults to "cargo".
  f.add("app", "js").runtime = core::PackageRuntime::Node;
  // The project's functional runner makes the functional phase run through the "command" adapter
  // for both packages.
  f.config.projects["app"].functional = core::ExternalRunner{};
  RunOutcome outcome = f.run();
  EXPECT_FALSE(outcome.failed);
  auto adapter_of = [&](const char* package, const char* phase) {
    stdfs::path err = f.output("app", package, phase) / "adapter.stderr";
    // A phase that never ran leaves no adapter.stderr, which shows up here as "did not run".
    return stdfs::exists(err) ? common::fs::read_utf8(err) : std::string("did not run");
  };
  EXPECT_EQ(adapter_of("rs", "unit"), "cargo\n");
  EXPECT_EQ(adapter_of("rs", "integration"), "cargo\n");
  EXPECT_EQ(adapter_of("rs", "functional"), "command\n");
  EXPECT_EQ(adapter_of("js", "unit"), "vitest\n");
  EXPECT_EQ(adapter_of("js", "functional"), "command\n");
  EXPECT_EQ(adapter_of("rs", "ui"), "did not run");
  EXPECT_EQ(adapter_of("rs", "visual"), "did not run");
  // Every phase starts, with or without packages; the variable keeps the last one.
  EXPECT_EQ(common::env::get("TOLVEX_TEST_PHASE"), "visual");
}

TEST(PhaseLoop, AnUnknownKindEndsTheCallAfterEarlierPackagesRan) {
  LoopFixture f;
  f.adapter("cargo", kPass);
  f.add("app", "a");
  // Package "a" comes first and its unit run finishes and saves. Then b's kind "smoke" ends the
  // whole call with the error.
  f.add("app", "b").kinds = {"unit", "smoke"};
  EXPECT_EQ(error_of([&] { f.run(); }), "unknown test kind smoke");
  EXPECT_TRUE(stdfs::exists(f.output("app", "a", "unit") / "result.json"));
}

TEST(PhaseLoop, InvocationAndImportFailuresFailOnlyTheirPackage) {
  LoopFixture f;
  f.settings.kinds = {"unit"};
  f.add("app", "a").adapter = "not-registered";
  f.add("app", "b").adapter = "covers";
  f.add("app", "c").adapter = "covers-well";
  f.dir.write("app/c/src/lib.rs", "");
  stdfs::path b_lcov = f.output("app", "b", "unit") / "b.lcov";
  stdfs::path c_lcov = f.output("app", "c", "unit") / "c.lcov";
  // Builds a script that writes `content` to `lcov`, then reports that path as its coverage. The
  // doubled braces are `fmt` escapes for literal JSON braces.
  auto covering = [](const stdfs::path& lcov, const std::string& content) {
    return fmt::format(
        "cat >/dev/null; printf '%s' '{}' >{}; printf '%s' "
        "'{{\"protocol\":1,\"success\":true,\"tests\":[{{\"name\":\"t\",\"status\":"
        "\"passed\"}}],\"coverage\":[\"{}\"]}}'",
        content, lcov.string(), lcov.string());
  };
  // b's only record lies outside the root, so its import fails. c's source exists under the root,
  // so it is kept.
  f.adapter("covers", covering(b_lcov, "SF:/elsewhere/x.rs\nDA:1,1\nend_of_record\n"));
  f.adapter("covers-well", covering(c_lcov, "SF:src/lib.rs\nDA:1,1\nend_of_record\n"));
  // A package whose file cannot be written (a directory stands in its place) fails alone,
  // with the write's error, and the runs after it are taken in.
  for (const char* package : {"d", "e"}) {
    f.add("app", package).adapter = fmt::format("covers-{}", package);
    f.dir.write(fmt::format("app/{}/src/lib.rs", package), "");
    stdfs::path lcov = f.output("app", package, "unit") / "cov.lcov";
    f.adapter(fmt::format("covers-{}", package),
              covering(lcov, "SF:src/lib.rs\nDA:1,1\nend_of_record\n"));
  }
  const stdfs::path d_unit = f.run_dir.coverage / "app" / "d-unit.lcov";
  // A directory stands where d's per-phase file would be written, so the write fails. e comes
  // after d and must still be imported.
  stdfs::create_directories(d_unit / "taken");

  RunOutcome outcome = f.run();
  ASSERT_EQ(outcome.results.size(), 5u);
  // The results follow the package order a, b, c, d, e.
  EXPECT_FALSE(outcome.results[3].passed);
  const nlohmann::json d_diagnostics = f.result("app", "d", "unit")["result"]["diagnostics"];
  ASSERT_EQ(d_diagnostics.size(), 1u);
  EXPECT_TRUE(d_diagnostics[0].get<std::string>().starts_with(
      "coverage import failed: write " + common::fs::path_text(d_unit) + ": "))
      << d_diagnostics;
  EXPECT_TRUE(outcome.results[4].passed);
  EXPECT_FALSE(outcome.results[0].passed);
  EXPECT_EQ(f.result("app", "a", "unit")["result"]["diagnostics"],
            nlohmann::json({"adapter `not-registered` is not registered"}));
  EXPECT_FALSE(outcome.results[1].passed);
  EXPECT_EQ(f.result("app", "b", "unit")["result"]["diagnostics"],
            nlohmann::json({"coverage import failed: no measured source lines inside selected "
                            "workspace"}));
  EXPECT_TRUE(outcome.results[2].passed);
  stdfs::path unit = f.run_dir.coverage / "app" / "c-unit.lcov";
  // Only the imports that succeeded, c and e, have a unit LCOV file.
  EXPECT_EQ(outcome.unit_lcovs,
            (std::vector<stdfs::path>{unit, f.run_dir.coverage / "app" / "e-unit.lcov"}));
  // The merged files carry no phase in their names: "c.lcov" and "e.lcov".
  EXPECT_EQ(outcome.merged_lcovs, (std::vector<stdfs::path>{f.run_dir.coverage / "app" / "c.lcov",
                                                            f.run_dir.coverage / "app" / "e.lcov"}));
  // The written file starts with the source's path relative to the configuration root.
  EXPECT_EQ(common::fs::read_utf8(unit).rfind("SF:app/c/src/lib.rs\n", 0), 0u);
  EXPECT_EQ(outcome.results[2].coverage.merged.lines_hit, 1u);
  ASSERT_TRUE(outcome.results[2].coverage.unit);
  EXPECT_FALSE(outcome.results[2].coverage.integration);
  // The loop created a per-project directory under the run's "targets".
  EXPECT_TRUE(stdfs::is_directory(f.run_dir.dir / "targets" / "app"));
}

// A test of `package` that the run's plan skips before the run, with the scope it needs.
void skip_before_run(PreflightPlan& plan, const std::string& package, const std::string& id) {
  SkippedTest skipped;
  skipped.package = package;
  skipped.id = id;
  // A scope name and a reason are fixed here. The reason shows up in the saved test's message and
  // in the diagnostic.
  skipped.scope = "api";
  skipped.reason = "no docker";
  // The id is added both to the skip list and to the records of what was skipped.
  plan.skipped_ids.push_back(skipped.id);
  plan.skipped.push_back(skipped);
}

TEST(PhaseLoop, TestsSkippedBeforeTheRunAreSkipArgumentsAndSkippedResults) {
  LoopFixture f;
  f.adapter("cargo", kPass);
  f.add("api", "svc").kinds = {"integration"};
  // Under strict, a required test that was skipped fails the package even though its adapter
  // passed.
  f.config.defaults.strict = true;
  PreflightPlan plan;
  skip_before_run(plan, "svc", "api_project_users_suite_list_test");
  // This skip belongs to a package that is not configured. It must not reach svc's arguments.
  skip_before_run(plan, "else", "other_test");

  RunOutcome outcome = f.run(plan);
  // Only svc's own skipped id becomes a "--skip" argument for its run.
  EXPECT_EQ(f.request("api", "svc", "integration")["args"],
            nlohmann::json({"--skip", "api_project_users_suite_list_test"}));
  nlohmann::json saved = f.result("api", "svc", "integration")["result"];
  EXPECT_EQ(saved["success"], false);
  // The adapter's test, the skipped one, and the "runner" entry that saving a failed response
  // without failed tests adds.
  ASSERT_EQ(saved["tests"].size(), 3u);
  EXPECT_EQ(saved["tests"][1]["name"], "api_project_users_suite_list_test");
  EXPECT_EQ(saved["tests"][1]["status"], "skipped");
  EXPECT_EQ(saved["tests"][1]["message"], "no docker");
  EXPECT_EQ(saved["diagnostics"],
            nlohmann::json({"required test api_project_users_suite_list_test skipped: no "
                            "docker"}));
  EXPECT_TRUE(outcome.failed);
}

TEST(PhaseLoop, ACoverageFileThatFailsValidationRejectsTheWholeResponse) {
  // The adapter's response names its files "a" and then "b" (a name starting with "/" is
  // written outside the output directory); validation looks at them in that order, and its
  // first error is the package's one diagnostic, in place of the adapter's tests, beside the
  // tests skipped before the run.
  const std::string valid = "SF:src/lib.rs\nDA:1,1\nend_of_record\n";
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;
    std::string error;  // empty: the coverage is imported
  };
  const std::vector<Case> cases = {
      {"a line outside a record", {{"a", "DA:1,1\n"}}, "LCOV line outside source record"},
      {"not UTF-8",
       {{"a", "SF:src/\xff.rs\nDA:1,1\nend_of_record\n"}},
       "stream did not contain valid UTF-8"},
      {"no measured record", {{"a", "SF:src/lib.rs\nend_of_record\n"}},
       "coverage contains no complete measured source records"},
      {"the first fails, the second escapes",
       {{"a", "DA:1,1\n"}, {"/b", valid}},
       "LCOV line outside source record"},
      {"the first passes, the second escapes",
       {{"a", valid}, {"/b", valid}},
       "artifact escapes adapter output directory"},
      {"the first passes, the second fails",
       {{"a", valid}, {"b", "SF:x\nSF:y\n"}},
       "invalid LCOV source record"},
      {"both pass", {{"a", valid}, {"b", valid}}, ""},
  };
  for (const Case& c : cases) {
    LoopFixture f;
    f.settings.kinds = {"integration"};
    f.add("api", "svc").kinds = {"integration"};
    f.dir.write("api/svc/src/lib.rs", "");
    const stdfs::path out = f.output("api", "svc", "integration");
    std::string listed;
    for (const auto& [name, text] : c.files) {
      // A name starting with "/" is written under the temp root, outside the adapter's output
      // directory. Every other file goes inside it.
      stdfs::path file = name.starts_with("/") ? f.dir.path() / name.substr(1) : out / name;
      stdfs::create_directories(file.parent_path());
      common::fs::write_file(file, text);
      // Builds the JSON array items of the paths, comma-separated, in the case's order.
      listed += fmt::format("{}\"{}\"", listed.empty() ? "" : ",", file.string());
    }
    f.adapter("cargo", fmt::format("cat >/dev/null; printf '%s' "
                                   "'{{\"protocol\":1,\"success\":true,\"tests\":[{{\"name\":"
                                   "\"t\",\"status\":\"passed\"}}],\"coverage\":[{}]}}'",
                                   listed));
    PreflightPlan plan;
    skip_before_run(plan, "svc", "svc_needs_docker");

    // Each case gets a fresh fixture, so no file or result is left over from another case.
    RunOutcome outcome = f.run(plan);
    nlohmann::json saved = f.result("api", "svc", "integration")["result"];
    std::vector<std::string> tests;
    for (const auto& test : saved["tests"]) {
      tests.push_back(test["name"].get<std::string>() + " " + test["status"].get<std::string>());
    }
    if (c.error.empty()) {
      EXPECT_EQ(saved["diagnostics"], nlohmann::json::array()) << c.name;
      // When the coverage is accepted, the adapter's test and the test skipped before the run are
      // both saved, and there are no diagnostics.
      EXPECT_EQ(tests, (std::vector<std::string>{"t passed", "svc_needs_docker skipped"}))
          << c.name;
      EXPECT_EQ(outcome.integration_lcovs.size(), 1u) << c.name;
      EXPECT_TRUE(outcome.results.at(0).passed) << c.name;
      continue;
    }
    // When it is rejected, the first error of validation is the only diagnostic and the coverage
    // list is emptied.
    EXPECT_EQ(saved["diagnostics"], nlohmann::json({c.error})) << c.name;
    EXPECT_EQ(saved["coverage"], nlohmann::json::array()) << c.name;
    // The adapter's own test is gone. It is replaced by the "runner" entry that saving adds to a
    // failed response with no failed test.
    EXPECT_EQ(tests, (std::vector<std::string>{"svc_needs_docker skipped", "runner failed"}))
        << c.name;
    EXPECT_TRUE(outcome.integration_lcovs.empty()) << c.name;
    EXPECT_TRUE(outcome.merged_lcovs.empty()) << c.name;
    EXPECT_FALSE(stdfs::exists(f.run_dir.coverage / "api" / "svc-integration.lcov")) << c.name;
    EXPECT_FALSE(outcome.results.at(0).passed) << c.name;
  }
}

TEST(PhaseLoop, NothingRunningFailsOnlyUnderStrict) {
  LoopFixture f;
  // The package's only kind is "visual" and the command line selects "unit", so no run starts.
  f.add("app", "a").kinds = {"visual"};
  f.settings.kinds = {"unit"};
  RunOutcome outcome = f.run();
  EXPECT_TRUE(outcome.results.empty());
  EXPECT_FALSE(outcome.failed);
  f.config.defaults.strict = true;
  // The same empty run fails once strict is set.
  EXPECT_TRUE(f.run().failed);
}

TEST(PhaseLoop, ACancelStopsLaterPackagesAndPhasesButKeepsWhatRan) {
  // In a forked copy with the interrupt watcher: the first package's adapter interrupts the
  // loop's process (named in LOOP_PID: the adapter's parent is its guard) while it runs, as a
  // user pressing Ctrl-C would.
  LoopFixture f;
  // The adapter interrupts the loop process and then sleeps. The loop has to react to the cancel
  // itself rather than wait on the adapter.
  f.adapter("cargo", "cat >/dev/null; kill -INT $LOOP_PID; sleep 30");
  f.add("a", "first");
  f.add("b", "second");
  f.settings.kinds = {"unit", "integration"};
  // The loop runs in a child process, so the cancellation handler and the interrupt never touch
  // the test process. The child's exit status is 0 only if every check holds.
  int status = testing::in_child_process([&] {
    ::setenv("LOOP_PID", std::to_string(::getpid()).c_str(), 1);
    adapters::install_cancellation();
    RunOutcome outcome = f.run();
    // A run that has already started is kept and saved as failed. The second package and the
    // integration phase never start, so they leave no output directory.
    bool ok = outcome.failed && outcome.results.size() == 1 && !outcome.results[0].passed &&
              stdfs::exists(f.output("a", "first", "unit") / "result.json") &&
              !stdfs::exists(f.output("b", "second", "unit")) &&
              !stdfs::exists(f.output("a", "first", "integration"));
    return ok ? 0 : 1;
  });
  EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace tolvex
