// The built tool on real projects with the real runners and coverage tools: a cargo workspace
// through cargo and cargo-llvm-cov, a C library through CMake, clang, CTest and the LLVM
// profile tools. Each fixture is copied once per test and run twice, so the second run shows
// what a warm build does.

#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "common/env.hpp"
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

std::ostream& operator<<(std::ostream& os, const LineTotals& t) {
  return os << t.hit << "/" << t.found;
}

// Lines found and hit per source of an LCOV text, by path relative to `root`.
std::map<std::string, LineTotals> totals_by_file(const std::string& lcov, const stdfs::path& root) {
  std::map<std::string, LineTotals> out;
  std::istringstream in(lcov);
  std::string line;
  LineTotals* current = nullptr;
  const std::string prefix = root.empty() ? std::string() : root.string() + "/";
  while (std::getline(in, line)) {
    if (line.rfind("SF:", 0) == 0) {
      std::string path = line.substr(3);
      if (!prefix.empty() && path.rfind(prefix, 0) == 0) path = path.substr(prefix.size());
      current = &out[path];
    } else if (current != nullptr && line.rfind("DA:", 0) == 0) {
      ++current->found;
      if (line.substr(line.find(',') + 1) != "0") ++current->hit;
    }
  }
  return out;
}

// Lines found and hit over the DA lines of the records whose source ends with `suffix`.
LineTotals line_totals(const std::string& lcov, const std::string& suffix) {
  LineTotals totals;
  for (const auto& [path, file] : totals_by_file(lcov, "")) {
    if (path.size() >= suffix.size() &&
        path.compare(path.size() - suffix.size(), suffix.size(), suffix) == 0) {
      totals.found += file.found;
      totals.hit += file.hit;
    }
  }
  return totals;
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

// The one target directory that the cargo packages of `root` share.
stdfs::path cargo_target(const stdfs::path& root) {
  std::vector<stdfs::path> found;
  for (const auto& entry : stdfs::directory_iterator(root / "target/tolvex-test/cargo")) {
    found.push_back(entry.path());
  }
  EXPECT_EQ(found.size(), 1u);
  return found.empty() ? stdfs::path() : found.front();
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

  // Unit phase of alpha: what cargo test runs by default, the library's tests and those under
  // tests/ (ignored there, so skipped); statuses, the panic section as the message, the ignore
  // reason. One test path in three targets keeps every result, told apart by its target.
  Saved unit = saved(run, "crates", "alpha", "unit");
  EXPECT_FALSE(unit.result["success"].get<bool>());
  ASSERT_EQ(unit.tests.size(), 7u) << unit.result.dump(2);
  EXPECT_EQ(unit.tests["alpha::tests::parses"].status, "passed");
  EXPECT_EQ(unit.tests["tests::prints_while_running"].status, "passed");
  const Outcome& failing = unit.tests["tests::rejects_items_without_equals"];
  EXPECT_EQ(failing.status, "failed");
  expect_contains(failing.message, "panicked at alpha/src/lib.rs:54:9:\n");
  expect_contains(failing.message, "the error names\nthe wrong item\n");
  expect_contains(failing.message, "right: \"no `=` in `a`\"");
  EXPECT_EQ(unit.tests["tests::reads_remote_pairs"].status, "skipped");
  EXPECT_EQ(unit.tests["tests::reads_remote_pairs"].message, "needs a network share");
  for (const char* ignored :
       {"parse_a::tests::parses", "parse_b::tests::parses", "tests::empty_text_has_no_pairs"}) {
    EXPECT_EQ(unit.tests[ignored].status, "skipped") << ignored;
  }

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

  // beta's tests live under tests/ only, carry no #[ignore], and run in the unit phase.
  Saved beta = saved(run, "crates", "beta", "unit");
  EXPECT_TRUE(beta.result["success"].get<bool>()) << beta.result.dump(2);
  ASSERT_EQ(beta.tests.size(), 1u) << beta.result.dump(2);
  EXPECT_EQ(beta.tests["reads_the_port"].status, "passed");
  EXPECT_EQ(first.err.find("no unit test ran"), std::string::npos) << first.err;

  // The failing package says which tests failed and the log to read; cargo-llvm-cov's exit
  // status 0 after failing tests is not named beside them.
  std::vector<std::string> failed = failed_lines(first.err);
  ASSERT_EQ(failed.size(), 1u) << first.err;
  expect_contains(failed[0], "1 of 7 tests failed (first: ");
  EXPECT_EQ(failed[0].find("status 0"), std::string::npos) << failed[0];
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
  Ran ran = testing::run_program({"cargo", "llvm-cov", "test", "--package", "alpha", "--lcov",
                                  "--output-path", oracle_lcov.string(), "--ignore-run-fail"},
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
  // One target directory for the workspace's packages and phases, one inside it for coverage.
  EXPECT_TRUE(stdfs::is_directory(cargo_target(root) / "llvm-cov-target/debug"));
  EXPECT_FALSE(stdfs::exists(root / "target/tolvex-test/build/crates"));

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
  for (std::string step : {"alpha/unit", "alpha/integration", "beta/unit"}) {
    std::string log = slurp(warm / "reports/adapters/crates" / step / "tests.stderr");
    EXPECT_EQ(log.find("Compiling"), std::string::npos) << step << ":\n" << log;
  }
  std::string printed = slurp(warm / "reports/adapters/crates/alpha/integration/tests.stdout");
  expect_contains(printed, "test tests::parses ... looking up x\n");
  Saved again = saved(warm, "crates", "alpha", "integration");
  EXPECT_EQ(again.tests.size(), 3u) << again.result.dump(2);
  EXPECT_EQ(again.tests["parse_a::tests::parses"].status, "passed") << again.result.dump(2);
  EXPECT_EQ(saved(warm, "crates", "alpha", "unit").tests.size(), 7u);
}

// Tests per status over the summary lines of cargo test's own output ("test result: ok. 2
// passed; 0 failed; 1 ignored; ...").
struct StatusCounts {
  uint64_t passed = 0;
  uint64_t failed = 0;
  uint64_t skipped = 0;
  bool operator==(const StatusCounts&) const = default;
};

std::ostream& operator<<(std::ostream& os, const StatusCounts& c) {
  return os << c.passed << " passed, " << c.failed << " failed, " << c.skipped << " skipped";
}

StatusCounts cargo_summary_counts(const std::string& out) {
  StatusCounts counts;
  std::istringstream in(out);
  std::string line;
  auto number_before = [](const std::string& text, const std::string& word) {
    size_t at = text.find(" " + word);
    size_t start = text.rfind(' ', at - 1);
    return std::stoull(text.substr(start + 1, at - start - 1));
  };
  while (std::getline(in, line)) {
    if (line.rfind("test result: ", 0) != 0) continue;
    counts.passed += number_before(line, "passed;");
    counts.failed += number_before(line, "failed;");
    counts.skipped += number_before(line, "ignored;");
  }
  return counts;
}

// The unit phase's tests of every package of a run, per status.
StatusCounts unit_counts(const stdfs::path& run,
                         const std::vector<std::pair<std::string, std::string>>& packages) {
  StatusCounts counts;
  for (const auto& [project, package] : packages) {
    for (const auto& [name, test] : saved(run, project, package, "unit").tests) {
      if (test.status == "passed") ++counts.passed;
      if (test.status == "failed") ++counts.failed;
      if (test.status == "skipped") ++counts.skipped;
    }
  }
  return counts;
}

// A workspace as it comes, with no configuration: its root is a binary-only package with unit
// tests in main.rs, one member keeps its tests under tests/ (two files share a test name) and
// in its documentation, the other only re-exports. Every test that cargo test runs is run and
// counted, the workspace's coverage is what cargo llvm-cov reports for it, and a warm run builds
// nothing.
TEST(RealCargoRootPackage, EveryCargoTestCountedWorkspaceCoverageOneBuild) {
  TempDir dir;
  stdfs::path root = dir.path() / "shop";
  stdfs::copy(testing::source_dir() / "tests/fixtures/cargo-root-package", root,
              stdfs::copy_options::recursive);
  // A crate the workspace excludes is a workspace of its own: it runs, on its own.
  std::ofstream(root / "Cargo.toml", std::ios::app) << "exclude = [\"crates/legacy\"]\n";
  stdfs::create_directories(root / "crates/legacy/src");
  std::ofstream(root / "crates/legacy/Cargo.toml")
      << "[package]\nname = \"legacy\"\nversion = \"0.1.0\"\nedition = \"2021\"\n";
  std::ofstream(root / "crates/legacy/src/lib.rs")
      << "pub fn old() -> u8 { 1 }\n#[test]\nfn still_works() { assert_eq!(old(), 1); }\n";
  RunOptions opts = run_env(root);
  const std::vector<std::pair<std::string, std::string>> packages = {
      {"shop", "shop"}, {"crates", "kv"}, {"crates", "facade"}};

  Ran first = tolvex({"--no-open"}, opts);
  ASSERT_EQ(first.status, 0) << first.out << first.err;
  // The root package and both members, each with its own manifest.
  std::string config = slurp(root / "tolvex-test.yaml");
  for (const char* manifest : {"manifest: Cargo.toml", "manifest: crates/kv/Cargo.toml",
                               "manifest: crates/facade/Cargo.toml"}) {
    expect_contains(config, manifest);
  }
  stdfs::path run = new_run(root, {});

  Saved shop = saved(run, "shop", "shop", "unit");
  EXPECT_TRUE(shop.result["success"].get<bool>()) << shop.result.dump(2);
  EXPECT_EQ(shop.tests.size(), 3u) << shop.result.dump(2);
  EXPECT_EQ(shop.tests["tests::totals_an_order"].status, "passed");
  EXPECT_EQ(shop.tests["tests::reads_prices"].status, "skipped");

  Saved kv = saved(run, "crates", "kv", "unit");
  EXPECT_TRUE(kv.result["success"].get<bool>()) << kv.result.dump(2);
  EXPECT_EQ(kv.tests["value::reads_a_key"].status, "passed") << kv.result.dump(2);
  EXPECT_EQ(kv.tests["keys::reads_a_key"].status, "passed");
  EXPECT_EQ(kv.tests["a_missing_key_has_no_value"].status, "passed");
  size_t doc_tests = 0;
  for (const auto& [name, test] : kv.tests) {
    if (name.find("src/lib.rs - ") != std::string::npos && test.status == "passed") ++doc_tests;
  }
  EXPECT_EQ(doc_tests, 2u) << kv.result.dump(2);
  EXPECT_EQ(kv.tests.size(), 5u) << kv.result.dump(2);

  Saved legacy = saved(run, "crates", "legacy", "unit");
  EXPECT_TRUE(legacy.result["success"].get<bool>()) << legacy.result.dump(2);
  EXPECT_EQ(legacy.tests["still_works"].status, "passed") << legacy.result.dump(2);

  // The member that only re-exports passes with no test and no coverage, and says so.
  Saved facade = saved(run, "crates", "facade", "unit");
  EXPECT_TRUE(facade.result["success"].get<bool>()) << facade.result.dump(2);
  EXPECT_TRUE(facade.tests.empty());
  EXPECT_TRUE(facade.result["coverage"].empty()) << facade.result.dump(2);
  expect_contains(first.err, "  warning: no unit test ran");
  EXPECT_TRUE(failed_lines(first.err).empty()) << first.err;

  // Warm: nothing is compiled again, with coverage or for the documentation tests.
  Ran second = tolvex({"--no-open"}, opts);
  ASSERT_EQ(second.status, 0) << second.out << second.err;
  stdfs::path warm = new_run(root, {run});
  for (const auto& [project, package] : packages) {
    for (std::string step : {"tests", "doctests"}) {
      stdfs::path log = warm / "reports/adapters" / project / package / "unit" / (step + ".stderr");
      if (step == "doctests" && package != "kv") {
        // A binary has no documentation tests, and sources without a code block in their
        // documentation need no step for them.
        EXPECT_FALSE(stdfs::exists(log)) << log;
        continue;
      }
      std::string text = slurp(log);
      EXPECT_EQ(text.find("Compiling"), std::string::npos) << log << ":\n" << text;
    }
  }
  // ...and stale profiles of the first run are not counted again: the same coverage.
  EXPECT_EQ(slurp(warm / "unit.lcov"), slurp(run / "unit.lcov"));

  // The workspace's coverage is cargo-llvm-cov's over the same tests: what shop's tests run in
  // kv counts, render() stays uncovered. The oracle shares the tool's coverage build.
  const stdfs::path coverage_target = cargo_target(root);
  RunOptions oracle_opts;
  oracle_opts.cwd = root;
  oracle_opts.set_env["CARGO_TARGET_DIR"] = coverage_target.string();
  oracle_opts.set_env["LLVM_COV"] = "/usr/lib/llvm-22/bin/llvm-cov";
  oracle_opts.set_env["LLVM_PROFDATA"] = "/usr/lib/llvm-22/bin/llvm-profdata";
  TempDir oracle;
  stdfs::path oracle_lcov = oracle.path() / "workspace.lcov";
  Ran measured = testing::run_program(
      {"cargo", "llvm-cov", "--workspace", "--lcov", "--output-path", oracle_lcov.string()},
      oracle_opts);
  ASSERT_EQ(measured.status, 0) << measured.err;
  std::map<std::string, LineTotals> theirs = totals_by_file(slurp(oracle_lcov), root);
  // The excluded crate's own coverage comes on top.
  for (const stdfs::path& lcov : {run / "unit.lcov", run / "coverage" / "merged.lcov"}) {
    std::map<std::string, LineTotals> ours = totals_by_file(slurp(lcov), root);
    EXPECT_EQ(ours.erase("crates/legacy/src/lib.rs"), 1u) << lcov;
    EXPECT_EQ(ours, theirs) << lcov;
  }
  ASSERT_TRUE(theirs.count("crates/kv/src/lib.rs"));
  EXPECT_GT(theirs["crates/kv/src/lib.rs"].hit, 0u);
  EXPECT_LT(theirs["crates/kv/src/lib.rs"].hit, theirs["crates/kv/src/lib.rs"].found);

  // Counts per status are cargo test's own, with coverage (documentation tests in a step of
  // their own) and without.
  Ran counted = testing::run_program({"cargo", "test", "--workspace"}, [&] {
    RunOptions o = oracle_opts;
    o.set_env.erase("LLVM_COV");
    o.set_env.erase("LLVM_PROFDATA");
    return o;
  }());
  ASSERT_EQ(counted.status, 0) << counted.err;
  StatusCounts expected = cargo_summary_counts(counted.out);
  EXPECT_EQ(expected, (StatusCounts{7, 0, 1}));
  EXPECT_EQ(unit_counts(run, packages), expected);
  Ran plain = tolvex({"--no-open", "--no-coverage"}, opts);
  ASSERT_EQ(plain.status, 0) << plain.out << plain.err;
  EXPECT_EQ(unit_counts(new_run(root, {run, warm}), packages), expected);

  // A build error names the compiler's own first error line.
  std::ofstream(root / "crates/facade/src/lib.rs", std::ios::app)
      << "pub fn broken() -> u32 { \"x\" }\n";
  Ran broken = tolvex({"--no-open", "facade"}, opts);
  EXPECT_EQ(broken.status, 1) << broken.out << broken.err;
  std::vector<std::string> failed = failed_lines(broken.err);
  ASSERT_EQ(failed.size(), 1u) << broken.err;
  expect_contains(failed[0], "error[E0308]: mismatched types; cargo llvm-cov exited with status");

  // The packages run in one cargo step; a package that does not build fails with the
  // compiler's line, as does shop, which depends on it, and kv keeps its results and coverage.
  auto runs_so_far = [&] {
    std::vector<stdfs::path> runs;
    for (const auto& entry : stdfs::directory_iterator(root / "target/tolvex-test/runs")) {
      runs.push_back(entry.path());
    }
    return runs;
  };
  for (bool coverage : {true, false}) {
    SCOPED_TRACE(coverage ? "with coverage" : "without coverage");
    std::vector<stdfs::path> before = runs_so_far();
    std::vector<std::string> args = {"--no-open"};
    if (!coverage) args.push_back("--no-coverage");
    Ran whole = tolvex(args, opts);
    EXPECT_EQ(whole.status, 1) << whole.out << whole.err;
    std::vector<std::string> lines = failed_lines(whole.err);
    ASSERT_EQ(lines.size(), 2u) << whole.err;
    for (const std::string& line : lines) expect_contains(line, "error[E0308]: mismatched types");
    stdfs::path after = new_run(root, before);
    EXPECT_FALSE(saved(after, "crates", "facade", "unit").result["success"].get<bool>());
    EXPECT_FALSE(saved(after, "shop", "shop", "unit").result["success"].get<bool>());
    Saved kept = saved(after, "crates", "kv", "unit");
    EXPECT_TRUE(kept.result["success"].get<bool>()) << kept.result.dump(2);
    EXPECT_EQ(kept.tests.size(), 5u) << kept.result.dump(2);
    EXPECT_EQ(kept.result["coverage"].empty(), !coverage) << kept.result.dump(2);
  }

  // A failing test fails its own package only, in the shared step with and without coverage.
  stdfs::copy_file(
      testing::source_dir() / "tests/fixtures/cargo-root-package/crates/facade/src/lib.rs",
      root / "crates/facade/src/lib.rs", stdfs::copy_options::overwrite_existing);
  std::ofstream(root / "crates/kv/tests/keys.rs", std::ios::app)
      << "#[test]\nfn a_key_that_fails() { assert_eq!(1 + 1, 3, \"one and one\"); }\n";
  for (bool coverage : {true, false}) {
    SCOPED_TRACE(coverage ? "with coverage" : "without coverage");
    std::vector<stdfs::path> before = runs_so_far();
    std::vector<std::string> args = {"--no-open"};
    if (!coverage) args.push_back("--no-coverage");
    Ran failing = tolvex(args, opts);
    EXPECT_EQ(failing.status, 1) << failing.out << failing.err;
    std::vector<std::string> lines = failed_lines(failing.err);
    ASSERT_EQ(lines.size(), 1u) << failing.err;
    expect_contains(lines[0], "1 of 6 tests failed");
    stdfs::path after = new_run(root, before);
    Saved kv_failed = saved(after, "crates", "kv", "unit");
    EXPECT_EQ(kv_failed.tests["a_key_that_fails"].status, "failed") << kv_failed.result.dump(2);
    EXPECT_TRUE(saved(after, "shop", "shop", "unit").result["success"].get<bool>());
    EXPECT_TRUE(saved(after, "crates", "facade", "unit").result["success"].get<bool>());
  }
}

// The host's target triple, as rustc names it.
std::string host_triple() {
  Ran ran = testing::run_program({"rustc", "-vV"});
  std::istringstream in(ran.out);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("host: ", 0) == 0) return line.substr(6);
  }
  ADD_FAILURE() << "rustc -vV names no host:\n" << ran.out;
  return "";
}

// A test runner the user sets for the host (for its triple or a cfg expression that holds, in
// .cargo/config.toml, or in the environment) starts every test binary, as under cargo test,
// while the packages still share one step: each keeps its own tests and coverage.
TEST(RealCargoRootPackage, TheUsersTestRunnerStartsEveryTestBinary) {
  TempDir dir;
  stdfs::path root = dir.path() / "shop";
  stdfs::copy(testing::source_dir() / "tests/fixtures/cargo-root-package", root,
              stdfs::copy_options::recursive);
  // The runner notes each binary's package (after an argument of its own) and starts it.
  stdfs::create_directories(root / "tools");
  std::ofstream(root / "tools/mark.sh")
      << "#!/bin/sh\n[ \"$1\" = --marked ] && shift\n"
         "echo \"$CARGO_PKG_NAME\" >> \"$(dirname \"$0\")/../marks\"\nexec \"$@\"\n";
  stdfs::permissions(root / "tools/mark.sh", stdfs::perms::owner_all);
  const std::string host = host_triple();
  std::string variable = "CARGO_TARGET_" + host + "_RUNNER";
  for (char& c : variable) c = c == '-' ? '_' : static_cast<char>(std::toupper(c));

  struct Case {
    const char* what;
    std::string config;  // .cargo/config.toml, none when empty
    bool in_env;
  };
  const std::vector<Case> cases = {
      {"host triple", "[target." + host + "]\nrunner = [\"tools/mark.sh\", \"--marked\"]\n", false},
      {"cfg expression", "[target.'cfg(all(unix, not(windows)))']\nrunner = \"tools/mark.sh\"\n",
       false},
      {"environment", "", true},
  };
  const std::vector<std::pair<std::string, std::string>> packages = {
      {"shop", "shop"}, {"crates", "kv"}, {"crates", "facade"}};
  std::vector<stdfs::path> runs;
  for (const Case& c : cases) {
    for (bool coverage : {true, false}) {
      SCOPED_TRACE(std::string(c.what) + (coverage ? ", with coverage" : ", without coverage"));
      stdfs::remove_all(root / ".cargo");
      if (!c.config.empty()) {
        stdfs::create_directories(root / ".cargo");
        std::ofstream(root / ".cargo/config.toml") << c.config;
      }
      RunOptions opts = run_env(root);
      if (c.in_env) opts.set_env[variable] = (root / "tools/mark.sh").string();
      stdfs::remove(root / "marks");
      std::vector<std::string> args = {"--no-open"};
      if (!coverage) args.push_back("--no-coverage");
      Ran ran = tolvex(args, opts);
      ASSERT_EQ(ran.status, 0) << ran.out << ran.err;
      stdfs::path run = new_run(root, runs);
      runs.push_back(run);

      // Every test binary went through the runner: shop's, kv's three, facade's.
      std::map<std::string, int> marked;
      std::istringstream marks(slurp(root / "marks"));
      for (std::string line; std::getline(marks, line);) ++marked[line];
      EXPECT_EQ(marked["shop"], 1) << slurp(root / "marks");
      EXPECT_GE(marked["kv"], 3) << slurp(root / "marks");
      EXPECT_EQ(marked["facade"], 1) << slurp(root / "marks");
      // ...in one shared step, whose results and coverage each package takes as its own.
      EXPECT_TRUE(stdfs::is_directory(run / "targets/crates/cargo")) << run;
      EXPECT_EQ(unit_counts(run, packages), (StatusCounts{7, 0, 1}));
      Saved kv = saved(run, "crates", "kv", "unit");
      EXPECT_EQ(kv.tests.size(), 5u) << kv.result.dump(2);
      EXPECT_EQ(kv.result["coverage"].empty(), !coverage) << kv.result.dump(2);
    }
  }
}

// On a rustc whose host is not the one the tool was built for, a shared step still starts every
// test binary through the runner of rustc's host, and from the second run on each binary runs
// once. The rustc here is the real one, with another host triple in its version lines.
TEST(RealCargoRootPackage, AnotherHostsRunnerStartsEveryTestBinaryOnce) {
  TempDir dir;
  stdfs::path root = dir.path() / "shop";
  stdfs::copy(testing::source_dir() / "tests/fixtures/cargo-root-package", root,
              stdfs::copy_options::recursive);
  const std::string other = host_triple().rfind("aarch64", 0) == 0 ? "x86_64-unknown-linux-gnu"
                                                                   : "aarch64-unknown-linux-gnu";
  Ran found = testing::run_program({"sh", "-c", "command -v rustc"});
  const std::string rustc = found.out.substr(0, found.out.find('\n'));
  ASSERT_FALSE(rustc.empty());
  stdfs::create_directories(root / "tools");
  std::ofstream(root / "tools/mark.sh")
      << "#!/bin/sh\necho \"$CARGO_PKG_NAME\" >> \"$(dirname \"$0\")/../marks\"\nexec \"$@\"\n";
  stdfs::path bin = dir.path() / "bin";
  stdfs::create_directories(bin);
  std::ofstream(bin / "rustc") << "#!/bin/sh\ncase \" $* \" in *\" -vV \"*)\n  '" << rustc
                               << "' \"$@\" | sed 's/^host: .*/host: " << other
                               << "/'; exit ;;\nesac\nexec '" << rustc << "' \"$@\"\n";
  for (const stdfs::path& script : {root / "tools/mark.sh", bin / "rustc"}) {
    stdfs::permissions(script, stdfs::perms::owner_all);
  }
  stdfs::create_directories(root / ".cargo");
  std::ofstream(root / ".cargo/config.toml")
      << "[target." << other << "]\nrunner = \"tools/mark.sh\"\n";
  RunOptions opts = run_env(root);
  opts.set_env["PATH"] = bin.string() + ":" + common::env::get("PATH").value_or("");

  const std::vector<std::pair<std::string, std::string>> packages = {
      {"shop", "shop"}, {"crates", "kv"}, {"crates", "facade"}};
  std::vector<stdfs::path> runs;
  // With coverage the step's runner script starts the user's runner; the first run guesses
  // the host the tool was built for and runs again for the one rustc names, which the second
  // run starts with. Without coverage cargo starts the user's runner itself.
  for (const bool coverage : {true, false}) {
    for (int round = 1; round <= 2; ++round) {
      SCOPED_TRACE("run " + std::to_string(round) + (coverage ? "" : " without coverage"));
      stdfs::remove(root / "marks");
      Ran ran = coverage ? tolvex({"--no-open"}, opts)
                         : tolvex({"--no-open", "--no-coverage"}, opts);
      ASSERT_EQ(ran.status, 0) << ran.out << ran.err;
      stdfs::path run = new_run(root, runs);
      runs.push_back(run);
      EXPECT_EQ(unit_counts(run, packages), (StatusCounts{7, 0, 1}));
      if (coverage) {
        // One shared step served every package: its runner script listed their binaries.
        std::map<std::string, int> listed;
        for (const auto& entry : stdfs::recursive_directory_iterator(run / "targets")) {
          if (entry.path().filename() != "binaries") continue;
          std::istringstream lines(slurp(entry.path()));
          for (std::string line; std::getline(lines, line);) {
            ++listed[line.substr(0, line.find('\t'))];
          }
        }
        EXPECT_EQ(listed["shop"], 1);
        EXPECT_EQ(listed["facade"], 1);
        if (round == 1) continue;
      }
      std::map<std::string, int> marked;
      std::istringstream marks(slurp(root / "marks"));
      for (std::string line; std::getline(marks, line);) ++marked[line];
      EXPECT_EQ(marked["shop"], 1) << slurp(root / "marks");
      EXPECT_EQ(marked["facade"], 1) << slurp(root / "marks");
    }
  }
}

// The one build tree below `dir` whose name begins with `prefix`.
stdfs::path tree_named(const stdfs::path& dir, const std::string& prefix) {
  std::vector<stdfs::path> found;
  if (stdfs::is_directory(dir)) {
    for (const auto& entry : stdfs::directory_iterator(dir)) {
      if (entry.path().filename().string().rfind(prefix, 0) == 0) found.push_back(entry.path());
    }
  }
  EXPECT_EQ(found.size(), 1u) << dir << " " << prefix;
  return found.empty() ? stdfs::path() : found.front();
}

TEST(RealCmakeProject, CtestStatusesClangCoverageAndWarmBuilds) {
  TempDir dir;
  // A checkout below a dependency directory ("_deps", as CMake's FetchContent names it) and a
  // directory whose name ends in "tests" keeps its sources in the coverage.
  stdfs::path root = dir.path() / "_deps" / "contests" / "repo";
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
  // The unit and integration phases share one build tree: the second phase builds nothing.
  stdfs::path build = tree_named(root / "target/tolvex-test/build/clib/kv", "coverage-");
  std::string integration_built = slurp(run / "reports/adapters/clib/kv/integration/build.stdout");
  EXPECT_EQ(integration_built.find("Building C object"), std::string::npos) << integration_built;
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

// A C library as it comes: no tolvex-test.yaml, no CTest label, no coverage option; its tests
// are one program each that compiles the library's source, a command-line program tested
// through a shared library, and a test name used in two directories. The checkout lies below
// a directory named "tests".
TEST(RealCmakeProject, StockLibraryRunsAsItComes) {
  TempDir dir;
  stdfs::path root = dir.path() / "tests" / "textkit";
  stdfs::create_directories(root.parent_path());
  stdfs::copy(testing::source_dir() / "tests/fixtures/cmake-stock", root,
              stdfs::copy_options::recursive);
  RunOptions opts = run_env(root);

  Ran first = tolvex({"--no-open"}, opts);
  EXPECT_EQ(first.status, 0) << first.out << first.err;
  stdfs::path run = new_run(root, {});
  Saved unit = saved(run, "textkit", "textkit", "unit");
  EXPECT_TRUE(unit.result["success"].get<bool>()) << unit.result.dump(2);
  EXPECT_EQ(unit.tests.size(), 6u) << unit.result.dump(2);
  for (std::string name : {"words::words", "upper::upper", "trim::trim", "tests/smoke::smoke",
                           "cli/smoke::smoke", "reverse::reverse"}) {
    EXPECT_EQ(unit.tests[name].status, "passed") << name << "\n" << unit.result.dump(2);
  }
  expect_contains(first.err,
                  "  warning: test name `smoke::smoke` is used by 2 tests; told apart by their "
                  "directory\n");
  EXPECT_EQ(first.err.find("TOLVEX_TEST_COVERAGE"), std::string::npos) << first.err;
  // The project's files are as they came.
  EXPECT_EQ(slurp(root / "CMakeLists.txt"),
            slurp(testing::source_dir() / "tests/fixtures/cmake-stock/CMakeLists.txt"));

  // Coverage of the library and the command-line program, from every test program and the
  // shared library: the totals llvm-cov gives with each of them as an object.
  stdfs::path unit_lcov = run / "coverage" / "textkit" / "textkit-unit.lcov";
  ASSERT_TRUE(stdfs::is_regular_file(unit_lcov)) << first.err;
  std::string lcov = slurp(unit_lcov);
  EXPECT_EQ(lcov.find("test_words.c"), std::string::npos) << lcov;
  EXPECT_EQ(lcov.find("check.h"), std::string::npos) << lcov;
  stdfs::path packages = root / "target/tolvex-test/build/textkit/textkit";
  stdfs::path build = tree_named(packages, "coverage-");
  std::vector<std::string> oracle = {"/usr/lib/llvm-22/bin/llvm-cov", "export", "-summary-only",
                                     (build / "tk").string()};
  for (std::string object :
       {"tests/test_words", "tests/test_upper", "tests/test_trim", "libtextkit.so"}) {
    oracle.insert(oracle.end(), {"-object", (build / object).string()});
  }
  oracle.push_back("-instr-profile=" +
                   (run / "reports/adapters/textkit/textkit/unit/coverage.profdata").string());
  for (std::string source : {"src/textkit.c", "src/tk.c"}) {
    oracle.push_back((root / source).string());
  }
  Ran exported = testing::run_program(oracle);
  ASSERT_EQ(exported.status, 0) << exported.err;
  auto files = nlohmann::json::parse(exported.out)["data"][0]["files"];
  ASSERT_EQ(files.size(), 2u) << exported.out;
  for (const auto& file : files) {
    // The run's coverage names its sources relative to the root.
    std::string name = stdfs::path(file["filename"].get<std::string>()).lexically_relative(root);
    LineTotals theirs{file["summary"]["lines"]["count"].get<uint64_t>(),
                      file["summary"]["lines"]["covered"].get<uint64_t>()};
    EXPECT_EQ(line_totals(lcov, name), theirs) << name;
    EXPECT_GT(theirs.hit, 0u) << name;
  }
  EXPECT_LT(line_totals(lcov, "src/tk.c").hit, line_totals(lcov, "src/tk.c").found);

  // Switching the coverage mode builds a tree of its own once; switching back rebuilds nothing.
  Ran plain = tolvex({"--no-open", "--no-coverage"}, opts);
  EXPECT_EQ(plain.status, 0) << plain.out << plain.err;
  stdfs::path plain_run = new_run(root, {run});
  EXPECT_EQ(saved(plain_run, "textkit", "textkit", "unit").tests.size(), 6u);
  tree_named(packages, "plain-");
  Ran back = tolvex({"--no-open"}, opts);
  EXPECT_EQ(back.status, 0) << back.out << back.err;
  stdfs::path back_run = new_run(root, {run, plain_run});
  std::string built = slurp(back_run / "reports/adapters/textkit/textkit/unit/build.stdout");
  EXPECT_EQ(built.find("Building C object"), std::string::npos) << built;
  EXPECT_EQ(line_totals(slurp(back_run / "coverage/textkit/textkit-unit.lcov"), "src/tk.c"),
            line_totals(lcov, "src/tk.c"));

  // A test program added to the CMake files between two runs is built, listed and exported by
  // the next: the build step configures again, and CTest's listing is taken from what that
  // configure wrote.
  dir.write("tests/textkit/src/extra.c",
            "int tk_extra(int n) {\n  if (n > 0) return n * 2;\n  return 0;\n}\n");
  dir.write("tests/textkit/tests/test_extra.c",
            "int tk_extra(int n);\nint main(void) { return tk_extra(2) != 4; }\n");
  std::ofstream(root / "tests/CMakeLists.txt", std::ios::app)
      << "add_executable(test_extra test_extra.c ${PROJECT_SOURCE_DIR}/src/extra.c)\n"
         "add_test(NAME extra COMMAND test_extra)\n";
  Ran added = tolvex({"--no-open"}, opts);
  EXPECT_EQ(added.status, 0) << added.out << added.err;
  stdfs::path added_run = new_run(root, {run, plain_run, back_run});
  EXPECT_EQ(saved(added_run, "textkit", "textkit", "unit").tests["extra::extra"].status, "passed");
  LineTotals extra =
      line_totals(slurp(added_run / "coverage/textkit/textkit-unit.lcov"), "src/extra.c");
  EXPECT_GT(extra.hit, 0u);
  EXPECT_LT(extra.hit, extra.found);  // no test passes it a number below one

  // A coverage program that is not there fails the package with what names it, ahead of the
  // warning on the repeated name, and the tests' results stay.
  std::string config = slurp(root / "tolvex-test.yaml");
  const std::string options = "options: {}";
  ASSERT_NE(config.find(options), std::string::npos) << config;
  config.replace(config.find(options), options.size(),
                 "options:\n          coverage_binary: bin/missing");
  dir.write("tests/textkit/tolvex-test.yaml", config);
  Ran missing = tolvex({"--no-open"}, opts);
  EXPECT_EQ(missing.status, 1) << missing.out << missing.err;
  std::vector<std::string> lines = failed_lines(missing.err);
  ASSERT_EQ(lines.size(), 1u) << missing.err;
  expect_contains(lines[0], "failed: coverage program ");
  expect_contains(lines[0], "bin/missing missing: the package option `coverage_binary` names it");
  expect_contains(missing.err, "  warning: test name `smoke::smoke` is used by 2 tests");
  Saved kept =
      saved(new_run(root, {run, plain_run, back_run, added_run}), "textkit", "textkit", "unit");
  // The package's failure stands beside them as the runner's.
  EXPECT_EQ(kept.tests.size(), 8u) << kept.result.dump(2);
  for (const auto& [name, test] : kept.tests) {
    EXPECT_EQ(test.status, name == "runner" ? "failed" : "passed") << name;
  }
  EXPECT_EQ(kept.tests["runner"].message.rfind("coverage program ", 0), 0u)
      << kept.tests["runner"].message;
}

// Tests that CTest stops at their time-out, and a suite whose tests all fail, so that no
// test writes a profile: the failure says so first, with no advice on coverage flags.
TEST(RealCmakeProject, TimeOutsAndEveryTestFailing) {
  TempDir dir;
  stdfs::path root = dir.path() / "repo";
  dir.write("repo/CMakeLists.txt",
            "cmake_minimum_required(VERSION 3.16)\nproject(stalls NONE)\nenable_testing()\n"
            "add_test(NAME hangs COMMAND sleep 30)\n"
            "set_tests_properties(hangs PROPERTIES TIMEOUT 1)\n"
            "add_test(NAME fails COMMAND sh -c \"echo the answer is wrong; exit 1\")\n");
  Ran ran = tolvex({"--no-open"}, run_env(root));
  EXPECT_EQ(ran.status, 1) << ran.out << ran.err;
  stdfs::path run = new_run(root, {});
  Saved unit = saved(run, "stalls", "stalls", "unit");
  EXPECT_EQ(unit.tests.size(), 2u) << unit.result.dump(2);
  EXPECT_EQ(unit.tests["hangs::hangs"].status, "failed");
  EXPECT_EQ(unit.tests["hangs::hangs"].message, "timed out after 1 s");
  EXPECT_EQ(unit.tests["fails::fails"].status, "failed");
  expect_contains(unit.tests["fails::fails"].message, "the answer is wrong");
  std::vector<std::string> failed = failed_lines(ran.err);
  ASSERT_EQ(failed.size(), 1u) << ran.err;
  EXPECT_EQ(failed[0].rfind("  failed: 2 of 2 tests failed (first: hangs::hangs); ctest exited "
                            "with status 8",
                            0),
            0u)
      << failed[0];
  expect_contains(ran.err, "  warning: native coverage profiles missing: no test wrote one\n");
  EXPECT_EQ(ran.err.find("fprofile"), std::string::npos) << ran.err;
}

}  // namespace
}  // namespace tolvex
