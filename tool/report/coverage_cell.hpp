#pragma once

#include "common/report_shell.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tool/coverage.hpp"
#include "tool/report/theme.hpp"

namespace tolvex::report {

/// hit ÷ found × 100 in 64-bit floating point; 0 when nothing was found.
double percent_of(uint64_t hit, uint64_t found);
/// The line percentage of a summary (0 when it found no lines).
double line_percent(const CoverageSummary& summary);
/// A percentage with one decimal and "%" ("80.0%"), an exact half rounded to the even
/// neighbour.
std::string percent_text(double percent);
/// The share of the tests run that passed, in whole percent ("83%"), or "-" when none ran.
/// While any test failed it is rounded down, so a failing run never reads 100%.
std::string pass_rate_text(uint64_t tests_run, uint64_t tests_failed);

/// The compact lines cell "hit/found·hit c·uncovered u·percent" ("80/100·80c·20u·80.0%"); a
/// summary without lines gives "0/0·0c·0u·0.0%".
std::string format_lines_summary(const CoverageSummary& summary);
/// The compact functions cell "hit/found·percent" ("3/4·75.0%"); "-" when absent or no
/// function was found.
std::string format_fn_cell(const std::optional<CoverageSummary>& summary);
/// The lines cell with its percentage painted in its coverage tone when the terminal gets
/// colour; "-" when absent or no line was found.
std::string format_lines_cell_colored(const std::optional<CoverageSummary>& summary);
/// The functions cell with its percentage painted like the lines cell; "-" as
/// `format_fn_cell`.
std::string format_fn_cell_colored(const std::optional<CoverageSummary>& summary);

/// The page shell's escape: "&", "<", ">" and the double quote; the single quote stays.
using common::html_escape;
/// `<span class="{tone class}">{escaped text}</span>`.
std::string span_accent(std::string_view text, Tone tone);
/// The HTML lines cell: hit/found, covered and uncovered counts and the painted percentage;
/// "-" when absent or no line was found.
std::string lines_cell_html(const std::optional<CoverageSummary>& summary);
/// The HTML functions cell: hit/found and the painted percentage; "-" when absent or no
/// function was found.
std::string fn_cell_html(const std::optional<CoverageSummary>& summary);

}  // namespace tolvex::report
