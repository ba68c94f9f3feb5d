/*
 * Maps test statuses and coverage percentages to tones, tones to terminal escape sequences and
 * HTML class names, and paints the pieces of the run's one-line summary. A status goes through
 * status_outcome before it gets a tone, so counting and colouring share one rule. Painting hangs
 * on terminal_color_enabled, which colorize_status_line checks once for the whole line and
 * colorize_cov_segment checks again on each call. The status line is painted by exact text
 * replacement of counts rebuilt from the snapshot, so the texts built here must match the line's
 * own wording.
 */
#include "tool/report/theme.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>

#include "common/env.hpp"
#include "tool/report/coverage_cell.hpp"
#include "tool/report/model.hpp"

namespace tolvex::report {

namespace {

/// Every occurrence of `from` in `text` replaced by `to`, scanning left to right.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  // An empty pattern would match at every position without advancing, so the text is returned
  // unchanged.
  if (from.empty()) return text;
  std::string out;
  size_t pos = 0;
  while (true) {
    size_t hit = text.find(from, pos);
    if (hit == std::string::npos) break;
    out.append(text, pos, hit - pos);
    out.append(to);
    // Scanning resumes after the match, so replaced text is never rescanned and matches never
    // overlap: "aa" in "aaa" is replaced once.
    pos = hit + from.size();
  }
  out.append(text, pos, std::string::npos);
  return out;
}

std::string replace_first(std::string text, std::string_view from, std::string_view to) {
  size_t hit = text.find(from);
  if (hit != std::string::npos) text.replace(hit, from.size(), to);
  return text;
}

}  // namespace

std::string_view ansi_sequence(Tone tone) {
  switch (tone) {
    case Tone::Ok:
      return "\x1b[32m";
    case Tone::Skip:
    case Tone::Uncovered:
    case Tone::Low:
      return "\x1b[33m";
    case Tone::Fail:
      return "\x1b[31m";
    case Tone::Covered:
      return "\x1b[94m";
    case Tone::Neutral:
      return "";
  }
  // Reached only by a value outside the enumerators.
  return "";
}

std::string_view html_class(Tone tone) {
  switch (tone) {
    case Tone::Ok:
      return "ok";
    case Tone::Skip:
      return "skip";
    case Tone::Fail:
      return "fail";
    case Tone::Covered:
      return "covered";
    case Tone::Uncovered:
      return "uncovered";
    case Tone::Low:
      return "low";
    case Tone::Neutral:
      return "neutral";
  }
  return "neutral";
}

Outcome status_outcome(std::string_view status) {
  // Exact, case-sensitive comparison: "Ok" or "ok " is a failure.
  if (status == "ok" || status == "OK") return Outcome::Passed;
  if (status == "skipped") return Outcome::Skipped;
  return Outcome::Failed;
}

Tone status_accent(std::string_view status) {
  switch (status_outcome(status)) {
    case Outcome::Passed:
      return Tone::Ok;
    case Outcome::Skipped:
      return Tone::Skip;
    case Outcome::Failed:
      break;
  }
  return Tone::Fail;
}

Tone coverage_tone(double percent) {
  // NaN is tested first because NaN < 50.0 is false and would otherwise give Ok.
  if (std::isnan(percent)) return Tone::Neutral;
  return percent < 50.0 ? Tone::Low : Tone::Ok;
}

bool terminal_color_enabled() {
  // Set at all, whatever bytes its value holds.
  if (common::env::is_set("NO_COLOR")) return false;
  return isatty(STDOUT_FILENO) == 1;
}

std::string paint_when(bool enabled, std::string_view text, Tone tone) {
  if (!enabled) return std::string(text);
  std::string out(ansi_sequence(tone));
  out.append(text);
  out.append(kResetSequence);
  return out;
}

std::string colorize_cov_segment(std::string_view line, std::string_view label, double percent) {
  size_t at = line.find(label);
  if (at == std::string_view::npos) return std::string(line);
  size_t start = at + label.size();
  // The value runs to the next space or the line's end: in "all:45.0% unit:-" it is "45.0%".
  size_t end = line.find(' ', start);
  if (end == std::string_view::npos) end = line.size();
  std::string_view value = line.substr(start, end - start);
  if (value == "-") return std::string(line);
  std::string out(line.substr(0, start));
  out += paint_when(terminal_color_enabled(), value, coverage_tone(percent));
  out.append(line.substr(end));
  return out;
}

std::string colorize_status_line(std::string_view line, const ReportSnapshot& snapshot) {
  if (!terminal_color_enabled()) return std::string(line);
  // Colour was checked above, so every piece below is painted without asking again.
  const bool on = true;
  std::string out(line);

  std::string head = fmt::format("tolvex-test {}", snapshot.ok ? "OK" : "FAIL");
  // Only the first occurrence of the head is painted.
  out = replace_first(std::move(out), head,
                      paint_when(on, head, snapshot.ok ? Tone::Ok : Tone::Fail));

  if (snapshot.tests_skipped != 0) {
    std::string skip = fmt::format("skip:{}", snapshot.tests_skipped);
    out = replace_all(std::move(out), skip, paint_when(on, skip, Tone::Skip));
  }

  if (snapshot.packages_failed != 0) {
    std::string fail = fmt::format("fail:{}", snapshot.packages_failed);
    std::string pkg_head =
        fmt::format("pkg {}/{} fail:", snapshot.packages_passed, snapshot.packages_total);
    // In the "pkg P/T fail:N" form only the count right after the package numbers is painted, by
    // replacing the whole phrase: "pkg 1/2 fail:1" becomes "pkg 1/2 " followed by the red
    // "fail:1". Without that phrase every "fail:N" is painted.
    if (out.find(pkg_head) != std::string::npos) {
      std::string whole =
          fmt::format("pkg {}/{} {}", snapshot.packages_passed, snapshot.packages_total, fail);
      std::string painted = fmt::format("pkg {}/{} {}", snapshot.packages_passed,
                                        snapshot.packages_total, paint_when(on, fail, Tone::Fail));
      out = replace_all(std::move(out), whole, painted);
    } else {
      out = replace_all(std::move(out), fail, paint_when(on, fail, Tone::Fail));
    }
  }

  if (snapshot.tests_failed != 0) {
    std::string fail = fmt::format("fail:{}", snapshot.tests_failed);
    // Test failures paint every "fail:N" carrying their own count.
    out = replace_all(std::move(out), fail, paint_when(on, fail, Tone::Fail));
  }

  if (snapshot.coverage_enabled) {
    // The unit and integration segments are painted only when the snapshot holds that kind's
    // coverage; the diff segment takes the changed lines' merged percentage.
    out = colorize_cov_segment(out, "all:", line_percent(snapshot.coverage.merged));
    if (snapshot.coverage.unit) {
      out = colorize_cov_segment(out, " unit:", line_percent(*snapshot.coverage.unit));
    }
    if (snapshot.coverage.integration) {
      out = colorize_cov_segment(out, " it:", line_percent(*snapshot.coverage.integration));
    }
    out = colorize_cov_segment(out, " diff:", line_percent(snapshot.changed_coverage.merged));
  }
  return out;
}

}  // namespace tolvex::report
