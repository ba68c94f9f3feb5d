#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tolvex::report {

struct ReportSnapshot;

/// The report palette: every status and coverage value the reports colour takes one of these
/// tones, shown as an ANSI colour in the terminal and as a class name in HTML.
enum class Tone : uint8_t {
  Ok = 0,
  Skip = 1,
  Fail = 2,
  Covered = 3,
  Uncovered = 4,
  Low = 5,
  Neutral = 6,
};

/// ESC "[0m", which ends every painted text.
inline constexpr std::string_view kResetSequence = "\x1b[0m";

/// The tone's terminal escape sequence (empty for `Neutral`; `Uncovered` and `Low` share the
/// yellow of `Skip`).
std::string_view ansi_sequence(Tone tone);
/// The tone's HTML class name ("ok", "skip", "fail", "covered", "uncovered", "low",
/// "neutral").
std::string_view html_class(Tone tone);

/// How a test's status text counts in every total, mark and filter of the reports.
enum class Outcome : uint8_t { Passed, Skipped, Failed };

/// Only "ok" and "OK" pass and only "skipped" is skipped; every other text ("FAIL", "fail",
/// "500", an empty text) is a failure, so a status a runner made up never counts as passed.
Outcome status_outcome(std::string_view status);

/// The tone of a status text after its outcome: passed green, skipped yellow, failed red.
Tone status_accent(std::string_view status);
/// The tone of a coverage percentage: `Neutral` for NaN, `Low` below 50, `Ok` from 50 on.
Tone coverage_tone(double percent);

/// Whether the terminal gets colour at all: `NO_COLOR` is not in the environment (any value,
/// the empty one included, switches colour off) and standard output is a terminal.
bool terminal_color_enabled();

/// `text` in the tone's colour followed by the reset sequence when `enabled`; the text itself
/// otherwise. `Neutral` adds only the reset sequence.
std::string paint_when(bool enabled, std::string_view text, Tone tone);

/// `line` with the value after the first `label` (up to the next space) painted in the
/// coverage tone of `percent`; a missing label or a "-" value leaves the line as it is.
std::string colorize_cov_segment(std::string_view line, std::string_view label, double percent);

/// The status line with its head, skip and fail counts and coverage values painted, when the
/// terminal gets colour; unchanged otherwise.
std::string colorize_status_line(std::string_view line, const ReportSnapshot& snapshot);

}  // namespace tolvex::report
