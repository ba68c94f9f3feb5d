// Times the tool on warm Maven builds as they come against Maven alone on the same build, and
// prints both times and their ratio.
//
//   bench_jvm_warm [RUNS [BUILD...]]
//
// Each BUILD (default: the module tests/fixtures/jvm-stock/textkit and the reactor of three
// modules tests/fixtures/jvm-stock/ledger of the checkout this program was built from) is
// copied into a fresh repository whose configuration the tool generates. Both sides run once to
// warm up (compiled classes, the local Maven repository), then RUNS times each (default 3),
// alternating; the medians are compared. The tool runs its unit phase with and without
// coverage. `mvn test` is compared with the first; with the second, `mvn test jacoco:report`
// as a pom without the JaCoCo plugin spells it (the plugin's full coordinates, its agent
// attached before the tests), so that each pair does the same build work. Both sides let
// failing tests go on to the report.

#include <fcntl.h>
#include <fmt/format.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

namespace stdfs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Runs `args` in `cwd` with its output to "bench.log" there; returns the seconds it took.
double timed(const std::vector<std::string>& args, const stdfs::path& cwd) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  std::string log = (cwd / "bench.log").string();
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  Clock::time_point start = Clock::now();
  pid_t pid = 0;
  if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
    std::fprintf(stderr, "cannot start %s\n", argv[0]);
    std::exit(1);
  }
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  waitpid(pid, &status, 0);
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

struct Timing {
  double tool_plain = 0;
  double mvn_plain = 0;
  double tool_coverage = 0;
  double mvn_coverage = 0;
};

Timing time_build(const stdfs::path& tool, const stdfs::path& build, int runs) {
  stdfs::path root = stdfs::temp_directory_path() /
                     fmt::format("bench-jvm-{}-{}", ::getpid(), build.filename().string());
  std::error_code ec;
  stdfs::remove_all(root, ec);
  stdfs::copy(build, root, stdfs::copy_options::recursive);

  const std::vector<std::string> tool_plain = {tool.string(), "--no-open", "--no-html", "-q",
                                               "--no-coverage"};
  const std::vector<std::string> tool_coverage = {tool.string(), "--no-open", "--no-html", "-q"};
  const std::string jacoco = "org.jacoco:jacoco-maven-plugin:0.8.12";
  const std::vector<std::string> mvn_plain = {"mvn", "-B", "-ntp", "test",
                                              "-Dmaven.test.failure.ignore=true"};
  const std::vector<std::string> mvn_coverage = {"mvn",
                                                 "-B",
                                                 "-ntp",
                                                 jacoco + ":prepare-agent",
                                                 "test",
                                                 "-Dmaven.test.failure.ignore=true",
                                                 jacoco + ":report"};
  for (const auto* args : {&tool_plain, &tool_coverage, &mvn_plain, &mvn_coverage}) {
    timed(*args, root);
  }
  std::vector<double> t_plain, t_coverage, m_plain, m_coverage;
  for (int i = 0; i < runs; ++i) {
    t_plain.push_back(timed(tool_plain, root));
    m_plain.push_back(timed(mvn_plain, root));
    t_coverage.push_back(timed(tool_coverage, root));
    m_coverage.push_back(timed(mvn_coverage, root));
  }
  stdfs::remove_all(root, ec);
  return {median(t_plain), median(m_plain), median(t_coverage), median(m_coverage)};
}

}  // namespace

int main(int argc, char** argv) {
  int runs = argc > 1 ? std::atoi(argv[1]) : 3;
  stdfs::path self = stdfs::read_symlink("/proc/self/exe").parent_path();
  std::vector<stdfs::path> builds;
  for (int i = 2; i < argc; ++i) builds.emplace_back(argv[i]);
  if (builds.empty()) {
    stdfs::path stock = self / "../../tests/fixtures/jvm-stock";
    builds = {stock / "textkit", stock / "ledger"};
  }
  stdfs::path tool = self / "tolvex-test";
  for (const auto& build : builds) {
    if (!stdfs::exists(build / "pom.xml") || !stdfs::exists(tool)) {
      std::fprintf(stderr, "needs %s and %s\n", (build / "pom.xml").c_str(), tool.c_str());
      return 1;
    }
  }
  ::setenv("CI", "1", 1);
  ::setenv("TOLVEX_TEST_SKIP_DOCKER", "1", 1);
  ::unsetenv("TOLVEX_TEST_SKIP_COVERAGE");
  ::unsetenv("TOLVEX_TEST_WORKSPACE_ROOT");

  for (const auto& build : builds) {
    Timing t = time_build(tool, build, runs);
    fmt::print("warm Maven build {}, median of {} runs\n", build.filename().string(), runs);
    fmt::print(
        "  tolvex-test --no-coverage  {:6.2f} s   mvn test                {:6.2f} s   ratio "
        "{:.2f}x\n",
        t.tool_plain, t.mvn_plain, t.tool_plain / t.mvn_plain);
    fmt::print(
        "  tolvex-test (coverage)     {:6.2f} s   mvn test jacoco:report  {:6.2f} s   ratio "
        "{:.2f}x\n",
        t.tool_coverage, t.mvn_coverage, t.tool_coverage / t.mvn_coverage);
  }
  return 0;
}
