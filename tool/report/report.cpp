/*
 * Reads package coverage from LCOV files, turns a report snapshot into terminal lines and prints
 * them. The unit and integration files are read as optional summaries, and the merged file only
 * when it exists, through an LcovCache when one is given. A file that exists but does not read
 * counts as zeros. aggregate_report_lines chooses between a verbose layout and a table layout, and
 * print_aggregate_report joins the lines into one buffer, built in parallel, for a single write to
 * stdout.
 */
#include "tool/report/report.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "common/parallel.hpp"
#include "tool/report/model.hpp"
#include "tool/report/terminal.hpp"
#include "tool/report/theme.hpp"

namespace tolvex::report {

namespace {

// Returns false both when the file is missing and when its status cannot be read, so callers treat
// the two alike as absent.
bool metadata_readable(const stdfs::path& path) {
  std::error_code ec;
  stdfs::file_status status = stdfs::status(path, ec);
  return !ec && stdfs::exists(status);
}

// The summary of an LCOV file through `cache`, or read afresh without one; zeros when the
// file does not read.
CoverageSummary summary_or_zeros(LcovCache* cache, const stdfs::path& path,
                                 const CoverageIgnore& ignore) {
  // Any exception from reading or parsing becomes an all-zero summary, so one bad file does not
  // stop the report.
  try {
    return cache ? cache->summary(path, ignore) : summary_for_lcov(path, ignore);
  } catch (...) {
    return {};
  }
}

std::optional<CoverageSummary> optional_summary(LcovCache* cache, const stdfs::path& path,
                                                const CoverageIgnore& ignore) {
  // A missing file gives no summary, while a file that is present but does not read gives zeros,
  // so the two stay apart.
  if (!metadata_readable(path)) return std::nullopt;
  return summary_or_zeros(cache, path, ignore);
}

PackageCoverage package_coverage(LcovCache* cache, const CoveragePaths& paths,
                                 std::string_view package, const CoverageIgnore& ignore) {
  PackageCoverage coverage;
  coverage.unit = optional_summary(cache, paths.kind_lcov_file(package, TestKind::Unit), ignore);
  coverage.integration =
      optional_summary(cache, paths.kind_lcov_file(package, TestKind::Integration), ignore);
  stdfs::path merged = paths.package_lcov_file(package);
  // Without the merged file, coverage.merged keeps its default.
  if (metadata_readable(merged)) coverage.merged = summary_or_zeros(cache, merged, ignore);
  return coverage;
}

}  // namespace

PackageCoverage package_coverage_from_paths(const CoveragePaths& paths, std::string_view package,
                                            const CoverageIgnore& ignore) {
  return package_coverage(nullptr, paths, package, ignore);
}

PackageCoverage package_coverage_from_paths(LcovCache& cache, const CoveragePaths& paths,
                                            std::string_view package,
                                            const CoverageIgnore& ignore) {
  return package_coverage(&cache, paths, package, ignore);
}

std::vector<std::string> aggregate_report_lines(const ReportSnapshot& snapshot, bool color,
                                                bool verbose) {
  std::vector<std::string> lines;
  const auto& views = snapshot.tests.projects;
  // Verbose output replaces the tables entirely and returns early; with no test views it falls
  // back to the table layout.
  if (verbose && !views.empty()) {
    lines.emplace_back();
    for (std::string& line : format_verbose_lines(views, color)) lines.push_back(std::move(line));
    if (!snapshot.html_path.empty()) {
      lines.push_back(format_verbose_report_path(snapshot.html_path));
    }
    lines.emplace_back();
    return lines;
  }
  const std::string rule(200, '-');
  lines.emplace_back();
  // The status line is cut to the width of the 200-dash rule.
  std::string status = format_status_line(snapshot, 200);
  lines.push_back(color ? colorize_status_line(status, snapshot) : status);
  if (!snapshot.html_path.empty()) lines.push_back(format_report_path_line(snapshot.html_path));
  lines.emplace_back();
  lines.emplace_back("projects");
  lines.push_back(rule);
  lines.push_back(format_projects_header());
  lines.push_back(rule);
  for (const ProjectReport& project : snapshot.projects) {
    lines.push_back(format_project_row(project, color));
  }
  // The footer with totals appears only when coverage was measured.
  if (snapshot.coverage_enabled) {
    lines.push_back(rule);
    lines.push_back(format_projects_footer(snapshot, color));
  }
  if (!views.empty()) {
    lines.emplace_back();
    lines.emplace_back("tests");
    for (std::string& line : format_grouped_test_lines(views, color)) {
      lines.push_back(std::move(line));
    }
    lines.emplace_back();
    lines.emplace_back("vorn");
    for (std::string& line : format_vorn_report_lines(views, color)) {
      lines.push_back(std::move(line));
    }
  } else if (!snapshot.integration_rows.empty()) {
    lines.emplace_back();
    lines.emplace_back("tests");
    lines.push_back(rule);
    lines.push_back(format_integration_header());
    lines.push_back(rule);
    for (const IntegrationRow& row : snapshot.integration_rows) {
      lines.push_back(format_integration_row(row, color));
    }
  }
  lines.emplace_back();
  return lines;
}

void print_aggregate_report(const ReportSnapshot& snapshot, bool color_allowed, bool verbose) {
  bool color = color_allowed && terminal_color_enabled();
  std::vector<std::string> lines = aggregate_report_lines(snapshot, color, verbose);
  // A large run has a line per test: the lines are copied into their places on all cores.
  std::vector<size_t> at(lines.size() + 1, 0);
  for (size_t i = 0; i < lines.size(); ++i) at[i + 1] = at[i] + lines[i].size() + 1;
  // The buffer starts filled with newlines, so the copies only write the text and every line's
  // terminator is already in place.
  std::string out(at.back(), '\n');
  constexpr size_t kPart = 1024;
  // The lines are split into parts of 1024, rounded up, and each part writes its own disjoint
  // range of out, so no lock is needed; 2500 lines make 3 parts.
  common::parallel::in_parallel((lines.size() + kPart - 1) / kPart, [&](size_t part) {
    for (size_t i = part * kPart; i < std::min(lines.size(), (part + 1) * kPart); ++i) {
      lines[i].copy(out.data() + at[i], lines[i].size());
    }
  });
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
}

}  // namespace tolvex::report
