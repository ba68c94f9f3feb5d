#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tool/coverage.hpp"
#include "tool/coverage_ignore.hpp"

namespace tolvex::report {

struct ReportSnapshot;

/// The coverage of one package, or summed over a whole run or over its changed files: the unit
/// and integration phases each present only when their LCOV file exists, and all phases
/// together (zeros when there is none).
struct PackageCoverage {
  std::optional<CoverageSummary> unit;
  std::optional<CoverageSummary> integration;
  CoverageSummary merged;
  bool operator==(const PackageCoverage&) const = default;
};

/// One package's result of a run, as the phase loop hands it to the reports.
struct ProjectRunResult {
  /// Project key.
  std::string project;
  /// Package key.
  std::string package;
  /// Every phase the package ran ended with a saved, successful response.
  bool passed = false;
  /// The package's coverage (`package_coverage_from_paths`).
  PackageCoverage coverage;
  bool operator==(const ProjectRunResult&) const = default;
};

/// The coverage of `package` from its LCOV files in the project's coverage directory: unit and
/// integration present only when their "{package}-{kind}.lcov" exists, merged from
/// "{package}.lcov" (zeros when missing). A file that exists but does not read counts as zeros.
/// Never fails.
PackageCoverage package_coverage_from_paths(const CoveragePaths& paths, std::string_view package,
                                            const CoverageIgnore& ignore);
/// `package_coverage_from_paths` over the run's parsed files.
PackageCoverage package_coverage_from_paths(LcovCache& cache, const CoveragePaths& paths,
                                            std::string_view package, const CoverageIgnore& ignore);

/// The lines of the terminal summary of one run (each printed followed by a line feed): the
/// verbose listing when `verbose` and the run has test views, otherwise the status line, the
/// package table and the test lines. `color` is the already decided colour flag.
std::vector<std::string> aggregate_report_lines(const ReportSnapshot& snapshot, bool color,
                                                bool verbose);

/// Prints the terminal summary of one run to standard output. Colour is used only when
/// `color_allowed`, `NO_COLOR` is unset and standard output is a terminal. Cannot fail.
void print_aggregate_report(const ReportSnapshot& snapshot, bool color_allowed, bool verbose);

}  // namespace tolvex::report
