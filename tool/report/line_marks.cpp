#include "tool/report/line_marks.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "common/error.hpp"
#include "common/line_steps.hpp"

// Built in unchanged from the file beside this one (cmake/embed_asset.cmake).
namespace tolvex::report::embedded {
// Reads an attribute of windows back into each window's state letters.
extern const std::string_view tool_report_line_marks_js;
}  // namespace tolvex::report::embedded

namespace tolvex::report::line_marks {

void normalise(LineHits& hits) {
  if (!std::is_sorted(hits.begin(), hits.end(),
                      [](const auto& a, const auto& b) { return a.first < b.first; })) {
    std::stable_sort(hits.begin(), hits.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
  }
  size_t out = 0;
  for (size_t i = 0; i < hits.size(); ++i) {
    if (out > 0 && hits[out - 1].first == hits[i].first) {
      uint64_t& sum = hits[out - 1].second;
      if (sum > UINT64_MAX - hits[i].second) throw common::Error("coverage counter overflow");
      sum += hits[i].second;
    } else {
      hits[out++] = hits[i];
    }
  }
  hits.resize(out);
}

namespace {

std::vector<Span> spans_of(uint64_t line_count, const LineHits& hits) {
  std::vector<std::pair<uint64_t, uint64_t>> spans;
  size_t i = 0;
  while (i < hits.size() && hits[i].first < 1) ++i;
  while (i < hits.size() && hits[i].first <= line_count) {
    size_t j = i;
    while (j + 1 < hits.size() && hits[j + 1].first == hits[j].first + 1 &&
           hits[j + 1].first <= line_count) {
      ++j;
    }
    uint64_t start = hits[i].first > 3 ? hits[i].first - 3 : 1;
    uint64_t end = std::min(line_count, hits[j].first + 3);
    if (!spans.empty() && start <= spans.back().second + 1) {
      spans.back().second = std::max(spans.back().second, end);
    } else {
      spans.emplace_back(start, end);
    }
    i = j + 1;
  }
  std::vector<Span> out;
  out.reserve(spans.size());
  for (const auto& [start, end] : spans) out.push_back({start, end - start + 1});
  return out;
}

// Three lines to a character: two bits a line, the state's place in STATES, or 3 past a
// window's last line. The page's script (line_marks.js) spells both out as they stand here.
constexpr std::string_view STATES = "cu-";
constexpr std::string_view DIGITS =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr unsigned PAST_END = 3;

// A state letter's place in STATES, looked up by the letter.
constexpr auto PLACE = [] {
  std::array<unsigned char, 256> table{};
  for (size_t i = 0; i < STATES.size(); ++i) {
    table[static_cast<unsigned char>(STATES[i])] = static_cast<unsigned char>(i);
  }
  return table;
}();

/// Appends one window, "{first}:" and the places of its lines in STATES three to a
/// character; `places` holds them, followed by PAST_END up to a multiple of three.
void append_window(std::string& out, uint64_t first, const std::vector<unsigned char>& places) {
  if (!out.empty()) out += ';';
  out += fmt::format_int(first).c_str();
  out += ':';
  for (size_t at = 0; at + 2 < places.size(); at += 3) {
    out += DIGITS[places[at] << 4 | places[at + 1] << 2 | places[at + 2]];
  }
}

/// `count` places of lines not measured, then PAST_END up to a multiple of three, in a buffer
/// each thread keeps.
std::vector<unsigned char>& unmeasured_places(uint64_t count) {
  thread_local std::vector<unsigned char> places;
  places.assign(count, PLACE['-']);
  places.resize((count + 2) / 3 * 3, PAST_END);
  return places;
}

/// The places of the lines of `span` (`unmeasured_places` with the measured ones set), `at`
/// walking `hits`, sorted by line, across spans that ascend.
std::vector<unsigned char>& span_places(const LineHits& hits, size_t& at, const Span& span) {
  std::vector<unsigned char>& places = unmeasured_places(span.count);
  while (at < hits.size() && hits[at].first < span.first) ++at;
  for (; at < hits.size() && hits[at].first < span.first + span.count; ++at) {
    places[hits[at].first - span.first] = hits[at].second > 0 ? PLACE['c'] : PLACE['u'];
  }
  return places;
}

/// Decodes `marks` into a buffer each thread keeps: the phases page asks this of every file of
/// every run.
const LineHits& decoded(const Marks& marks) {
  thread_local LineHits hits;
  hits.clear();
  hits.reserve(marks.measured);
  uint64_t line = 0;
  for (size_t at = 0; at < marks.encoded.size();) {
    common::line_steps::Step step = common::line_steps::next(marks.encoded, at);
    line += step.step;
    hits.emplace_back(line, step.flag ? 1 : 0);
  }
  return hits;
}

}  // namespace

std::vector<Window> windows(uint64_t line_count, const LineHits& hits) {
  // Spans of lines first, then the state letters in one walk over both.
  std::vector<Window> out;
  size_t at = 0;
  for (const Span& span : spans_of(line_count, hits)) {
    const std::vector<unsigned char>& places = span_places(hits, at, span);
    Window window{span.first, std::string()};
    window.states.reserve(span.count);
    for (uint64_t k = 0; k < span.count; ++k) window.states += STATES[places[k]];
    out.push_back(std::move(window));
  }
  return out;
}

// Each line is one step from the line before, flagged when the line was hit.
Marks marks_of(const LineHits& hits) {
  Marks marks;
  // Lines fewer than 64 apart, as nearly all are, take one byte each, written in place: the
  // import marks every source of every run.
  bool short_steps = true;
  uint64_t before = 0;
  for (const auto& [line, hit] : hits) {
    short_steps = short_steps && line - before < 0x40;
    before = line;
  }
  if (short_steps) {
    marks.encoded.resize(hits.size());
    char* out = marks.encoded.data();
    before = 0;
    for (const auto& [line, hit] : hits) {
      *out++ = static_cast<char>((hit > 0 ? 0x40 : 0) | (line - before));
      before = line;
      marks.covered += hit > 0 ? 1 : 0;
    }
    marks.measured = hits.size();
    return marks;
  }
  marks.encoded.reserve(hits.size());
  uint64_t last = 0;
  for (const auto& [line, hit] : hits) {
    common::line_steps::append(marks.encoded, line - last, hit > 0);
    last = line;
    marks.covered += hit > 0 ? 1 : 0;
  }
  marks.measured = hits.size();
  return marks;
}

std::vector<Window> windows(uint64_t line_count, const Marks& marks) {
  return windows(line_count, decoded(marks));
}

std::string attribute(const std::vector<Window>& windows) {
  size_t size = 0;
  for (const Window& window : windows) size += 22 + window.states.size() / 3;
  std::string out;
  out.reserve(size);
  for (const Window& window : windows) {
    std::vector<unsigned char>& places = unmeasured_places(window.states.size());
    for (size_t k = 0; k < window.states.size(); ++k) {
      places[k] = PLACE[static_cast<unsigned char>(window.states[k])];
    }
    append_window(out, window.first, places);
  }
  return out;
}

Shown shown(uint64_t line_count, const Marks& marks) {
  const LineHits& hits = decoded(marks);
  Shown out;
  out.spans = spans_of(line_count, hits);
  size_t size = 0;
  for (const Span& span : out.spans) size += 22 + span.count / 3;
  out.attribute.reserve(size);
  size_t at = 0;
  for (const Span& span : out.spans) {
    append_window(out.attribute, span.first, span_places(hits, at, span));
  }
  return out;
}

std::string measured_lines(const Marks& marks) {
  std::string out = marks.encoded;
  common::line_steps::for_each_step_start(out, [&](size_t i) {
    out[i] = static_cast<char>(static_cast<uint8_t>(out[i]) & ~common::line_steps::kFlagBit);
  });
  return out;
}

bool measures(const Marks& marks, std::string_view lines) {
  const std::string& bytes = marks.encoded;
  if (bytes.size() != lines.size()) return false;
  // A step's first byte holds its flag; the bytes that follow it, marked by bit 7 of the byte
  // before, hold only its bits.
  bool start = true;
  for (size_t i = 0; i < bytes.size(); ++i) {
    auto byte = static_cast<uint8_t>(bytes[i]);
    const auto held = static_cast<uint8_t>(lines[i]);
    const bool next_start = (byte & 0x80) == 0;
    if (start) byte = static_cast<uint8_t>(byte & ~common::line_steps::kFlagBit);
    if (byte != held) return false;
    start = next_start;
  }
  return true;
}

std::vector<Span> spans(uint64_t line_count, const Marks& marks) {
  return spans_of(line_count, decoded(marks));
}

Shown shown(const Marks& marks, std::vector<Span> spans) {
  Shown out;
  out.spans = std::move(spans);
  size_t size = 0;
  for (const Span& span : out.spans) size += 22 + span.count / 3;
  out.attribute.reserve(size);
  // The measured lines are walked once across the spans, as `span_places` walks them decoded.
  const std::string& bytes = marks.encoded;
  size_t at = 0;
  uint64_t line = 0;
  bool hit = false;
  bool more = true;
  auto advance = [&] {
    if (at >= bytes.size()) {
      more = false;
      return;
    }
    common::line_steps::Step step = common::line_steps::next(bytes, at);
    line += step.step;
    hit = step.flag;
  };
  advance();
  for (const Span& span : out.spans) {
    std::vector<unsigned char>& places = unmeasured_places(span.count);
    while (more && line < span.first) advance();
    for (; more && line < span.first + span.count; advance()) {
      places[line - span.first] = hit ? PLACE['c'] : PLACE['u'];
    }
    append_window(out.attribute, span.first, places);
  }
  return out;
}

std::string script() { return std::string(embedded::tool_report_line_marks_js); }

}  // namespace tolvex::report::line_marks
