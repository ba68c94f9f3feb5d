#include "tool/adapters/jvm.hpp"

#include "common/error.hpp"
#include "common/fs.hpp"
#include "tool/adapters/formats.hpp"
#include "tool/adapters/process.hpp"

namespace tolvex::adapters::builtins {

namespace {

void check_phase(const common::AdapterRequest& work) {
  if (work.phase != "unit" && work.phase != "integration") {
    throw common::Error("JVM adapters support unit and integration phases");
  }
}

std::filesystem::path report_dir(const std::string& name, const common::AdapterRequest& work) {
  std::filesystem::path build = work.output / "build";
  bool unit = work.phase == "unit";
  if (name == "maven") return build / (unit ? "surefire-reports" : "failsafe-reports");
  return build / "test-results" / (unit ? "test" : "integrationTest");
}

}  // namespace

std::pair<std::string, std::vector<std::string>> jvm_command(const std::string& name,
                                                             const common::AdapterRequest& work) {
  check_phase(work);
  bool unit = work.phase == "unit";
  std::string build = common::fs::path_text(work.output / "build");
  std::string program;
  std::vector<std::string> args;
  if (name == "maven") {
    program = common::fs::exists(work.cwd / "mvnw") ? "./mvnw" : "mvn";
    args = {"-B", "-ntp", unit ? "test" : "verify", "-Dvemtar.buildDirectory=" + build,
            "-Dvemtar.phase=" + work.phase};
    if (!unit) args.push_back("-DskipUnitTests=true");
    if (work.coverage) args.push_back("jacoco:report");
  } else {
    program = common::fs::exists(work.cwd / "gradlew") ? "./gradlew" : "gradle";
    args = {"--no-daemon", "--console=plain", unit ? "test" : "integrationTest",
            "-PvemTarBuildDir=" + build};
    if (work.coverage) args.push_back(unit ? "jacocoTestReport" : "jacocoIntegrationTestReport");
  }
  args.insert(args.end(), work.args.begin(), work.args.end());
  return {program, args};
}

common::AdapterResponse jvm(const std::string& name, const common::AdapterRequest& work) {
  check_phase(work);
  auto [program, args] = jvm_command(name, work);
  bool ok = process::run(work, program, args, "tests");

  common::AdapterResponse response;
  response.protocol = common::PROTOCOL_VERSION;
  response.success = ok;
  for (const auto& report : files(report_dir(name, work), "xml")) {
    if (report.filename() == "failsafe-summary.xml") continue;
    std::vector<common::TestResult> tests = junit(common::fs::read_utf8(report));
    response.tests.insert(response.tests.end(), tests.begin(), tests.end());
  }
  if (!work.coverage) return response;

  std::vector<std::filesystem::path> roots = {work.cwd / "src/main/java",
                                              work.cwd / "src/main/kotlin"};
  for (const auto& report : files(work.output / "build", "xml")) {
    std::string file_name = report.filename().string();
    if (!common::fs::is_valid_utf8(file_name) || !file_name.starts_with("jacoco")) continue;
    std::filesystem::path target =
        work.output / (std::to_string(response.coverage.size()) + ".lcov");
    std::string lcov = jacoco(common::fs::read_utf8(report), roots);
    common::fs::write_file(target, lcov);
    response.coverage.push_back(target);
  }
  return response;
}

}  // namespace tolvex::adapters::builtins
