#include "tool/adapters/jvm.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <set>
#include <system_error>

#include "common/error.hpp"
#include "common/fs.hpp"
#include "common/lines.hpp"
#include "common/unicode.hpp"
#include "tool/adapters/builtins.hpp"
#include "tool/adapters/formats.hpp"
#include "tool/adapters/maven_pom.hpp"
#include "tool/adapters/process.hpp"
#include "tool/adapters/test_names.hpp"

namespace tolvex::adapters::builtins {

namespace {

namespace stdfs = std::filesystem;

// The JaCoCo that measures a build which brings none of its own: its Maven plugin by full
// coordinates (no pom entry needed) and the tool version Gradle's plugin is set to.
constexpr std::string_view kJacocoVersion = "0.8.12";
constexpr std::string_view kJacocoPlugin = "org.jacoco:jacoco-maven-plugin:0.8.12";

// The Gradle init script the adapter hands to every Gradle run. It changes nothing in the
// build's files and applies to Groovy and Kotlin build scripts alike. Each project builds
// below the directory given as vemTarBuildDir (the root project there, the others below
// "projects/{path}"); failing tests no longer stop the build, so that their reports and the
// coverage are still written; with tolvexTestJacoco set, every Java project gets JaCoCo at
// that version, with the XML report on (Gradle writes only HTML by default) and a report task
// for an integrationTest task that has none; the build and source directories of every
// project are listed, one project a line, in the file tolvexTestProjects names.
constexpr std::string_view kGradleInitScript = R"groovy(// Written by tolvex-test for one run.
import org.gradle.util.GradleVersion

def tolvexProps = gradle.startParameter.projectProperties
def tolvexBuild = tolvexProps['vemTarBuildDir']
def tolvexJacoco = tolvexProps['tolvexTestJacoco']
def tolvexList = tolvexProps['tolvexTestProjects']
def tolvexLayout = GradleVersion.current() >= GradleVersion.version('8.0')
def tolvexRequired = GradleVersion.current() >= GradleVersion.version('7.0')

allprojects { p ->
  if (tolvexBuild) {
    def dir = p == p.rootProject ? new File(tolvexBuild)
        : new File(tolvexBuild, 'projects/' + p.path.substring(1).replace(':', '/'))
    if (tolvexLayout) p.layout.buildDirectory.set(dir) else p.buildDir = dir
  }
  if (tolvexJacoco) {
    p.plugins.withId('java') {
      p.apply plugin: 'jacoco'
      p.jacoco.toolVersion = tolvexJacoco
      p.afterEvaluate {
        def tests = p.tasks.findByName('integrationTest')
        if (tests instanceof Test && p.tasks.findByName('jacocoIntegrationTestReport') == null) {
          def report = p.tasks.create('jacocoIntegrationTestReport', JacocoReport)
          report.executionData(tests)
          report.sourceSets(p.sourceSets.main)
        }
      }
    }
  }
}

gradle.taskGraph.whenReady { graph ->
  graph.allTasks.each { task ->
    if (task instanceof Test) task.ignoreFailures = true
    if (tolvexJacoco && task instanceof JacocoReport) {
      if (tolvexRequired) task.reports.xml.required = true else task.reports.xml.enabled = true
    }
  }
}

gradle.projectsEvaluated { g ->
  if (!tolvexList) return
  def lines = []
  g.rootProject.allprojects { p ->
    def roots = []
    def main = p.hasProperty('sourceSets') ? p.sourceSets.findByName('main') : null
    if (main != null) {
      roots.addAll(main.java.srcDirs)
      ['kotlin', 'groovy', 'scala'].each { lang ->
        try {
          def set = main.hasProperty(lang) ? main."$lang" : null
          if (set != null && set.hasProperty('srcDirs')) roots.addAll(set.srcDirs)
        } catch (ignored) {
        }
      }
    }
    def build = tolvexLayout ? p.layout.buildDirectory.get().asFile : p.buildDir
    lines << ([p.path, p.projectDir, build] + roots.unique()).join('\t')
  }
  new File(tolvexList).text = lines.join('\n') + '\n'
}
)groovy";

void check_phase(const common::AdapterRequest& work) {
  if (work.phase != "unit" && work.phase != "integration") {
    throw common::Error("JVM adapters support unit and integration phases");
  }
}

// Where test reports are read: a directory and the module whose tests they are ("" for the
// package's own directory), which is put in front of each test's name.
struct ReportPlace {
  stdfs::path dir;
  std::string module;
};

// Where JaCoCo XML reports are looked for, and the source roots their files resolve below.
// `everything` takes every XML file there; otherwise only those whose name begins with
// "jacoco". `deep` searches the whole tree, else `dir` itself and its "site" directory.
struct CoveragePlace {
  stdfs::path dir;
  std::string module;
  std::vector<stdfs::path> roots;
  bool everything = false;
  bool deep = true;
};

// What the adapter reads after the build, and what it clears before it.
struct JvmPlaces {
  std::vector<ReportPlace> reports;
  std::vector<CoveragePlace> coverage;
};

std::string reports_name(const common::AdapterRequest& work) {
  return work.phase == "unit" ? "surefire-reports" : "failsafe-reports";
}

std::string gradle_task(const common::AdapterRequest& work) {
  return work.phase == "unit" ? "test" : "integrationTest";
}

std::vector<stdfs::path> default_roots(const stdfs::path& dir) {
  return {dir / "src/main/java", dir / "src/main/kotlin"};
}

std::string module_name(const stdfs::path& module, const stdfs::path& cwd) {
  stdfs::path rel = module.lexically_relative(cwd);
  if (rel.empty() || rel == ".") return "";
  return common::fs::path_text(rel);
}

// Maven: the adapter's build directory, which a build that sets `<directory>` from
// vemtar.buildDirectory writes to, and each module's own target directory, which every other
// build writes to. Whatever is there after the stale results are cleared is this run's.
JvmPlaces maven_places(const common::AdapterRequest& work, const MavenReactor& reactor) {
  JvmPlaces places;
  stdfs::path build = build_dir(work);
  places.reports.push_back({build / reports_name(work), ""});
  places.coverage.push_back({build, "", default_roots(work.cwd), false, true});
  for (const stdfs::path& module : reactor.modules) {
    // A target directory that leads out of the repository (a link) is not the module's own:
    // nothing is read or removed there.
    if (!lies_within(module / "target", work.root)) continue;
    std::string name = module_name(module, work.cwd);
    places.reports.push_back({module / "target" / reports_name(work), name});
    places.coverage.push_back({module / "target", name, default_roots(module), false, false});
  }
  return places;
}

// Gradle: each project's build directory as the init script listed it, with its own source
// directories; without the list (the build stopped before its projects were evaluated) the
// adapter's build directory and the package's roots.
JvmPlaces gradle_places(const common::AdapterRequest& work, const stdfs::path& list) {
  JvmPlaces places;
  std::string text;
  try {
    if (common::fs::is_file(list)) text = common::fs::read_utf8(list);
  } catch (const std::exception&) {
    text.clear();
  }
  common::for_each_line(text, [&](std::string_view line) {
    std::vector<std::string> fields;
    size_t start = 0;
    while (true) {
      size_t tab = line.find('\t', start);
      fields.emplace_back(line.substr(start, tab == std::string_view::npos ? tab : tab - start));
      if (tab == std::string_view::npos) break;
      start = tab + 1;
    }
    if (fields.size() < 3 || !fields[0].starts_with(":")) return;
    std::string module = fields[0].substr(1);
    stdfs::path build = source_path(work, fields[2]);
    std::vector<stdfs::path> roots;
    for (size_t i = 3; i < fields.size(); ++i) roots.push_back(source_path(work, fields[i]));
    places.reports.push_back({build / "test-results" / gradle_task(work), module});
    places.coverage.push_back({build / "reports" / "jacoco", module, roots, true, true});
  });
  if (places.reports.empty()) {
    stdfs::path build = build_dir(work);
    places.reports.push_back({build / "test-results" / gradle_task(work), ""});
    places.coverage.push_back({build, "", default_roots(work.cwd), false, true});
  }
  return places;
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

// The files below `dir` (links never followed) for which `stale` holds, and the directories
// for which `stale_dir` holds, which are not entered.
template <typename File, typename Dir>
std::vector<stdfs::path> stale_below(const stdfs::path& dir, File stale, Dir stale_dir, bool deep) {
  std::vector<stdfs::path> found;
  std::error_code ec;
  if (!stdfs::is_directory(stdfs::symlink_status(dir, ec))) return found;
  stdfs::recursive_directory_iterator it(dir, ec), end;
  if (ec)
    throw common::Error(common::os_error_text(ec)).context(fmt::format("read {}", dir.string()));
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    if (it->is_symlink(ec)) continue;
    if (it->is_directory(ec)) {
      if (stale_dir(it->path())) {
        found.push_back(it->path());
        it.disable_recursion_pending();
      } else if (!deep && it.depth() == 0 && it->path().filename() != "site") {
        it.disable_recursion_pending();
      }
    } else if (it->is_regular_file(ec) && stale(it->path())) {
      found.push_back(it->path());
    }
  }
  if (ec)
    throw common::Error(common::os_error_text(ec)).context(fmt::format("read {}", dir.string()));
  return found;
}

// The build directories still hold the previous run's results: its test reports would be read
// again as this run's (and make Gradle think its tests are up to date), and the JaCoCo agent
// appends to an existing data file. All of them go before the build starts; compiled classes
// stay. Symbolic links are never followed.
void clear_previous_results(const std::string& name, const common::AdapterRequest& work,
                            const JvmPlaces& places) {
  std::vector<stdfs::path> stale;
  for (const ReportPlace& place : places.reports) stale.push_back(place.dir);
  std::string task = gradle_task(work);
  for (const CoveragePlace& place : places.coverage) {
    auto more = stale_below(
        place.dir, is_coverage_output,
        [&](const stdfs::path& dir) {
          if (name != "gradle") return false;
          std::string parent = dir.parent_path().filename().string();
          return (parent == "test-results" && dir.filename() == task) ||
                 (parent == "reports" && dir.filename() == "jacoco");
        },
        place.deep);
    stale.insert(stale.end(), more.begin(), more.end());
  }
  for (const auto& path : stale) remove_or_throw(path);
}

std::vector<std::string> maven_command(const common::AdapterRequest& work,
                                       const MavenReactor& reactor) {
  bool unit = work.phase == "unit";
  bool own_agent = reactor.jacoco_declared;
  std::vector<std::string> args = {"-B", "-ntp", "-fae"};
  if (work.coverage && !own_agent) args.push_back(std::string(kJacocoPlugin) + ":prepare-agent");
  args.push_back(unit ? "test" : "verify");
  args.push_back("-Dvemtar.buildDirectory=" + common::fs::path_text(build_dir(work)));
  args.push_back("-Dvemtar.phase=" + work.phase);
  if (!unit) args.push_back("-DskipUnitTests=true");
  // Failing tests must not end the build before the coverage report is written; the
  // adapter fails the package on the failed tests themselves.
  args.push_back("-Dmaven.test.failure.ignore=true");
  if (work.coverage) {
    args.push_back(reactor.jacoco_in_top ? "jacoco:report"
                                         : std::string(kJacocoPlugin) + ":report");
  }
  return args;
}

stdfs::path init_script(const common::AdapterRequest& work) {
  return work.output / "tolvex-test-init.gradle";
}

stdfs::path project_list(const common::AdapterRequest& work) {
  return work.output / "gradle-projects.tsv";
}

std::vector<std::string> gradle_command(const common::AdapterRequest& work) {
  bool unit = work.phase == "unit";
  std::vector<std::string> args = {
      "--no-daemon",
      "--console=plain",
      "--continue",
      "--init-script",
      common::fs::path_text(init_script(work)),
      gradle_task(work),
      "-PvemTarBuildDir=" + common::fs::path_text(build_dir(work)),
      "-PtolvexTestProjects=" + common::fs::path_text(project_list(work))};
  if (work.coverage) {
    args.push_back("-PtolvexTestJacoco=" + std::string(kJacocoVersion));
    args.push_back(unit ? "jacocoTestReport" : "jacocoIntegrationTestReport");
  }
  return args;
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

// What Gradle says went wrong: the line after its first "* What went wrong:" and the cause
// lines (">") under it, which say why ("A problem occurred evaluating root project" alone
// does not).
std::string gradle_went_wrong(const std::string& log) {
  std::string said;
  int state = 0;  // 0 before the heading, 1 right after it, 2 in the cause lines, 3 done
  common::for_each_line(log, [&](std::string_view line) {
    if (state == 0) {
      if (line.starts_with("* What went wrong:")) state = 1;
      return;
    }
    std::string_view text = common::trim_unicode(line);
    if (state == 1) {
      said = std::string(text);
      state = 2;
    } else if (state == 2 && text.starts_with(">")) {
      said += " " + std::string(text);
    } else {
      state = 3;
    }
  });
  return said;
}

// The line of the build's log that says what went wrong: Maven's first "[ERROR]" line after
// its "COMPILATION ERROR" heading, or javac's first "error:" line under Gradle, else what
// Gradle says went wrong; empty when there is none.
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
    common::for_each_line(log, [&](std::string_view line) {
      if (found.empty() && line.find(": error: ") != std::string_view::npos) {
        found = std::string(line);
      }
    });
    if (found.empty()) found = gradle_went_wrong(log);
  }
  found = common::strip_terminal_controls(found);
  if (found.size() > 300) found = found.substr(0, 297) + "...";
  return found;
}

// The configuration file tolvex-test keeps in the root, when the build's log names it: a
// licence check (Apache RAT) refuses a file it does not know.
std::string named_config_file(const common::AdapterRequest& work) {
  std::string log =
      read_log(work.output / "tests.stdout") + "\n" + read_log(work.output / "tests.stderr");
  for (const char* file : {"tolvex-test.yaml", "tolvex-test.yml", "tolvex-test.toml"}) {
    if (log.find(file) != std::string::npos && common::fs::is_file(work.root / file)) {
      return file;
    }
  }
  return "";
}

std::string licence_hint(const std::string& name, const std::string& file) {
  std::string how = name == "maven"
                        ? fmt::format(
                              "<exclude>{}</exclude> in the <excludes> of "
                              "apache-rat-plugin's <configuration>",
                              file)
                        : fmt::format("`exclude '{}'` in the licence check's task", file);
  return fmt::format(
      "the build's log names {}, the configuration of tolvex-test: a licence check refuses "
      "files it does not know; exclude it with {}",
      file, how);
}

std::string joined(const std::vector<std::string>& items) {
  std::string text;
  for (const auto& item : items) text += (text.empty() ? "" : ", ") + item;
  return text;
}

// The one warning about tested modules that JaCoCo measured nothing in.
std::string unmeasured_warning(const std::string& name, const std::vector<std::string>& modules,
                               const MavenReactor& reactor) {
  std::string where;
  if (!(modules.size() == 1 && modules[0].empty())) {
    std::vector<std::string> shown;
    for (const auto& m : modules) shown.push_back(m.empty() ? "." : m);
    where = " in " + joined(shown);
  }
  if (name == "gradle") {
    return fmt::format("coverage not measured{}: JaCoCo wrote no XML report for its tests", where);
  }
  if (!reactor.argline_poms.empty()) {
    std::vector<std::string> poms;
    for (const auto& pom : reactor.argline_poms) poms.push_back(common::fs::path_text(pom));
    return fmt::format(
        "coverage not measured{}: the surefire or failsafe <argLine> of {} replaces the one "
        "that carries JaCoCo's agent; begin it with @{{argLine}}, as in "
        "<argLine>@{{argLine}} -Xmx512m</argLine>",
        where, joined(poms));
  }
  if (reactor.jacoco_declared) {
    return fmt::format(
        "coverage not measured{}: the build's own jacoco-maven-plugin wrote no JaCoCo XML "
        "report to target/site; a test JVM whose <argLine> leaves out @{{argLine}} runs without "
        "its agent",
        where);
  }
  return fmt::format(
      "coverage not measured{}: JaCoCo's agent recorded nothing; a test JVM whose <argLine> "
      "leaves out @{{argLine}} runs without it",
      where);
}

// The JaCoCo XML reports of one place, in path order.
std::vector<stdfs::path> coverage_reports(const CoveragePlace& place) {
  std::vector<stdfs::path> found;
  auto take = [&](const stdfs::path& file) {
    std::string file_name = file.filename().string();
    if (!common::fs::is_valid_utf8(file_name)) return;
    if (place.everything || file_name.starts_with("jacoco")) found.push_back(file);
  };
  if (place.deep) {
    for (const auto& file : files(place.dir, "xml")) take(file);
    return found;
  }
  std::error_code ec;
  if (stdfs::is_directory(stdfs::symlink_status(place.dir, ec))) {
    std::vector<stdfs::path> top;
    for (const auto& entry : stdfs::directory_iterator(place.dir, ec)) {
      if (entry.is_regular_file(ec) && !entry.is_symlink(ec) && entry.path().extension() == ".xml")
        top.push_back(entry.path());
    }
    std::sort(top.begin(), top.end());
    for (const auto& file : top) take(file);
  }
  for (const auto& file : files(place.dir / "site", "xml")) take(file);
  return found;
}

// The build tool's command for one request: Maven's reads the reactor's poms first.
struct JvmBuild {
  bool maven = false;
  MavenReactor reactor;
  std::string program;
  std::vector<std::string> args;
};

JvmBuild jvm_build(const std::string& name, const common::AdapterRequest& work) {
  check_phase(work);
  JvmBuild build;
  build.maven = name == "maven";
  if (build.maven) {
    build.reactor = read_maven_reactor(work.cwd, work.root);
    build.program = common::fs::exists(work.cwd / "mvnw") ? "./mvnw" : "mvn";
    build.args = maven_command(work, build.reactor);
  } else {
    build.program = common::fs::exists(work.cwd / "gradlew") ? "./gradlew" : "gradle";
    build.args = gradle_command(work);
  }
  build.args.insert(build.args.end(), work.args.begin(), work.args.end());
  return build;
}

// What the build's test reports held.
struct JvmTests {
  std::vector<common::TestResult> tests;
  std::vector<std::string> warnings;  // names made unique
  std::set<std::string> tested;       // modules with at least one test
  size_t report_files = 0;
};

JvmTests read_test_reports(const JvmPlaces& places) {
  JvmTests read;
  std::vector<std::string> qualified;
  for (const ReportPlace& place : places.reports) {
    for (const auto& report : files(place.dir, "xml")) {
      if (report.filename() == "failsafe-summary.xml") continue;
      std::vector<std::string> names;
      std::vector<common::TestResult> tests = junit(common::fs::read_utf8(report), names);
      ++read.report_files;
      if (tests.empty()) continue;
      read.tested.insert(place.module);
      for (size_t i = 0; i < tests.size(); ++i) {
        // A module's tests carry its name, so that one class name in two modules stays two.
        if (!place.module.empty()) {
          tests[i].name = place.module + "::" + tests[i].name;
          if (!names[i].empty()) names[i] = place.module + "::" + names[i];
        }
        read.tests.push_back(std::move(tests[i]));
        qualified.push_back(std::move(names[i]));
      }
    }
  }
  read.warnings = make_names_unique(read.tests, qualified, "class");
  return read;
}

// The package's outcome and the line that explains a failure or an empty run.
void judge_build(const std::string& name, const common::AdapterRequest& work, const JvmBuild& build,
                 const JvmPlaces& places, int status, size_t report_files,
                 common::AdapterResponse& response) {
  // Failing tests no longer end the build (the coverage is still written); they still fail
  // the package.
  size_t failed = static_cast<size_t>(
      std::count_if(response.tests.begin(), response.tests.end(),
                    [](const auto& t) { return t.status == common::TestStatus::Failed; }));
  std::string failed_text =
      failed == 0 ? "" : fmt::format("{} of {} tests failed", failed, response.tests.size());
  if (status != 0) {
    std::string what = failed ? failed_text : first_error(name, work);
    if (what.empty()) what = "the build failed";
    std::string line =
        fmt::format("{}; {} exited with status {}; {}", what, build.program, status, logs(work));
    std::string config = named_config_file(work);
    if (!config.empty()) line += "; " + licence_hint(name, config);
    response.diagnostics.push_back(line);
  } else if (failed > 0) {
    response.success = false;
    response.diagnostics.push_back(fmt::format("{}; {}", failed_text, logs(work)));
  } else if (report_files == 0) {
    // A build whose tests ran nowhere the adapter looks passes with no tests at all; that
    // must not read as a clean run.
    std::string where = build.maven
                            ? fmt::format("{} nor any module's target/{}",
                                          places.reports[0].dir.string(), reports_name(work))
                            : places.reports[0].dir.string();
    response.diagnostics.push_back(fmt::format("no test report in {}", where));
    if (work.strict) response.success = false;
  }
}

// Converts each JaCoCo report to an LCOV file of the output directory; returns the modules
// measured.
std::set<std::string> convert_coverage(const common::AdapterRequest& work, const JvmPlaces& places,
                                       common::AdapterResponse& response) {
  std::set<std::string> skipped;
  std::set<std::string> measured;
  for (const CoveragePlace& place : places.coverage) {
    for (const auto& report : coverage_reports(place)) {
      stdfs::path target = work.output / (std::to_string(response.coverage.size()) + ".lcov");
      std::vector<std::string> unresolved;
      std::string lcov = jacoco(common::fs::read_utf8(report), place.roots, unresolved);
      for (const std::string& source : unresolved) {
        if (!skipped.insert(source).second) continue;
        std::vector<std::string> roots;
        for (const auto& root : place.roots) {
          roots.push_back(common::fs::path_text(root.lexically_relative(work.cwd)));
        }
        response.diagnostics.push_back(fmt::format(
            "coverage of JaCoCo source {} left out: it does not resolve to exactly one file "
            "below {}",
            source, joined(roots)));
      }
      common::fs::write_file(target, lcov);
      response.coverage.push_back(target);
      measured.insert(place.module);
    }
  }
  return measured;
}

}  // namespace

std::pair<std::string, std::vector<std::string>> jvm_command(const std::string& name,
                                                             const common::AdapterRequest& work) {
  JvmBuild build = jvm_build(name, work);
  return {build.program, build.args};
}

common::AdapterResponse jvm(const std::string& name, const common::AdapterRequest& work) {
  JvmBuild build = jvm_build(name, work);
  if (!build.maven) common::fs::write_file(init_script(work), kGradleInitScript);

  // Gradle's projects are known only once the build has listed them; what the previous run
  // left in the kept build directory is cleared by the fallback places, which cover it whole.
  JvmPlaces before = build.maven ? maven_places(work, build.reactor) : gradle_places(work, {});
  clear_previous_results(name, work, before);
  int status = process::run_status(work, build.program, build.args, "tests");
  JvmPlaces places = build.maven ? before : gradle_places(work, project_list(work));

  common::AdapterResponse response;
  response.protocol = common::PROTOCOL_VERSION;
  response.success = status == 0;
  JvmTests read = read_test_reports(places);
  response.tests = std::move(read.tests);
  judge_build(name, work, build, places, status, read.report_files, response);
  response.diagnostics.insert(response.diagnostics.end(), read.warnings.begin(),
                              read.warnings.end());
  if (!work.coverage) return response;

  std::set<std::string> measured = convert_coverage(work, places, response);
  std::vector<std::string> unmeasured;
  for (const std::string& module : read.tested) {
    if (!measured.count(module)) unmeasured.push_back(module);
  }
  if (!unmeasured.empty() && status == 0) {
    response.diagnostics.push_back(unmeasured_warning(name, unmeasured, build.reactor));
  }
  return response;
}

}  // namespace tolvex::adapters::builtins
