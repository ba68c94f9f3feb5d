#include "tool/adapters/jvm.hpp"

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

common::AdapterRequest jvm_request(const std::filesystem::path& root, std::string phase) {
  common::AdapterRequest r;
  r.project = "proj";
  r.package = "svc";
  r.phase = std::move(phase);
  r.root = root;
  r.cwd = root / "svc";
  r.manifest = root / "svc/pom.xml";
  r.output = root / "out";
  r.args = {"-Dtest=A*"};
  return r;
}

std::string error_of(const std::string& name, const common::AdapterRequest& r) {
  try {
    run(name, r);
  } catch (const common::Error& e) {
    return e.joined();
  }
  return "no error";
}

const char* const kReport =
    R"(<?xml version="1.0"?><testsuite name="s" tests="2" failures="1" errors="0">)"
    R"(<testcase classname="C" name="ok"/><testcase classname="C" name="bad">)"
    R"(<failure message="boom">trace</failure></testcase></testsuite>)";

const char* const kJacoco =
    R"(<report name="r"><package name="com/ex"><sourcefile name="A.java">)"
    R"(<line nr="3" mi="0" ci="2" mb="0" cb="0"/></sourcefile></package></report>)";

TEST(JvmAdapters, CommandLines) {
  TempDir dir;
  std::string o = (dir.path() / "out").string();
  common::AdapterRequest r = jvm_request(dir.path(), "unit");
  EXPECT_EQ(jvm_command("maven", r),
            std::make_pair(std::string("mvn"),
                           Args{"-B", "-ntp", "test", "-Dvemtar.buildDirectory=" + o + "/build",
                                "-Dvemtar.phase=unit", "-Dtest=A*"}));
  dir.write("svc/mvnw", "");
  std::filesystem::create_directories(dir.path() / "svc/gradlew");  // a directory counts too
  r.phase = "integration";
  r.coverage = true;
  EXPECT_EQ(jvm_command("maven", r),
            std::make_pair(std::string("./mvnw"),
                           Args{"-B", "-ntp", "verify", "-Dvemtar.buildDirectory=" + o + "/build",
                                "-Dvemtar.phase=integration", "-DskipUnitTests=true",
                                "jacoco:report", "-Dtest=A*"}));
  EXPECT_EQ(jvm_command("gradle", r),
            std::make_pair(std::string("./gradlew"),
                           Args{"--no-daemon", "--console=plain", "integrationTest",
                                "-PvemTarBuildDir=" + o + "/build", "jacocoIntegrationTestReport",
                                "-Dtest=A*"}));
  r.phase = "unit";
  EXPECT_EQ(jvm_command("gradle", r).second,
            (Args{"--no-daemon", "--console=plain", "test", "-PvemTarBuildDir=" + o + "/build",
                  "jacocoTestReport", "-Dtest=A*"}));
  r.phase = "functional";
  EXPECT_EQ(error_of("maven", r), "JVM adapters support unit and integration phases");
  EXPECT_FALSE(std::filesystem::exists(r.output / "tests.stdout"));
}

TEST(JvmAdapters, ReadsReportsAndConvertsJacocoWhateverTheExitStatus) {
  TempDir dir;
  testing::standin(dir, "mvn", "exit 1");
  testing::standin(dir, "gradle", "exit 0");
  ScopedEnv path("PATH",
                 (dir.path() / "bin").string() + ":" + common::env::get("PATH").value_or(""));
  dir.write("svc/src/main/java/com/ex/A.java", "class A {}\n");
  common::AdapterRequest r = jvm_request(dir.path(), "integration");
  r.coverage = true;
  std::filesystem::path build = r.output / "build";
  dir.write("out/build/failsafe-reports/TEST-C.xml", kReport);
  dir.write("out/build/failsafe-reports/failsafe-summary.xml", "not xml");
  dir.write("out/build/failsafe-reports/nested/failsafe-summary.xml", "not xml");
  dir.write("out/build/surefire-reports/TEST-other.xml", "not read in this phase");
  dir.write("out/build/site/jacoco/jacoco.xml", kJacoco);
  dir.write("out/build/jacoco-it.xml", kJacoco);
  dir.write("out/build/notjacoco.xml", "not read");

  common::AdapterResponse response = run("maven", r);
  EXPECT_FALSE(response.success);
  ASSERT_EQ(response.tests.size(), 2u);
  EXPECT_EQ(response.tests[0].name, "C::ok");
  EXPECT_EQ(response.tests[1].status, common::TestStatus::Failed);
  EXPECT_EQ(response.coverage,
            (std::vector<std::filesystem::path>{r.output / "0.lcov", r.output / "1.lcov"}));
  std::string lcov = common::fs::read_bytes(r.output / "1.lcov");
  EXPECT_NE(lcov.find("SF:"), std::string::npos) << lcov;
  EXPECT_NE(lcov.find("A.java"), std::string::npos) << lcov;
  EXPECT_EQ(testing::standin_runs(dir, "mvn").size(), 1u);

  // Gradle reads test-results/{task}; a missing directory gives no tests.
  r.phase = "unit";
  r.coverage = false;
  response = run("gradle", r);
  EXPECT_TRUE(response.success);
  EXPECT_TRUE(response.tests.empty());
  EXPECT_TRUE(response.coverage.empty());
  dir.write("out/build/test-results/test/TEST-C.xml", kReport);
  EXPECT_EQ(run("gradle", r).tests.size(), 2u);
  dir.write("out/build/test-results/test/TEST-D.xml", "<testsuite");
  EXPECT_NE(error_of("gradle", r), "no error");
}

}  // namespace
}  // namespace tolvex::adapters::builtins
