// The HTML report's own steps, apart from the rest of a run:
//
//   highlight  one generated Rust file of 50,000 lines: every line's definitions recorded,
//              then every line highlighted with links, against the same for a tenth of the
//              file, so the per-line cost of both shows whether the work is linear;
//   phases     the phases page of a run over the generated monorepo of bench_run_coverage
//              (2,000 covered files in 32 runs, 20,000 tests) written by a child process,
//              against genhtml on the run's merged LCOV: times, peak memory, the page's size
//              next to the source it shows, and its load time in headless Chromium (through
//              playwright-core from the report-browser test fixture, installed with npm ci);
//   index      the index page of a whole run over the same monorepo with the branch's changed
//              files (1,000 at 1x), at each scale: its size, its element count and its load
//              time in headless Chromium, and the time to open a changed file.
//
// Scale N has N times the packages, covered files, changed files and tests of 1x.
//
//   bench_html_report [highlight|phases|index|all] [cargo|branches] [SCALE...]

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "bench/bench_support.hpp"
#include "tool/report/adapter_view.hpp"
#include "tool/report/highlight.hpp"

namespace {

namespace stdfs = std::filesystem;
using tolvex::report::JumpIndex;

// Structs with constructors, methods calling each other and a common name ("new") defined
// once per impl, so links resolve both by nearest definition and by unique name.
std::string rust_file(int lines) {
  std::string out;
  int n = 0;
  while (n < lines) {
    int i = n / 10;
    out += fmt::format("pub struct Item{} {{ value: u64 }}\n", i);
    out += fmt::format("impl Item{} {{\n", i);
    out += "    pub fn new(value: u64) -> Self { Self { value } }\n";
    out += fmt::format("    pub fn step_{}(&self, x: u64) -> u64 {{\n", i);
    out += fmt::format("        let item = Item{}::new(x);\n", i > 0 ? i - 1 : 0);
    out += fmt::format("        helper(step_{}(x)) + item.value // \"done\"\n", i > 0 ? i - 1 : 0);
    out += "    }\n}\n";
    out += "fn helper(x: u64) -> u64 { x * 2 }\n\n";
    n += 10;
  }
  return out;
}

struct Highlighted {
  double seconds = 0;
  size_t lines = 0;
  size_t bytes = 0;
};

Highlighted highlight_file(int line_count) {
  std::string text = rust_file(line_count);
  std::vector<std::string_view> lines = tolvex::report::split_source_lines(text);
  std::set<uint64_t> all;
  for (uint64_t k = 1; k <= lines.size(); ++k) all.insert(k);
  auto start = bench::Clock::now();
  JumpIndex index;
  tolvex::report::record_rendered_definitions(index, "unit", "src/big.rs", text, all);
  size_t bytes = 0;
  for (uint64_t k = 1; k <= lines.size(); ++k) {
    bytes += tolvex::report::highlight_linked(tolvex::report::HighlightLang::Rust, lines[k - 1],
                                              index, "unit", "src/big.rs", k)
                 .size();
  }
  return {std::chrono::duration<double>(bench::Clock::now() - start).count(), lines.size(), bytes};
}

// The fastest of three, so a busy machine disturbs the per-line comparison less.
Highlighted best_of_three(int line_count) {
  Highlighted best = highlight_file(line_count);
  for (int i = 0; i < 2; ++i) {
    Highlighted again = highlight_file(line_count);
    if (again.seconds < best.seconds) best = again;
  }
  return best;
}

void bench_highlight() {
  Highlighted small = best_of_three(5000);
  Highlighted big = best_of_three(50000);
  fmt::print("highlight {} lines: {:.3f} s ({:.1f} MB of HTML)\n", big.lines, big.seconds,
             static_cast<double>(big.bytes) / 1e6);
  fmt::print("highlight {} lines: {:.3f} s\n", small.lines, small.seconds);
  double per_big = big.seconds / static_cast<double>(big.lines);
  double per_small = small.seconds / static_cast<double>(small.lines);
  fmt::print("per-line cost, {} lines over {} lines: {:.2f} (1.0 is linear)\n", big.lines,
             small.lines, per_small > 0 ? per_big / per_small : 0.0);
  std::fflush(stdout);
}

using bench::dir_bytes;

// playwright-core installed from the report-browser fixture into the bench tree, or empty.
stdfs::path browser_package(const stdfs::path& base) {
  stdfs::path dir = base / "browser";
  if (stdfs::exists(dir / "node_modules" / "playwright-core")) return dir;
  stdfs::path fixture = stdfs::path(TOLVEX_SOURCE_DIR) / "tests/fixtures/npm/report-browser";
  stdfs::create_directories(dir);
  for (const char* name : {"package.json", "package-lock.json"}) {
    stdfs::copy_file(fixture / name, dir / name, stdfs::copy_options::overwrite_existing);
  }
  bench::Timed ci = bench::run_timed({"npm", "ci", "--no-audit", "--no-fund"}, dir,
                                     {{"PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD", "1"}}, base / "npm.log");
  return ci.status == 0 ? dir : stdfs::path();
}

// Loads `page` in headless Chromium and prints what page_load.mjs measures.
void load_in_browser(const stdfs::path& base, const stdfs::path& page) {
  stdfs::path browser = browser_package(base);
  if (browser.empty()) {
    fmt::print("playwright-core could not be installed (see {})\n", (base / "npm.log").string());
    return;
  }
  stdfs::copy_file(stdfs::path(TOLVEX_SOURCE_DIR) / "bench/page_load.mjs",
                   browser / "page_load.mjs", stdfs::copy_options::overwrite_existing);
  stdfs::path log = base / "load.json";
  bench::Timed load = bench::run_timed(
      {"node", (browser / "page_load.mjs").string(), page.string()}, browser, {}, log);
  fmt::print("chromium, {}: {} (whole child {:.2f} s)\n", page.filename().string(),
             tolvex::common::fs::read_bytes(log).substr(0, 300), load.seconds);
  std::fflush(stdout);
}

void bench_phases(const char* argv0, const std::string& tool, bench::Corpus corpus, int scale) {
  stdfs::path base = bench::work_dir(argv0, "html_report");
  stdfs::path root = base / fmt::format("{}-x{}", bench::corpus_name(corpus), scale);
  bench::Shape shape = bench::scaled(scale, corpus);
  shape.changed = 0;
  if (!bench::make_workspace(root, shape)) return;
  bench::Timed run =
      bench::run_timed({tool, "--no-html", "-q"}, root, bench::tool_env(), base / "tool.log");
  if (run.status != 0) {
    fmt::print("tolvex-test failed with status {} (see {})\n", run.status,
               (base / "tool.log").string());
    return;
  }
  stdfs::path reports = bench::last_run(root) / "reports";
  stdfs::path out = root / "genhtml";
  stdfs::path merged = bench::last_run(root) / "coverage" / "merged.lcov";
  auto ours = [&] {
    return bench::run_timed(
        {stdfs::absolute(argv0).string(), "write-phases", reports.string(), root.string()}, root);
  };
  auto theirs = [&] {
    stdfs::remove_all(out);
    return bench::run_timed({"genhtml", "-q", "-o", out.string(), merged.string()}, root, {},
                            base / "genhtml.log");
  };
  std::vector<bench::Timed> timed = bench::alternating(3, {ours, theirs});
  if (timed[0].status != 0) fmt::print("writing the phases page failed ({})\n", timed[0].status);
  if (timed[1].status != 0) fmt::print("genhtml failed with status {}\n", timed[1].status);
  stdfs::path page = reports / "phases.html";
  uint64_t page_bytes = stdfs::exists(page) ? stdfs::file_size(page) : 0;
  uint64_t source_bytes = dir_bytes(root / "crates", bench::source_extension(shape));
  fmt::print("== phases {} x{}: {} covered files, {} runs, {} tests\n", bench::corpus_name(corpus),
             scale, shape.sources, shape.packages * 2, shape.tests * shape.packages * 2);
  fmt::print(
      "phases.html {:.1f} MB for {:.1f} MB of covered source ({:.1f}x)\n",
      static_cast<double>(page_bytes) / 1e6, static_cast<double>(source_bytes) / 1e6,
      source_bytes ? static_cast<double>(page_bytes) / static_cast<double>(source_bytes) : 0.0);
  bench::report(fmt::format("phases page {} x{}", bench::corpus_name(corpus), scale), timed[0],
                "genhtml", timed[1]);
  load_in_browser(base, page);
}

void bench_index(const char* argv0, const std::string& tool, bench::Corpus corpus, int scale) {
  stdfs::path base = bench::work_dir(argv0, "html_report");
  stdfs::path root = base / fmt::format("{}-x{}-changes", bench::corpus_name(corpus), scale);
  bench::Shape shape = bench::scaled(scale, corpus);
  if (!bench::make_workspace(root, shape)) return;
  bench::Timed run = bench::run_timed({tool, "-q"}, root, bench::tool_env(), base / "tool.log");
  if (run.status != 0) {
    fmt::print("tolvex-test failed with status {} (see {})\n", run.status,
               (base / "tool.log").string());
    return;
  }
  stdfs::path page = bench::last_run(root) / "reports" / "index.html";
  fmt::print("== index {} x{}: {} covered files, {} changed, {} tests; index.html {:.1f} MB\n",
             bench::corpus_name(corpus), scale, shape.sources, shape.changed,
             shape.tests * shape.packages * 2, static_cast<double>(stdfs::file_size(page)) / 1e6);
  load_in_browser(base, page);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "write-phases") {
    std::vector<std::string> warnings;
    tolvex::report::adapter_view::write(argv[2], argv[3], warnings);
    for (const auto& w : warnings) std::fprintf(stderr, "warning: %s\n", w.c_str());
    return 0;
  }
  std::vector<std::string> what;
  std::vector<bench::Corpus> corpora;
  std::vector<int> scales;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "highlight" || a == "phases" || a == "index" || a == "all") {
      what.push_back(a);
    } else if (a == "cargo" || a == "branches") {
      corpora.push_back(a == "cargo" ? bench::Corpus::Cargo : bench::Corpus::Branches);
    } else if (int n = std::atoi(a.c_str()); n > 0) {
      scales.push_back(n);
    } else {
      std::fprintf(stderr, "usage: %s [highlight|phases|index|all] [cargo|branches] [SCALE...]\n",
                   argv[0]);
      return 2;
    }
  }
  if (corpora.empty()) corpora = {bench::Corpus::Cargo};
  if (what.empty()) what = {"all"};
  if (scales.empty()) scales = {1, 4};
  auto wanted = [&](const std::string& name) {
    for (const auto& w : what) {
      if (w == name || w == "all") return true;
    }
    return false;
  };
  if (wanted("highlight")) bench_highlight();
  const char* other = std::getenv("TOLVEX_BENCH_TOOL");
  std::string tool =
      other ? other
            : (stdfs::absolute(stdfs::path(argv[0])).parent_path() / "tolvex-test").string();
  for (bench::Corpus corpus : corpora) {
    for (int scale : scales) {
      if (wanted("phases")) bench_phases(argv[0], tool, corpus, scale);
      if (wanted("index")) bench_index(argv[0], tool, corpus, scale);
    }
  }
  return 0;
}
