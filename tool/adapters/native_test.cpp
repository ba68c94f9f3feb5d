#include "tool/adapters/native.hpp"

#include <gtest/gtest.h>

#include "common/env.hpp"
#include "common/error.hpp"
#include "common/fs.hpp"
#include "tests/support/process_support.hpp"
#include "tests/support/standin.hpp"
#include "tests/support/test_support.hpp"
#include "tool/adapters/builtins.hpp"

namespace tolvex::adapters::builtins {
namespace {

using testing::ScopedEnv;
using testing::TempDir;
using Args = std::vector<std::string>;
namespace stdfs = std::filesystem;

const char* const kResults = R"(<testsuite name="ctest" tests="1" failures="0">)"
                             R"(<testcase classname="t" name="t"/></testsuite>)";

// Phase "integration" with the sources in root/src, created here, and output in root/out; the args
// "-R fast" are appended after the adapter's own ctest options, as the first test checks.
common::AdapterRequest native_request(const stdfs::path& root) {
  common::AdapterRequest r;
  r.project = "proj";
  r.package = "lib";
  r.phase = "integration";
  r.root = root;
  r.cwd = root / "src";
  r.manifest = root / "src/CMakeLists.txt";
  r.output = root / "out";
  r.args = {"-R", "fast"};
  stdfs::create_directories(r.cwd);
  return r;
}

// Tells a thrown `common::Error`, such as a failed configure or a missing report, from a failure
// reported only in the response, which yields "no error".
std::string error_of(const common::AdapterRequest& r) {
  try {
    run("cmake", r);
  } catch (const common::Error& e) {
    return e.joined();
  }
  return "no error";
}

// One test "t" labelled "integration" and "visual", so both phases select it by exact label; its
// command /bin/true is not in the build tree, so coverage needs the "coverage_binary" option.
const char* const kListing =
    R"({"kind":"ctestInfo","tests":[{"name":"t","command":["/bin/true"],)"
    R"("properties":[{"name":"LABELS","value":["integration","visual"]}]}]})";

/// Stand-ins for the whole tool chain, under the versioned names the adapter looks for first:
/// cmake makes the program "bin/unit_tests" in the build tree it configures; ctest lists one
/// test with the phase labels, writes the JUnit report it is asked for and as many raw
/// profiles as $PROFILES says; llvm-cov prints LCOV text.
struct NativeTools {
  // Declared first so it is built before the members below call `dir.path()` and `dir.write`.
  TempDir dir;
  ScopedEnv path{"PATH", (dir.path() / "bin").string() + ":/usr/bin:/bin"};
  ScopedEnv results{"RESULTS", dir.write("results.xml", kResults).string()};
  ScopedEnv listing{"LISTING", dir.write("listing.json", kListing).string()};
  NativeTools() {
    // Only a configure call ("-S src -B tree ...") creates bin/unit_tests and CMakeCache.txt in
    // the tree given as its fourth argument; CMAKE_STATUS sets the exit status of both the
    // configure and the build call.
    testing::standin(dir, "cmake",
                     "[ \"$1\" = -S ] && mkdir -p \"$4/bin\" && : >\"$4/bin/unit_tests\" && "
                     ": >\"$4/CMakeCache.txt\"\n"
                     "exit ${CMAKE_STATUS:-0}");
    // The listing call has `--show-only=json-v1` as its third argument. Any other call copies
    // $RESULTS to the path after `--output-junit` and writes $PROFILES empty profiles:
    // `%%native-*` cuts the adapter's LLVM_PROFILE_FILE pattern back to its directory, so
    // PROFILES=3 gives out/native-1.profraw to native-3.profraw.
    testing::standin(dir, "ctest",
                     "[ \"$3\" = --show-only=json-v1 ] && exec cat \"$LISTING\"\n"
                     "while [ $# -gt 0 ]; do [ \"$1\" = --output-junit ] && cp \"$RESULTS\" \"$2\";"
                     " shift; done\n"
                     "for i in $(seq 1 ${PROFILES:-0}); do : >\"${LLVM_PROFILE_FILE%%native-*}"
                     "native-$i.profraw\"; done\nexit ${CTEST_STATUS:-0}");
    // The compilers are never run; they exist only so that `llvm_tool` resolves "clang-22" and
    // "clang++-22" to this directory.
    testing::standin(dir, "clang-22");
    testing::standin(dir, "clang++-22");
    // Always prints an error line on stderr but exits 0 unless PROFDATA_STATUS is set, so the line
    // reaches a diagnostic only when the merge fails.
    testing::standin(dir, "llvm-profdata-22",
                     "echo 'error: native-1.profraw: malformed instrumentation profile data' >&2\n"
                     "exit ${PROFDATA_STATUS:-0}");
    // Prints three records whatever its arguments are: a project source under $ROOT/src, a system
    // header and a file below src/tests. The adapter must drop the last two itself, so ROOT has to
    // be the request's root.
    testing::standin(dir, "llvm-cov-22",
                     "printf 'SF:%s/src/a.c\\nDA:1,1\\nend_of_record\\nSF:/usr/include/b.h\\n"
                     "DA:1,1\\nend_of_record\\nSF:%s/src/tests/t.c\\nDA:1,1\\nend_of_record\\n' "
                     "\"$ROOT\" \"$ROOT\"");
  }
};

// The build tree the last configure step was given: the "-B" argument of that cmake call.
std::string configured_tree(const NativeTools& tools) {
  // Walks the recorded calls backwards because a later configure, such as one for another mode,
  // replaces the tree; a configure call is "-S src -B tree", which puts the tree at index 3.
  std::vector<Args> runs = testing::standin_runs(tools.dir, "cmake");
  for (auto run = runs.rbegin(); run != runs.rend(); ++run) {
    if (run->size() > 3 && (*run)[0] == "-S") return (*run)[3];
  }
  return "no configure step";
}

// CTest exits with status 8 while the report shows no failure, so the package fails with a "0 of
// 1" diagnostic and not an error.
TEST(CmakeAdapter, StepsWithoutCoverage) {
  NativeTools tools;
  ScopedEnv failing("CTEST_STATUS", "8");
  common::AdapterRequest r = native_request(tools.dir.path());
  common::AdapterResponse response = run("cmake", r);
  EXPECT_FALSE(response.success);
  ASSERT_EQ(response.tests.size(), 1u);
  EXPECT_TRUE(response.coverage.empty());
  std::string o = r.output.string();
  // Kept across runs outside the output directory, one tree per mode for every phase.
  std::string b = configured_tree(tools);
  // The tree is a sibling of `build_dir(r)`, not inside the output directory, and starts with
  // "plain-" because coverage is off.
  EXPECT_EQ(stdfs::path(b).parent_path(), build_dir(r).parent_path());
  EXPECT_EQ(stdfs::path(b).filename().string().rfind("plain-", 0), 0u) << b;
  std::string bin = (tools.dir.path() / "bin").string();
  // The project has no coverage option: none is given, and no coverage flag either.
  EXPECT_EQ(
      testing::standin_runs(tools.dir, "cmake"),
      (std::vector<Args>{{"-S", r.cwd.string(), "-B", b, "--no-warn-unused-cli",
                          "-DCMAKE_BUILD_TYPE=Debug", "-DCMAKE_C_COMPILER=" + bin + "/clang-22",
                          "-DCMAKE_CXX_COMPILER=" + bin + "/clang++-22"},
                         {"--build", b, "--parallel", "2"}}));
  // The listing comes first; `-L ^integration$` is anchored so only the exact label matches, and
  // the request's args come last.
  EXPECT_EQ(
      testing::standin_runs(tools.dir, "ctest"),
      (std::vector<Args>{{"--test-dir", b, "--show-only=json-v1"},
                         {"--test-dir", b, "--output-on-failure", "--no-tests=error", "-L",
                          "^integration$", "--output-junit", o + "/results.xml", "-R", "fast"}}));
  // Without coverage no profile is merged.
  EXPECT_TRUE(testing::standin_runs(tools.dir, "llvm-profdata-22").empty());
  EXPECT_EQ(response.diagnostics,
            Args{"0 of 1 tests failed; ctest exited with status 8; see " + o + "/tests.stdout"});
  // Each step keeps its own stdout in the output directory, including the listing step.
  for (std::string label : {"configure", "build", "list", "tests"}) {
    EXPECT_TRUE(stdfs::exists(r.output / (label + ".stdout"))) << label;
  }
}

// `configure_options` skips the first five arguments ("-S", source, "-B", tree,
// "--no-warn-unused-cli") of the first recorded cmake call.
TEST(CmakeAdapter, ProjectOptionOrCoverageFlagsAndOneTreePerMode) {
  NativeTools tools;
  ScopedEnv profiles("PROFILES", "1");
  common::AdapterRequest r = native_request(tools.dir.path());
  r.coverage = true;
  r.options["coverage_binary"] = "bin/unit_tests";
  auto configure_options = [&] {
    Args args = testing::standin_runs(tools.dir, "cmake").at(0);
    return Args(args.begin() + 5, args.end());
  };
  ASSERT_TRUE(run("cmake", r).success);
  std::string bin = (tools.dir.path() / "bin").string();
  // With no project option the adapter instruments through the *_FLAGS_INIT cache variables, and
  // links executables, shared libraries and modules with the profile runtime flag.
  EXPECT_EQ(configure_options(),
            (Args{"-DCMAKE_BUILD_TYPE=Debug", "-DCMAKE_C_COMPILER=" + bin + "/clang-22",
                  "-DCMAKE_CXX_COMPILER=" + bin + "/clang++-22",
                  "-DCMAKE_C_FLAGS_INIT=-fprofile-instr-generate -fcoverage-mapping",
                  "-DCMAKE_CXX_FLAGS_INIT=-fprofile-instr-generate -fcoverage-mapping",
                  "-DCMAKE_EXE_LINKER_FLAGS_INIT=-fprofile-instr-generate",
                  "-DCMAKE_SHARED_LINKER_FLAGS_INIT=-fprofile-instr-generate",
                  "-DCMAKE_MODULE_LINKER_FLAGS_INIT=-fprofile-instr-generate"}));
  std::string coverage_tree = configured_tree(tools);
  // The coverage tree starts with "coverage-", so it does not overwrite the plain tree.
  EXPECT_EQ(stdfs::path(coverage_tree).filename().string().rfind("coverage-", 0), 0u);

  // A project whose CMake files name the option gets it, and no flags of the adapter's own.
  for (bool coverage : {true, false}) {
    TempDir project;
    // The option sits in an included file, not in CMakeLists.txt itself, so the adapter must
    // search the project's other CMake files too.
    project.write("CMakeLists.txt", "project(p C)\ninclude(cmake/Coverage.cmake)\n");
    project.write("cmake/Coverage.cmake", "option(TOLVEX_TEST_COVERAGE \"coverage\" OFF)\n");
    common::AdapterRequest own = r;
    own.cwd = project.path();
    own.coverage = coverage;
    // Cleared so that `.at(0)` is this project's configure call and not one left from before.
    stdfs::remove(tools.dir.path() / "cmake.args");
    run("cmake", own);
    EXPECT_EQ(configure_options().back(),
              std::string("-DTOLVEX_TEST_COVERAGE=") + (coverage ? "ON" : "OFF"));
    // Four options: build type, the two compilers and the project option, with no flags of the
    // adapter's own.
    EXPECT_EQ(configure_options().size(), 4u);
  }

  // The integration and unit phases share the tree, configured once: the stamp says it is.
  r.phase = "visual";
  stdfs::remove(tools.dir.path() / "cmake.args");
  ASSERT_TRUE(run("cmake", r).success);
  EXPECT_EQ(testing::standin_runs(tools.dir, "cmake"),
            (std::vector<Args>{{"--build", coverage_tree, "--parallel", "2"}}));
  EXPECT_NE(common::fs::read_bytes(r.output / "configure.stdout").find("same options"),
            std::string::npos);
}

// Exports the "coverage_binary" program and merges every profile the tests wrote.
TEST(CmakeAdapter, CoverageMergesEveryProfileAndExportsTheBinary) {
  NativeTools tools;
  ScopedEnv profiles("PROFILES", "3");
  ScopedEnv root("ROOT", tools.dir.path().string());
  common::AdapterRequest r = native_request(tools.dir.path());
  r.phase = "visual";
  r.coverage = true;
  r.options["coverage_binary"] = "bin/unit_tests";
  common::AdapterResponse response = run("cmake", r);
  EXPECT_TRUE(response.success) << response.diagnostics.size();
  EXPECT_EQ(response.coverage, std::vector<stdfs::path>{r.output / "coverage.lcov"});
  // Only the project's own sources: no system header, nothing below its tests directory.
  EXPECT_EQ(common::fs::read_bytes(r.output / "coverage.lcov"),
            "SF:" + r.cwd.string() + "/a.c\nDA:1,1\nend_of_record\n");
  std::string o = r.output.string();
  // The second ctest call is "--test-dir b --output-on-failure --no-tests=error -L ^visual$ ...",
  // so index 5 holds the label pattern.
  EXPECT_EQ(testing::standin_runs(tools.dir, "ctest")[1][5], "^visual$");
  std::string b = configured_tree(tools);
  // All three profiles are merged in one sparse call into coverage.profdata.
  EXPECT_EQ(testing::standin_runs(tools.dir, "llvm-profdata-22"),
            (std::vector<Args>{{"merge", "-sparse", "-o", o + "/coverage.profdata",
                                o + "/native-1.profraw", o + "/native-2.profraw",
                                o + "/native-3.profraw"}}));
  // The binary is resolved inside the tree, and the regex keeps system headers out of the export
  // itself.
  EXPECT_EQ(testing::standin_runs(tools.dir, "llvm-cov-22"),
            (std::vector<Args>{{"export", b + "/bin/unit_tests",
                                "-instr-profile=" + o + "/coverage.profdata", "-format=lcov",
                                "-ignore-filename-regex=^/usr/(include|lib)/"}}));
  // A second run in the same output directory merges only the profiles it wrote itself.
  ScopedEnv one("PROFILES", "1");
  // Profiles 2 and 3 from the first run are removed before the tests run, so only native-1 is
  // merged.
  run("cmake", r);
  EXPECT_EQ(testing::standin_runs(tools.dir, "llvm-profdata-22").back(),
            (Args{"merge", "-sparse", "-o", o + "/coverage.profdata", o + "/native-1.profraw"}));
}

// Configure failures and a missing report throw; coverage failures keep the tests and add a
// diagnostic.
TEST(CmakeAdapter, FailuresOfTheSteps) {
  NativeTools tools;
  common::AdapterRequest r = native_request(tools.dir.path());
  std::string o = r.output.string();
  std::string bin = (tools.dir.path() / "bin").string();
  {
    ScopedEnv failing("CMAKE_STATUS", "1");
    // The error gives each resolved compiler path and, for the C compiler, the order in which
    // `llvm_tool` searched.
    EXPECT_EQ(error_of(r), "CMake configuration failed: C compiler " + bin +
                               "/clang-22 (looked for clang-22 on PATH, then "
                               "/usr/lib/llvm-22/bin/clang, then clang on PATH), C++ compiler " +
                               bin + "/clang++-22: see " + o + "/configure.stderr");
  }
  // A failing coverage step keeps the tests read and fails the package with its error.
  r.coverage = true;
  auto coverage_failure = [&] {
    common::AdapterResponse response = run("cmake", r);
    EXPECT_FALSE(response.success);
    EXPECT_EQ(response.tests.size(), 1u);
    return response.diagnostics.empty() ? std::string() : response.diagnostics.back();
  };
  // PROFILES is unset here, so no profile is written and the advice explains how project flags can
  // displace the adapter's.
  EXPECT_EQ(coverage_failure(),
            "native coverage profiles missing: no test program wrote an LLVM profile; the "
            "coverage flags given through CMAKE_C_FLAGS_INIT and CMAKE_CXX_FLAGS_INIT reached "
            "none of them (a CMakeLists.txt that sets CMAKE_C_FLAGS or CMAKE_CXX_FLAGS replaces "
            "them; a project option `TOLVEX_TEST_COVERAGE` can add them instead)");
  {
    // Every test failed: that comes first, and no advice on flags follows.
    ScopedEnv failed("RESULTS",
                     tools.dir
                         .write("failed.xml", R"(<testsuite failures="1"><testcase name="t" )"
                                              R"(classname="t"><failure message="x"/>)"
                                              R"(</testcase></testsuite>)")
                         .string());
    // When every test failed, the test count comes first and the coverage diagnostic is cut down
    // to its first clause.
    ScopedEnv status("CTEST_STATUS", "8");
    common::AdapterResponse response = run("cmake", r);
    EXPECT_EQ(response.diagnostics,
              (Args{"all 1 tests failed; ctest exited with status 8; see " + o + "/tests.stdout",
                    "native coverage profiles missing: no test wrote one"}));
  }
  ScopedEnv profiles("PROFILES", "1");
  // The tests ran no instrumented program, and the option that names one is told.
  EXPECT_EQ(coverage_failure(),
            "no instrumented program among the tests' commands: the package option "
            "`coverage_binary` names the program to export, relative to " +
                configured_tree(tools));
  r.options["coverage_binary"] = "bin/missing";
  // A "coverage_binary" that names no existing file in the tree is reported with its full path.
  EXPECT_EQ(coverage_failure(), "coverage program " + configured_tree(tools) +
                                    "/bin/missing missing: the package option `coverage_binary` "
                                    "names it relative to " +
                                    configured_tree(tools));
  {
    ScopedEnv failing("PROFDATA_STATUS", "1");
    EXPECT_EQ(coverage_failure(),
              "LLVM profile merge failed: error: native-1.profraw: malformed instrumentation "
              "profile data (see " +
                  o + "/profile.stderr)");
  }
  // The copy to the report path fails and the earlier report is removed, so no report exists and
  // `run` throws.
  ScopedEnv no_results("RESULTS", (tools.dir.path() / "missing.xml").string());
  stdfs::remove(r.output / "results.xml");
  EXPECT_EQ(error_of(r), "CTest results missing: No such file or directory (os error 2)");
}

TEST(CmakeAdapter, ReadsTheCtestListing) {
  // The second test has only a name, so its command, labels and directory stay empty and its
  // timeout is unset.
  std::vector<CtestTest> tests = ctest_tests(
      R"({"kind":"ctestInfo","tests":[{"name":"a","command":["/b/p","x"],"properties":[)"
      R"({"name":"LABELS","value":["unit","slow"]},{"name":"TIMEOUT","value":2.5},)"
      R"({"name":"WORKING_DIRECTORY","value":"/b/sub"}]},{"name":"b"}]})");
  ASSERT_EQ(tests.size(), 2u);
  EXPECT_EQ(tests[0].command, (Args{"/b/p", "x"}));
  EXPECT_EQ(tests[0].labels, (Args{"unit", "slow"}));
  EXPECT_EQ(tests[0].timeout, 2.5);
  EXPECT_EQ(tests[0].directory, "/b/sub");
  EXPECT_EQ(tests[1].name, "b");
  EXPECT_TRUE(tests[1].command.empty());
  // Rejected, in order: a top-level array, a test without a name, truncated JSON, and "tests"
  // given as an object.
  for (std::string bad : {"[]", "{\"tests\":[{}]}", "{", "{\"tests\":{}}"}) {
    EXPECT_THROW(ctest_tests(bad), common::Error) << bad;
  }
}

// Uses the real cmake, clang and ctest: "bad" exits 1, and "slow" carries only "integration-slow",
// which the anchored label pattern excludes.
TEST(CmakeAdapter, RealProjectSelectsTestsByPhaseLabel) {
  TempDir dir;
  // clang and the LLVM tools are found without a PATH entry of their own.
  ScopedEnv path("PATH", "/usr/bin:/bin");
  dir.write("src/CMakeLists.txt",
            "cmake_minimum_required(VERSION 3.16)\nproject(demo CXX)\nenable_testing()\n"
            "add_executable(ok ok.cpp)\nadd_executable(bad bad.cpp)\n"
            "add_test(NAME ok COMMAND ok)\nadd_test(NAME bad COMMAND bad)\n"
            "add_test(NAME slow COMMAND bad)\n"
            "set_tests_properties(ok bad PROPERTIES LABELS integration)\n"
            "set_tests_properties(slow PROPERTIES LABELS integration-slow)\n");
  dir.write("src/ok.cpp", "int main() { return 0; }\n");
  dir.write("src/bad.cpp", "int main() { return 1; }\n");
  common::AdapterRequest r = native_request(dir.path());
  r.args = {};
  common::AdapterResponse response = run("cmake", r);
  EXPECT_FALSE(response.success);
  std::map<std::string, common::TestStatus> statuses;
  for (const auto& t : response.tests) statuses[t.name] = t.status;
  EXPECT_EQ(statuses.size(), 2u);  // integration-slow is not selected
  EXPECT_EQ(statuses.count("slow"), 0u);
  // Labels exist but none is "unit", so no test is selected, `--no-tests=error` makes ctest fail,
  // and the adapter still returns a response without throwing.
  r.phase = "unit";  // no test with that label: ctest fails, the report is still read
  EXPECT_FALSE(run("cmake", r).success);
  // The project has no coverage option: the adapter's own flags instrument both programs,
  // and the export takes each of them.
  r.phase = "integration";
  r.coverage = true;
  // The only diagnostic is the failed test count; the export covers both programs the tests ran,
  // so both sources appear in the LCOV.
  response = run("cmake", r);
  EXPECT_FALSE(response.success);
  ASSERT_EQ(response.coverage.size(), 1u);
  ASSERT_EQ(response.diagnostics.size(), 1u) << response.diagnostics.back();
  std::string lcov = common::fs::read_bytes(response.coverage[0]);
  EXPECT_NE(lcov.find("SF:" + (r.cwd / "ok.cpp").string()), std::string::npos) << lcov;
  EXPECT_NE(lcov.find("SF:" + (r.cwd / "bad.cpp").string()), std::string::npos) << lcov;
}

TEST(CmakeAdapter, RealProfileMergeFailureShowsTheToolsOwnLine) {
  TempDir dir;
  ScopedEnv path("PATH", "/usr/bin:/bin");
  // A test that leaves a raw profile llvm-profdata cannot read.
  dir.write("src/CMakeLists.txt",
            "cmake_minimum_required(VERSION 3.16)\nproject(demo NONE)\nenable_testing()\n"
            "add_test(NAME junk COMMAND sh -c \"printf junk >\\\"$LLVM_PROFILE_FILE\\\"\")\n"
            "set_tests_properties(junk PROPERTIES LABELS integration)\n");
  common::AdapterRequest r = native_request(dir.path());
  r.args = {};
  r.coverage = true;
  common::AdapterResponse response = run("cmake", r);
  EXPECT_FALSE(response.success);
  EXPECT_EQ(response.tests.size(), 1u);
  std::string error = response.diagnostics.back();
  // The diagnostic begins with llvm-profdata's own "error: " line rather than only a generic
  // message.
  EXPECT_EQ(error.rfind("LLVM profile merge failed: error: ", 0), 0u) << error;
  EXPECT_NE(error.find("(see " + (r.output / "profile.stderr").string() + ")"), std::string::npos)
      << error;
}

}  // namespace
}  // namespace tolvex::adapters::builtins
