#include "tool/report/line_marks.hpp"

#include <algorithm>

#include "common/error.hpp"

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

std::vector<Window> windows(uint64_t line_count, const LineHits& hits) {
  // Spans of lines first, then the state letters in one walk over both.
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
  std::vector<Window> out;
  size_t at = 0;
  for (const auto& [start, end] : spans) {
    Window window{start, std::string()};
    window.states.reserve(end - start + 1);
    for (uint64_t line = start; line <= end; ++line) {
      while (at < hits.size() && hits[at].first < line) ++at;
      bool measured = at < hits.size() && hits[at].first == line;
      window.states += !measured ? '-' : hits[at].second > 0 ? 'c' : 'u';
    }
    out.push_back(std::move(window));
  }
  return out;
}

// Each line is one to ten bytes: the first holds whether the line was hit (bit 6), the low six
// bits of its distance from the line before and, in bit 7, whether more bytes follow; each
// further byte holds seven more bits of the distance.
Marks marks_of(const LineHits& hits) {
  Marks marks;
  marks.encoded.reserve(hits.size());
  uint64_t last = 0;
  for (const auto& [line, hit] : hits) {
    uint64_t step = line - last;
    last = line;
    marks.covered += hit > 0 ? 1 : 0;
    char covered = hit > 0 ? 0x40 : 0;
    uint8_t low = step & 0x3F;
    step >>= 6;
    marks.encoded += static_cast<char>(covered | low | (step ? 0x80 : 0));
    while (step) {
      uint8_t seven = step & 0x7F;
      step >>= 7;
      marks.encoded += static_cast<char>(seven | (step ? 0x80 : 0));
    }
  }
  marks.measured = hits.size();
  return marks;
}

std::vector<Window> windows(uint64_t line_count, const Marks& marks) {
  LineHits hits;
  hits.reserve(marks.measured);
  uint64_t line = 0;
  const std::string& bytes = marks.encoded;
  for (size_t at = 0; at < bytes.size();) {
    auto byte = static_cast<uint8_t>(bytes[at++]);
    uint64_t covered = (byte & 0x40) ? 1 : 0;
    uint64_t step = byte & 0x3F;
    for (int shift = 6; (byte & 0x80) && at < bytes.size(); shift += 7) {
      byte = static_cast<uint8_t>(bytes[at++]);
      step |= static_cast<uint64_t>(byte & 0x7F) << shift;
    }
    line += step;
    hits.emplace_back(line, covered);
  }
  return windows(line_count, hits);
}

std::string attribute(const std::vector<Window>& windows) {
  std::string out;
  for (const Window& window : windows) {
    if (!out.empty()) out += ';';
    out += std::to_string(window.first);
    out += ':';
    out += window.states;
  }
  return out;
}

uint64_t covered_count(const LineHits& hits) {
  uint64_t count = 0;
  for (const auto& [line, hit] : hits) count += hit > 0 ? 1 : 0;
  return count;
}

}  // namespace tolvex::report::line_marks
