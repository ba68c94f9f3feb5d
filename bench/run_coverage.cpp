// Whole runs of the built `tolvex-test` over a generated monorepo, against the tools a user
// would pick instead, on the same inputs, each comparator run in turn with the tool:
//
//   merge    a run without HTML and without changes (adapters, import, per-package and run
//            merges, summaries) against `lcov -a` of the same LCOV files and against `cat`,
//            and what coverage adds to the run (against the same run whose adapters name no
//            coverage file) against `cat`;
//   changes  a run without HTML whose branch changes half the covered files (the change
//            coverage and diff view built from the run's LCOV) against diff-cover on the run's
//            merged LCOV, and what the changes add to the run (against the same run with no
//            changed file), in wall and in CPU time;
//   report   the same run with the HTML report against genhtml of the run's merged LCOV, and
//            what the report adds to the run, in wall and in CPU time;
//   memory   a run with the HTML report over one package whose two LCOV files (unit and
//            integration) each cover SCALE x 2,000 sources, half of them changed: its peak
//            memory against the largest LCOV file plus the merged result, raw and above the
//            floor (the same run whose adapters name no coverage file), and genhtml's peak on
//            the merged file. Not part of "all".
//   large    a run with the HTML report over one package of 25,000 sources, all changed, whose
//            one LCOV file (unit phase) holds 19 KB per source, 474 MB: its time and its peak
//            memory against the file plus the merged result. Not part of "all".
//
//   bench_run_coverage [merge|changes|report|memory|large|all] [cargo|branches] [SCALE...]
//
// Scale 1 is 16 packages x 2 phases = 32 LCOV files, 2,000 covered files, 1,000 changed files
// and 20,000 tests; scale N has N times the packages, the covered files, the changed files, the
// tests and the LCOV bytes (each group of 16 packages covers 2,000 files of its own). The
// "cargo" corpus is cargo-llvm-cov's form over generated Rust files (32 files of 5 MB at 1x);
// "branches" is a small C program's real coverage with branch records, as gcc + lcov write it
// in the unit phase and llvm-cov export in the integration phase, replicated over the files.
// Defaults: all, both corpora, scales 1 4 16. diff-cover is installed from PyPI into a virtual
// environment in the build tree on first use. TOLVEX_BENCH_TOOL names another tool executable
// to time. `lcov -a` at 16x takes about half an hour and runs only with TOLVEX_BENCH_SLOW=1;
// TOLVEX_BENCH_NO_LCOV=1 leaves it out at every scale (it takes minutes at 1x and 4x).

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "bench/bench_support.hpp"

namespace {

namespace stdfs = std::filesystem;

std::string tool_path(const char* argv0) {
  if (const char* other = std::getenv("TOLVEX_BENCH_TOOL")) return other;
  return (stdfs::absolute(stdfs::path(argv0)).parent_path() / "tolvex-test").string();
}

using bench::dir_bytes;

// The diff-cover executable of a virtual environment in the build tree, made on first use.
std::string diff_cover(const stdfs::path& base) {
  stdfs::path venv = base / "venv";
  stdfs::path program = venv / "bin" / "diff-cover";
  if (!stdfs::exists(program)) {
    fmt::print("installing diff-cover into {}\n", venv.string());
    std::fflush(stdout);
    if (bench::sh("python3 -m venv '" + venv.string() + "' && '" + (venv / "bin/pip").string() +
                      "' install -q diff-cover",
                  base) != 0) {
      return "";
    }
  }
  return program.string();
}

// A failed run leaves no merged file for the comparators, whose figures then mean nothing.
void tool_failed(int status, const stdfs::path& base) {
  fmt::print(
      "tolvex-test failed with status {} in at least one run; the figures below do not "
      "hold (the last run's output: {})\n",
      status, (base / "tool.log").string());
}

// From this scale on, `lcov -a` runs only when TOLVEX_BENCH_SLOW is set.
constexpr int kSlowScale = 16;

// The commit a branch of the workspace's repository points at.
std::string commit_of(const stdfs::path& root, const std::string& branch) {
  stdfs::path out = root / "target" / "branch-commit.txt";
  stdfs::create_directories(out.parent_path());
  bench::sh("git rev-parse " + branch + " > '" + out.string() + "'", root);
  std::string text = tolvex::common::fs::read_bytes(out);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

// A run of the tool in `root`, alone: earlier runs are cleared first.
bench::Timed run_tool(const std::string& tool, const stdfs::path& root, const stdfs::path& base,
                      std::vector<std::string> args = {"-q"}) {
  bench::clear_runs(root);
  args.insert(args.begin(), tool);
  return bench::run_timed(args, root, bench::tool_env(), base / "tool.log");
}

// genhtml over the merged LCOV of the last run in `root`, into `out`.
bench::Timed run_genhtml(const stdfs::path& root, const stdfs::path& out, const stdfs::path& base) {
  stdfs::remove_all(out);
  return bench::run_timed({"genhtml", "-q", "-o", out.string(),
                           (bench::last_run(root) / "coverage" / "merged.lcov").string()},
                          root, {}, base / "genhtml.log");
}

// Prints what a part of the run adds to it (`share`, against the `whole` run) beside the
// comparator: its wall time, unless that is within the noise of a whole run (a few percent),
// and its CPU time. Gives the share, its peak memory at least zero.
bench::Timed report_share(const std::string& label, const bench::Timed& whole, bench::Timed share,
                          const std::string& other_name, const bench::Timed& other) {
  share.peak_mb = std::max(0.0, share.peak_mb);
  if (share.seconds < 0.05 * whole.seconds) {
    fmt::print("{}: {:.2f} s of wall time, within the noise of a whole run ({:.2f} s)\n", label,
               share.seconds, whole.seconds);
  } else {
    bench::report(label, share, other_name, other);
  }
  bench::report_cpu(label, share, other_name, other);
  return share;
}

bool wanted(const std::vector<std::string>& what, const std::string& name) {
  for (const auto& w : what) {
    if (w == name || w == "all") return true;
  }
  return false;
}

// One package whose every LCOV file covers all of the workspace's sources, half of them changed
// on the branch, in a run with the HTML report: the run's peak memory over the largest LCOV file
// plus the merged result, which the run should keep within 1.5.
int bench_memory(const std::string& tool, const stdfs::path& base, bench::Corpus corpus,
                 int scale) {
  bench::Shape shape;
  shape.corpus = corpus;
  shape.packages = 1;
  shape.sources = 2000 * scale;
  shape.group_sources = shape.sources;
  shape.changed = shape.sources / 2;
  shape.tests = 20;
  stdfs::path root = base / fmt::format("{}-memory-x{}", bench::corpus_name(corpus), scale);
  if (!bench::make_workspace(root, shape)) return 1;
  uint64_t largest = 0;
  for (const auto& e : stdfs::directory_iterator(root / "lcov")) {
    if (e.path().extension() == ".lcov") largest = std::max<uint64_t>(largest, e.file_size());
  }
  auto ours = [&] { return run_tool(tool, root, base); };
  // The same run whose adapters name no coverage file: what a run holds whatever its LCOV (the
  // executable, its libraries, threads and their heaps, the test rows, the branch's changed
  // files), measured rather than assumed.
  auto floor = [&] {
    auto env = bench::tool_env();
    env["TOLVEX_BENCH_NO_COVERAGE"] = "1";
    bench::clear_runs(root);
    return bench::run_timed({tool, "-q"}, root, env, base / "tool.log");
  };
  stdfs::path out = root / "genhtml";
  // genhtml reads the merged file of the run just before it; its memory does not vary from
  // one run to the next as the tool's can, so it runs once.
  std::optional<bench::Timed> genhtml_run;
  auto genhtml = [&] {
    if (!genhtml_run) genhtml_run = run_genhtml(root, out, base);
    return *genhtml_run;
  };
  std::vector<bench::Timed> timed = bench::alternating(3, {floor, ours, genhtml});
  const bench::Timed plain = timed[0], run = timed[1], theirs = timed[2];
  if (run.status != 0 || plain.status != 0) {
    fmt::print("tolvex-test failed with status {} (see {})\n",
               run.status != 0 ? run.status : plain.status, (base / "tool.log").string());
    return 1;
  }
  const uint64_t merged = stdfs::file_size(bench::last_run(root) / "coverage" / "merged.lcov");
  const double input = static_cast<double>(largest + merged);
  const double peak_bytes = bench::peak_bytes(run);
  const double floor_bytes = bench::peak_bytes(plain);
  fmt::print(
      "== memory {} x{}: one package, {} sources, {} changed; largest LCOV file {:.1f} MB, "
      "merged {:.1f} MB\n",
      bench::corpus_name(corpus), scale, shape.sources, shape.changed,
      static_cast<double>(largest) / 1e6, static_cast<double>(merged) / 1e6);
  fmt::print(
      "run with html: {:.2f} s, peak {:.0f} MB = {:.2f} bytes per byte of the largest file "
      "plus the merged result (bound 1.5: {:.0f} MB); medians of 3 runs\n",
      run.seconds, peak_bytes / 1e6, peak_bytes / input, input / 1e6 * 1.5);
  fmt::print(
      "floor (the same run, no coverage file named): peak {:.0f} MB; above it {:.0f} MB = {:.2f} "
      "bytes per byte (bound 1.5)\n",
      floor_bytes / 1e6, std::max(0.0, peak_bytes - floor_bytes) / 1e6,
      std::max(0.0, peak_bytes - floor_bytes) / input);
  bench::report(fmt::format("memory {} x{} (run with html)", bench::corpus_name(corpus), scale),
                run, "genhtml", theirs);
  return 0;
}

// The workspace of `bench_large`: 25,000 sources of one package, all changed on the branch,
// and the package's one LCOV file, each record with 50 functions, 1,300 lines and 300
// branches.
bool make_large_workspace(const stdfs::path& root) {
  constexpr int kSources = 25000;
  stdfs::remove_all(root);
  stdfs::create_directories(root / "lcov");
  using tolvex::common::fs::write_file;
  write_file(root / "tolvex-test.yaml",
             "adapters:\n  a000:\n    command: sh\n    args: [adapter.sh, c000]\n"
             "defaults:\n  diff_base: main\n  open_report: false\nprojects:\n  crates:\n"
             "    path: crates\n    packages:\n      c000:\n        adapter: a000\n"
             "        manifest: crates/c000/Cargo.toml\n        kinds: [unit]\n");
  write_file(root / "adapter.sh", bench::ADAPTER);
  write_file(root / ".gitignore", "target/\nlcov/\n");
  write_file(root / "crates/c000/Cargo.toml", "[package]\nname = \"c000\"\n");
  write_file(root / "lcov/c000-unit.tests.json", bench::tests_json(0, 0, 20));
  std::string program;
  for (int f = 0; f < 50; ++f)
    program += fmt::format("int f{}(int x) {{ return x + {}; }}\n", f, f);
  auto source = [&](int s) { return root / fmt::format("crates/c000/src/m{:05}.c", s); };
  for (int s = 0; s < kSources; ++s) write_file(source(s), program);
  if (bench::sh("git init -q -b main && git add -A && git -c user.email=b@e -c user.name=b "
                "commit -q -m base && git checkout -q -b feature",
                root) != 0) {
    return false;
  }
  for (int s = 0; s < kSources; ++s) write_file(source(s), program + "int g(void) { return 1; }\n");
  if (bench::sh("git add -A && git -c user.email=b@e -c user.name=b commit -q -m change", root) !=
      0) {
    return false;
  }
  std::ofstream out(root / "lcov/c000-unit.lcov", std::ios::binary);
  std::string record;
  for (int s = 0; s < kSources; ++s) {
    record = fmt::format("SF:{}\n", source(s).string());
    for (int f = 0; f < 50; ++f) record += fmt::format("FN:{},fn_{}_{}\n", f * 20 + 1, s, f);
    for (int f = 0; f < 50; ++f) record += fmt::format("FNDA:{},fn_{}_{}\n", f % 3, s, f);
    record += "FNF:50\nFNH:33\n";
    for (int l = 1; l <= 1300; ++l) record += fmt::format("DA:{},{}\n", l, (l * 7 + s) % 13);
    record += "LF:1300\nLH:1200\n";
    for (int b = 0; b < 300; ++b) {
      record += fmt::format("BRDA:{},0,{},{}\n", b / 2 + 1, b % 2,
                            b % 7 == 0 ? std::string("-") : std::to_string(b * 3 % 5));
    }
    record += "BRF:300\nBRH:200\nend_of_record\n";
    out << record;
  }
  return static_cast<bool>(out);
}

// One large LCOV file: the run with HTML completes, and its peak memory against the file plus
// the merged result, which the run should keep within 1.5.
int bench_large(const std::string& tool, const stdfs::path& base) {
  const stdfs::path root = base / "large";
  if (!make_large_workspace(root)) return 1;
  const uint64_t file = stdfs::file_size(root / "lcov/c000-unit.lcov");
  bench::Timed run = run_tool(tool, root, base);
  if (run.status != 0) {
    fmt::print("tolvex-test failed with status {} (see {})\n", run.status,
               (base / "tool.log").string());
    return 1;
  }
  const uint64_t merged = stdfs::file_size(bench::last_run(root) / "coverage" / "merged.lcov");
  fmt::print(
      "== large: one package, 25,000 sources, all changed; LCOV file {:.0f} MB, merged {:.0f} "
      "MB\nrun with html: {:.2f} s, peak {:.0f} MB = {:.2f} bytes per byte of the file plus the "
      "merged result (bound 1.5: {:.0f} MB)\n",
      static_cast<double>(file) / 1e6, static_cast<double>(merged) / 1e6, run.seconds,
      bench::peak_bytes(run) / 1e6, bench::peak_bytes(run) / static_cast<double>(file + merged),
      static_cast<double>(file + merged) / 1e6 * 1.5);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // "make DIR PACKAGES SOURCES CHANGED" only writes a workspace, for looking at by hand.
  if (argc == 6 && std::string(argv[1]) == "make") {
    bench::Shape shape;
    shape.packages = std::atoi(argv[3]);
    shape.sources = std::atoi(argv[4]);
    shape.changed = std::atoi(argv[5]);
    shape.group_sources = shape.sources;
    shape.tests = 20;
    return bench::make_workspace(stdfs::absolute(argv[2]), shape) ? 0 : 1;
  }
  std::vector<std::string> what;
  std::vector<bench::Corpus> corpora;
  std::vector<int> scales;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "merge" || a == "changes" || a == "report" || a == "memory" || a == "large" ||
        a == "all") {
      what.push_back(a);
    } else if (a == "cargo" || a == "branches") {
      corpora.push_back(a == "cargo" ? bench::Corpus::Cargo : bench::Corpus::Branches);
    } else if (int n = std::atoi(a.c_str()); n > 0) {
      scales.push_back(n);
    } else {
      std::fprintf(stderr,
                   "usage: %s [merge|changes|report|memory|large|all] [cargo|branches] "
                   "[SCALE...]\n",
                   argv[0]);
      return 2;
    }
  }
  if (what.empty()) what = {"all"};
  if (corpora.empty()) corpora = {bench::Corpus::Branches, bench::Corpus::Cargo};
  if (scales.empty()) scales = {1, 4, 16};
  const std::string tool = tool_path(argv[0]);
  const stdfs::path base = bench::work_dir(argv[0], "run_coverage");
  int status = 0;
  if (std::find(what.begin(), what.end(), "large") != what.end()) {
    if (bench_large(tool, base) != 0) status = 1;
    if (what.size() == 1) return status;
  }

  for (bench::Corpus corpus : corpora) {
    for (int scale : scales) {
      bench::Shape shape = bench::scaled(scale, corpus);
      const std::string name = fmt::format("{} x{}", bench::corpus_name(corpus), scale);
      stdfs::path root = base / fmt::format("{}-x{}", bench::corpus_name(corpus), scale);
      // Shares of a run are medians of alternating runs; at 16x a run takes a quarter minute.
      const int rounds = scale >= 16 ? 3 : 5;

      if (std::find(what.begin(), what.end(), "memory") != what.end()) {
        if (bench_memory(tool, base, corpus, scale) != 0) status = 1;
      }
      if (wanted(what, "merge")) {
        bench::Shape unchanged = shape;
        unchanged.changed = 0;
        if (!bench::make_workspace(root, unchanged)) return 1;
        std::vector<std::string> inputs;
        for (const auto& e : stdfs::directory_iterator(root / "lcov")) {
          if (e.path().extension() == ".lcov") inputs.push_back(e.path().string());
        }
        std::sort(inputs.begin(), inputs.end());
        fmt::print("== merge {}: {} LCOV files, {:.0f} MB, {} covered files\n", name, inputs.size(),
                   static_cast<double>(dir_bytes(root / "lcov", ".lcov")) / 1e6, shape.sources);
        // The run, and the same run whose adapters do the same work but name no coverage file,
        // in turn: their difference is what the tool does with coverage (import, merges,
        // summaries), beside the adapter processes that the run starts one at a time.
        auto run = [&](bool with_coverage) {
          auto env = bench::tool_env();
          if (!with_coverage) env["TOLVEX_BENCH_NO_COVERAGE"] = "1";
          bench::clear_runs(root);
          return bench::run_timed({tool, "--no-html", "-q"}, root, env, base / "tool.log");
        };
        std::string files;
        for (const auto& input : inputs) files += " '" + input + "'";
        auto cat = [&] {
          return bench::run_timed({"sh", "-c", "cat" + files + " > cat.lcov"}, root);
        };
        // `lcov -a` takes about 40 s at 1x and grows faster than its input: it runs once, between
        // the first round and the others.
        const bool slow = (scale >= kSlowScale && !std::getenv("TOLVEX_BENCH_SLOW")) ||
                          std::getenv("TOLVEX_BENCH_NO_LCOV");
        bench::Timed lcov_a;
        bool lcov_ran = false;
        auto lcov_once = [&] {
          if (slow || lcov_ran) return bench::Timed{0, 0, 0};
          lcov_ran = true;
          std::vector<std::string> lcov = {"lcov", "-q"};
          for (const auto& input : inputs) {
            lcov.push_back("-a");
            lcov.push_back(input);
          }
          lcov.push_back("-o");
          lcov.push_back((root / "lcov-a.info").string());
          lcov_a = bench::run_timed(lcov, root);
          return bench::Timed{0, 0, 0};
        };
        std::vector<bench::Timed> timed = bench::alternating(
            rounds, {[&] { return run(true); }, [&] { return run(false); }, cat, lcov_once});
        const bench::Timed ours = timed[0], plain = timed[1], copied = timed[2];
        if (ours.status != 0 || plain.status != 0) {
          fmt::print("tolvex-test failed with status {} (see {})\n",
                     ours.status != 0 ? ours.status : plain.status, (base / "tool.log").string());
          status = 1;
        }
        bench::report(fmt::format("merge {} (whole run)", name), ours, "cat", copied);
        fmt::print(
            "run whose adapters name no coverage {:.2f} s {:.0f} MB (medians of {} runs each)\n",
            plain.seconds, plain.peak_mb, rounds);
        bench::Timed share = ours;
        share.seconds = std::max(0.0, ours.seconds - plain.seconds);
        share.peak_mb = std::max(0.0, ours.peak_mb - plain.peak_mb);
        bench::report(fmt::format("merge {} (what coverage adds)", name), share, "cat", copied);
        if (slow) {
          fmt::print(
              "lcov -a {} skipped (TOLVEX_BENCH_NO_LCOV set, or half an hour at 16x, which "
              "TOLVEX_BENCH_SLOW=1 runs)\n",
              name);
        } else {
          if (lcov_a.status != 0) fmt::print("lcov -a failed with status {}\n", lcov_a.status);
          bench::report(fmt::format("merge {} (whole run)", name), ours, "lcov -a", lcov_a);
        }
      }

      if (wanted(what, "changes") || wanted(what, "report")) {
        if (!bench::make_workspace(root, shape)) return 1;
        fmt::print("== changes/report {}: {} sources, {} changed, {} tests\n", name, shape.sources,
                   shape.changed, shape.tests * shape.packages * 2);
      }
      if (wanted(what, "changes")) {
        // The run with the branch's changes, and the same run with main moved to the branch (no
        // changed file), in turn; the report snapshot, where the changes are worked out, is also
        // timed on its own (it runs after the merges, and the next step prints).
        const std::vector<std::string> markers = {"==> report snapshot"};
        std::string main_commit = commit_of(root, "main");
        std::vector<double> snapshot_changed, snapshot_unchanged;
        auto timed_run = [&](std::vector<double>& snapshot) {
          bench::clear_runs(root);
          bench::StepTimes steps;
          bench::Timed run = bench::run_timed({tool, "--no-html"}, root, bench::tool_env(),
                                              base / "tool.log", markers, &steps);
          snapshot.push_back(steps["==> report snapshot"]);
          return run;
        };
        auto changed = [&] { return timed_run(snapshot_changed); };
        auto unchanged = [&] {
          bench::sh("git branch -q -f main HEAD", root);
          bench::Timed run = timed_run(snapshot_unchanged);
          bench::sh("git branch -q -f main " + main_commit, root);
          return run;
        };
        // diff-cover reads the merged file of the run just before it; coverage does not depend
        // on the branch.
        std::string program = diff_cover(base);
        if (program.empty()) {
          fmt::print("diff-cover could not be installed\n");
          status = 1;
        }
        auto compare = [&] {
          if (program.empty()) return bench::Timed{};
          stdfs::path merged = bench::last_run(root) / "coverage" / "merged.lcov";
          return bench::run_timed(
              {program, merged.string(), "--compare-branch=main", "--fail-under=0"}, root, {},
              base / "diff-cover.log");
        };
        std::vector<std::vector<bench::Timed>> all =
            bench::alternating_rounds(rounds, {changed, unchanged, compare});
        std::vector<bench::Timed> timed = bench::medians(all);
        const bench::Timed ours = timed[0], plain = timed[1], theirs = timed[2];
        if (ours.status != 0 || plain.status != 0) {
          tool_failed(ours.status != 0 ? ours.status : plain.status, base);
          status = 1;
        }
        if (!program.empty()) {
          if (theirs.status != 0) fmt::print("diff-cover failed with status {}\n", theirs.status);
          bench::report(fmt::format("changed files {} (run, no html)", name), ours, "diff-cover",
                        theirs);
          fmt::print("run without changed files {:.2f} s {:.1f} s CPU (medians of {} runs each)\n",
                     plain.seconds, plain.cpu_seconds, rounds);
          bench::Timed share =
              report_share(fmt::format("changed files {} (what changes add)", name), ours,
                           bench::added(all[0], all[1]), "diff-cover", theirs);
          std::vector<double> step_added;
          for (size_t i = 0; i < snapshot_changed.size() && i < snapshot_unchanged.size(); ++i) {
            step_added.push_back(snapshot_changed[i] - snapshot_unchanged[i]);
          }
          double with = bench::median(snapshot_changed);
          double without = bench::median(snapshot_unchanged);
          fmt::print("report snapshot {:.3f} s with the changes, {:.3f} s without\n", with,
                     without);
          share.seconds = std::max(0.0, bench::median(step_added));
          bench::report(fmt::format("changed files {} (snapshot adds)", name), share, "diff-cover",
                        theirs);
          // The run without changed files asks git for the same listing, which finds nothing,
          // and reads the same rows, so the share above is what the branch's changes cost: their
          // diffs, line maps and figures. The step as a whole also reads every result row and
          // lays out the terminal report; it bounds the changed-file work from above.
          share.seconds = with;
          bench::report(fmt::format("changed files {} (snapshot step)", name), share, "diff-cover",
                        theirs);
        }
      }
      if (wanted(what, "report")) {
        // The run without the HTML report and the same run with it, in turn, each without
        // earlier runs.
        auto with_html = [&] { return run_tool(tool, root, base); };
        auto without_html = [&] { return run_tool(tool, root, base, {"--no-html", "-q"}); };
        // genhtml reads the merged file of the run with the report, just before it; the run
        // with the report comes last but for genhtml, so that its pages are measured below.
        stdfs::path out = root / "genhtml";
        auto genhtml = [&] { return run_genhtml(root, out, base); };
        std::vector<std::vector<bench::Timed>> all =
            bench::alternating_rounds(rounds, {without_html, with_html, genhtml});
        std::vector<bench::Timed> timed = bench::medians(all);
        const bench::Timed plain = timed[0], ours = timed[1], theirs = timed[2];
        if (ours.status != 0 || plain.status != 0) {
          tool_failed(ours.status != 0 ? ours.status : plain.status, base);
          status = 1;
        }
        stdfs::path run = bench::last_run(root);
        stdfs::path phases = run / "reports" / "phases.html";
        uint64_t source_bytes = dir_bytes(root / "crates", bench::source_extension(shape));
        uint64_t page = stdfs::exists(phases) ? stdfs::file_size(phases) : 0;
        fmt::print("phases.html {:.1f} MB, index.html {:.1f} MB, covered source {:.1f} MB\n",
                   static_cast<double>(page) / 1e6,
                   static_cast<double>(stdfs::file_size(run / "reports" / "index.html")) / 1e6,
                   static_cast<double>(source_bytes) / 1e6);
        if (theirs.status != 0) fmt::print("genhtml failed with status {}\n", theirs.status);
        bench::report(fmt::format("html report {} (whole run)", name), ours, "genhtml", theirs);
        fmt::print("run without html {:.2f} s {:.1f} s CPU {:.0f} MB (medians of {} runs each)\n",
                   plain.seconds, plain.cpu_seconds, plain.peak_mb, rounds);
        // Each round's difference of the two runs; the CPU time the report adds is its cost
        // whatever else the machine runs, while its share of the wall time is also what its
        // threads beside the run's own take from them.
        report_share(fmt::format("html report {} (what html adds)", name), ours,
                     bench::added(all[1], all[0]), "genhtml", theirs);
      }
    }
  }
  return status;
}
