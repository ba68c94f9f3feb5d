#include "tool/report/test_view.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <set>
#include <string_view>
#include <unordered_set>

#include "common/fs.hpp"
#include "common/order.hpp"
#include "common/parallel.hpp"
#include "tool/report/model.hpp"
#include "tool/report/theme.hpp"

namespace tolvex::report {

namespace {

/// Counts one case into `stats` and collects its duration when it ran and took time.
void count_case(TimingStats& stats, std::vector<uint64_t>& durations, std::string_view status,
                uint64_t elapsed_ms) {
  Outcome outcome = status_outcome(status);
  if (outcome == Outcome::Skipped) {
    ++stats.skip;
    return;
  }
  ++stats.run;
  if (outcome == Outcome::Failed) {
    ++stats.fail;
  } else {
    ++stats.ok;
  }
  if (elapsed_ms != 0) durations.push_back(elapsed_ms);
}

TimingStats finish_stats(TimingStats stats, const std::vector<uint64_t>& durations) {
  if (durations.empty()) return stats;
  uint64_t total = 0;
  for (uint64_t d : durations) {
    total = d > UINT64_MAX - total ? UINT64_MAX : total + d;
  }
  stats.total_ms = total;
  stats.avg_ms = total / durations.size();
  stats.fastest_ms = *std::min_element(durations.begin(), durations.end());
  stats.slowest_ms = *std::max_element(durations.begin(), durations.end());
  return stats;
}

/// Up to 20 lines on either side of line `line` of the file; empty when the file does not
/// read as UTF-8 or the line lies outside it.
std::vector<SnippetLine> read_snippet(const stdfs::path& root, const TestLocation& location) {
  std::string text;
  try {
    text =
        common::fs::read_utf8(location.file.is_absolute() ? location.file : root / location.file);
  } catch (...) {
    return {};
  }
  std::vector<std::string_view> lines;
  std::string_view rest = text;
  while (!rest.empty()) {
    size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    if (end != std::string_view::npos && !line.empty() && line.back() == '\r') {
      line.remove_suffix(1);
    }
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  const uint64_t count = lines.size();
  const uint64_t at = location.line;
  if (at == 0 || at > count) return {};
  const uint64_t first = at > 20 ? at - 20 : 1;
  const uint64_t last = std::min(count, at + 20);
  std::vector<SnippetLine> snippet;
  for (uint64_t n = first; n <= last; ++n) {
    snippet.push_back(SnippetLine{std::string(lines[n - 1]), n, n == at});
  }
  return snippet;
}

}  // namespace

TimingStats timing_stats(std::vector<std::pair<std::string, uint64_t>> cases) {
  TimingStats stats;
  std::vector<uint64_t> durations;
  for (const auto& [status, ms] : cases) count_case(stats, durations, status, ms);
  return finish_stats(stats, durations);
}

TimingStats timing_stats(std::span<const TestCaseView> cases) {
  TimingStats stats;
  std::vector<uint64_t> durations;
  for (const TestCaseView& c : cases) count_case(stats, durations, c.status, c.elapsed_ms);
  return finish_stats(stats, durations);
}

TimingStats compute_stats(const std::vector<TestCaseView>& cases) {
  return timing_stats(std::span<const TestCaseView>(cases));
}

std::string format_timing_stats(const TimingStats& stats) {
  std::string line = fmt::format("{} run \u00b7 {} ok \u00b7 {} fail \u00b7 {} skip", stats.run,
                                 stats.ok, stats.fail, stats.skip);
  if (stats.run != 0) {
    line +=
        fmt::format(" \u00b7 {}ms total \u00b7 {}ms avg \u00b7 {}ms fastest \u00b7 {}ms slowest",
                    stats.total_ms, stats.avg_ms, stats.fastest_ms, stats.slowest_ms);
  }
  return line;
}

std::vector<std::string> derive_tags(std::string_view project, std::string_view suite,
                                     std::string_view scope, std::string_view test) {
  std::set<std::string> tags{std::string(project), std::string(suite), std::string(scope)};
  size_t start = 0;
  while (start <= test.size()) {
    size_t end = test.find('_', start);
    if (end == std::string_view::npos) end = test.size();
    if (end > start) tags.emplace(test.substr(start, end - start));
    start = end + 1;
  }
  return {tags.begin(), tags.end()};
}

namespace {

/// The view of one row, with its snippet when its test's place is known.
TestCaseView case_view(const IntegrationRow& row,
                       const std::unordered_map<std::string, TestLocation>& locations,
                       const stdfs::path& root) {
  TestCaseView view;
  if (auto found = locations.find(row.full_name); found != locations.end()) {
    view.snippet = read_snippet(root, found->second);
  }
  view.project = row.project;
  view.suite = row.suite;
  view.test = row.test;
  view.full_name = row.full_name;
  view.scope = row.scope;
  view.target = row.target;
  view.status = row.status;
  view.http = row.http;
  view.reason = row.reason;
  view.method = row.method;
  view.url = row.url;
  view.tags = row.tags;
  view.elapsed_ms = row.elapsed_ms;
  return view;
}

}  // namespace

TestsReport build_tests_report(const std::vector<IntegrationRow>& rows,
                               const std::unordered_map<std::string, TestLocation>& locations,
                               const stdfs::path& root) {
  // The rows of each suite, in row order. Most rows repeat tags of others: they are gathered by
  // hash, then sorted once.
  std::map<std::string, std::map<std::string, std::vector<size_t>>> tree;
  std::unordered_set<std::string_view> tags;
  for (size_t i = 0; i < rows.size(); ++i) {
    tags.insert(rows[i].tags.begin(), rows[i].tags.end());
    tree[rows[i].project][rows[i].suite].push_back(i);
  }
  TestsReport report;
  report.tags.assign(tags.begin(), tags.end());
  std::sort(report.tags.begin(), report.tags.end());

  // Each suite's cases in the order of their test names. Each view is made once, in its place
  // in its suite, where a view made first and moved there later touched twice the memory.
  struct Place {
    size_t project = 0;
    size_t suite = 0;
    size_t at = 0;
    size_t row = 0;
  };
  std::vector<Place> places;
  places.reserve(rows.size());
  for (auto& [project_name, suites] : tree) {
    ProjectTestView project{project_name, {}, {}};
    for (auto& [suite_name, in_suite] : suites) {
      std::vector<size_t> order = common::stable_order(in_suite.size(), [&](size_t a, size_t b) {
        return rows[in_suite[a]].test < rows[in_suite[b]].test;
      });
      for (size_t k = 0; k < order.size(); ++k) {
        places.push_back({report.projects.size(), project.suites.size(), k, in_suite[order[k]]});
      }
      project.suites.push_back({suite_name, std::vector<TestCaseView>(order.size()), {}});
    }
    report.projects.push_back(std::move(project));
  }
  // The views, each reading its own snippet, are made on several threads.
  common::parallel::in_parallel(places.size(), [&](size_t i) {
    const Place& place = places[i];
    report.projects[place.project].suites[place.suite].cases[place.at] =
        case_view(rows[place.row], locations, root);
  });

  for (ProjectTestView& project : report.projects) {
    // The project's statistics count its suites' cases in order, as `compute_stats` of them
    // all would.
    TimingStats all;
    std::vector<uint64_t> durations;
    for (SuiteTestView& suite : project.suites) {
      suite.stats = compute_stats(suite.cases);
      for (const TestCaseView& c : suite.cases) count_case(all, durations, c.status, c.elapsed_ms);
    }
    project.stats = finish_stats(all, durations);
  }
  return report;
}

}  // namespace tolvex::report
