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
                             R"(<testcase classname="c" name="t"/></testsuite>)";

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

std::string error_of(const common::AdapterRequest& r) {
  try {
    run("cmake", r);
  } catch (const common::Error& e) {
    return e.joined();
  }
  return "no error";
}

/// Stand-ins for the whole tool chain, under the versioned names the adapter looks for first:
/// ctest writes the JUnit report it is asked for and as many raw profiles as $PROFILES says;
/// llvm-cov prints LCOV text.
struct NativeTools {
  TempDir dir;
  ScopedEnv path{"PATH", (dir.path() / "bin").string() + ":/usr/bin:/bin"};
  ScopedEnv results{"RESULTS", dir.write("results.xml", kResults).string()};
  NativeTools() {
    testing::standin(dir, "cmake", "exit ${CMAKE_STATUS:-0}");
    testing::standin(dir, "ctest",
                     "while [ $# -gt 0 ]; do [ \"$1\" = --output-junit ] && cp \"$RESULTS\" \"$2\";"
                     " shift; done\n"
                     "for i in $(seq 1 ${PROFILES:-0}); do : >\"${LLVM_PROFILE_FILE%%native-*}"
                     "native-$i.profraw\"; done\nexit ${CTEST_STATUS:-0}");
    testing::standin(dir, "clang-22");
    testing::standin(dir, "clang++-22");
    testing::standin(dir, "llvm-profdata-22",
                     "echo 'error: native-1.profraw: malformed instrumentation profile data' >&2\n"
                     "exit ${PROFDATA_STATUS:-0}");
    testing::standin(dir, "llvm-cov-22", "printf 'SF:a.c\\nend_of_record\\n'");
  }
};

TEST(CmakeAdapter, StepsWithoutCoverage) {
  NativeTools tools;
  ScopedEnv failing("CTEST_STATUS", "8");
  common::AdapterRequest r = native_request(tools.dir.path());
  common::AdapterResponse response = run("cmake", r);
  EXPECT_FALSE(response.success);
  ASSERT_EQ(response.tests.size(), 1u);
  EXPECT_TRUE(response.coverage.empty());
  std::string o = r.output.string();
  std::string b = build_dir(r).string();  // kept across runs, outside the output directory
  std::string bin = (tools.dir.path() / "bin").string();
  EXPECT_EQ(testing::standin_runs(tools.dir, "cmake"),
            (std::vector<Args>{
                {"-S", r.cwd.string(), "-B", b, "-DCMAKE_BUILD_TYPE=Debug",
                 "-DCMAKE_C_COMPILER=" + bin + "/clang-22",
                 "-DCMAKE_CXX_COMPILER=" + bin + "/clang++-22", "-DTOLVEX_TEST_COVERAGE=OFF"},
                {"--build", b, "--parallel", "2"}}));
  EXPECT_EQ(
      testing::standin_runs(tools.dir, "ctest"),
      (std::vector<Args>{{"--test-dir", b, "--output-on-failure", "--no-tests=error", "-L",
                          "^integration$", "--output-junit", o + "/results.xml", "-R", "fast"}}));
  EXPECT_TRUE(testing::standin_runs(tools.dir, "llvm-profdata-22").empty());
  EXPECT_EQ(response.diagnostics,
            Args{"0 of 1 tests failed; ctest exited with status 8; see " + o + "/tests.stdout"});
  for (std::string label : {"configure", "build", "tests"}) {
    EXPECT_TRUE(stdfs::exists(r.output / (label + ".stdout"))) << label;
  }
}

TEST(CmakeAdapter, CoverageMergesEveryProfileAndExportsTheBinary) {
  NativeTools tools;
  ScopedEnv profiles("PROFILES", "3");
  common::AdapterRequest r = native_request(tools.dir.path());
  r.phase = "visual";
  r.coverage = true;
  r.options["coverage_binary"] = "bin/unit_tests";
  common::AdapterResponse response = run("cmake", r);
  EXPECT_TRUE(response.success);
  EXPECT_EQ(response.coverage, std::vector<stdfs::path>{r.output / "coverage.lcov"});
  EXPECT_EQ(common::fs::read_bytes(r.output / "coverage.lcov"), "SF:a.c\nend_of_record\n");
  std::string o = r.output.string();
  EXPECT_EQ(testing::standin_runs(tools.dir, "cmake")[0].back(), "-DTOLVEX_TEST_COVERAGE=ON");
  EXPECT_EQ(testing::standin_runs(tools.dir, "ctest")[0][5], "^visual$");
  std::string b = build_dir(r).string();
  EXPECT_EQ(testing::standin_runs(tools.dir, "llvm-profdata-22"),
            (std::vector<Args>{{"merge", "-sparse", "-o", o + "/coverage.profdata",
                                o + "/native-1.profraw", o + "/native-2.profraw",
                                o + "/native-3.profraw"}}));
  EXPECT_EQ(testing::standin_runs(tools.dir, "llvm-cov-22"),
            (std::vector<Args>{{"export", b + "/bin/unit_tests",
                                "-instr-profile=" + o + "/coverage.profdata", "-format=lcov",
                                "-ignore-filename-regex=(^|/)(_deps|tests)/",
                                "-ignore-filename-regex=^/usr/"}}));
  // A second run in the same output directory merges only the profiles it wrote itself.
  ScopedEnv one("PROFILES", "1");
  r.options["coverage_binary"] = 7;  // not a string: the default binary
  run("cmake", r);
  EXPECT_EQ(testing::standin_runs(tools.dir, "llvm-cov-22").back()[1], b + "/native-tests");
  EXPECT_EQ(testing::standin_runs(tools.dir, "llvm-profdata-22").back(),
            (Args{"merge", "-sparse", "-o", o + "/coverage.profdata", o + "/native-1.profraw"}));
}

TEST(CmakeAdapter, FailuresOfTheSteps) {
  NativeTools tools;
  common::AdapterRequest r = native_request(tools.dir.path());
  std::string o = r.output.string();
  std::string bin = (tools.dir.path() / "bin").string();
  {
    ScopedEnv failing("CMAKE_STATUS", "1");
    EXPECT_EQ(error_of(r), "CMake configuration failed: C compiler " + bin +
                               "/clang-22 (looked for clang-22 on PATH, then "
                               "/usr/lib/llvm-22/bin/clang, then clang on PATH), C++ compiler " +
                               bin + "/clang++-22: see " + o + "/configure.stderr");
  }
  r.coverage = true;
  EXPECT_EQ(error_of(r),
            "native coverage profiles missing: no test program wrote an LLVM profile; with "
            "TOLVEX_TEST_COVERAGE ON the project must build them with -fprofile-instr-generate "
            "-fcoverage-mapping");
  {
    ScopedEnv none("RESULTS", tools.dir.write("empty.xml", "<testsuite/>").string());
    EXPECT_EQ(error_of(r),
              "native coverage profiles missing: no test carries the label `integration`");
  }
  {
    ScopedEnv profiles("PROFILES", "1");
    ScopedEnv failing("PROFDATA_STATUS", "1");
    EXPECT_EQ(error_of(r),
              "LLVM profile merge failed: error: native-1.profraw: malformed instrumentation "
              "profile data (see " +
                  o + "/profile.stderr)");
  }
  ScopedEnv no_results("RESULTS", (tools.dir.path() / "missing.xml").string());
  stdfs::remove(r.output / "results.xml");
  EXPECT_EQ(error_of(r), "CTest results missing: No such file or directory (os error 2)");
}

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
  r.phase = "unit";  // no test with that label: ctest fails, the report is still read
  EXPECT_FALSE(run("cmake", r).success);
  // Built without the coverage flags, the tests write no LLVM profiles.
  r.phase = "integration";
  r.coverage = true;
  EXPECT_EQ(error_of(r).rfind("native coverage profiles missing: no test program wrote", 0), 0u)
      << error_of(r);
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
  std::string error = error_of(r);
  EXPECT_EQ(error.rfind("LLVM profile merge failed: error: ", 0), 0u) << error;
  EXPECT_NE(error.find("(see " + (r.output / "profile.stderr").string() + ")"), std::string::npos)
      << error;
}

}  // namespace
}  // namespace tolvex::adapters::builtins
