// Whole runs, byte for byte: for each fixture the run directory's files, standard output,
// standard error and both pages are compared with the files stored under
// tests/fixtures/run-golden/<case>/, after masking only what differs from one run to the
// next (the repository's temporary path, the run id and, where a real runner measures them,
// durations and process ids). A change to the tool that is meant to leave what it writes as it
// was (moving code, cutting a function into stages) keeps these tests passing unchanged;
// TOLVEX_UPDATE_GOLDEN=1 rewrites the files when a change is meant to show.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "bench/bench_support.hpp"
#include "tests/support/git_support.hpp"
#include "tests/support/test_support.hpp"

namespace tolvex {
namespace {

namespace stdfs = std::filesystem;
using testing::Ran;
using testing::RunOptions;
using testing::slurp;
using testing::TempDir;

using testing::git;

// The report fixture with a branch that changes a covered file, as its own suite makes it.
void report_run_branch(const stdfs::path& root) {
  git(root, {"init", "-q", "-b", "main"});
  git(root, {"add", "-A"});
  git(root, {"commit", "-q", "-m", "base"});
  git(root, {"checkout", "-q", "-b", "feature"});
  std::ofstream(root / "shop/api/src/lib.rs", std::ios::app)
      << "\npub fn added() -> u32 {\n    discount(7)\n}\n";
  git(root, {"commit", "-q", "-a", "-m", "work"});
}

RunOptions plain_env(const stdfs::path& root) { return testing::tool_env(root); }

// Coverage measured with the tools found on the machine, as a user's shell has it.
RunOptions measuring_env(const stdfs::path& root) {
  RunOptions opts = testing::coverage_tool_env(root);
  opts.unset_env.insert(opts.unset_env.end(),
                        {"LLVM_COV", "LLVM_PROFDATA", "CMAKE_GENERATOR", "CARGO_TARGET_DIR"});
  return opts;
}

struct Mask {
  std::regex pattern;
  std::string replacement;
};

// Durations a real runner measured: in the records, the terminal and the pages.
std::vector<Mask> duration_masks() {
  return {
      {std::regex(R"("duration_ms":( ?)[0-9]+)"), R"("duration_ms":$1{ms})"},
      {std::regex(R"(data-ms="[0-9]+")"), R"(data-ms="{ms}")"},
      {std::regex(R"(\b[0-9]+( ?)ms\b)"), "{n}$1ms"},
      // The duration column of the terminal's test rows, before the two status columns.
      {std::regex(R"(^(    \S.*\S) +[0-9]+( +\S+ +\S+)$)", std::regex::multiline), "$1 {ms}$2"},
      // The build tree's name, made from the repository's path.
      {std::regex(R"(coverage-[0-9a-f]{8})"), "coverage-{tree}"},
      // Raw profiles are named after the process that wrote them.
      {std::regex(R"(native-[0-9]+\.profraw)"), "native-{pid}.profraw"},
  };
}

struct Case {
  const char* name;
  const char* fixture;
  std::vector<std::string> args;
  std::function<void(const stdfs::path&)> prepare;
  std::function<RunOptions(const stdfs::path&)> env;
  /// What besides the path and the run id differs between two runs of the case.
  std::vector<Mask> masks;
  /// Files of the run that hold a runner's own output as it printed it (a parallel build's
  /// lines in the order they finished, profiles): compared by name, not by content.
  std::regex runner_output;
  /// Files too large to store stand as their size and a digest of their masked content.
  bool digests = false;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// The benchmarks' generated monorepo at 1x: 16 packages in two phases over 2,000 covered files,
// 1,000 of them changed on the branch, 20,000 tests. Its files stand as digests, and none are
// kept in the tree: it takes minutes in the test build, so it runs only when asked, once on the
// commit before a change to write them and once on the commit after to compare:
//   TOLVEX_GOLDEN_BENCH=1 TOLVEX_UPDATE_GOLDEN=1 build/test/e2e_tests --gtest_filter='*bench*'
//   TOLVEX_GOLDEN_BENCH=1 build/test/e2e_tests --gtest_filter='*bench*'
Case bench_case() {
  return {
      "bench-workspace-1x",
      "",
      {},
      [](const stdfs::path& root) { ASSERT_TRUE(bench::make_workspace(root, bench::scaled(1))); },
      testing::coverage_tool_env,
      {},
      std::regex("(?!)"),
      true};
}

std::vector<Case> cases() {
  const std::regex nothing("(?!)");
  const std::regex native_runner(
      R"(.*/(build|configure|list|tests|coverage|profile)\.(stdout|stderr)|.*\.(profraw|profdata)|.*/results\.xml)");
  std::vector<Case> all = {
      {"report-run", "report-run", {}, report_run_branch, plain_env, {}, nothing},
      {"report-run-verbose", "report-run", {"-v"}, report_run_branch, plain_env, {}, nothing},
      {"cmake-stock",
       "cmake-stock",
       {"--no-open"},
       [](const stdfs::path&) {},
       measuring_env,
       duration_masks(),
       native_runner},
  };
  if (std::getenv("TOLVEX_GOLDEN_BENCH") != nullptr) all.push_back(bench_case());
  return all;
}

void replace_all(std::string& text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

// The repository's path and the run's id, both known, and then the case's own masks.
std::string masked(std::string text, const stdfs::path& root, const std::string& run_id,
                   const std::vector<Mask>& masks) {
  for (const std::string& path : {root.string(), stdfs::weakly_canonical(root).string()}) {
    replace_all(text, path, "{root}");
  }
  replace_all(text, run_id, "{run}");
  for (const Mask& mask : masks) text = std::regex_replace(text, mask.pattern, mask.replacement);
  return text;
}

uint64_t fnv1a(const std::string& text) {
  uint64_t h = 1469598103934665603ull;
  for (unsigned char c : text) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

// The files a run leaves, keyed by their masked path below the golden directory: the run
// directory under "run/", the two streams beside it. Runner output stands as one line naming
// it in "runner-output.txt".
std::map<std::string, std::string> run_files(const Case& c, const stdfs::path& root,
                                             const Ran& ran) {
  std::map<std::string, std::string> files;
  stdfs::path run = stdfs::canonical(root / "target/tolvex-test/latest");
  const std::string id = run.filename().string();
  files["stdout.txt"] = masked(ran.out, root, id, c.masks);
  files["stderr.txt"] = masked(ran.err, root, id, c.masks);
  std::set<std::string> runner_output;
  for (const auto& entry : stdfs::recursive_directory_iterator(run)) {
    if (!entry.is_regular_file()) continue;
    std::string relative = masked(entry.path().lexically_relative(run).string(), root, id, c.masks);
    if (std::regex_match("/" + relative, c.runner_output)) {
      runner_output.insert(relative);
    } else {
      std::string text = slurp(entry.path());
      // The index page keeps its cases as pieces whose durations no mask can tell from other
      // numbers; with masks it is compared as its scripts show it.
      if (!c.masks.empty() && entry.path().filename() == "index.html") {
        text = testing::expanded_index_page(text);
      }
      files["run/" + relative] = masked(text, root, id, c.masks);
    }
  }
  if (!runner_output.empty()) {
    std::string listed;
    for (const std::string& name : runner_output) listed += name + "\n";
    files["runner-output.txt"] = listed;
  }
  if (c.digests) {
    std::string listed;
    for (const auto& [name, text] : files) {
      listed += fmt::format("{:016x} {:>9} {}\n", fnv1a(text), text.size(), name);
    }
    files = {{"digests.txt", listed}};
  }
  return files;
}

std::map<std::string, std::string> stored_files(const stdfs::path& dir) {
  std::map<std::string, std::string> files;
  if (!stdfs::is_directory(dir)) return files;
  for (const auto& entry : stdfs::recursive_directory_iterator(dir)) {
    if (entry.is_regular_file()) {
      files[entry.path().lexically_relative(dir).string()] = slurp(entry.path());
    }
  }
  return files;
}

// The first line where two texts part, for a message that stays readable on large pages.
std::string first_difference(const std::string& got, const std::string& want) {
  size_t at = 0;
  while (at < got.size() && at < want.size() && got[at] == want[at]) ++at;
  size_t start = got.rfind('\n', at == 0 ? 0 : at - 1);
  start = start == std::string::npos ? 0 : start + 1;
  auto line_of = [&](const std::string& text) {
    size_t end = text.find('\n', start);
    return text.substr(
        start, std::min<size_t>(end == std::string::npos ? text.size() : end, start + 400) - start);
  };
  return "at byte " + std::to_string(at) + "\n  got:  " + line_of(got) +
         "\n  want: " + line_of(want);
}

class GoldenRun : public ::testing::TestWithParam<Case> {};

TEST_P(GoldenRun, RunDirectoryStreamsAndPagesStayAsStored) {
  const Case& c = GetParam();
  TempDir dir;
  stdfs::path root = dir.path() / "repo";
  if (*c.fixture != 0) {
    stdfs::copy(testing::source_dir() / "tests/fixtures" / c.fixture, root,
                stdfs::copy_options::recursive);
  }
  c.prepare(root);
  Ran ran = testing::tolvex(c.args, c.env(root));
  ASSERT_TRUE(stdfs::exists(root / "target/tolvex-test/latest")) << ran.out << ran.err;

  std::map<std::string, std::string> got = run_files(c, root, ran);
  stdfs::path golden = testing::source_dir() / "tests/fixtures/run-golden" / c.name;
  if (std::getenv("TOLVEX_UPDATE_GOLDEN") != nullptr) {
    stdfs::remove_all(golden);
    for (const auto& [name, text] : got) {
      stdfs::create_directories((golden / name).parent_path());
      std::ofstream(golden / name, std::ios::binary) << text;
    }
  }
  std::map<std::string, std::string> want = stored_files(golden);
  for (const auto& [name, text] : want) {
    auto found = got.find(name);
    if (found == got.end()) {
      ADD_FAILURE() << c.name << ": the run no longer writes " << name;
    } else if (found->second != text) {
      ADD_FAILURE() << c.name << ": " << name << " differs "
                    << first_difference(found->second, text);
    }
  }
  for (const auto& [name, text] : got) {
    EXPECT_TRUE(want.count(name)) << c.name << ": the run now also writes " << name;
  }
}

INSTANTIATE_TEST_SUITE_P(Fixtures, GoldenRun, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           std::string name = info.param.name;
                           std::replace(name.begin(), name.end(), '-', '_');
                           return name;
                         });

}  // namespace
}  // namespace tolvex
