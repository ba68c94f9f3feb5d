#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

/// The coverage marks of one covered file in one run of the phases page, kept apart from the
/// file's source so that a file shown by many runs is written once and marked per run.
namespace tolvex::report::line_marks {

/// Line number → hit count, in ascending line order without repeats.
using LineHits = std::vector<std::pair<uint64_t, uint64_t>>;

/// One window of shown lines: its first line and one state letter per line, "c" covered,
/// "u" uncovered (measured with no hits) and "-" not measured.
struct Window {
  uint64_t first = 0;
  std::string states;
  bool operator==(const Window&) const = default;
};

/// Sorts `hits` by line and sums the counts of a repeated line; fails with "coverage counter
/// overflow" when a sum leaves the 64-bit range.
void normalise(LineHits& hits);

/// The windows of a file of `line_count` lines: each run of consecutive measured lines with
/// three lines above and below it (kept within the file), overlapping or touching windows
/// merged. Measured lines outside the file give no window.
std::vector<Window> windows(uint64_t line_count, const LineHits& hits);

/// The marks of one file in one run as the page holds them until it is written: each measured
/// line's distance from the one before and whether it was hit, in a byte or two per line.
struct Marks {
  std::string encoded;
  /// The number of measured lines, and of those with at least one hit.
  uint64_t measured = 0;
  uint64_t covered = 0;
};

/// The marks of normalised `hits`.
Marks marks_of(const LineHits& hits);

/// `windows` of the marks.
std::vector<Window> windows(uint64_t line_count, const Marks& marks);

/// The lines of a window: its first line and how many.
struct Span {
  uint64_t first = 0;
  uint64_t count = 0;
  bool operator==(const Span&) const = default;
};
/// What the phases page shows of a file in one run: the spans of `windows` of the marks and
/// their `attribute`, made without the windows' state letters.
struct Shown {
  std::vector<Span> spans;
  std::string attribute;
};
Shown shown(uint64_t line_count, const Marks& marks);
/// The steps of `marks` with every hit flag cleared: the lines they measure, alike for every
/// run that measures the same lines.
std::string measured_lines(const Marks& marks);
/// Whether `marks` measure the lines of `lines`, a `measured_lines` value.
bool measures(const Marks& marks, std::string_view lines);
/// The spans of `shown(line_count, marks)`: they depend only on the lines measured.
std::vector<Span> spans(uint64_t line_count, const Marks& marks);
/// `shown(line_count, marks)` with its spans known already, `spans(line_count, marks)` of
/// marks that measure the same lines: the runs of a repository mostly measure the same lines
/// of a file, and only their hits differ.
Shown shown(const Marks& marks, std::vector<Span> spans);
/// The windows as one attribute value: "{first}:{states}" per window, joined by ";", with
/// the states of three lines in one character of "A"-"Z", "a"-"z", "0"-"9", "+" and "/" (two
/// bits a line: covered 0, uncovered 1, not measured 2, past the window's end 3).
std::string attribute(const std::vector<Window>& windows);
/// The page script that reads such a value back: `tolvexMarkWindows(value)` gives each
/// window as `{first, states}` with one state letter per line.
std::string script();

}  // namespace tolvex::report::line_marks
