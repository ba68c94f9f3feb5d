#include "tool/adapters/lcov.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <charconv>
#include <cstring>
#include <functional>
#include <iterator>
#include <limits>
#include <optional>
#include <ranges>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "common/fs.hpp"
#include "common/lines.hpp"
#include "common/number.hpp"
#include "common/parallel.hpp"

namespace tolvex::adapters::lcov {

namespace {

using common::Error;

void add_checked(uint64_t& sum, uint64_t count) {
  if (count > std::numeric_limits<uint64_t>::max() - sum) {
    throw Error("coverage counter overflow");
  }
  sum += count;
}

bool starts_with(std::string_view line, std::string_view prefix) {
  return line.size() >= prefix.size() &&
         std::memcmp(line.data(), prefix.data(), prefix.size()) == 0;
}

// A number field: the common case of plain digits read here, everything else (a sign, an
// empty field, a bad character, a value that may not fit) by the checked parser and its
// messages.
uint64_t number(std::string_view text) {
  if (text.empty() || text.size() > 19) return common::parse_u64(text);
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return common::parse_u64(text);
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  return value;
}

// The entry of `key` in a list sorted by `key_of`, created with `make` when new. `hint` is
// the place after the entry touched last: entries that come in sorted order, or in the order
// of an earlier pass over the same keys, are found there without a search.
template <class T, class KeyOf, class Make>
T& sorted_slot(std::vector<T>& list, size_t& hint, const auto& key, KeyOf key_of, Make make) {
  size_t at = 0;
  if (hint < list.size() && key_of(list[hint]) == key) {
    at = hint;
  } else if (list.empty() || key_of(list.back()) < key) {
    list.push_back(make());
    at = list.size() - 1;
  } else {
    auto it = std::lower_bound(list.begin(), list.end(), key,
                               [&](const T& entry, const auto& k) { return key_of(entry) < k; });
    if (it == list.end() || key_of(*it) != key) it = list.insert(it, make());
    at = static_cast<size_t>(it - list.begin());
  }
  hint = at + 1;
  return list[at];
}

// The sort keys of the three lists of a record.
constexpr auto line_of = [](const std::pair<uint64_t, uint64_t>& entry) { return entry.first; };
constexpr auto name_of = [](const Function& f) { return std::string_view(f.name); };
constexpr auto key_of = [](const Branch& b) { return std::string_view(b.key); };

// Merges the sorted list `from` into the sorted list `into`; entries of equal keys go through
// `combine(into_entry, from_entry)`.
template <class T, class KeyOf, class Combine>
void merge_sorted(std::vector<T>& into, const std::vector<T>& from, KeyOf key_of, Combine combine) {
  if (from.empty()) return;
  if (into.empty()) {
    into = from;
    return;
  }
  // The same keys in the same places (one workspace measured twice) merge in place.
  bool same = into.size() == from.size();
  for (size_t i = 0; same && i < into.size(); ++i) same = key_of(into[i]) == key_of(from[i]);
  if (same) {
    for (size_t i = 0; i < into.size(); ++i) combine(into[i], from[i]);
    return;
  }
  std::vector<T> out;
  out.reserve(into.size() + from.size());
  size_t i = 0;
  size_t j = 0;
  while (i < into.size() || j < from.size()) {
    if (j == from.size() || (i < into.size() && key_of(into[i]) < key_of(from[j]))) {
      out.push_back(std::move(into[i++]));
    } else if (i == into.size() || key_of(from[j]) < key_of(into[i])) {
      out.push_back(from[j++]);
    } else {
      combine(into[i], from[j++]);
      out.push_back(std::move(into[i++]));
    }
  }
  into = std::move(out);
}

void add_optional(std::optional<uint64_t>& sum, const std::optional<uint64_t>& count) {
  if (!count) return;
  if (!sum) sum = 0;
  add_checked(*sum, *count);
}

void add_record(Record& into, const Record& from) {
  merge_sorted(into.lines, from.lines, line_of,
               [](auto& a, const auto& b) { add_checked(a.second, b.second); });
  merge_sorted(into.functions, from.functions, name_of, [](Function& a, const Function& b) {
    if (b.line) a.line = b.line;
    add_optional(a.hits, b.hits);
  });
  merge_sorted(into.branches, from.branches, key_of,
               [](Branch& a, const Branch& b) { add_optional(a.taken, b.taken); });
}

}  // namespace

std::optional<PlainLineData> plain_line_data(std::string_view text, size_t at) {
  if (text.size() - at < 6 || text[at] != 'D' || text[at + 1] != 'A' || text[at + 2] != ':') {
    return std::nullopt;
  }
  size_t p = at + 3;
  auto digits = [&](uint64_t& value) {
    const size_t first = p;
    value = 0;
    while (p < text.size() && p - first < 19 && text[p] >= '0' && text[p] <= '9') {
      value = value * 10 + static_cast<uint64_t>(text[p] - '0');
      ++p;
    }
    return p > first && !(p < text.size() && text[p] >= '0' && text[p] <= '9');
  };
  PlainLineData found;
  if (!digits(found.line) || p == text.size() || text[p] != ',') return std::nullopt;
  ++p;
  if (!digits(found.hits)) return std::nullopt;
  if (p < text.size()) {
    if (text[p] != '\n') return std::nullopt;
    ++p;
  }
  found.next = p;
  return found;
}

std::optional<size_t> LineReader::take_plain_line_data(std::string_view text, size_t at) {
  if (!open_) return std::nullopt;
  std::optional<PlainLineData> data = plain_line_data(text, at);
  // Line zero fails in `take`, with its message.
  if (!data || data->line == 0) return std::nullopt;
  const uint64_t line = data->line;
  auto& entry = sorted_slot(open_->lines, line_hint_, line, line_of,
                            [&] { return std::pair<uint64_t, uint64_t>(line, 0); });
  add_checked(entry.second, data->hits);
  return data->next;
}

void LineReader::take_lines(std::string_view text) {
  size_t at = 0;
  while (at < text.size()) {
    if (std::optional<size_t> next = take_plain_line_data(text, at)) {
      at = *next;
      continue;
    }
    take(common::next_line(text, at));
  }
}

void LineReader::take(std::string_view line) {
  if (starts_with(line, "SF:")) {
    std::string_view path = line.substr(3);
    // Every carriage return at the end belongs to the line end (a CRLF file written with a
    // stray extra "\r"): kept, it would vanish when the written record is read again.
    while (!path.empty() && path.back() == '\r') path.remove_suffix(1);
    if (open_ || path.empty()) throw Error("invalid LCOV source record");
    auto it = records_.lower_bound(path);
    if (it == records_.end() || it->first != path) {
      it = records_.emplace_hint(it, std::string(path), Record{});
    }
    open_ = &it->second;
    line_hint_ = function_hint_ = branch_hint_ = 0;
    functions_sorted_ = open_->functions.size();
    unsorted_hashes_.clear();
    return;
  }
  if (line == "end_of_record") {
    if (open_) {
      sort_functions();
      // Grown by doubling, the lists would hold up to twice their entries for as long as the
      // records are held.
      open_->lines.shrink_to_fit();
      open_->functions.shrink_to_fit();
      open_->branches.shrink_to_fit();
    }
    open_ = nullptr;
    return;
  }
  if (!open_ || line.size() < 3) return;
  if (starts_with(line, "DA:")) {
    line_data(line.substr(3));
  } else if (starts_with(line, "FN:")) {
    std::string_view rest = line.substr(3);
    size_t comma = rest.find(',');
    if (comma == std::string_view::npos) throw Error("LCOV function definition");
    function(rest.substr(comma + 1)).line = std::string(rest.substr(0, comma));
  } else if (starts_with(line, "FNDA:")) {
    std::string_view rest = line.substr(5);
    size_t comma = rest.find(',');
    if (comma == std::string_view::npos) throw Error("LCOV function count");
    Function& f = function(rest.substr(comma + 1));
    if (!f.hits) f.hits = 0;
    add_checked(*f.hits, number(rest.substr(0, comma)));
  } else if (starts_with(line, "BRDA:")) {
    std::string_view rest = line.substr(5);
    size_t comma = rest.rfind(',');
    if (comma == std::string_view::npos) throw Error("LCOV branch count");
    std::string_view key = rest.substr(0, comma);
    Branch& branch = sorted_slot(open_->branches, branch_hint_, key, key_of,
                                 [&] { return Branch{std::string(key), std::nullopt}; });
    std::string_view count = rest.substr(comma + 1);
    if (count == "-") return;
    if (!branch.taken) branch.taken = 0;
    add_checked(*branch.taken, number(count));
  }
}

Function& LineReader::function(std::string_view name) {
  std::vector<Function>& list = open_->functions;
  auto found = [&](size_t at) -> Function& {
    function_hint_ = at + 1;
    return list[at];
  };
  // Counts come in the order of the definitions: the one after the entry touched last.
  if (function_hint_ < list.size() && list[function_hint_].name == name) {
    return found(function_hint_);
  }
  // Names that come in sorted order (a file this reader's own writer made) stay sorted.
  if (unsorted_hashes_.empty() && (list.empty() || list.back().name < name)) {
    list.push_back(Function{std::string(name), std::nullopt, std::nullopt});
    functions_sorted_ = list.size();
    return found(list.size() - 1);
  }
  auto sorted_end = list.begin() + static_cast<std::ptrdiff_t>(functions_sorted_);
  auto it = std::lower_bound(list.begin(), sorted_end, name,
                             [](const Function& f, std::string_view n) { return f.name < n; });
  if (it != sorted_end && it->name == name) return found(static_cast<size_t>(it - list.begin()));
  const size_t hash = std::hash<std::string_view>{}(name);
  for (size_t i = 0; i < unsorted_hashes_.size(); ++i) {
    const size_t at = functions_sorted_ + i;
    if (unsorted_hashes_[i] == hash && list[at].name == name) return found(at);
  }
  // The new ones stay few, so that looking through them stays cheap.
  constexpr size_t kUnsorted = 64;
  if (unsorted_hashes_.size() >= kUnsorted) sort_functions();
  list.push_back(Function{std::string(name), std::nullopt, std::nullopt});
  unsorted_hashes_.push_back(hash);
  return found(list.size() - 1);
}

void LineReader::sort_functions() {
  std::vector<Function>& list = open_->functions;
  if (functions_sorted_ < list.size()) {
    auto by_name = [](const Function& a, const Function& b) { return a.name < b.name; };
    auto middle = list.begin() + static_cast<std::ptrdiff_t>(functions_sorted_);
    std::sort(middle, list.end(), by_name);
    std::inplace_merge(list.begin(), middle, list.end(), by_name);
  }
  functions_sorted_ = list.size();
  unsorted_hashes_.clear();
  function_hint_ = list.size();
}

void LineReader::line_data(std::string_view rest) {
  size_t first = rest.find(',');
  uint64_t line = number(rest.substr(0, first));
  if (first == std::string_view::npos) throw Error("LCOV count");
  std::string_view tail = rest.substr(first + 1);
  uint64_t count = number(tail.substr(0, tail.find(',')));
  if (line == 0) throw Error("invalid LCOV line zero");
  auto& entry = sorted_slot(open_->lines, line_hint_, line, line_of,
                            [&] { return std::pair<uint64_t, uint64_t>(line, 0); });
  add_checked(entry.second, count);
}

void LineReader::finish(const stdfs::path& source) const {
  if (open_) throw common::error("truncated LCOV record in {}", common::fs::path_text(source));
}

std::vector<std::string_view> source_parts(std::string_view text) {
  constexpr size_t kPartBytes = 512 << 10;
  const size_t parts =
      std::max<size_t>(1, std::min(common::parallel::worker_count(), text.size() / kPartBytes));
  std::vector<std::string_view> out;
  const size_t part = text.size() / parts;
  size_t begin = 0;
  while (out.size() + 1 < parts) {
    size_t at = text.find("\nSF:", begin + part);
    if (at == std::string_view::npos) break;
    out.push_back(text.substr(begin, at + 1 - begin));
    begin = at + 1;
  }
  out.push_back(text.substr(begin));
  return out;
}

void read_into(Records& records, std::string_view text, const stdfs::path& source) {
  LineReader reader(records);
  reader.take_lines(text);
  reader.finish(source);
}

namespace {

// A name ending with a carriage return reads back without it: the reader takes "\r\n" as
// the end of a line.
bool name_reads_back(const Function& f) { return f.name.empty() || f.name.back() != '\r'; }

// Appends text and decimal numbers to a buffer that was sized for all of them beforehand.
struct Cursor {
  char* at;

  void put(std::string_view text) {
    std::memcpy(at, text.data(), text.size());
    at += text.size();
  }
  void put(char c) { *at++ = c; }
  void number(uint64_t value) { at = std::to_chars(at, at + 20, value).ptr; }
  void counter(std::string_view key, uint64_t value) {
    put(key);
    number(value);
    put('\n');
  }
};

// The decimal digits of `value`: the bit width gives the power of ten below it or the one
// after that.
size_t digits(uint64_t value) {
  static constexpr auto kPowers = [] {
    std::array<uint64_t, 20> powers{};
    uint64_t p = 1;
    for (auto& power : powers) {
      power = p;
      if (&power != &powers.back()) p *= 10;
    }
    return powers;
  }();
  value |= 1;  // 0 has the one digit of 1
  const size_t t = (static_cast<size_t>(std::bit_width(value)) * 1233) >> 12;
  return t + 1 - (value < kPowers[t] ? 1 : 0);
}

// The bytes `write_part` gives for the records from `begin` to `end`, exactly, so that the
// text is written once into a buffer of its size: no room beyond it is cleared or touched.
size_t written_size(Records::const_iterator begin, Records::const_iterator end) {
  size_t size = 0;
  for (const auto& [path, rec] : std::ranges::subrange(begin, end)) {
    size += 4 + path.size();  // SF:path
    uint64_t found = 0;
    uint64_t hit = 0;
    for (const auto& f : rec.functions) {
      if (f.line) size += 5 + f.line->size() + f.name.size();  // FN:line,name
      if (f.hits) {
        size += 7 + digits(*f.hits) + f.name.size();  // FNDA:hits,name
        ++found;
        if (*f.hits > 0) ++hit;
      }
    }
    size += 5 + digits(found) + 5 + digits(hit);  // FNF: FNH:
    hit = 0;
    for (const auto& [line, count] : rec.lines) {
      size += 5 + digits(line) + digits(count);  // DA:line,count
      if (count > 0) ++hit;
    }
    size += 4 + digits(rec.lines.size()) + 4 + digits(hit);  // LF: LH:
    hit = 0;
    for (const auto& b : rec.branches) {
      size += 7 + b.key.size() + (b.taken ? digits(*b.taken) : 1);  // BRDA:key,taken
      if (b.taken && *b.taken > 0) ++hit;
    }
    size += 5 + digits(rec.branches.size()) + 5 + digits(hit);  // BRF: BRH:
    size += 14;  // end_of_record
  }
  return size;
}

// Writes the text of the records from `begin` to `end` at `at`; gives where it ends. Clears
// `back` when a function name does not read back.
char* write_part(Records::const_iterator begin, Records::const_iterator end, char* at,
                 std::atomic<bool>& back) {
  Cursor c{at};
  for (const auto& [path, rec] : std::ranges::subrange(begin, end)) {
    c.put("SF:");
    c.put(path);
    c.put('\n');
    for (const auto& f : rec.functions) {
      if (!name_reads_back(f)) back.store(false, std::memory_order_relaxed);
      if (!f.line) continue;
      c.put("FN:");
      c.put(*f.line);
      c.put(',');
      c.put(f.name);
      c.put('\n');
    }
    uint64_t found = 0;
    uint64_t hit = 0;
    for (const auto& f : rec.functions) {
      if (!f.hits) continue;
      c.put("FNDA:");
      c.number(*f.hits);
      c.put(',');
      c.put(f.name);
      c.put('\n');
      ++found;
      if (*f.hits > 0) ++hit;
    }
    c.counter("FNF:", found);
    c.counter("FNH:", hit);
    hit = 0;
    for (const auto& [line, count] : rec.lines) {
      c.put("DA:");
      c.number(line);
      c.put(',');
      c.number(count);
      c.put('\n');
      if (count > 0) ++hit;
    }
    c.counter("LF:", rec.lines.size());
    c.counter("LH:", hit);
    hit = 0;
    for (const auto& [key, taken] : rec.branches) {
      c.put("BRDA:");
      c.put(key);
      c.put(',');
      if (taken) {
        c.number(*taken);
        if (*taken > 0) ++hit;
      } else {
        c.put('-');
      }
      c.put('\n');
    }
    c.counter("BRF:", rec.branches.size());
    c.counter("BRH:", hit);
    c.put("end_of_record\n");
  }
  return c.at;
}

}  // namespace

std::string write(const Records& records, bool* reads_back) {
  // Many records are sized and written in parts on several threads, each part into its own
  // place of the one text.
  constexpr size_t kPartRecords = 256;
  const size_t parts = std::clamp<size_t>(records.size() / kPartRecords, 1,
                                          common::parallel::worker_count());
  std::vector<Records::const_iterator> cuts{records.begin()};
  const size_t step = records.size() / parts;
  auto it = records.begin();
  for (size_t part = 1; part < parts; ++part) {
    std::advance(it, step);
    cuts.push_back(it);
  }
  cuts.push_back(records.end());
  // Where each part starts: the sizes of the parts before it.
  std::vector<size_t> starts(parts + 1, 0);
  common::parallel::in_parallel(
      parts, [&](size_t i) { starts[i + 1] = written_size(cuts[i], cuts[i + 1]); });
  for (size_t i = 0; i < parts; ++i) starts[i + 1] += starts[i];
  std::string out(starts[parts], '\0');
  std::atomic<bool> back{true};
  common::parallel::in_parallel(parts, [&](size_t i) {
    char* end = write_part(cuts[i], cuts[i + 1], out.data() + starts[i], back);
    if (end != out.data() + starts[i + 1]) throw Error("LCOV text size miscounted");
  });
  if (reads_back) *reads_back = back.load();
  return out;
}

void add(Records& into, const Records& from) {
  for (const auto& [path, record] : from) {
    auto it = into.lower_bound(path);
    if (it == into.end() || it->first != path) {
      into.emplace_hint(it, path, record);
    } else {
      add_record(it->second, record);
    }
  }
}

void add(Records& into, Records&& from) {
  while (!from.empty()) {
    auto node = from.extract(from.begin());
    auto it = into.lower_bound(node.key());
    if (it == into.end() || it->first != node.key()) {
      into.insert(it, std::move(node));
    } else {
      add_record(it->second, node.mapped());
    }
  }
}

bool reads_back(const Records& records) {
  for (const auto& [path, record] : records) {
    if (!std::ranges::all_of(record.functions, name_reads_back)) return false;
  }
  return true;
}

namespace {

// `read_into` of a text of many source records, read in parts on all cores and added in text
// order: a source met in several parts sums as it does in one piece. A text that a part does
// not read cleanly (a malformed line, a record left open, a sum beyond 64 bits) is read in one
// piece, which fails as `read_into` fails.
void read_in_parts(Records& records, std::string_view text, const stdfs::path& source) {
  const std::vector<std::string_view> parts = source_parts(text);
  if (parts.size() > 1) {
    std::vector<Records> read(parts.size());
    std::vector<char> clean(parts.size(), 0);
    common::parallel::in_parallel(parts.size(), [&](size_t i) {
      try {
        LineReader reader(read[i]);
        reader.take_lines(parts[i]);
        clean[i] = !reader.open();
      } catch (const std::exception&) {
        // Read in one piece below.
      }
    });
    if (std::all_of(clean.begin(), clean.end(), [](char c) { return c != 0; })) {
      std::optional<Records> text_records(std::move(read[0]));
      try {
        for (size_t i = 1; i < read.size(); ++i) add(*text_records, std::move(read[i]));
      } catch (const std::exception&) {
        text_records.reset();
      }
      if (text_records) {
        // Beyond 64 bits now only with the earlier inputs' counts, where reading the text in
        // one piece fails with the same error.
        add(records, std::move(*text_records));
        return;
      }
    }
  }
  read_into(records, text, source);
}

}  // namespace

Records read_inputs(const std::vector<stdfs::path>& inputs) {
  Records records;
  for (const auto& input : inputs) {
    std::string text =
        common::with_context(fmt::format("read coverage {}", common::fs::path_text(input)),
                             [&] { return common::fs::read_utf8(input); });
    read_in_parts(records, text, input);
  }
  return records;
}

std::string merge(const std::vector<stdfs::path>& inputs, const stdfs::path& output) {
  std::string text = write(read_inputs(inputs));
  common::fs::write_file_atomic(output, text);
  return text;
}

}  // namespace tolvex::adapters::lcov
