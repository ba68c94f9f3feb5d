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

const char* const kResults =
    R"(<testsuite name="ctest" tests="1" failures="0">)"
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

/// Stand-ins for the whole tool chain: ctest writes the JUnit report it is asked for and as
/// many raw profiles as $PROFILES says; llvm-cov prints LCOV text.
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
    testing::standin(dir, "llvm-profdata", "exit ${PROFDATA_STATUS:-0}");
    testing::standin(dir, "llvm-cov", "printf 'SF:a.c\\nend_of_record\\n'");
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
  EXPECT_EQ(testing::standin_runs(tools.dir, "cmake"),
            (std::vector<Args>{{"-S", r.cwd.string(), "-B", o + "/build",
                                "-DCMAKE_BUILD_TYPE=Debug", "-DCMAKE_C_COMPILER=clang",
                                "-DCMAKE_CXX_COMPILER=clang++", "-DTOLVEX_TEST_COVERAGE=OFF"},
                               {"--build", o + "/build", "--parallel", "2"}}));
  EXPECT_EQ(testing::standin_runs(tools.dir, "ctest"),
            (std::vector<Args>{{"--test-dir", o + "/build", "--output-on-failure",
                                "--no-tests=error", "-L", "^integration$", "--output-junit",
                                o + "/results.xml", "-R", "fast"}}));
  EXPECT_TRUE(testing::standin_runs(tools.dir, "llvm-profdata").empty());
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
  EXPECT_EQ(testing::standin_runs(tools.dir, "llvm-profdata"),
            (std::vector<Args>{{"merge", "-sparse", "-o", o + "/coverage.profdata",
                                o + "/native-1.profraw", o + "/native-2.profraw",
                                o + "/native-3.profraw"}}));
  EXPECT_EQ(testing::standin_runs(tools.dir, "llvm-cov"),
            (std::vector<Args>{{"export", o + "/build/bin/unit_tests",
                                "-instr-profile=" + o + "/coverage.profdata", "-format=lcov",
                                "-ignore-filename-regex=(_deps|/usr/|tests/)"}}));
  r.options["coverage_binary"] = 7;  // not a string: the default binary
  run("cmake", r);
  EXPECT_EQ(testing::standin_runs(tools.dir, "llvm-cov").back()[1], o + "/build/native-tests");
}

TEST(CmakeAdapter, FailuresOfTheSteps) {
  NativeTools tools;
  common::AdapterRequest r = native_request(tools.dir.path());
  {
    ScopedEnv failing("CMAKE_STATUS", "1");
    EXPECT_EQ(error_of(r), "CMake configuration failed");
  }
  r.coverage = true;
  EXPECT_EQ(error_of(r), "native coverage profiles missing");
  {
    ScopedEnv profiles("PROFILES", "1");
    ScopedEnv failing("PROFDATA_STATUS", "1");
    EXPECT_EQ(error_of(r), "LLVM profile merge failed");
  }
  ScopedEnv no_results("RESULTS", (tools.dir.path() / "missing.xml").string());
  stdfs::remove(r.output / "results.xml");
  EXPECT_EQ(error_of(r), "CTest results missing: No such file or directory (os error 2)");
}

TEST(CmakeAdapter, RealProjectSelectsTestsByPhaseLabel) {
  for (std::string tool : {"cmake", "ctest", "gcc", "g++"}) {
    if (!testing::on_path(tool)) GTEST_SKIP() << tool << " is not installed";
  }
  TempDir dir;
  // This machine has gcc but no clang: the names the adapter asks for lead to gcc.
  if (!testing::on_path("clang")) {
    testing::standin(dir, "clang", "exec gcc \"$@\"");
    testing::standin(dir, "clang++", "exec g++ \"$@\"");
  }
  ScopedEnv path("PATH",
                 (dir.path() / "bin").string() + ":" + common::env::get("PATH").value_or(""));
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
  // Built with gcc, the tests write no LLVM profiles.
  r.phase = "integration";
  r.coverage = true;
  if (!testing::on_path("clang")) {
    EXPECT_EQ(error_of(r), "native coverage profiles missing");
  }
}

}  // namespace
}  // namespace tolvex::adapters::builtins
