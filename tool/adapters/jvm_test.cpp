/*
 * Checks the "maven" and "gradle" adapters from outside: `jvm_command` is compared argument by
 * argument for each tool, phase, wrapper and coverage setting, and `run` is driven against shell
 * scripts named mvn and gradle placed first on PATH. Each script copies whatever the test wrote
 * under "staged" into the build directory given on its command line and exits with a chosen
 * status, so each test decides which reports and JaCoCo files the build leaves. The tests cover
 * how reports are read and converted, how the package's outcome and diagnostics follow, and what
 * is cleared before a build.
 */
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

// Package "svc" of project "proj", run in root/svc with its pom there and output in root/out; the
// extra argument "-Dtest=A*" is expected last on every command line.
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

// The joined message of the `common::Error` that `run` throws, or "no error" when it returns;
// other exception types are not caught here.
std::string error_of(const std::string& name, const common::AdapterRequest& r) {
  try {
    run(name, r);
  } catch (const common::Error& e) {
    return e.joined();
  }
  return "no error";
}

// Two cases of class C, "ok" passing and "bad" failing, so a run that reads it reports 1 of 2
// failed and names the first test "C::ok".
const char* const kReport =
    R"(<?xml version="1.0"?><testsuite name="s" tests="2" failures="1" errors="0">)"
    R"(<testcase classname="C" name="ok"/><testcase classname="C" name="bad">)"
    R"(<failure message="boom">trace</failure></testcase></testsuite>)";

const char* const kJacoco =
    R"(<report name="r"><package name="com/ex"><sourcefile name="A.java">)"
    R"(<line nr="3" mi="0" ci="2" mb="0" cb="0"/></sourcefile></package></report>)";

// A stand-in build tool that copies the files staged under "staged" into the build directory
// it is given, as a real build writes its reports, and exits with `status`.
void staged_build(const TempDir& dir, const std::string& name, int status) {
  // The script keeps the value after "=" of the Maven or Gradle build-directory argument, creates
  // that directory, and copies the staged tree into it only when "staged" exists.
  testing::standin(
      dir, name,
      "for a in \"$@\"; do case \"$a\" in -Dvemtar.buildDirectory=*|-PvemTarBuildDir=*) "
      "b=\"${a#*=}\";; esac; done\nmkdir -p \"$b\"\n[ -d '" +
          (dir.path() / "staged").string() + "' ] && cp -R '" + (dir.path() / "staged").string() +
          "'/. \"$b\"/\nexit " + std::to_string(status));
}

TEST(JvmAdapters, CommandLines) {
  TempDir dir;
  common::AdapterRequest r = jvm_request(dir.path(), "unit");
  // The build goes to the package's kept build directory, one per phase.
  std::string unit_build = (dir.path() / "target/tolvex-test/build/proj/svc/unit").string();
  std::string it_build = (dir.path() / "target/tolvex-test/build/proj/svc/integration").string();
  std::string out = r.output.string();
  const std::string agent = "org.jacoco:jacoco-maven-plugin:0.8.12:prepare-agent";
  const std::string report = "org.jacoco:jacoco-maven-plugin:0.8.12:report";
  // No wrapper and no coverage: plain "mvn", with the goal "test" for the unit phase.
  EXPECT_EQ(
      jvm_command("maven", r),
      std::make_pair(std::string("mvn"),
                     Args{"-B", "-ntp", "-fae", "test", "-Dvemtar.buildDirectory=" + unit_build,
                          "-Dvemtar.phase=unit", "-Dmaven.test.failure.ignore=true", "-Dtest=A*"}));
  // A pom without JaCoCo gets its agent and report by the plugin's full coordinates.
  r.coverage = true;
  dir.write("svc/pom.xml", "<project><artifactId>svc</artifactId></project>");
  // Without the plugin in the pom, the agent goal comes before "test" and the report goal after
  // the failure-ignore flag.
  EXPECT_EQ(jvm_command("maven", r).second,
            (Args{"-B", "-ntp", "-fae", agent, "test", "-Dvemtar.buildDirectory=" + unit_build,
                  "-Dvemtar.phase=unit", "-Dmaven.test.failure.ignore=true", report, "-Dtest=A*"}));
  // From here on both wrappers exist in cwd, so the programs become "./mvnw" and "./gradlew".
  dir.write("svc/mvnw", "");
  std::filesystem::create_directories(dir.path() / "svc/gradlew");  // a directory counts too
  // A pom that applies the plugin itself keeps its own agent and configuration.
  dir.write("svc/pom.xml",
            "<project><artifactId>svc</artifactId><build><plugins><plugin>"
            "<artifactId>jacoco-maven-plugin</artifactId></plugin></plugins></build></project>");
  // Integration runs "verify" with unit tests skipped, and this pom's own plugin needs only
  // "jacoco:report".
  r.phase = "integration";
  EXPECT_EQ(
      jvm_command("maven", r),
      std::make_pair(std::string("./mvnw"),
                     Args{"-B", "-ntp", "-fae", "verify", "-Dvemtar.buildDirectory=" + it_build,
                          "-Dvemtar.phase=integration", "-DskipUnitTests=true",
                          "-Dmaven.test.failure.ignore=true", "jacoco:report", "-Dtest=A*"}));
  // Gradle gets the adapter's init script, which does what the build would otherwise need.
  EXPECT_EQ(
      jvm_command("gradle", r),
      std::make_pair(
          std::string("./gradlew"),
          Args{"--no-daemon", "--console=plain", "--continue", "--init-script",
               out + "/tolvex-test-init.gradle", "integrationTest", "-PvemTarBuildDir=" + it_build,
               "-PtolvexTestProjects=" + out + "/gradle-projects.tsv", "-PtolvexTestJacoco=0.8.12",
               "jacocoIntegrationTestReport", "-Dtest=A*"}));
  r.phase = "unit";
  r.coverage = false;
  // Without coverage, Gradle gets neither the JaCoCo property nor a report task; the init script
  // and the projects list in the output directory are still passed.
  EXPECT_EQ(jvm_command("gradle", r).second,
            (Args{"--no-daemon", "--console=plain", "--continue", "--init-script",
                  out + "/tolvex-test-init.gradle", "test", "-PvemTarBuildDir=" + unit_build,
                  "-PtolvexTestProjects=" + out + "/gradle-projects.tsv", "-Dtest=A*"}));
  // An unsupported phase is rejected before any build log exists in the output directory.
  r.phase = "functional";
  EXPECT_EQ(error_of("maven", r), "JVM adapters support unit and integration phases");
  EXPECT_FALSE(std::filesystem::exists(r.output / "tests.stdout"));
}

TEST(JvmAdapters, ReadsReportsAndConvertsJacocoWhateverTheExitStatus) {
  TempDir dir;
  // Maven exits 1 and Gradle 0, so the reports are read whatever the status.
  staged_build(dir, "mvn", 1);
  staged_build(dir, "gradle", 0);
  ScopedEnv path("PATH",
                 (dir.path() / "bin").string() + ":" + common::env::get("PATH").value_or(""));
  dir.write("svc/src/main/java/com/ex/A.java", "class A {}\n");
  common::AdapterRequest r = jvm_request(dir.path(), "integration");
  r.coverage = true;
  dir.write("staged/failsafe-reports/TEST-C.xml", kReport);
  // The summary files are not XML, at the top and nested, so the adapter must skip them rather
  // than parse every file.
  dir.write("staged/failsafe-reports/failsafe-summary.xml", "not xml");
  dir.write("staged/failsafe-reports/nested/failsafe-summary.xml", "not xml");
  // A unit-phase report that the integration phase must not read.
  dir.write("staged/surefire-reports/TEST-other.xml", "not read in this phase");
  // Two JaCoCo reports become "0.lcov" and "1.lcov"; the file not named as a JaCoCo report is
  // ignored.
  dir.write("staged/site/jacoco/jacoco.xml", kJacoco);
  dir.write("staged/jacoco-it.xml", kJacoco);
  dir.write("staged/notjacoco.xml", "not read");

  common::AdapterResponse response = run("maven", r);
  // The package fails from both the failed test and the exit status, and the diagnostic names each
  // along with both log files.
  EXPECT_FALSE(response.success);
  ASSERT_EQ(response.tests.size(), 2u);
  EXPECT_EQ(response.tests[0].name, "C::ok");
  EXPECT_EQ(response.tests[1].status, common::TestStatus::Failed);
  // The failure line says how the build ended and where its log is.
  EXPECT_EQ(response.diagnostics,
            (std::vector<std::string>{"1 of 2 tests failed; mvn exited with status 1; see " +
                                      (r.output / "tests.stdout").string() + " and " +
                                      (r.output / "tests.stderr").string()}));
  EXPECT_EQ(response.coverage,
            (std::vector<std::filesystem::path>{r.output / "0.lcov", r.output / "1.lcov"}));
  std::string lcov = common::fs::read_bytes(r.output / "1.lcov");
  EXPECT_NE(lcov.find("SF:"), std::string::npos) << lcov;
  EXPECT_NE(lcov.find("A.java"), std::string::npos) << lcov;
  // Reports and coverage come from a single build run.
  EXPECT_EQ(testing::standin_runs(dir, "mvn").size(), 1u);

  // Gradle reads test-results/{task}; a build that exits 0 but leaves no report warns, and
  // fails under strict.
  r.phase = "unit";
  // Nothing is staged under test-results/test, so the Gradle build exits 0 with no report.
  r.coverage = false;
  response = run("gradle", r);
  EXPECT_TRUE(response.success);
  EXPECT_TRUE(response.tests.empty());
  EXPECT_TRUE(response.coverage.empty());
  ASSERT_EQ(response.diagnostics.size(), 1u);
  std::string unit_reports =
      (dir.path() / "target/tolvex-test/build/proj/svc/unit/test-results/test").string();
  // The warning names the directory where the unit reports were expected.
  EXPECT_EQ(response.diagnostics[0], "no test report in " + unit_reports);
  r.strict = true;
  // Under strict, the same missing report fails the package.
  EXPECT_FALSE(run("gradle", r).success);
  // Once a report is staged, the tests are read, and the failed one decides the outcome despite
  // exit status 0.
  dir.write("staged/test-results/test/TEST-C.xml", kReport);
  response = run("gradle", r);
  EXPECT_EQ(response.tests.size(), 2u);
  // Exit status 0 with a failed test (ignoreFailures) still fails the package.
  EXPECT_FALSE(response.success);
  EXPECT_EQ(
      response.diagnostics,
      (std::vector<std::string>{"1 of 2 tests failed; see " + (r.output / "tests.stdout").string() +
                                " and " + (r.output / "tests.stderr").string()}));
  // A report that does not parse makes `run` throw instead of adding a diagnostic.
  dir.write("staged/test-results/test/TEST-D.xml", "<testsuite");
  EXPECT_NE(error_of("gradle", r), "no error");
}

// The kept build directory loses the previous run's reports and JaCoCo data before the build,
// and keeps everything else (compiled classes), without following links out of it.
TEST(JvmAdapters, ClearsThePreviousRunsResultsOnly) {
  TempDir dir;
  staged_build(dir, "mvn", 0);
  ScopedEnv path("PATH",
                 (dir.path() / "bin").string() + ":" + common::env::get("PATH").value_or(""));
  common::AdapterRequest r = jvm_request(dir.path(), "unit");
  r.coverage = true;
  // The same kept directory that the paths written below point into.
  std::filesystem::path build = build_dir(r);
  dir.write("svc/pom.xml", "<project/>");
  dir.write("outside/jacoco.exec", "kept");
  dir.write("target/tolvex-test/build/proj/svc/unit/surefire-reports/TEST-C.xml", kReport);
  dir.write("target/tolvex-test/build/proj/svc/unit/jacoco.exec", "old data");
  dir.write("target/tolvex-test/build/proj/svc/unit/site/jacoco/jacoco.xml", kJacoco);
  dir.write("target/tolvex-test/build/proj/svc/unit/classes/com/ex/A.class", "bytes");
  // A link inside the build directory leads to "outside", whose jacoco.exec must survive the
  // clearing.
  std::filesystem::create_directory_symlink(dir.path() / "outside", build / "linked");
  // The module's own target directory, where a build that keeps it writes, is cleared the
  // same way.
  dir.write("svc/target/surefire-reports/TEST-C.xml", kReport);
  dir.write("svc/target/jacoco.exec", "old data");
  dir.write("svc/target/site/jacoco/jacoco.xml", kJacoco);
  dir.write("svc/target/classes/com/ex/A.class", "bytes");

  // Nothing is staged here, so whatever reports remain after the build could only be leftovers
  // from an earlier run.
  common::AdapterResponse response = run("maven", r);
  EXPECT_TRUE(response.tests.empty());
  EXPECT_TRUE(response.coverage.empty());
  EXPECT_FALSE(std::filesystem::exists(build / "surefire-reports"));
  EXPECT_FALSE(std::filesystem::exists(build / "jacoco.exec"));
  EXPECT_FALSE(std::filesystem::exists(build / "site/jacoco/jacoco.xml"));
  EXPECT_TRUE(std::filesystem::exists(build / "classes/com/ex/A.class"));
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "outside/jacoco.exec"));
  for (const char* gone : {"surefire-reports", "jacoco.exec", "site/jacoco/jacoco.xml"}) {
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "svc/target" / gone)) << gone;
  }
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "svc/target/classes/com/ex/A.class"));
  EXPECT_EQ(response.diagnostics.size(), 1u);  // no test report

  // A module's target that is a link out of the repository is neither cleared nor read.
  TempDir elsewhere;
  elsewhere.write("surefire-reports/TEST-C.xml", kReport);
  elsewhere.write("jacoco.exec", "kept");
  std::filesystem::remove_all(dir.path() / "svc/target");
  std::filesystem::create_directory_symlink(elsewhere.path(), dir.path() / "svc/target");
  response = run("maven", r);
  // The linked report is neither read nor removed, and neither is its JaCoCo data.
  EXPECT_TRUE(response.tests.empty());
  EXPECT_TRUE(std::filesystem::exists(elsewhere.path() / "surefire-reports/TEST-C.xml"));
  EXPECT_TRUE(std::filesystem::exists(elsewhere.path() / "jacoco.exec"));
}

}  // namespace
}  // namespace tolvex::adapters::builtins
