// Times the tool on a warm Maven module against `mvn test` alone on the same module, and
// prints both times and their ratio.
//
//   bench_jvm_warm [RUNS [MODULE]]
//
// MODULE (default: tests/fixtures/jvm/maven of the checkout this program was built from) is
// copied into a fresh repository with a one-package configuration. Both sides run once to
// warm up (compiled classes, the local Maven repository), then RUNS times each (default 3),
// alternating; the medians are compared. The tool runs its unit phase with and without
// coverage; `mvn test` is compared with the first and `mvn test jacoco:report` with the
// second, so that each pair does the same build work.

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

}  // namespace

int main(int argc, char** argv) {
  int runs = argc > 1 ? std::atoi(argv[1]) : 3;
  stdfs::path self = stdfs::read_symlink("/proc/self/exe").parent_path();
  stdfs::path module = argc > 2 ? stdfs::path(argv[2]) : self / "../../tests/fixtures/jvm/maven";
  stdfs::path tool = self / "tolvex-test";
  if (!stdfs::exists(module / "pom.xml") || !stdfs::exists(tool)) {
    std::fprintf(stderr, "needs %s and %s\n", (module / "pom.xml").c_str(), tool.c_str());
    return 1;
  }
  stdfs::path root = stdfs::temp_directory_path() / fmt::format("bench-jvm-{}", ::getpid());
  stdfs::create_directories(root);
  stdfs::copy(module, root / "calc", stdfs::copy_options::recursive);
  std::ofstream(root / "tolvex-test.yaml") << "projects:\n  calc:\n    path: calc\n"
                                              "    packages:\n      calc:\n"
                                              "        manifest: calc/pom.xml\n"
                                              "        adapter: maven\n        kinds: [unit]\n";
  ::setenv("CI", "1", 1);
  ::setenv("TOLVEX_TEST_SKIP_DOCKER", "1", 1);
  ::unsetenv("TOLVEX_TEST_SKIP_COVERAGE");
  ::unsetenv("TOLVEX_TEST_WORKSPACE_ROOT");

  const std::vector<std::string> tool_plain = {tool.string(), "--no-open", "--no-html", "-q",
                                               "--no-coverage"};
  const std::vector<std::string> tool_coverage = {tool.string(), "--no-open", "--no-html", "-q"};
  const std::vector<std::string> mvn_plain = {"mvn", "-B", "-ntp", "test"};
  const std::vector<std::string> mvn_coverage = {"mvn", "-B", "-ntp", "test", "jacoco:report"};
  stdfs::path calc = root / "calc";
  for (const auto* args : {&tool_plain, &tool_coverage}) timed(*args, root);
  for (const auto* args : {&mvn_plain, &mvn_coverage}) timed(*args, calc);

  std::vector<double> t_plain, t_coverage, m_plain, m_coverage;
  for (int i = 0; i < runs; ++i) {
    t_plain.push_back(timed(tool_plain, root));
    m_plain.push_back(timed(mvn_plain, calc));
    t_coverage.push_back(timed(tool_coverage, root));
    m_coverage.push_back(timed(mvn_coverage, calc));
  }
  double tp = median(t_plain), mp = median(m_plain);
  double tc = median(t_coverage), mc = median(m_coverage);
  fmt::print("warm Maven module, median of {} runs\n", runs);
  fmt::print(
      "  tolvex-test --no-coverage  {:6.2f} s   mvn test                {:6.2f} s   ratio "
      "{:.2f}x\n",
      tp, mp, tp / mp);
  fmt::print(
      "  tolvex-test (coverage)     {:6.2f} s   mvn test jacoco:report  {:6.2f} s   ratio "
      "{:.2f}x\n",
      tc, mc, tc / mc);
  std::error_code ec;
  stdfs::remove_all(root, ec);
  return 0;
}
