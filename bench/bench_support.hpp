// Shared pieces of the benchmark programs: a generated monorepo whose packages report large
// LCOV files through an external adapter, and timed child processes with their peak memory.
#pragma once

#include <fcntl.h>
#include <fmt/format.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/fs.hpp"

extern char** environ;

namespace bench {

namespace stdfs = std::filesystem;
using Clock = std::chrono::steady_clock;

/// The wall time, CPU time and peak resident memory of one child process. The CPU time is the
/// child's and that of the descendants it waited for, user and system.
struct Timed {
  double seconds = 0;
  /// In MiB: the kernel's `ru_maxrss` (KiB) over 1024.
  double peak_mb = 0;
  int status = -1;
  double cpu_seconds = 0;
};

/// The peak resident memory of a run in bytes, for figures per byte of input.
inline double peak_bytes(const Timed& timed) { return timed.peak_mb * 1024.0 * 1024.0; }

/// The seconds from each marker line that a run prints ("==> report snapshot") to the next
/// line it prints: the time of the step the marker starts, apart from the rest of the run.
using StepTimes = std::map<std::string, double>;

/// Runs `argv` (looked up on PATH) in `cwd` with `extra_env` added, output to `log` (or
/// /dev/null), and waits for it with wait4 so its own peak memory is known. With `steps`,
/// the output is read through a pipe and the steps that `markers` start are timed.
inline Timed run_timed(const std::vector<std::string>& argv, const stdfs::path& cwd,
                       const std::map<std::string, std::string>& extra_env = {},
                       const std::optional<stdfs::path>& log = std::nullopt,
                       const std::vector<std::string>& markers = {}, StepTimes* steps = nullptr) {
  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e) {
    std::string entry(*e);
    std::string name = entry.substr(0, entry.find('='));
    if (!extra_env.count(name)) env_text.push_back(entry);
  }
  for (const auto& [name, value] : extra_env) env_text.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<char*> args;
  std::vector<std::string> copy = argv;
  for (auto& a : copy) args.push_back(a.data());
  args.push_back(nullptr);

  std::string out = log ? log->string() : "/dev/null";
  int pipe_fds[2] = {-1, -1};
  if (steps && pipe(pipe_fds) != 0) steps = nullptr;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (steps) {
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
    posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
    posix_spawn_file_actions_addclose(&actions, pipe_fds[1]);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  }
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  Timed timed;
  // A child's peak memory as the kernel counts it starts from this process's own peak (the
  // child shares its memory until it runs the program): the peak is set back to what this
  // process holds now, which the inputs it wrote earlier no longer add to.
  if (int fd = ::open("/proc/self/clear_refs", O_WRONLY); fd >= 0) {
    [[maybe_unused]] ssize_t reset = ::write(fd, "5", 1);
    ::close(fd);
  }
  auto start = Clock::now();
  pid_t pid = 0;
  int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (steps) ::close(pipe_fds[1]);
  if (spawned != 0) {
    if (steps) ::close(pipe_fds[0]);
    return timed;
  }
  if (steps) {
    int copy_fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::string line;
    std::optional<std::string> open_step;
    Clock::time_point step_start;
    char buffer[1 << 16];
    ssize_t got = 0;
    while ((got = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0) {
      auto now = Clock::now();
      if (copy_fd >= 0 && ::write(copy_fd, buffer, static_cast<size_t>(got)) < 0) {
        ::close(copy_fd);
        copy_fd = -1;
      }
      for (ssize_t i = 0; i < got; ++i) {
        if (buffer[i] != '\n') {
          if (line.size() < 64) line += buffer[i];
          continue;
        }
        if (open_step) {
          (*steps)[*open_step] = std::chrono::duration<double>(now - step_start).count();
          open_step.reset();
        }
        if (std::find(markers.begin(), markers.end(), line) != markers.end()) {
          open_step = line;
          step_start = now;
        }
        line.clear();
      }
    }
    ::close(pipe_fds[0]);
    if (copy_fd >= 0) ::close(copy_fd);
  }
  int status = 0;
  struct rusage usage {};
  wait4(pid, &status, 0, &usage);
  timed.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  timed.peak_mb = static_cast<double>(usage.ru_maxrss) / 1024.0;
  auto seconds_of = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  timed.cpu_seconds = seconds_of(usage.ru_utime) + seconds_of(usage.ru_stime);
  timed.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return timed;
}

/// Bytes of the regular files below `dir` whose extension is `extension` (".lcov").
inline uint64_t dir_bytes(const stdfs::path& dir, const std::string& extension) {
  uint64_t bytes = 0;
  for (const auto& e : stdfs::recursive_directory_iterator(dir)) {
    if (e.is_regular_file() && e.path().extension() == extension) bytes += e.file_size();
  }
  return bytes;
}

/// Runs a shell command line and returns its exit status.
inline int sh(const std::string& command, const stdfs::path& cwd) {
  return run_timed({"sh", "-c", command}, cwd).status;
}

/// How the tool's time stands to the comparator's, plainly: "12.3x faster", "2.1x slower", or
/// why there is no ratio (a time of zero: a share within the noise, a failed comparator).
inline std::string ratio_text(double ours, double other) {
  if (ours <= 0 || other <= 0) return "no ratio";
  if (other >= ours) return fmt::format("{:.1f}x faster", other / ours);
  return fmt::format("{:.1f}x slower", ours / other);
}

/// Prints one comparison: both times, both peaks and how many times faster or slower the tool
/// is than the comparator.
inline void report(const std::string& label, const Timed& ours, const std::string& other_name,
                   const Timed& other) {
  fmt::print("{:<34} tolvex-test {:8.2f} s {:7.0f} MB | {:<12} {:8.2f} s {:7.0f} MB | {}\n", label,
             ours.seconds, ours.peak_mb, other_name, other.seconds, other.peak_mb,
             ratio_text(ours.seconds, other.seconds));
  std::fflush(stdout);
}

/// Prints the CPU time (user and system, the process and the children it waited for) of both
/// sides of a comparison and how they stand.
inline void report_cpu(const std::string& label, const Timed& ours, const std::string& other_name,
                       const Timed& other) {
  fmt::print("{:<34} tolvex-test {:8.2f} s CPU    | {:<12} {:8.2f} s CPU    | {}\n", label,
             ours.cpu_seconds, other_name, other.cpu_seconds,
             ratio_text(ours.cpu_seconds, other.cpu_seconds));
  std::fflush(stdout);
}

/// The middle value (the upper one of the two middle values of an even count); 0 for none.
inline double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

/// Runs each of `runs` in turn, one after another, `rounds` times: every run of each, in the
/// order of the rounds.
inline std::vector<std::vector<Timed>> alternating_rounds(
    int rounds, const std::vector<std::function<Timed()>>& runs) {
  std::vector<std::vector<Timed>> all(runs.size());
  for (int i = 0; i < rounds; ++i) {
    for (size_t k = 0; k < runs.size(); ++k) all[k].push_back(runs[k]());
  }
  return all;
}

/// The median time, CPU time and peak memory of each run's rounds (a failed status is kept).
inline std::vector<Timed> medians(const std::vector<std::vector<Timed>>& all) {
  std::vector<Timed> out;
  for (const std::vector<Timed>& timed : all) {
    Timed middle = timed.front();
    std::vector<double> seconds, peaks, cpu;
    for (const Timed& run : timed) {
      if (run.status != 0) middle.status = run.status;
      seconds.push_back(run.seconds);
      peaks.push_back(run.peak_mb);
      cpu.push_back(run.cpu_seconds);
    }
    middle.seconds = median(seconds);
    middle.peak_mb = median(peaks);
    middle.cpu_seconds = median(cpu);
    out.push_back(middle);
  }
  return out;
}

/// Runs each of `runs` in turn, one after another, `rounds` times, and gives the median time
/// and peak memory of each (a failed status is kept). A share of a whole run (the difference
/// of two runs) is far smaller than the machine's noise on one pair, and a busy machine slows
/// one stretch of minutes more than another: alternating and the medians of several even out.
inline std::vector<Timed> alternating(int rounds, const std::vector<std::function<Timed()>>& runs) {
  return medians(alternating_rounds(rounds, runs));
}

/// What `more` adds to `less`, run in the same rounds: the medians of the rounds' differences
/// in wall time, CPU time and peak memory (each difference taken within one round, where the
/// machine's load was about the same for both).
inline Timed added(const std::vector<Timed>& more, const std::vector<Timed>& less) {
  std::vector<double> seconds, cpu, peaks;
  for (size_t i = 0; i < more.size() && i < less.size(); ++i) {
    seconds.push_back(more[i].seconds - less[i].seconds);
    cpu.push_back(more[i].cpu_seconds - less[i].cpu_seconds);
    peaks.push_back(more[i].peak_mb - less[i].peak_mb);
  }
  Timed share;
  share.status = 0;
  share.seconds = median(seconds);
  share.cpu_seconds = median(cpu);
  share.peak_mb = median(peaks);
  return share;
}

/// `alternating` of two.
template <class First, class Second>
std::pair<Timed, Timed> alternating_medians(int rounds, First first, Second second) {
  std::vector<Timed> both = alternating(rounds, {first, second});
  return {both[0], both[1]};
}

/// The form of the coverage that the packages of a monorepo made by `make_workspace` report.
enum class Corpus {
  /// cargo-llvm-cov's form over generated Rust sources: functions and lines, no branches.
  Cargo,
  /// A small C program's coverage as gcc + lcov write it (unit phase) and as llvm-cov export
  /// writes it (integration phase), both with branch records, made by the real tools and
  /// replicated over the sources.
  Branches,
};

/// The size of a monorepo made by `make_workspace`.
struct Shape {
  Corpus corpus = Corpus::Cargo;
  /// Packages, each tested in the unit and the integration phase.
  int packages = 16;
  /// Source files, all covered.
  int sources = 2000;
  /// Packages are taken in groups of this many, and the packages of one group all cover the
  /// same `group_sources` sources (as cargo-llvm-cov reports the workspace crates a package
  /// compiles): the first group the first sources, the next group the next ones.
  int group_packages = 16;
  int group_sources = 2000;
  /// Functions per generated Rust source file; each takes five lines.
  int functions = 28;
  /// Tests per package and phase.
  int tests = 625;
  /// Source files changed on the branch against main.
  int changed = 1000;
};

/// The shape at `scale` times the base size: the packages, the covered files, the changed files
/// and the tests all grow with the scale, and each LCOV file stays the size it is at 1x.
inline Shape scaled(int scale, Corpus corpus = Corpus::Cargo) {
  Shape s;
  s.corpus = corpus;
  s.packages *= scale;
  s.sources *= scale;
  s.changed *= scale;
  return s;
}

inline std::string_view corpus_name(Corpus corpus) {
  return corpus == Corpus::Cargo ? "cargo" : "branches";
}

/// The sources that package `package` covers: [first, end).
inline std::pair<int, int> covered_range(const Shape& shape, int package) {
  int first = (package / shape.group_packages) * shape.group_sources;
  if (first >= shape.sources) first = 0;
  return {first, std::min(shape.sources, first + shape.group_sources)};
}

inline std::string source_text(int s, int functions, bool changed) {
  std::string out =
      fmt::format("// generated module {}\npub struct Item{} {{\n    value: u64,\n}}\n", s, s);
  out += fmt::format("impl Item{} {{\n", s);
  for (int f = 0; f < functions; ++f) {
    out += fmt::format("    pub fn step_{}(&self, x: u64) -> u64 {{\n", f);
    out += fmt::format("        let y = x.wrapping_add({});\n", changed && f % 4 == 0 ? f + 1 : f);
    out += fmt::format("        helper_{}(y) + self.value\n", s);
    out += "    }\n\n";
  }
  out += "}\n";
  out += fmt::format("fn helper_{}(x: u64) -> u64 {{\n    x * 2\n}}\n", s);
  return out;
}

/// The line numbers that carry code in `source_text`: the three lines of each function's
/// signature and body, then the helper's two.
inline std::vector<int> code_lines(int functions) {
  std::vector<int> lines;
  int at = 6;  // first function signature
  for (int f = 0; f < functions; ++f) {
    lines.push_back(at);
    lines.push_back(at + 1);
    lines.push_back(at + 2);
    lines.push_back(at + 3);
    at += 5;
  }
  at += 1;  // closing brace of the impl
  lines.push_back(at);
  lines.push_back(at + 1);
  return lines;
}

inline std::string source_path(const Shape& shape, int s) {
  return fmt::format("crates/c{:03}/src/m{:05}.{}", s % shape.packages, s,
                     shape.corpus == Corpus::Cargo ? "rs" : "c");
}

/// The extension of the sources of a corpus, as `dir_bytes` takes it.
inline std::string source_extension(const Shape& shape) {
  return shape.corpus == Corpus::Cargo ? ".rs" : ".c";
}

/// One package's LCOV for one phase in cargo-llvm-cov's form: absolute source paths, FN and
/// FNDA per function, DA per code line, LF/LH and FNF/FNH.
inline std::string cargo_lcov_text(const Shape& shape, const stdfs::path& root, int package,
                                   int phase) {
  auto [first, end] = covered_range(shape, package);
  std::string out;
  out.reserve(static_cast<size_t>(end - first) * (shape.functions * 70 + 200));
  std::vector<int> lines = code_lines(shape.functions);
  uint64_t seed = 0x9E3779B97F4A7C15ull * static_cast<uint64_t>(package * 2 + phase + 1);
  auto next = [&] {
    seed ^= seed << 13;
    seed ^= seed >> 7;
    seed ^= seed << 17;
    return seed;
  };
  for (int s = first; s < end; ++s) {
    out += fmt::format("SF:{}\n", (root / source_path(shape, s)).string());
    int fhit = 0;
    std::string fnda;
    for (int f = 0; f < shape.functions; ++f) {
      out += fmt::format("FN:{},_RNvMs_{}_step_{}\n", 6 + 5 * f, s, f);
      uint64_t count = next() % 3;
      if (count) ++fhit;
      fnda += fmt::format("FNDA:{},_RNvMs_{}_step_{}\n", count, s, f);
    }
    out += fnda;
    out += fmt::format("FNF:{}\nFNH:{}\n", shape.functions, fhit);
    int hit = 0;
    for (int line : lines) {
      uint64_t count = next() % 4 == 0 ? 0 : next() % 50;
      if (count) ++hit;
      out += fmt::format("DA:{},{}\n", line, count);
    }
    out += fmt::format("LF:{}\nLH:{}\nend_of_record\n", lines.size(), hit);
  }
  return out;
}

/// The C program of the branch corpus, as the sources of the workspace hold it, and as the
/// branch changes it.
inline std::string corpus_program() {
  return tolvex::common::fs::read_bytes(stdfs::path(TOLVEX_SOURCE_DIR) / "bench/corpus/prog.c");
}
inline std::string changed_program(std::string text) {
  size_t at = text.find("x > 100");
  if (at != std::string::npos) text.replace(at, 7, "x > 101");
  return text;
}

/// Real coverage of the corpus program, made once into `dir`: for each of a few runs of the
/// program with its own arguments, the lines of its one LCOV record between "SF:" and
/// "end_of_record", as gcc --coverage with lcov --capture writes them (branch coverage on)
/// and as clang-22 with llvm-cov-22 export writes them. The program's file stem in llvm-cov's
/// names of static functions ("prog.c:classify") is "@STEM@", file name and all.
struct BranchRecords {
  std::vector<std::string> gcc;
  std::vector<std::string> llvm;
};

inline std::optional<BranchRecords> make_branch_records(const stdfs::path& dir) {
  const std::vector<std::string> runs = {"5 -3 0 128 46", "1 2 3", "-1 -2 0", "999 1000 12 0 7 64"};
  const std::string program = corpus_program();
  BranchRecords records;
  auto body = [](const std::string& info) -> std::optional<std::string> {
    size_t sf = info.find("SF:");
    if (sf == std::string::npos) return std::nullopt;
    size_t start = info.find('\n', sf);
    size_t end = info.find("end_of_record", start);
    if (start == std::string::npos || end == std::string::npos) return std::nullopt;
    std::string text = info.substr(start + 1, end - start - 1);
    for (size_t at = text.find("prog.c:"); at != std::string::npos; at = text.find("prog.c:", at)) {
      text.replace(at, 6, "@STEM@");
      at += 6;
    }
    return text;
  };
  for (size_t k = 0; k < runs.size(); ++k) {
    for (bool gcc : {true, false}) {
      stdfs::path work = dir / fmt::format("{}{}", gcc ? "gcc" : "llvm", k);
      stdfs::path info = work / "out.info";
      if (!stdfs::exists(info)) {
        stdfs::remove_all(work);
        stdfs::create_directories(work);
        tolvex::common::fs::write_file(work / "prog.c", program);
        std::string command =
            gcc ? "gcc --coverage -O0 -o prog prog.c && { ./prog " + runs[k] +
                      " || true; } && lcov -q --capture --directory . --rc "
                      "lcov_branch_coverage=1 -o out.tmp"
                : "clang-22 -fprofile-instr-generate -fcoverage-mapping -O0 -o prog prog.c && "
                  "{ LLVM_PROFILE_FILE=p.profraw ./prog " +
                      runs[k] +
                      " || true; } && llvm-profdata-22 merge -sparse p.profraw -o p.profdata && "
                      "llvm-cov-22 export -format=lcov -instr-profile=p.profdata ./prog > out.tmp";
        if (run_timed({"sh", "-c", command + " && mv out.tmp out.info"}, work, {},
                      work / "make.log")
                .status != 0) {
          return std::nullopt;
        }
      }
      std::optional<std::string> text = body(tolvex::common::fs::read_bytes(info));
      if (!text) return std::nullopt;
      (gcc ? records.gcc : records.llvm).push_back(std::move(*text));
    }
  }
  return records;
}

/// One package's LCOV for one phase of the branch corpus: the unit phase in gcc + lcov's form
/// (a "TN:" line, no summary lines, "-" for branches never reached), the integration phase in
/// llvm-cov's, each package with the record of one run of the program.
inline std::string branch_lcov_text(const Shape& shape, const BranchRecords& records,
                                    const stdfs::path& root, int package, int phase) {
  const std::vector<std::string>& forms = phase == 0 ? records.gcc : records.llvm;
  const std::string& record = forms[static_cast<size_t>(package) % forms.size()];
  auto [first, end] = covered_range(shape, package);
  std::string out = phase == 0 ? "TN:\n" : "";
  out.reserve(static_cast<size_t>(end - first) * (record.size() + 80));
  for (int s = first; s < end; ++s) {
    out += "SF:";
    out += (root / source_path(shape, s)).string();
    out += '\n';
    std::string stem = fmt::format("m{:05}.c", s);
    size_t from = 0;
    for (size_t at = record.find("@STEM@"); at != std::string::npos;
         at = record.find("@STEM@", from)) {
      out.append(record, from, at - from);
      out += stem;
      from = at + 6;
    }
    out.append(record, from, std::string::npos);
    out += "end_of_record\n";
  }
  return out;
}

// The adapter of every package: copies the package's prepared LCOV into its output directory
// and answers with the prepared tests; "$1" is the package key. With TOLVEX_BENCH_NO_COVERAGE
// set it does the same work but names no coverage file, for a run that differs only in what
// the tool does with coverage.
constexpr const char* ADAPTER = R"sh(out=$(sed -n 's/.*"output":"\([^"]*\)".*/\1/p')
mkdir -p "$out"
cp "lcov/$1-$TOLVEX_TEST_PHASE.lcov" "$out/coverage.lcov"
printf '{"protocol":1,"success":true,"tests":'
cat "lcov/$1-$TOLVEX_TEST_PHASE.tests.json"
if [ -n "$TOLVEX_BENCH_NO_COVERAGE" ]; then
  printf ',"coverage":[],"diagnostics":[]}'
else
  printf ',"coverage":["%s/coverage.lcov"],"diagnostics":[]}' "$out"
fi
)sh";

inline std::string tests_json(int package, int phase, int tests) {
  std::string out = "[";
  for (int i = 0; i < tests; ++i) {
    if (i > 0) out += ',';
    out += fmt::format(
        "{{\"name\":\"c{:03}::{}::case_{:05}\",\"status\":\"{}\",\"duration_ms\":{},"
        "\"message\":null,\"source\":null,\"line\":null,\"attachments\":[]}}",
        package, phase ? "it" : "unit", i, i % 50 == 7 ? "skipped" : "passed", i % 97);
  }
  return out + "]";
}

/// Writes the monorepo below `root`: sources, a git history with `changed` files edited on a
/// branch, one LCOV per package and phase under "lcov/", the adapter and the configuration.
/// Returns false when a step fails.
inline bool make_workspace(const stdfs::path& root, const Shape& shape) {
  using tolvex::common::fs::write_file;
  std::optional<BranchRecords> records;
  if (shape.corpus == Corpus::Branches) {
    records = make_branch_records(root.parent_path() / "branch-records");
    if (!records) {
      fmt::print("the branch corpus could not be made (see {})\n",
                 (root.parent_path() / "branch-records").string());
      return false;
    }
  }
  stdfs::remove_all(root);
  stdfs::create_directories(root);
  std::string adapters = "adapters:\n";
  std::string config =
      "defaults:\n  diff_base: main\n  open_report: false\nprojects:\n  crates:\n"
      "    path: crates\n    packages:\n";
  for (int p = 0; p < shape.packages; ++p) {
    adapters += fmt::format("  a{:03}:\n    command: sh\n    args: [adapter.sh, c{:03}]\n", p, p);
    config += fmt::format(
        "      c{:03}:\n        adapter: a{:03}\n        manifest: crates/c{:03}/Cargo.toml\n"
        "        kinds: [unit, integration]\n",
        p, p, p);
    write_file(root / fmt::format("crates/c{:03}/Cargo.toml", p),
               fmt::format("[package]\nname = \"c{:03}\"\n", p));
  }
  write_file(root / "tolvex-test.yaml", adapters + config);
  write_file(root / "adapter.sh", ADAPTER);
  // The comparators write their reports into the workspace, which the runs after them must
  // not list as changes.
  write_file(root / ".gitignore", "target/\nlcov/\ngenhtml/\n");
  const std::string program = records ? corpus_program() : std::string();
  auto text = [&](int s, bool changed) {
    if (!records) return source_text(s, shape.functions, changed);
    return changed ? changed_program(program) : program;
  };
  for (int s = 0; s < shape.sources; ++s) {
    write_file(root / source_path(shape, s), text(s, false));
  }
  if (sh("git init -q -b main && git add -A && git -c user.email=b@e -c user.name=b commit -q "
         "-m base && git checkout -q -b feature",
         root) != 0) {
    return false;
  }
  for (int s = 0; s < shape.changed && s < shape.sources; ++s) {
    write_file(root / source_path(shape, s), text(s, true));
  }
  if (sh("git add -A && git -c user.email=b@e -c user.name=b commit -q --allow-empty -m change",
         root) != 0) {
    return false;
  }
  for (int p = 0; p < shape.packages; ++p) {
    for (int phase = 0; phase < 2; ++phase) {
      std::string name = fmt::format("c{:03}-{}", p, phase ? "integration" : "unit");
      write_file(root / "lcov" / (name + ".lcov"),
                 records ? branch_lcov_text(shape, *records, root, p, phase)
                         : cargo_lcov_text(shape, root, p, phase));
      write_file(root / "lcov" / (name + ".tests.json"), tests_json(p, phase, shape.tests));
    }
  }
  return true;
}

/// The environment of a benchmark run of the tool: no report opened, no Docker.
inline std::map<std::string, std::string> tool_env() {
  return {{"CI", "1"}, {"TOLVEX_TEST_SKIP_DOCKER", "1"}};
}

/// Removes the runs that earlier timed runs left. Each timed run then writes into memory the
/// machine has just freed, as the comparators do when they write over their last output; on a
/// virtual machine that hands freed memory back to its host, writing into memory not touched
/// for a while costs several times more, whatever program writes.
inline void clear_runs(const stdfs::path& root) {
  std::error_code ec;
  stdfs::remove_all(root / "target/tolvex-test/runs", ec);
}

/// The only run directory below the workspace's runs base.
inline stdfs::path last_run(const stdfs::path& root) {
  stdfs::path best;
  for (const auto& e : stdfs::directory_iterator(root / "target/tolvex-test/runs")) {
    if (e.path().filename() != "latest" && e.path() > best) best = e.path();
  }
  return best;
}

/// The directory of this program's build tree, where the benchmarks keep their inputs.
inline stdfs::path work_dir(const char* argv0, const std::string& name) {
  stdfs::path dir = stdfs::absolute(stdfs::path(argv0)).parent_path() / "bench-work" / name;
  stdfs::create_directories(dir);
  return stdfs::canonical(dir);
}

/// The `tolvex-test` built beside the running benchmark.
inline stdfs::path built_tool() {
  return stdfs::read_symlink("/proc/self/exe").parent_path() / "tolvex-test";
}

/// Sets the environment of the runs a benchmark times: in CI (no browser), and with the
/// workspace found from the working directory, as in a user's checkout.
inline void set_run_env() {
  setenv("CI", "1", 1);
  unsetenv("TOLVEX_TEST_WORKSPACE_ROOT");
}

/// The least and the middle of a set of times.
struct Figures {
  double min = 0;
  double median = 0;
};

/// The least time of `times` (not empty) and the middle one (the upper middle of an even
/// count).
inline Figures figures(std::vector<double> times) {
  std::sort(times.begin(), times.end());
  return {times.front(), times[times.size() / 2]};
}

}  // namespace bench
