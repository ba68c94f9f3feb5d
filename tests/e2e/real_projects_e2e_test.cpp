// The built tool on real projects with the real runners and coverage tools: a cargo workspace
// through cargo and cargo-llvm-cov, a C library through CMake, clang, CTest and the LLVM
// profile tools. Each fixture is copied once per test and run twice, so the second run shows
// what a warm build does.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/test_support.hpp"
#include "tool/adapters/lcov.hpp"

namespace tolvex {
namespace {

using testing::slurp;
using testing::tolvex;

namespace stdfs = std::filesystem;
using testing::built_program;
using testing::Ran;
using testing::RunOptions;
using testing::TempDir;

RunOptions run_env(const stdfs::path& cwd) {
  RunOptions opts = testing::coverage_tool_env(cwd);
  // The tools must be found without help: no PATH entry for LLVM 22, no LLVM_COV.
  opts.unset_env.insert(opts.unset_env.end(), {"LLVM_COV", "LLVM_PROFDATA", "CARGO_TARGET_DIR",
                                               "RUST_BACKTRACE", "CMAKE_GENERATOR"});
  return opts;
}

// The one run directory that is newer than every run in `before`.
stdfs::path new_run(const stdfs::path& root, const std::vector<stdfs::path>& before) {
  stdfs::path base = root / "target" / "tolvex-test" / "runs";
  std::vector<stdfs::path> found;
  for (const auto& entry : stdfs::directory_iterator(base)) {
    if (std::find(before.begin(), before.end(), entry.path()) == before.end()) {
      found.push_back(entry.path());
    }
  }
  EXPECT_EQ(found.size(), 1u);
  return found.empty() ? stdfs::path() : found.front();
}

struct Outcome {
  std::string status;
  std::string message;
};

// The saved response of one package and phase, and its tests by name.
struct Saved {
  nlohmann::json result;
  std::map<std::string, Outcome> tests;
};

Saved saved(const stdfs::path& run, const std::string& project, const std::string& package,
            const std::string& phase) {
  stdfs::path file = run / "reports" / "adapters" / project / package / phase / "result.json";
  Saved out;
  out.result = nlohmann::json::parse(slurp(file))["result"];
  for (const auto& test : out.result["tests"]) {
    Outcome t;
    t.status = test["status"].get<std::string>();
    if (test["message"].is_string()) t.message = test["message"].get<std::string>();
    EXPECT_TRUE(out.tests.emplace(test["name"].get<std::string>(), t).second) << test.dump();
  }
  return out;
}

// Lines found and hit over the DA lines of the records whose source ends with `suffix`.
struct LineTotals {
  uint64_t found = 0;
  uint64_t hit = 0;
  bool operator==(const LineTotals&) const = default;
};

LineTotals line_totals(const std::string& lcov, const std::string& suffix) {
  LineTotals totals;
  std::istringstream in(lcov);
  std::string line;
  bool wanted = false;
  while (std::getline(in, line)) {
    if (line.rfind("SF:", 0) == 0)
      wanted = line.size() >= suffix.size() &&
               line.compare(line.size() - suffix.size(), suffix.size(), suffix) == 0;
    if (!wanted || line.rfind("DA:", 0) != 0) continue;
    ++totals.found;
    std::string count = line.substr(line.find(',') + 1);
    if (count != "0") ++totals.hit;
  }
  return totals;
}

std::ostream& operator<<(std::ostream& os, const LineTotals& t) {
  return os << t.hit << "/" << t.found;
}

// The directories below `dir`, at any depth, named `name`.
std::vector<stdfs::path> dirs_named(const stdfs::path& dir, const std::string& name) {
  std::vector<stdfs::path> out;
  for (const auto& entry : stdfs::recursive_directory_iterator(dir)) {
    if (entry.is_directory() && entry.path().filename() == name) out.push_back(entry.path());
  }
  return out;
}

uint64_t bytes_below(const stdfs::path& dir) {
  uint64_t total = 0;
  for (const auto& entry : stdfs::recursive_directory_iterator(dir)) {
    if (entry.is_regular_file()) total += entry.file_size();
  }
  return total;
}

void expect_contains(const std::string& text, const std::string& part) {
  EXPECT_NE(text.find(part), std::string::npos) << "missing: " << part << "\nin:\n" << text;
}

// The "  failed: " lines of a run's standard error.
std::vector<std::string> failed_lines(const std::string& err) {
  std::vector<std::string> out;
  std::istringstream in(err);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("  failed:", 0) == 0) out.push_back(line);
  }
  return out;
}

TEST(RealCargoWorkspace, NamesMessagesCoverageAndWarmBuilds) {
  TempDir dir;
  stdfs::path root = dir.path() / "repo";
  stdfs::copy(testing::source_dir() / "tests/fixtures/cargo-workspace", root,
              stdfs::copy_options::recursive);
  RunOptions opts = run_env(root);

  Ran first = tolvex({"--no-open"}, opts);
  EXPECT_EQ(first.status, 1) << first.out << first.err;
  stdfs::path run = new_run(root, {});

  // Unit phase of alpha: statuses, the panic section as the message, the ignore reason.
  Saved unit = saved(run, "crates", "alpha", "unit");
  EXPECT_FALSE(unit.result["success"].get<bool>());
  ASSERT_EQ(unit.tests.size(), 4u) << unit.result.dump(2);
  EXPECT_EQ(unit.tests["tests::parses"].status, "passed");
  EXPECT_EQ(unit.tests["tests::prints_while_running"].status, "passed");
  const Outcome& failing = unit.tests["tests::rejects_items_without_equals"];
  EXPECT_EQ(failing.status, "failed");
  expect_contains(failing.message, "panicked at alpha/src/lib.rs:54:9:\n");
  expect_contains(failing.message, "the error names\nthe wrong item\n");
  expect_contains(failing.message, "right: \"no `=` in `a`\"");
  EXPECT_EQ(unit.tests["tests::reads_remote_pairs"].status, "skipped");
  EXPECT_EQ(unit.tests["tests::reads_remote_pairs"].message, "needs a network share");

  // Integration phase: one test path in two test files keeps both results.
  Saved integration = saved(run, "crates", "alpha", "integration");
  EXPECT_TRUE(integration.result["success"].get<bool>()) << integration.result.dump(2);
  EXPECT_EQ(integration.tests.size(), 3u) << integration.result.dump(2);
  EXPECT_EQ(integration.tests["parse_a::tests::parses"].status, "passed");
  EXPECT_EQ(integration.tests["parse_b::tests::parses"].status, "passed");
  EXPECT_EQ(integration.tests["tests::empty_text_has_no_pairs"].status, "passed");
  expect_contains(first.err,
                  "  warning: test name `tests::parses` is used by 2 tests; told apart by their "
                  "test target\n");

  // beta runs no unit test; its tests under tests/ are not marked #[ignore].
  Saved beta = saved(run, "crates", "beta", "unit");
  EXPECT_TRUE(beta.tests.empty());
  expect_contains(first.err,
                  "tests/ run in the integration phase, and only those marked #[ignore]");

  // The failing package says why, with the exit status and the log to read.
  std::vector<std::string> failed = failed_lines(first.err);
  ASSERT_EQ(failed.size(), 1u) << first.err;
  expect_contains(failed[0], "1 of 4 tests failed");
  expect_contains(failed[0], "exited with status");
  expect_contains(failed[0], (run / "reports/adapters/crates/alpha/unit/tests.stdout").string());

  // Coverage survives the failing test and equals cargo-llvm-cov's own run of the same tests.
  stdfs::path unit_lcov = run / "coverage" / "crates" / "alpha-unit.lcov";
  ASSERT_TRUE(stdfs::is_regular_file(unit_lcov)) << first.err;
  LineTotals ours = line_totals(slurp(unit_lcov), "alpha/src/lib.rs");
  TempDir oracle;
  RunOptions oracle_opts;
  oracle_opts.cwd = root / "crates";
  oracle_opts.set_env["CARGO_TARGET_DIR"] = (oracle.path() / "target").string();
  oracle_opts.set_env["LLVM_COV"] = "/usr/lib/llvm-22/bin/llvm-cov";
  oracle_opts.set_env["LLVM_PROFDATA"] = "/usr/lib/llvm-22/bin/llvm-profdata";
  stdfs::path oracle_lcov = oracle.path() / "oracle.lcov";
  Ran ran =
      testing::run_program({"cargo", "llvm-cov", "test", "--package", "alpha", "--lcov",
                            "--output-path", oracle_lcov.string(), "--ignore-run-fail", "--lib"},
                           oracle_opts);
  ASSERT_EQ(ran.status, 0) << ran.err;
  LineTotals theirs = line_totals(slurp(oracle_lcov), "alpha/src/lib.rs");
  EXPECT_GT(theirs.hit, 0u);
  EXPECT_LT(theirs.hit, theirs.found);  // render() is never called
  EXPECT_EQ(ours, theirs);
  // The integration phase's file against the LCOV that cargo-llvm-cov wrote in that run.
  EXPECT_EQ(line_totals(slurp(run / "coverage/crates/alpha-integration.lcov"), "alpha/src/lib.rs"),
            line_totals(slurp(run / "reports/adapters/crates/alpha/integration/coverage.lcov"),
                        "alpha/src/lib.rs"));

  // The run's merges, made in memory while the phase files were written, write what merging
  // those files writes.
  TempDir merges;
  auto merge_of = [&](const std::vector<stdfs::path>& inputs) {
    std::vector<stdfs::path> present;
    for (const auto& input : inputs) {
      if (stdfs::exists(input)) present.push_back(input);
    }
    return adapters::lcov::merge(present, merges.path() / "merged.lcov");
  };
  stdfs::path coverage = run / "coverage" / "crates";
  for (std::string package : {"alpha", "beta"}) {
    EXPECT_EQ(
        slurp(coverage / (package + ".lcov")),
        merge_of({coverage / (package + "-unit.lcov"), coverage / (package + "-integration.lcov")}))
        << package;
  }
  EXPECT_EQ(slurp(run / "coverage" / "merged.lcov"),
            merge_of({coverage / "alpha.lcov", coverage / "beta.lcov"}));
  for (std::string kind : {"unit", "integration"}) {
    EXPECT_EQ(slurp(run / (kind + ".lcov")), merge_of({coverage / ("alpha-" + kind + ".lcov"),
                                                       coverage / ("beta-" + kind + ".lcov")}))
        << kind;
  }

  // Build trees stay outside the run directory, which holds only reports and logs.
  EXPECT_TRUE(dirs_named(run, "target").empty());
  EXPECT_TRUE(dirs_named(run, "llvm-cov-target").empty());
  EXPECT_LT(bytes_below(run), 4u << 20);
  EXPECT_TRUE(stdfs::is_directory(root / "target/tolvex-test/build/crates/alpha/unit"));

  // A second run recompiles nothing, and output printed between a test's name and its
  // outcome (--nocapture, one thread in the integration phase) loses no test.
  RunOptions logged = opts;
  logged.set_env["SPDLOG_LEVEL"] = "debug";
  Ran second = tolvex({"--no-open", "--", "--nocapture"}, logged);
  EXPECT_EQ(second.status, 1) << second.out << second.err;
  stdfs::path warm = new_run(root, {run});
  // Its phases page took each run's coverage from what the import found, without reading the
  // files again, and shows what reading them shows.
  for (std::string phase : {"unit", "integration"}) {
    expect_contains(second.out,
                    "phases page takes the coverage of crates/alpha/" + phase + " from its import");
  }
  EXPECT_EQ(second.out.find("phases page reads the coverage files"), std::string::npos)
      << second.out;
  const std::string page = slurp(warm / "reports/phases.html");
  EXPECT_EQ(testing::phases_page_made_again(warm / "reports", root), page);
  for (std::string phase : {"unit", "integration"}) {
    std::string log = slurp(warm / "reports/adapters/crates/alpha" / phase / "tests.stderr");
    EXPECT_EQ(log.find("Compiling alpha"), std::string::npos) << log;
  }
  std::string printed = slurp(warm / "reports/adapters/crates/alpha/integration/tests.stdout");
  expect_contains(printed, "test tests::parses ... looking up x\n");
  Saved again = saved(warm, "crates", "alpha", "integration");
  EXPECT_EQ(again.tests.size(), 3u) << again.result.dump(2);
  EXPECT_EQ(again.tests["parse_a::tests::parses"].status, "passed") << again.result.dump(2);
  EXPECT_EQ(saved(warm, "crates", "alpha", "unit").tests.size(), 4u);
}

TEST(RealCmakeProject, CtestStatusesClangCoverageAndWarmBuilds) {
  TempDir dir;
  // A checkout below a directory whose name ends in "tests" keeps its sources in the coverage.
  stdfs::path root = dir.path() / "contests" / "repo";
  stdfs::create_directories(root.parent_path());
  stdfs::copy(testing::source_dir() / "tests/fixtures/cmake-clib", root,
              stdfs::copy_options::recursive);
  RunOptions opts = run_env(root);

  Ran first = tolvex({"--no-open"}, opts);
  EXPECT_EQ(first.status, 1) << first.out << first.err;
  stdfs::path run = new_run(root, {});
  // The phases page took the LLVM coverage from each import, and shows what reading it shows.
  const std::string page = slurp(run / "reports/phases.html");
  EXPECT_NE(page.find("covered files"), std::string::npos);
  EXPECT_EQ(testing::phases_page_made_again(run / "reports", root), page);

  Saved unit = saved(run, "clib", "kv", "unit");
  EXPECT_FALSE(unit.result["success"].get<bool>()) << unit.result.dump(2);
  ASSERT_EQ(unit.tests.size(), 5u) << unit.result.dump(2);
  EXPECT_EQ(unit.tests["kv.parses::kv.parses"].status, "passed");
  EXPECT_EQ(unit.tests["kv.counts::kv.counts"].status, "passed");
  const Outcome& failing = unit.tests["kv.rejects_missing_equals::kv.rejects_missing_equals"];
  EXPECT_EQ(failing.status, "failed");
  EXPECT_EQ(failing.message, "counting \"a=1,b\"\ncheck failed: kv_count(\"a=1,b\") == 1\n");
  const Outcome& disabled = unit.tests["kv.reads_remote_pairs::kv.reads_remote_pairs"];
  EXPECT_EQ(disabled.status, "skipped");
  EXPECT_EQ(disabled.message, "Disabled");
  const Outcome& missing = unit.tests["kv.helper_tool::kv.helper_tool"];
  EXPECT_EQ(missing.status, "failed");
  expect_contains(missing.message, "Unable to find executable");
  Saved integration = saved(run, "clib", "kv", "integration");
  EXPECT_TRUE(integration.result["success"].get<bool>()) << integration.result.dump(2);
  EXPECT_EQ(integration.tests["kv.lookup::kv.lookup"].status, "passed");

  std::vector<std::string> failed = failed_lines(first.err);
  ASSERT_EQ(failed.size(), 1u) << first.err;
  expect_contains(failed[0], "2 of 5 tests failed");
  expect_contains(failed[0], "ctest exited with status 8");
  expect_contains(failed[0], (run / "reports/adapters/clib/kv/unit/tests.stdout").string());

  // Coverage of the failing phase: the library's source, not the tests, and the totals that
  // llvm-cov itself reports for the same profile and program.
  stdfs::path unit_lcov = run / "coverage" / "clib" / "kv-unit.lcov";
  ASSERT_TRUE(stdfs::is_regular_file(unit_lcov)) << first.err;
  std::string lcov = slurp(unit_lcov);
  EXPECT_EQ(lcov.find("kv_tests.c"), std::string::npos) << lcov;
  LineTotals ours = line_totals(lcov, "src/kv.c");
  stdfs::path build = root / "target/tolvex-test/build/clib/kv/unit";
  Ran exported = testing::run_program(
      {"/usr/lib/llvm-22/bin/llvm-cov", "export", "-summary-only",
       (build / "native-tests").string(),
       "-instr-profile=" + (run / "reports/adapters/clib/kv/unit/coverage.profdata").string(),
       (root / "clib/src/kv.c").string()});
  ASSERT_EQ(exported.status, 0) << exported.err;
  auto totals = nlohmann::json::parse(exported.out)["data"][0]["totals"]["lines"];
  EXPECT_EQ(ours.found, totals["count"].get<uint64_t>()) << exported.out;
  EXPECT_EQ(ours.hit, totals["covered"].get<uint64_t>()) << exported.out;
  EXPECT_GT(ours.hit, 0u);
  EXPECT_LT(ours.hit, ours.found);  // kv_is_empty is never called

  EXPECT_TRUE(dirs_named(run, "build").empty());
  EXPECT_TRUE(dirs_named(run, "CMakeFiles").empty());

  // Warm: nothing is compiled again, and the fresh run reads only its own profiles.
  Ran second = tolvex({"--no-open"}, opts);
  EXPECT_EQ(second.status, 1) << second.out << second.err;
  stdfs::path warm = new_run(root, {run});
  std::string built = slurp(warm / "reports/adapters/clib/kv/unit/build.stdout");
  EXPECT_EQ(built.find("Building C object"), std::string::npos) << built;
  EXPECT_EQ(line_totals(slurp(warm / "coverage/clib/kv-unit.lcov"), "src/kv.c"), ours);
  // The build tree was configured with the same options, so CMake is not run for it again...
  std::string configured = slurp(warm / "reports/adapters/clib/kv/unit/configure.stdout");
  expect_contains(configured, "is configured with the same options");

  // ...and a changed CMake file still reaches the build: the build step configures again.
  std::ofstream(root / "clib/CMakeLists.txt", std::ios::app)
      << "add_test(NAME kv.counts_again COMMAND native-tests counts)\n"
         "set_tests_properties(kv.counts_again PROPERTIES LABELS unit)\n";
  Ran third = tolvex({"--no-open"}, opts);
  EXPECT_EQ(third.status, 1) << third.out << third.err;
  stdfs::path changed = new_run(root, {run, warm});
  Saved more = saved(changed, "clib", "kv", "unit");
  ASSERT_EQ(more.tests.size(), 6u) << more.result.dump(2);
  EXPECT_EQ(more.tests["kv.counts_again::kv.counts_again"].status, "passed");
}

}  // namespace
}  // namespace tolvex
