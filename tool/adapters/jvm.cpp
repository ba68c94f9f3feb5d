#include "tool/adapters/jvm.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <system_error>

#include "common/error.hpp"
#include "common/fs.hpp"
#include "common/lines.hpp"
#include "common/unicode.hpp"
#include "tool/adapters/builtins.hpp"
#include "tool/adapters/formats.hpp"
#include "tool/adapters/process.hpp"
#include "tool/adapters/test_names.hpp"

namespace tolvex::adapters::builtins {

namespace {

namespace stdfs = std::filesystem;

void check_phase(const common::AdapterRequest& work) {
  if (work.phase != "unit" && work.phase != "integration") {
    throw common::Error("JVM adapters support unit and integration phases");
  }
}

stdfs::path report_dir(const std::string& name, const common::AdapterRequest& work) {
  stdfs::path build = build_dir(work);
  bool unit = work.phase == "unit";
  if (name == "maven") return build / (unit ? "surefire-reports" : "failsafe-reports");
  return build / "test-results" / (unit ? "test" : "integrationTest");
}

// JaCoCo's data files (Maven's "jacoco.exec", Gradle's "jacoco/test.exec") and the XML
// reports made from them.
bool is_coverage_output(const stdfs::path& file) {
  std::string name = file.filename().string();
  return file.extension() == ".exec" || (name.starts_with("jacoco") && name.ends_with(".xml"));
}

void remove_or_throw(const stdfs::path& path) {
  std::error_code ec;
  stdfs::remove_all(path, ec);
  if (ec)
    throw common::Error(common::os_error_text(ec)).context(fmt::format("remove {}", path.string()));
}

// The kept build directory still holds the previous run's results: its test reports would be
// read again as this run's, and the JaCoCo agent appends to an existing data file. Both go
// before the build starts; compiled classes stay. Symbolic links are never followed.
void clear_previous_results(const stdfs::path& build, const stdfs::path& reports) {
  remove_or_throw(reports);
  std::error_code ec;
  if (!stdfs::is_directory(stdfs::symlink_status(build, ec))) return;
  std::vector<stdfs::path> stale;
  stdfs::recursive_directory_iterator it(build, ec), end;
  if (ec)
    throw common::Error(common::os_error_text(ec)).context(fmt::format("read {}", build.string()));
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    if (it->is_regular_file(ec) && !it->is_symlink(ec) && is_coverage_output(it->path())) {
      stale.push_back(it->path());
    }
  }
  if (ec)
    throw common::Error(common::os_error_text(ec)).context(fmt::format("read {}", build.string()));
  for (const auto& file : stale) remove_or_throw(file);
}

// What a build must set for the adapter to find its reports.
std::string build_setting(const std::string& name, const common::AdapterRequest& work) {
  if (name == "gradle") {
    return "set `buildDir = findProperty('vemTarBuildDir') ?: buildDir` in build.gradle";
  }
  std::string setting =
      "set `<directory>${vemtar.buildDirectory}</directory>` in the <build> of pom.xml";
  if (work.phase == "integration") {
    setting += " and run maven-failsafe-plugin's integration-test and verify goals";
  }
  return setting;
}

std::string logs(const common::AdapterRequest& work) {
  return fmt::format("see {} and {}", (work.output / "tests.stdout").string(),
                     (work.output / "tests.stderr").string());
}

std::string read_log(const stdfs::path& path) {
  std::error_code ec;
  if (!stdfs::is_regular_file(path, ec)) return {};
  return common::fs::utf8_lossy(common::fs::read_bytes(path));
}

// The line of the build's log that says what went wrong: Maven's first "[ERROR]" line after
// its "COMPILATION ERROR" heading, or javac's first "error:" line under Gradle, else the line
// after Gradle's "* What went wrong:"; empty when there is none.
std::string first_error(const std::string& name, const common::AdapterRequest& work) {
  std::string found;
  if (name == "maven") {
    common::for_each_line(read_log(work.output / "tests.stdout"), [&](std::string_view line) {
      if (!found.empty() || !line.starts_with("[ERROR] ")) return;
      std::string_view text = common::trim_unicode(line.substr(8));
      if (!text.empty() && !text.starts_with("COMPILATION ERROR")) found = std::string(text);
    });
  } else {
    std::string log = read_log(work.output / "tests.stderr");
    bool next = false;
    std::string went_wrong;
    common::for_each_line(log, [&](std::string_view line) {
      if (found.empty() && line.find(": error: ") != std::string_view::npos) {
        found = std::string(line);
      }
      if (next && went_wrong.empty()) went_wrong = std::string(common::trim_unicode(line));
      next = line.starts_with("* What went wrong:");
    });
    if (found.empty()) found = went_wrong;
  }
  found = common::strip_terminal_controls(found);
  if (found.size() > 300) found = found.substr(0, 297) + "...";
  return found;
}

}  // namespace

std::pair<std::string, std::vector<std::string>> jvm_command(const std::string& name,
                                                             const common::AdapterRequest& work) {
  check_phase(work);
  bool unit = work.phase == "unit";
  std::string build = common::fs::path_text(build_dir(work));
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
  stdfs::path build = build_dir(work);
  stdfs::path reports = report_dir(name, work);
  clear_previous_results(build, reports);
  int status = process::run_status(work, program, args, "tests");

  common::AdapterResponse response;
  response.protocol = common::PROTOCOL_VERSION;
  response.success = status == 0;
  std::vector<std::string> qualified;
  size_t report_files = 0;
  for (const auto& report : files(reports, "xml")) {
    if (report.filename() == "failsafe-summary.xml") continue;
    std::vector<common::TestResult> tests = junit(common::fs::read_utf8(report), qualified);
    response.tests.insert(response.tests.end(), tests.begin(), tests.end());
    ++report_files;
  }
  std::vector<std::string> warnings = make_names_unique(response.tests, qualified, "class");

  // A build that ignores test failures (testFailureIgnore, ignoreFailures) exits 0 so that the
  // coverage is still written; its failed tests still fail the package.
  size_t failed = static_cast<size_t>(
      std::count_if(response.tests.begin(), response.tests.end(),
                    [](const auto& t) { return t.status == common::TestStatus::Failed; }));
  std::string failed_text =
      failed == 0 ? "" : fmt::format("{} of {} tests failed", failed, response.tests.size());
  if (status != 0) {
    std::string what = failed ? failed_text : first_error(name, work);
    if (what.empty()) what = "the build failed";
    response.diagnostics.push_back(
        fmt::format("{}; {} exited with status {}; {}", what, program, status, logs(work)));
  } else if (failed > 0) {
    response.success = false;
    response.diagnostics.push_back(fmt::format("{}; {}", failed_text, logs(work)));
  } else if (report_files == 0) {
    // A build that does not honour the build-directory property passes with no tests at all;
    // that must not read as a clean run.
    response.diagnostics.push_back(
        fmt::format("no test report in {}: {} so that its test "
                    "reports land below {}",
                    reports.string(), build_setting(name, work), build.string()));
    if (work.strict) response.success = false;
  }
  response.diagnostics.insert(response.diagnostics.end(), warnings.begin(), warnings.end());
  if (!work.coverage) return response;

  std::vector<stdfs::path> roots = {work.cwd / "src/main/java", work.cwd / "src/main/kotlin"};
  std::set<std::string> skipped;
  for (const auto& report : files(build, "xml")) {
    std::string file_name = report.filename().string();
    if (!common::fs::is_valid_utf8(file_name) || !file_name.starts_with("jacoco")) continue;
    stdfs::path target = work.output / (std::to_string(response.coverage.size()) + ".lcov");
    std::vector<std::string> unresolved;
    std::string lcov = jacoco(common::fs::read_utf8(report), roots, unresolved);
    for (const std::string& source : unresolved) {
      if (!skipped.insert(source).second) continue;
      response.diagnostics.push_back(fmt::format(
          "coverage of JaCoCo source {} left out: it does not resolve to exactly one file below "
          "src/main/java or src/main/kotlin",
          source));
    }
    common::fs::write_file(target, lcov);
    response.coverage.push_back(target);
  }
  if (response.coverage.empty() && status == 0) {
    response.diagnostics.push_back(
        fmt::format("no JaCoCo XML report below {}: coverage was not measured; add the JaCoCo "
                    "plugin to the build",
                    build.string()));
  }
  return response;
}

}  // namespace tolvex::adapters::builtins
