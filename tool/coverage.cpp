#include "tool/coverage.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <limits>

#include "common/error.hpp"
#include "common/fs.hpp"
#include "common/line_steps.hpp"
#include "common/lines.hpp"
#include "common/number.hpp"
#include "common/parallel.hpp"
#include "common/subprocess.hpp"
#include "common/unicode.hpp"
#include "tool/adapters/adapters.hpp"

namespace tolvex {

namespace {

void add_saturating(uint64_t& sum, uint64_t value) {
  sum = value > std::numeric_limits<uint64_t>::max() - sum ? std::numeric_limits<uint64_t>::max()
                                                           : sum + value;
}

// Calls `take` with every line of `text` of at least 3 bytes, without the line ending.
template <class F>
void for_each_line(std::string_view text, F&& take) {
  common::for_each_line(text, [&](std::string_view line) {
    if (line.size() >= 3) take(line);
  });
}

uint64_t counter(std::string_view rest) {
  return common::try_parse_u64(common::trim_unicode(rest)).value_or(0);
}

bool has_metadata(const stdfs::path& path) {
  std::error_code ec;
  (void)stdfs::status(path, ec);
  return !ec;
}

// The file's text, or nothing when it has no metadata; "read {}" when it cannot be read.
std::optional<std::string> read_lcov(const stdfs::path& path) {
  if (!has_metadata(path)) return std::nullopt;
  return common::with_context(fmt::format("read {}", common::fs::path_text(path)),
                              [&] { return common::fs::read_utf8(path); });
}

std::string with_slashes(std::string_view text) {
  std::string out(text);
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

// Calls `take(tail)` for every part of `path` that follows a "/", longest first.
template <class Take>
void for_each_tail(std::string_view path, Take&& take) {
  for (size_t at = path.find('/'); at != std::string_view::npos; at = path.find('/', at + 1)) {
    take(path.substr(at + 1));
  }
}

// Whether a source path (with "/" for "\\") is absolute: from "/", or from a drive ("C:/").
// The run's files name every source relative to the root, so a relative source path names
// that one file; only an absolute one is placed by the changed path it ends with.
bool is_absolute_source(std::string_view path) {
  return path.starts_with('/') || (path.size() >= 3 && path[1] == ':' && path[2] == '/' &&
                                   ((path[0] | 0x20) >= 'a' && (path[0] | 0x20) <= 'z'));
}

// Calls `take(tail)` for every tail under which the record path `path` (with "/" for "\\") is
// indexed beside its whole path: those of an absolute path, none of a relative one.
template <class Take>
void for_each_indexed_tail(std::string_view path, Take&& take) {
  if (is_absolute_source(path)) for_each_tail(path, take);
}

// `path` with "/" for "\\", in `buffer` only when it holds a "\\".
std::string_view slashed_view(std::string_view path, std::string& buffer) {
  if (path.find('\\') == std::string_view::npos) return path;
  buffer = with_slashes(path);
  return buffer;
}

// Calls `take(whole, key)` with every key under which a record path that
// `path_matches_changed` pairs with the changed path `path` is indexed, when record paths are
// indexed (with "/" for "\\") whole and by the tails of `for_each_indexed_tail`: the path
// among whole paths, and among tails.
template <class Take>
void for_each_match_key(std::string_view path, Take&& take) {
  std::string buffer;
  std::string_view wanted = slashed_view(path, buffer);
  take(true, wanted);
  take(false, wanted);
}

// Calls `take(key)` with every changed path (with "/" for "\\") that `path_matches_changed`
// pairs with the record path `path`: its whole path, then the tails of an absolute one.
template <class Take>
void for_each_named_key(std::string_view path, Take&& take) {
  std::string buffer;
  std::string_view named = slashed_view(path, buffer);
  take(named);
  for_each_indexed_tail(named, take);
}

bool ends_with_slash_then(std::string_view text, std::string_view tail) {
  return text.size() > tail.size() && text.ends_with(tail) &&
         text[text.size() - tail.size() - 1] == '/';
}

template <class Record>
void drop_ignored(std::vector<Record>& records, const CoverageIgnore& ignore) {
  std::erase_if(records, [&](const Record& r) { return ignore.is_ignored(r.path); });
}

}  // namespace

CoveragePaths CoveragePaths::make(const stdfs::path& run_dir, const stdfs::path& run_coverage_dir,
                                  std::string_view project) {
  // Keys come from the configuration: encoded like the adapters' directories, so that no key
  // ("..", "a/../../x") reaches outside the run.
  std::string dir = adapters::dir_name(project, "project");
  return CoveragePaths{run_dir / "targets" / dir, run_coverage_dir / dir};
}

CoveragePaths CoveragePaths::make(const RunDir& run, std::string_view project) {
  return make(run.dir, run.coverage, project);
}

void CoveragePaths::ensure_dirs() const {
  for (const auto* dir : {&targets, &coverage}) {
    common::with_context(fmt::format("create {}", common::fs::path_text(*dir)),
                         [&] { common::fs::create_dirs(*dir); });
  }
}

stdfs::path CoveragePaths::kind_lcov_file(std::string_view package, TestKind kind) const {
  return coverage /
         fmt::format("{}-{}.lcov", adapters::dir_name(package, "package"), to_string(kind));
}

stdfs::path CoveragePaths::package_lcov_file(std::string_view package) const {
  return coverage / fmt::format("{}.lcov", adapters::dir_name(package, "package"));
}

CoverageSummary& CoverageSummary::operator+=(const CoverageSummary& other) {
  add_saturating(lines_hit, other.lines_hit);
  add_saturating(lines_found, other.lines_found);
  add_saturating(functions_hit, other.functions_hit);
  add_saturating(functions_found, other.functions_found);
  return *this;
}

CoverageSummary FileCoverage::summary() const {
  return CoverageSummary{lines_hit, lines_found, functions_hit, functions_found};
}

std::vector<FileCoverage> parse_lcov_content(std::string_view text) {
  std::vector<FileCoverage> out;
  std::optional<FileCoverage> open;
  for_each_line(text, [&](std::string_view line) {
    if (line.starts_with("SF:")) {
      if (open) out.push_back(std::move(*open));
      open = FileCoverage{std::string(common::trim_unicode(line.substr(3)))};
      return;
    }
    if (!open) return;
    if (line.starts_with("LH:")) {
      open->lines_hit = counter(line.substr(3));
    } else if (line.starts_with("LF:")) {
      open->lines_found = counter(line.substr(3));
    } else if (line.starts_with("FNH:")) {
      open->functions_hit = counter(line.substr(4));
    } else if (line.starts_with("FNF:")) {
      open->functions_found = counter(line.substr(4));
    } else if (line == "end_of_record") {
      out.push_back(std::move(*open));
      open.reset();
    }
  });
  if (open) out.push_back(std::move(*open));
  return out;
}

std::vector<FileCoverage> parse_lcov_files(const stdfs::path& path) {
  auto text = read_lcov(path);
  return text ? parse_lcov_content(*text) : std::vector<FileCoverage>{};
}

CoverageSummary summary_for_lcov(const stdfs::path& path, const CoverageIgnore& ignore) {
  CoverageSummary sum;
  for (const auto& record : parse_lcov_files(path)) {
    if (!ignore.is_ignored(record.path)) sum += record.summary();
  }
  return sum;
}

bool path_matches_changed(std::string_view path, const std::vector<std::string>& changed) {
  if (changed.empty()) return false;
  std::string p = with_slashes(path);
  const bool absolute = is_absolute_source(p);
  for (const auto& entry : changed) {
    std::string c = with_slashes(entry);
    if (p == c || (absolute && ends_with_slash_then(p, c))) return true;
  }
  return false;
}

std::optional<CoverageSummary> find_file_summary(const std::vector<FileCoverage>& records,
                                                 std::string_view path) {
  std::vector<std::string> one{std::string(path)};
  for (const auto& record : records) {
    if (path_matches_changed(record.path, one)) return record.summary();
  }
  return std::nullopt;
}

CoverageSummary summary_for_files(const std::vector<FileCoverage>& records,
                                  const std::vector<std::string>& changed,
                                  const CoverageIgnore& ignore) {
  std::vector<std::string> kept;
  for (const auto& path : changed) {
    if (!ignore.is_ignored(path)) kept.push_back(path);
  }
  CoverageSummary sum;
  for (const auto& record : records) {
    if (path_matches_changed(record.path, kept)) sum += record.summary();
  }
  return sum;
}

namespace {

// One entry per kept path, sorted by path: `summaries_of(k)` gives the unit, integration and
// total summaries of `kept[k]`. A path no file measures keeps empty cells.
template <class SummariesOf>
std::vector<ChangedFileCoverage> changed_file_entries(const std::vector<std::string>& kept,
                                                      SummariesOf summaries_of) {
  std::vector<ChangedFileCoverage> out;
  for (size_t k = 0; k < kept.size(); ++k) {
    const std::string& path = kept[k];
    auto [u, i, t] = summaries_of(k);
    ChangedFileCoverage entry;
    entry.path = path;
    if (u || i || (t && t->lines_found > 0)) {
      entry.unit = u;
      entry.integration = i;
      entry.total = t.value_or(CoverageSummary{});
    }
    out.push_back(std::move(entry));
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const auto& a, const auto& b) { return a.path < b.path; });
  return out;
}

}  // namespace

std::vector<ChangedFileCoverage> file_coverage_for_project(
    const std::optional<stdfs::path>& unit, const std::optional<stdfs::path>& integration,
    const std::optional<stdfs::path>& total, const std::vector<std::string>& changed,
    const CoverageIgnore& ignore) {
  std::vector<std::string> kept;
  for (const auto& path : changed) {
    if (!ignore.is_ignored(path)) kept.push_back(path);
  }
  auto records_of = [&](const std::optional<stdfs::path>& path) {
    std::vector<FileCoverage> records;
    if (path) {
      records = parse_lcov_files(*path);
      drop_ignored(records, ignore);
    }
    return records;
  };
  auto unit_records = records_of(unit);
  auto integration_records = records_of(integration);
  auto total_records = records_of(total);

  return changed_file_entries(kept, [&](size_t k) {
    const std::string& path = kept[k];
    return std::array{find_file_summary(unit_records, path),
                      find_file_summary(integration_records, path),
                      find_file_summary(total_records, path)};
  });
}

std::vector<FileLineCoverage> parse_lcov_line_content(std::string_view text) {
  std::vector<FileLineCoverage> out;
  std::optional<FileLineCoverage> open;
  // The open record's lines as read; a line read twice keeps the last.
  std::vector<LineMap::value_type> lines;
  auto close = [&] {
    open->lines = LineMap(std::move(lines));
    lines.clear();
    out.push_back(std::move(*open));
    open.reset();
  };
  for_each_line(text, [&](std::string_view line) {
    if (line.starts_with("SF:")) {
      if (open) close();
      open = FileLineCoverage{std::string(common::trim_unicode(line.substr(3))), {}};
      return;
    }
    if (!open) return;
    if (line.starts_with("DA:")) {
      std::string_view rest = line.substr(3);
      size_t comma = rest.find(',');
      if (comma == std::string_view::npos) return;
      auto number = common::try_parse_u32(common::trim_unicode(rest.substr(0, comma)));
      if (!number) return;
      auto count = common::try_parse_u64(common::trim_unicode(rest.substr(comma + 1)));
      lines.emplace_back(*number, count && *count > 0);
    } else if (line == "end_of_record") {
      close();
    }
  });
  if (open) close();
  return out;
}

std::vector<FileLineCoverage> parse_lcov_line_coverage(const stdfs::path& path) {
  auto text = read_lcov(path);
  return text ? parse_lcov_line_content(*text) : std::vector<FileLineCoverage>{};
}

void LineStates::add(uint32_t line, bool covered) {
  const uint8_t state = covered ? 2 : 1;
  if (line < dense_.size()) {
    uint8_t& held = dense_[line];
    if (held == 0) ++held_;
    held = std::max(held, state);
    return;
  }
  // Below this many numbers a source takes its bytes whatever its lines; beyond, a byte per
  // number is kept only while the numbers stay within a few times the lines held.
  constexpr size_t kFloor = size_t{1} << 16;
  const size_t wanted = size_t{line} + 1;
  const size_t allowed = std::max(kFloor, 8 * (held_ + beyond_.size() + 1));
  if (wanted > allowed) {
    auto [it, inserted] = beyond_.try_emplace(line, covered);
    if (!inserted) it->second = it->second || covered;
    return;
  }
  constexpr size_t kNumbers = size_t{UINT32_MAX} + 1;
  dense_.resize(std::min({allowed, std::max(wanted, 2 * dense_.size()), kNumbers}), 0);
  // The lines kept beyond the old end that now fall inside move in.
  auto inside = dense_.size() == kNumbers
                    ? beyond_.end()
                    : beyond_.lower_bound(static_cast<uint32_t>(dense_.size()));
  for (auto it = beyond_.begin(); it != inside; ++it) {
    dense_[it->first] = it->second ? 2 : 1;
    ++held_;
  }
  beyond_.erase(beyond_.begin(), inside);
  uint8_t& held = dense_[line];
  if (held == 0) ++held_;
  held = std::max(held, state);
}

LineMap::LineMap(std::vector<value_type> lines) : lines_(std::move(lines)) {
  // Lines that ascend already, as a record's mostly do, are kept as they came.
  auto out_of_order = [](const value_type& a, const value_type& b) { return a.first >= b.first; };
  if (std::adjacent_find(lines_.begin(), lines_.end(), out_of_order) == lines_.end()) return;
  // Sorted by line with the given order kept among equal lines, so the last of each is kept.
  std::stable_sort(lines_.begin(), lines_.end(),
                   [](const value_type& a, const value_type& b) { return a.first < b.first; });
  auto kept = lines_.begin();
  for (auto it = lines_.begin(); it != lines_.end(); ++it) {
    if (std::next(it) != lines_.end() && std::next(it)->first == it->first) continue;
    *kept++ = *it;
  }
  lines_.erase(kept, lines_.end());
}

LineMap::const_iterator LineMap::find(uint32_t line) const {
  auto it = std::lower_bound(lines_.begin(), lines_.end(), line,
                             [](const value_type& entry, uint32_t l) { return entry.first < l; });
  return it != lines_.end() && it->first == line ? it : lines_.end();
}

LineMap LineStates::map() const {
  LineMap out;
  out.lines_.reserve(held_ + beyond_.size());
  for (size_t line = 0; line < dense_.size(); ++line) {
    if (dense_[line] != 0) out.lines_.emplace_back(static_cast<uint32_t>(line), dense_[line] == 2);
  }
  out.lines_.insert(out.lines_.end(), beyond_.begin(), beyond_.end());
  return out;
}

LineMap merge_line_coverage_maps(const LineMap& first, const LineMap& second) {
  LineMap out;
  out.lines_.reserve(first.size() + second.size());
  auto a = first.lines_.begin();
  auto b = second.lines_.begin();
  while (a != first.lines_.end() || b != second.lines_.end()) {
    if (b == second.lines_.end() || (a != first.lines_.end() && a->first < b->first)) {
      out.lines_.push_back(*a++);
    } else if (a == first.lines_.end() || b->first < a->first) {
      out.lines_.push_back(*b++);
    } else {
      out.lines_.emplace_back(a->first, a->second || b->second);
      ++a;
      ++b;
    }
  }
  return out;
}

LineMap line_coverage_for_path(const std::vector<FileLineCoverage>& records,
                               std::string_view path) {
  std::vector<std::string> one{std::string(path)};
  LineMap out;
  for (const auto& record : records) {
    if (path_matches_changed(record.path, one)) out = merge_line_coverage_maps(out, record.lines);
  }
  return out;
}

LineMap merge_line_coverage_from_lcovs(const std::optional<stdfs::path>& first,
                                       const std::optional<stdfs::path>& second,
                                       const std::optional<stdfs::path>& third,
                                       std::string_view source, const CoverageIgnore& ignore) {
  LineMap out;
  for (const auto* slot : {&first, &second, &third}) {
    if (!*slot) continue;
    auto records = parse_lcov_line_coverage(**slot);
    drop_ignored(records, ignore);
    out = merge_line_coverage_maps(out, line_coverage_for_path(records, source));
  }
  return out;
}

LineMap merge_line_coverage_for_project_file(const stdfs::path& run_coverage_dir,
                                             std::string_view project,
                                             const std::vector<std::string>& packages,
                                             std::string_view source,
                                             const CoverageIgnore& ignore) {
  const CoveragePaths paths = CoveragePaths::make(stdfs::path(), run_coverage_dir, project);
  LineMap out;
  for (const auto& package : packages) {
    auto existing = [](stdfs::path p) -> std::optional<stdfs::path> {
      if (has_metadata(p)) return p;
      return std::nullopt;
    };
    auto unit = existing(paths.kind_lcov_file(package, TestKind::Unit));
    auto merged = existing(paths.package_lcov_file(package));
    out = merge_line_coverage_maps(
        out, merge_line_coverage_from_lcovs(unit, std::nullopt, merged, source, ignore));
  }
  return out;
}

ParsedLcov::ParsedLcov(std::string_view text, bool with_lines) : with_lines_(with_lines) {
  add_text(text);
  finish();
}

void ParsedLcov::add_text(std::string_view text) {
  // Each piece ends with a whole record.
  bool open = false;
  auto close = [&] { open = false; };
  auto take = [&](std::string_view line) {
    // Most lines of a record ("BRDA:", "FN:", "FNDA:", and "DA:" without line data) are none
    // of those read here: their first letter passes them over.
    if (line.empty()) return;
    const char first = line.front();
    if (first != 'S' && (!open || (first != 'L' && first != 'F' && first != 'e' &&
                                   (first != 'D' || !with_lines_)))) {
      return;
    }
    if (line.starts_with("SF:")) {
      close();
      records_->push_back(FileCoverage{std::string(common::trim_unicode(line.substr(3)))});
      open = true;
      if (with_lines_) ranges_.push_back({lines_.size(), lines_.size()});
      return;
    }
    if (!open) return;
    FileCoverage& record = records_->back();
    if (line.starts_with("LH:")) {
      record.lines_hit = counter(line.substr(3));
    } else if (line.starts_with("LF:")) {
      record.lines_found = counter(line.substr(3));
    } else if (line.starts_with("FNH:")) {
      record.functions_hit = counter(line.substr(4));
    } else if (line.starts_with("FNF:")) {
      record.functions_found = counter(line.substr(4));
    } else if (line == "end_of_record") {
      close();
    } else if (with_lines_ && line.starts_with("DA:")) {
      std::string_view rest = line.substr(3);
      size_t comma = rest.find(',');
      if (comma == std::string_view::npos) return;
      auto number = common::try_parse_u32(common::trim_unicode(rest.substr(0, comma)));
      if (!number) return;
      auto count = common::try_parse_u64(common::trim_unicode(rest.substr(comma + 1)));
      add_line(*number, count && *count > 0);
    }
  };
  for (size_t at = 0; at < text.size();) {
    // Most lines are plain "DA:" lines, read on a short way that gives what the general one
    // gives for them.
    if (open && with_lines_) {
      if (std::optional<adapters::lcov::PlainLineData> data =
              adapters::lcov::plain_line_data(text, at)) {
        if (data->line <= std::numeric_limits<uint32_t>::max()) {
          add_line(static_cast<uint32_t>(data->line), data->hits > 0);
        }
        at = data->next;
        continue;
      }
    }
    take(common::next_line(text, at));
  }
  close();
}

void ParsedLcov::finish() {
  lines_.shrink_to_fit();
  index();
}

ParsedLcov::ParsedLcov(const adapters::lcov::Records& records, bool with_lines)
    : with_lines_(with_lines) {
  records_->reserve(records.size());
  if (with_lines_) ranges_.reserve(records.size());
  for (const auto& [path, record] : records) {
    // The counters as `adapters::lcov::write` states them, and the "DA:" lines whose numbers
    // the line reader takes (32 bits).
    FileCoverage file{std::string(common::trim_unicode(path))};
    file.lines_found = record.lines.size();
    for (const auto& [line, count] : record.lines) file.lines_hit += count > 0 ? 1 : 0;
    for (const auto& function : record.functions) {
      if (!function.hits) continue;
      ++file.functions_found;
      file.functions_hit += *function.hits > 0 ? 1 : 0;
    }
    records_->push_back(std::move(file));
    if (!with_lines_) continue;
    ranges_.push_back({lines_.size(), lines_.size()});
    for (const auto& [line, count] : record.lines) {
      if (line > std::numeric_limits<uint32_t>::max()) continue;
      add_line(static_cast<uint32_t>(line), count > 0);
    }
  }
  lines_.shrink_to_fit();
  index();
}

void ParsedLcov::add_line(uint32_t line, bool covered) {
  Range& range = ranges_.back();
  if (range.end > range.begin && line <= range.last) range.ascending = false;
  common::line_steps::append(
      lines_, common::line_steps::step_of(int64_t{line} - int64_t{range.last}), covered);
  range.last = line;
  range.end = lines_.size();
}

template <class F>
void ParsedLcov::for_each_line_of(size_t i, F&& take) const {
  const Range& range = ranges_[i];
  std::string_view bytes(lines_.data(), range.end);
  int64_t line = 0;
  for (size_t at = range.begin; at < range.end;) {
    common::line_steps::Step step = common::line_steps::next(bytes, at);
    line += common::line_steps::distance_of(step.step);
    take(static_cast<uint32_t>(line), step.flag);
  }
}

void ParsedLcov::index() {
  auto made = std::make_shared<PathIndexes>();
  made->records = records_;
  const std::vector<FileCoverage>& records = *records_;
  size_t hash = records.size();
  for (size_t i = 0; i < records.size(); ++i) {
    std::string_view path = records[i].path;
    hash = hash * 31 + std::hash<std::string_view>{}(path);
    if (path.find('\\') != std::string_view::npos) {
      path = made->slashed.emplace_back(with_slashes(path));
    }
    for_each_indexed_tail(path, [&](std::string_view tail) { made->by_tail.emplace(tail, i); });
    made->by_path.emplace(path, i);
  }
  made->hash = hash;
  index_ = std::move(made);
}

bool ParsedLcov::has_paths_of(const PathIndexes& index) const {
  const std::vector<FileCoverage>& ours = *records_;
  const std::vector<FileCoverage>& theirs = *index.records;
  if (ours.size() != theirs.size()) return false;
  for (size_t i = 0; i < ours.size(); ++i) {
    if (ours[i].path != theirs[i].path) return false;
  }
  return true;
}

std::vector<size_t> ParsedLcov::matching(std::string_view path) const {
  std::vector<size_t> out;
  // Equal paths, and absolute record paths that end with "/" and the path.
  for_each_match_key(path, [&](bool whole, std::string_view key) {
    const PathIndex& map = whole ? index_->by_path : index_->by_tail;
    auto [begin, end] = map.equal_range(key);
    for (auto it = begin; it != end; ++it) out.push_back(it->second);
  });
  if (out.size() > 1) {
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
  }
  return out;
}

LineMap ParsedLcov::line_map(size_t i) const {
  if (!with_lines_ || i >= ranges_.size()) return LineMap();
  std::vector<LineMap::value_type> lines;
  for_each_line_of(i, [&](uint32_t line, bool covered) { lines.emplace_back(line, covered); });
  return LineMap(std::move(lines));
}

void ParsedLcov::merge_line_map_into(size_t i, LineStates& out) const {
  if (!with_lines_ || i >= ranges_.size()) return;
  if (!ranges_[i].ascending) {
    for (const auto& [line, covered] : line_map(i)) out.add(line, covered);
    return;
  }
  for_each_line_of(i, [&](uint32_t line, bool covered) { out.add(line, covered); });
}

void ParsedLcov::merge_line_map_into(size_t i, LineMap& out) const {
  if (!with_lines_ || i >= ranges_.size()) return;
  // A record that repeats a line keeps the last of them, as its map does.
  out = merge_line_coverage_maps(out, line_map(i));
}

const ParsedLcov* LcovCache::find(const stdfs::path& path, bool with_lines) {
  auto it = files_.find(path);
  if (it != files_.end() && (it->second->has_lines() || !with_lines)) return it->second.get();
  auto text = read_lcov(path);
  if (!text) return nullptr;
  auto parsed = std::make_unique<ParsedLcov>(*text, with_lines);
  const ParsedLcov* out = parsed.get();
  if (it != files_.end()) line_files_.clear();  // its entries may point at the file replaced
  share_index(*parsed);
  files_[path] = std::move(parsed);
  return out;
}

void LcovCache::share_index(ParsedLcov& parsed) {
  // A run's files mostly name the same sources in the same order (each package's file names
  // the workspace sources it compiles, and merges write them sorted): one index serves them.
  std::vector<std::weak_ptr<const ParsedLcov::PathIndexes>>& known = indices_[parsed.index_->hash];
  for (auto it = known.begin(); it != known.end();) {
    std::shared_ptr<const ParsedLcov::PathIndexes> index = it->lock();
    if (!index) {
      it = known.erase(it);
      continue;
    }
    if (parsed.has_paths_of(*index)) {
      parsed.index_ = std::move(index);
      return;
    }
    ++it;
  }
  known.push_back(parsed.index_);
}

void LcovCache::store(const stdfs::path& path, std::string_view text, bool with_lines) {
  // Text that is not UTF-8 does not read back (see `read_lcov`); leave it to a later read so
  // that its error stays the answer.
  line_files_.clear();  // its entries may point at the file replaced here
  if (!common::fs::is_valid_utf8(text)) {
    files_.erase(path);
    return;
  }
  store(path, std::make_unique<ParsedLcov>(text, with_lines));
}

void LcovCache::store(const stdfs::path& path, std::unique_ptr<ParsedLcov> parsed) {
  line_files_.clear();  // its entries may point at the file replaced here
  share_index(*parsed);
  files_[path] = std::move(parsed);
}

CoverageSummary LcovCache::summary(const stdfs::path& path, const CoverageIgnore& ignore) {
  CoverageSummary sum;
  const ParsedLcov* parsed = find(path);
  if (!parsed) return sum;
  for (const auto& record : parsed->records()) {
    if (!ignore.is_ignored(record.path)) sum += record.summary();
  }
  return sum;
}

ChangedLookups::ChangedLookups(const std::vector<std::string>& changed,
                               const CoverageIgnore& ignore)
    : changed_(changed), ignore_(ignore), kept_(changed.size()) {
  for (size_t i = 0; i < changed.size(); ++i) kept_[i] = !ignore.is_ignored(changed[i]);
}

const std::vector<std::vector<size_t>>& ChangedLookups::of(const ParsedLcov& parsed) {
  for (const auto& [id, found] : found_) {
    if (id == parsed.paths_id()) return found;
  }
  std::vector<std::vector<size_t>> found(changed_.size());
  for (size_t i = 0; i < changed_.size(); ++i) {
    if (kept_[i]) found[i] = parsed.matching(changed_[i]);
  }
  return found_.emplace_back(parsed.paths_id(), std::move(found)).second;
}

CoverageSummary ChangedLookups::summary(const ParsedLcov* parsed) {
  CoverageSummary sum;
  if (!parsed) return sum;
  std::vector<size_t> hit;
  for (const std::vector<size_t>& records : of(*parsed)) {
    hit.insert(hit.end(), records.begin(), records.end());
  }
  std::sort(hit.begin(), hit.end());
  hit.erase(std::unique(hit.begin(), hit.end()), hit.end());
  for (size_t i : hit) {
    const FileCoverage& record = parsed->records()[i];
    if (!ignore_.is_ignored(record.path)) sum += record.summary();
  }
  return sum;
}

std::vector<ChangedFileCoverage> ChangedLookups::files(const ParsedLcov* unit,
                                                       const ParsedLcov* integration,
                                                       const ParsedLcov* total) {
  std::vector<std::string> kept;
  std::vector<size_t> places;
  for (size_t i = 0; i < changed_.size(); ++i) {
    if (kept_[i]) {
      kept.push_back(changed_[i]);
      places.push_back(i);
    }
  }
  const std::array<const ParsedLcov*, 3> parsed{unit, integration, total};
  std::array<const std::vector<std::vector<size_t>>*, 3> found{};
  for (size_t f = 0; f < parsed.size(); ++f) {
    if (parsed[f]) found[f] = &of(*parsed[f]);
  }
  // The first record, in file order, of the path that is not ignored.
  auto first = [&](size_t f, size_t place) -> std::optional<CoverageSummary> {
    if (!parsed[f]) return std::nullopt;
    for (size_t i : (*found[f])[place]) {
      const FileCoverage& record = parsed[f]->records()[i];
      if (!ignore_.is_ignored(record.path)) return record.summary();
    }
    return std::nullopt;
  };
  return changed_file_entries(kept, [&](size_t k) {
    return std::array{first(0, places[k]), first(1, places[k]), first(2, places[k])};
  });
}

CoverageSummary summary_for_files(const ParsedLcov* parsed, const std::vector<std::string>& changed,
                                  const CoverageIgnore& ignore) {
  return ChangedLookups(changed, ignore).summary(parsed);
}

std::vector<FileCoverage> kept_records(const ParsedLcov* parsed, const CoverageIgnore& ignore) {
  std::vector<FileCoverage> kept;
  if (!parsed) return kept;
  for (const auto& record : parsed->records()) {
    if (!ignore.is_ignored(record.path)) kept.push_back(record);
  }
  return kept;
}

std::vector<ChangedFileCoverage> file_coverage_for_parsed(const ParsedLcov* unit,
                                                          const ParsedLcov* integration,
                                                          const ParsedLcov* total,
                                                          const std::vector<std::string>& changed,
                                                          const CoverageIgnore& ignore) {
  return ChangedLookups(changed, ignore).files(unit, integration, total);
}

namespace {

// The files whose line data the diff view merges for `packages` of `project`, those that
// exist: each package's unit file, then its merged file.
std::vector<stdfs::path> line_file_paths(const stdfs::path& run_coverage_dir,
                                         std::string_view project,
                                         const std::vector<std::string>& packages) {
  const CoveragePaths paths = CoveragePaths::make(stdfs::path(), run_coverage_dir, project);
  std::vector<stdfs::path> out;
  for (const auto& package : packages) {
    for (stdfs::path file :
         {paths.kind_lcov_file(package, TestKind::Unit), paths.package_lcov_file(package)}) {
      if (has_metadata(file)) out.push_back(std::move(file));
    }
  }
  return out;
}

}  // namespace

LineMap merge_line_coverage_for_project_file(LcovCache& cache, const stdfs::path& run_coverage_dir,
                                             std::string_view project,
                                             const std::vector<std::string>& packages,
                                             std::string_view source,
                                             const CoverageIgnore& ignore) {
  return cache.project_line_map(run_coverage_dir, project, packages, source, ignore);
}

const std::vector<const ParsedLcov*>& LcovCache::project_line_files(
    const stdfs::path& run_coverage_dir, std::string_view project,
    const std::vector<std::string>& packages) {
  return project_lines(run_coverage_dir, project, packages).files;
}

LineMap LcovCache::project_line_map(const stdfs::path& run_coverage_dir, std::string_view project,
                                    const std::vector<std::string>& packages,
                                    std::string_view source, const CoverageIgnore& ignore) {
  if (auto known = line_files_.find(lines_key(run_coverage_dir, project, packages));
      known != line_files_.end() && known->second.prepared_for == &ignore) {
    // An answer made ahead is handed out whole; asked for again, it is made anew.
    if (auto made = known->second.prepared.find(source); made != known->second.prepared.end()) {
      LineMap out = std::move(made->second);
      known->second.prepared.erase(made);
      return out;
    }
  }
  ProjectLines& lines = project_lines(run_coverage_dir, project, packages);
  if (!lines.indexed) {
    for (uint32_t f = 0; f < lines.files.size(); ++f) {
      const std::vector<FileCoverage>& records = lines.files[f]->records();
      for (uint32_t i = 0; i < records.size(); ++i) {
        std::string path = with_slashes(records[i].path);
        for_each_indexed_tail(path, [&](std::string_view tail) {
          auto it = lines.by_tail.find(tail);
          if (it == lines.by_tail.end()) {
            it = lines.by_tail.emplace(tail, std::vector<RecordRef>()).first;
          }
          it->second.emplace_back(f, i);
        });
        lines.by_path[std::move(path)].emplace_back(f, i);
      }
    }
    lines.indexed = true;
  }
  // The same records as each file's `matching`, file by file and in record order.
  std::vector<RecordRef> hits;
  for_each_match_key(source, [&](bool whole, std::string_view key) {
    const RefIndex& map = whole ? lines.by_path : lines.by_tail;
    auto it = map.find(key);
    if (it != map.end()) hits.insert(hits.end(), it->second.begin(), it->second.end());
  });
  std::sort(hits.begin(), hits.end());
  hits.erase(std::unique(hits.begin(), hits.end()), hits.end());
  LineMap out;
  for (auto [f, i] : hits) {
    const ParsedLcov* parsed = lines.files[f];
    if (ignore.is_ignored(parsed->records()[i].path)) continue;
    parsed->merge_line_map_into(i, out);
  }
  return out;
}

namespace {

/// The sources answers are made ahead for, each with the map it will get, and how a record's
/// path finds them (`path_matches_changed`): by the keys of `for_each_named_key`, with "/" for
/// "\\".
struct SourceTargets {
  using Indices =
      std::unordered_map<std::string, std::vector<uint32_t>, common::TextHash, std::equal_to<>>;
  std::unordered_map<std::string, LineMap, common::TextHash, std::equal_to<>> made;
  std::vector<LineMap*> outs;
  Indices by_source;
};

SourceTargets index_sources(const std::vector<std::string>& sources) {
  SourceTargets targets;
  for (const std::string& source : sources) targets.made.try_emplace(source);
  for (auto& [source, out] : targets.made) {
    const auto index = static_cast<uint32_t>(targets.outs.size());
    targets.outs.push_back(&out);
    targets.by_source[with_slashes(source)].push_back(index);
  }
  return targets;
}

/// The sources each record of `files` names, sorted and once each; files that share an index
/// name the same paths in the same order, so their records are looked up for the first such
/// file only (`named_by` gives it).
struct NamedRecords {
  std::vector<std::vector<std::vector<uint32_t>>> named;
  std::vector<size_t> named_by;
};

NamedRecords name_records(const std::vector<const ParsedLcov*>& files, const SourceTargets& targets,
                          const CoverageIgnore& ignore, size_t shares) {
  NamedRecords result{std::vector<std::vector<std::vector<uint32_t>>>(files.size()),
                      std::vector<size_t>(files.size())};
  std::unordered_map<const void*, size_t> first_of;
  std::vector<std::pair<size_t, size_t>> items;
  for (size_t f = 0; f < files.size(); ++f) {
    result.named_by[f] = first_of.try_emplace(files[f]->paths_id(), f).first->second;
    if (result.named_by[f] != f) continue;
    result.named[f].resize(files[f]->records().size());
    for (size_t r = 0; r < result.named[f].size(); ++r) items.emplace_back(f, r);
  }
  common::parallel::in_parallel(shares, [&](size_t share) {
    for (size_t k = share; k < items.size(); k += shares) {
      auto [f, r] = items[k];
      const FileCoverage& record = files[f]->records()[r];
      std::vector<uint32_t>& out = result.named[f][r];
      for_each_named_key(record.path, [&](std::string_view key) {
        auto it = targets.by_source.find(key);
        if (it != targets.by_source.end()) {
          out.insert(out.end(), it->second.begin(), it->second.end());
        }
      });
      if (out.empty()) continue;
      if (ignore.is_ignored(record.path)) {
        out.clear();
        continue;
      }
      std::sort(out.begin(), out.end());
      out.erase(std::unique(out.begin(), out.end()), out.end());
    }
  });
  return result;
}

/// Merges the records of `files`, in file and record order, into the states of the sources
/// they name; each core merges into its own share of the sources, so every state is made by
/// one core in the order one core would make it (merging is by OR).
void merge_named(const std::vector<const ParsedLcov*>& files, const NamedRecords& names,
                 std::vector<LineStates>& states, size_t shares) {
  common::parallel::in_parallel(shares, [&](size_t share) {
    for (size_t f = 0; f < files.size(); ++f) {
      const std::vector<std::vector<uint32_t>>& sources = names.named[names.named_by[f]];
      for (size_t r = 0; r < sources.size(); ++r) {
        for (uint32_t out : sources[r]) {
          if (out % shares == share) files[f]->merge_line_map_into(r, states[out]);
        }
      }
    }
  });
}

/// Each source's states made its map, on all cores.
void make_maps(const SourceTargets& targets, std::vector<LineStates>& states) {
  common::parallel::in_parallel(targets.outs.size(), [&](size_t i) {
    *targets.outs[i] = states[i].map();
    states[i] = LineStates();
  });
}

}  // namespace

void LcovCache::prepare_project_line_maps(const stdfs::path& run_coverage_dir,
                                          std::string_view project,
                                          const std::vector<std::string>& packages,
                                          const std::vector<std::string>& sources,
                                          const CoverageIgnore& ignore) {
  // The files `project_lines` takes, in its order, parsed with their line data, and their
  // records merged into every source's map as `project_line_map` merges them. Each source's
  // lines are merged as states, a byte per line, and made its map at the end.
  SourceTargets targets = index_sources(sources);
  const size_t shares = common::parallel::worker_count();
  std::vector<LineStates> states(targets.outs.size());
  auto merge_files = [&](const std::vector<const ParsedLcov*>& files) {
    merge_named(files, name_records(files, targets, ignore, shares), states, shares);
  };
  // A file the cache does not hold with its lines is parsed only while its records are merged.
  try {
    std::vector<const ParsedLcov*> held;
    for (const stdfs::path& file : line_file_paths(run_coverage_dir, project, packages)) {
      if (auto it = files_.find(file); it != files_.end() && it->second->has_lines()) {
        held.push_back(it->second.get());
        continue;
      }
      auto text = read_lcov(file);
      if (!text) continue;
      merge_files(held);
      held.clear();
      auto own = std::make_unique<ParsedLcov>(*text, true);
      merge_files({own.get()});
    }
    merge_files(held);
  } catch (const std::exception&) {
    return;  // each question then reads the files itself and meets the error there
  }
  make_maps(targets, states);
  ProjectLines& lines = line_files_[lines_key(run_coverage_dir, project, packages)];
  lines.prepared = std::move(targets.made);
  lines.prepared_for = &ignore;
}

std::string LcovCache::lines_key(const stdfs::path& run_coverage_dir, std::string_view project,
                                 const std::vector<std::string>& packages) {
  std::string key = run_coverage_dir.native();
  key += '\0';
  key += project;
  for (const auto& package : packages) {
    key += '\0';
    key += package;
  }
  return key;
}

LcovCache::ProjectLines& LcovCache::project_lines(const stdfs::path& run_coverage_dir,
                                                  std::string_view project,
                                                  const std::vector<std::string>& packages) {
  std::string key = lines_key(run_coverage_dir, project, packages);
  auto it = line_files_.find(key);
  if (it != line_files_.end() && it->second.listed) return it->second;
  ProjectLines lines;
  lines.listed = true;
  for (const stdfs::path& file : line_file_paths(run_coverage_dir, project, packages)) {
    if (const ParsedLcov* parsed = find(file, true)) lines.files.push_back(parsed);
  }
  ProjectLines& kept = line_files_[std::move(key)];
  // Answers made ahead stay; only the list is filled in.
  lines.prepared = std::move(kept.prepared);
  lines.prepared_for = kept.prepared_for;
  kept = std::move(lines);
  return kept;
}

bool llvm_cov_available() {
  // For `cargo llvm-cov` cargo starts `cargo-llvm-cov llvm-cov`: one on PATH is asked itself,
  // without the start of rustup's proxy and of cargo; cargo is asked when there is none.
  for (const std::vector<std::string>& argv :
       {std::vector<std::string>{"cargo-llvm-cov", "llvm-cov", "--version"},
        std::vector<std::string>{"cargo", "llvm-cov", "--version"}}) {
    try {
      if (common::subprocess::run_capture(argv, std::nullopt).success()) return true;
    } catch (const common::Error&) {
    }
  }
  return false;
}

}  // namespace tolvex
