#include "tool/adapters/lcov.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <charconv>
#include <cstring>
#include <functional>
#include <iterator>
#include <limits>
#include <memory>
#include <optional>
#include <ranges>
#include <span>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "common/fs.hpp"
#include "common/lines.hpp"
#include "common/number.hpp"
#include "common/parallel.hpp"

namespace tolvex::adapters::lcov {

namespace {

// How a record ends in the written form: its last line and the line ending after it.
constexpr std::string_view kRecordEnd = "\nend_of_record\n";

using common::Error;

void add_checked(uint64_t& sum, uint64_t count) {
  if (count > std::numeric_limits<uint64_t>::max() - sum) {
    throw Error("coverage counter overflow");
  }
  sum += count;
}

// Whether `line` starts with the literal `prefix`: compared with a constant size, which the
// compiler does inline.
template <size_t N>
bool starts_with(std::string_view line, const char (&prefix)[N]) {
  return line.size() >= N - 1 && std::memcmp(line.data(), prefix, N - 1) == 0;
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
constexpr auto narrow_line_of = [](const std::pair<uint32_t, uint32_t>& entry) {
  return entry.first;
};
constexpr auto name_of = [](const Function& f) { return std::string_view(f.name); };
constexpr auto key_of = [](const Branch& b) { return b.key(); };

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
  into.lines.add(from.lines);
  merge_sorted(into.functions, from.functions, name_of, [](Function& a, const Function& b) {
    if (b.line) a.line = b.line;
    add_optional(a.hits, b.hits);
  });
  merge_sorted(into.branches, from.branches, key_of, [](Branch& a, const Branch& b) {
    if (std::optional<uint64_t> taken = b.taken()) a.add_taken(*taken);
  });
}

constexpr uint64_t kNarrowMax = std::numeric_limits<uint32_t>::max();

}  // namespace

Branch::Branch(std::string_view key, std::optional<uint64_t> taken) {
  set_key(key);
  if (taken) add_taken(*taken);
}

Branch::Branch(const Branch& other) : taken_(other.taken_) {
  set_key(other.key());
  bytes_[kFlags] = other.bytes_[kFlags];
}

Branch::Branch(Branch&& other) noexcept : taken_(other.taken_) {
  std::memcpy(bytes_, other.bytes_, sizeof bytes_);
  std::memset(other.bytes_, 0, sizeof other.bytes_);
}

Branch& Branch::operator=(const Branch& other) {
  if (this != &other) *this = Branch(other);
  return *this;
}

Branch& Branch::operator=(Branch&& other) noexcept {
  if (this != &other) {
    free_key();
    std::memcpy(bytes_, other.bytes_, sizeof bytes_);
    std::memset(other.bytes_, 0, sizeof other.bytes_);
    taken_ = other.taken_;
  }
  return *this;
}

Branch::~Branch() { free_key(); }

std::string_view Branch::key() const {
  if (bytes_[kLength] != kOnHeap) {
    return {reinterpret_cast<const char*>(bytes_), bytes_[kLength]};
  }
  const char* block = nullptr;
  std::memcpy(&block, bytes_, sizeof block);
  size_t size = 0;
  std::memcpy(&size, block, sizeof size);
  return {block + sizeof size, size};
}

std::optional<uint64_t> Branch::taken() const {
  if (!bytes_[kFlags]) return std::nullopt;
  return taken_;
}

void Branch::add_taken(uint64_t count) {
  if (!bytes_[kFlags]) {
    bytes_[kFlags] = 1;
    taken_ = 0;
  }
  add_checked(taken_, count);
}

void Branch::set_key(std::string_view key) {
  if (key.size() <= kInline) {
    std::memcpy(bytes_, key.data(), key.size());
    bytes_[kLength] = static_cast<unsigned char>(key.size());
    return;
  }
  // A long key is one block on the heap: its length, then its bytes.
  const size_t size = key.size();
  char* block = new char[sizeof size + size];
  std::memcpy(block, &size, sizeof size);
  std::memcpy(block + sizeof size, key.data(), size);
  std::memcpy(bytes_, &block, sizeof block);
  bytes_[kLength] = kOnHeap;
}

void Branch::free_key() {
  if (bytes_[kLength] != kOnHeap) return;
  char* block = nullptr;
  std::memcpy(&block, bytes_, sizeof block);
  delete[] block;
  bytes_[kLength] = 0;
}

LineCounts::LineCounts(std::initializer_list<value_type> entries) {
  for (const auto& [line, count] : entries) emplace_back(line, count);
}

void LineCounts::emplace_back(uint64_t line, uint64_t count) {
  if (!wide_ && (line > kNarrowMax || count > kNarrowMax)) widen();
  if (wide_) {
    wide_lines_.emplace_back(line, count);
  } else {
    narrow_lines_.emplace_back(static_cast<uint32_t>(line), static_cast<uint32_t>(count));
  }
}

void LineCounts::add(uint64_t line, uint64_t count, size_t& hint) {
  if (!wide_ && (line > kNarrowMax || count > kNarrowMax)) widen();
  if (!wide_) {
    const auto narrow = static_cast<uint32_t>(line);
    auto& entry = sorted_slot(narrow_lines_, hint, narrow, narrow_line_of,
                              [&] { return std::pair<uint32_t, uint32_t>(narrow, 0); });
    const uint64_t sum = uint64_t{entry.second} + count;
    if (sum <= kNarrowMax) {
      entry.second = static_cast<uint32_t>(sum);
      return;
    }
    // The entry is found again among the wide ones, its count not yet added.
    widen();
  }
  auto& entry = sorted_slot(wide_lines_, hint, line, line_of, [&] { return value_type(line, 0); });
  add_checked(entry.second, count);
}

void LineCounts::add(const LineCounts& from) {
  if (from.empty()) return;
  if (!wide_ && !from.wide_) {
    // Sums that would not fit are left out of the merge and added once the entries are wide.
    std::vector<value_type> beyond;
    merge_sorted(narrow_lines_, from.narrow_lines_, narrow_line_of, [&](auto& a, const auto& b) {
      const uint64_t sum = uint64_t{a.second} + b.second;
      if (sum <= kNarrowMax) {
        a.second = static_cast<uint32_t>(sum);
      } else {
        beyond.emplace_back(a.first, b.second);
      }
    });
    if (beyond.empty()) return;
    widen();
    size_t hint = 0;
    for (const auto& [line, count] : beyond) add(line, count, hint);
    return;
  }
  widen();
  auto sum = [](value_type& a, const value_type& b) { add_checked(a.second, b.second); };
  if (from.wide_) {
    merge_sorted(wide_lines_, from.wide_lines_, line_of, sum);
  } else {
    merge_sorted(wide_lines_, std::vector<value_type>(from.begin(), from.end()), line_of, sum);
  }
}

void LineCounts::widen() {
  if (wide_) return;
  wide_lines_.assign(begin(), end());
  std::vector<std::pair<uint32_t, uint32_t>>().swap(narrow_lines_);
  wide_ = true;
}

void LineCounts::shrink_to_fit() {
  narrow_lines_.shrink_to_fit();
  wide_lines_.shrink_to_fit();
}

bool LineCounts::operator==(const LineCounts& other) const {
  if (wide_ == other.wide_) {
    return wide_ ? wide_lines_ == other.wide_lines_ : narrow_lines_ == other.narrow_lines_;
  }
  return std::equal(begin(), end(), other.begin(), other.end());
}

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
  open_->lines.add(data->line, data->hits, line_hint_);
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
  // Every line the reader takes starts with one of these letters.
  if (line.empty()) return;
  const char first = line.front();
  if (first != 'S' && first != 'e' && first != 'D' && first != 'F' && first != 'B') return;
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
                                 [&] { return Branch(key, std::nullopt); });
    std::string_view count = rest.substr(comma + 1);
    if (count == "-") return;
    branch.add_taken(number(count));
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
  open_->lines.add(line, count, line_hint_);
}

void LineReader::finish(const stdfs::path& source) const {
  if (open_) throw common::error("truncated LCOV record in {}", common::fs::path_text(source));
}

namespace {

std::vector<std::string_view> source_parts_of(std::string_view text, size_t parts) {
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

size_t worker_parts(std::string_view text) {
  constexpr size_t kPartBytes = 512 << 10;
  return std::max<size_t>(1, std::min(common::parallel::worker_count(), text.size() / kPartBytes));
}

}  // namespace

std::vector<std::string_view> source_parts(std::string_view text) {
  return source_parts_of(text, worker_parts(text));
}

std::vector<std::string_view> source_parts(std::string_view text, size_t part_bytes) {
  return source_parts_of(text, std::max(worker_parts(text), text.size() / part_bytes));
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
      const std::optional<uint64_t> taken = b.taken();
      size += 7 + b.key().size() + (taken ? digits(*taken) : 1);  // BRDA:key,taken
      if (taken && *taken > 0) ++hit;
    }
    size += 5 + digits(rec.branches.size()) + 5 + digits(hit);  // BRF: BRH:
    size += 14;                                                 // end_of_record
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
    for (const auto& b : rec.branches) {
      const std::optional<uint64_t> taken = b.taken();
      c.put("BRDA:");
      c.put(b.key());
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
  const size_t parts =
      std::clamp<size_t>(records.size() / kPartRecords, 1, common::parallel::worker_count());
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

namespace {

// Appends the written text of the records from `begin` to `end` to `out` on the calling
// thread; `back` turns false for a record that would not read back as it is.
void append_part(Records::const_iterator begin, Records::const_iterator end, std::string& out,
                 std::atomic<bool>& back) {
  const size_t had = out.size();
  out.resize(had + written_size(begin, end));
  char* at = write_part(begin, end, out.data() + had, back);
  if (at != out.data() + out.size()) throw Error("LCOV text size miscounted");
}

// Appends `write(records)` to `out` on the calling thread.
void append_written(const Records& records, std::string& out) {
  std::atomic<bool> back{true};
  append_part(records.begin(), records.end(), out, back);
}

}  // namespace

bool write_to(const Records& records, common::fs::ReplacedFile& out) {
  // Pieces of up to this many records and about this many entries (a megabyte or so of
  // text), as many made at once as there are workers: the pieces in hand stay small beside
  // the records however large each record is.
  constexpr size_t kPieceRecords = 256;
  constexpr size_t kPieceEntries = size_t{64} << 10;
  const size_t workers = common::parallel::worker_count();
  std::vector<std::string> pieces(workers);
  std::vector<Records::const_iterator> cuts;
  std::atomic<bool> back{true};
  auto it = records.begin();
  while (it != records.end()) {
    cuts.assign(1, it);
    for (size_t i = 0; i < workers && it != records.end(); ++i) {
      size_t entries = 0;
      for (size_t k = 0; k < kPieceRecords && entries < kPieceEntries && it != records.end();
           ++k, ++it) {
        entries += it->second.lines.size() + it->second.branches.size() +
                   2 * it->second.functions.size();
      }
      cuts.push_back(it);
    }
    const size_t count = cuts.size() - 1;
    common::parallel::in_parallel(count, [&](size_t i) {
      pieces[i].clear();
      append_part(cuts[i], cuts[i + 1], pieces[i], back);
    });
    for (size_t i = 0; i < count; ++i) out.write(pieces[i]);
  }
  return back.load();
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

namespace {

// Raised inside `merge_written` by an input that is not in the form `write` gives.
struct NotWritten {};

// Whether `record` ends as `write` ends every record: "BRF:", "BRH:" and "end_of_record".
bool ends_as_written(std::string_view record) {
  auto counter_before = [&](size_t end, std::string_view prefix) -> std::optional<size_t> {
    size_t at = end;
    while (at > 0 && record[at - 1] >= '0' && record[at - 1] <= '9') --at;
    if (at == end || at < prefix.size() + 1) return std::nullopt;
    at -= prefix.size();
    if (record.substr(at, prefix.size()) != prefix || record[at - 1] != '\n') return std::nullopt;
    return at - 1;
  };
  if (record.size() < kRecordEnd.size()) return false;
  std::optional<size_t> brh = counter_before(record.size() - kRecordEnd.size(), "BRH:");
  return brh && counter_before(*brh, "BRF:");
}

// One input of `merge_written`, read a record at a time through a buffer that holds one
// record and what was read after it.
class WrittenInput {
 public:
  explicit WrittenInput(const stdfs::path& path) : fd_(common::fs::open_regular(path)) {}
  WrittenInput(const WrittenInput&) = delete;
  WrittenInput& operator=(const WrittenInput&) = delete;
  ~WrittenInput() { ::close(fd_); }

  // Moves to the next record; false after the last one. Fails with `NotWritten` on text that
  // is not a sequence of records in ascending path order.
  bool next() {
    begin_ = end_;
    size_t from = begin_;
    while (true) {
      // The two-way search of memmem: a line feed starts every line, where `find` would stop.
      const void* hit =
          ::memmem(buffer_.data() + from, buffer_.size() - from, kRecordEnd.data(), kRecordEnd.size());
      if (hit) {
        end_ = static_cast<size_t>(static_cast<const char*>(hit) - buffer_.data()) + kRecordEnd.size();
        break;
      }
      from = std::max(begin_, buffer_.size() - std::min(buffer_.size(), kRecordEnd.size()));
      if (!fill(from)) {
        if (begin_ == buffer_.size()) return false;
        throw NotWritten{};
      }
    }
    std::string_view record = text();
    size_t line_end = record.find('\n');
    if (!record.starts_with("SF:") || line_end <= 3 || !ends_as_written(record)) {
      throw NotWritten{};
    }
    std::string_view path = record.substr(3, line_end - 3);
    if (path.back() == '\r' || (!last_.empty() && path <= std::string_view(last_))) {
      throw NotWritten{};
    }
    last_.assign(path);
    return true;
  }
  std::string_view text() const { return std::string_view(buffer_).substr(begin_, end_ - begin_); }
  std::string_view path() const { return last_; }

 private:
  // Drops what lies before the record, reads more after it, and moves `from` along; false at
  // the end of the file.
  bool fill(size_t& from) {
    buffer_.erase(0, begin_);
    from -= begin_;
    end_ -= std::min(end_, begin_);
    begin_ = 0;
    constexpr size_t kPiece = 64 << 10;
    const size_t had = buffer_.size();
    buffer_.resize(had + kPiece);
    ssize_t n = 0;
    do {
      n = ::read(fd_, buffer_.data() + had, kPiece);
    } while (n < 0 && errno == EINTR);
    if (n < 0) throw common::Error(fmt::format("read: {}", std::strerror(errno)));
    buffer_.resize(had + static_cast<size_t>(n));
    return n > 0;
  }

  int fd_;
  std::string buffer_;
  size_t begin_ = 0;
  size_t end_ = 0;
  std::string last_;
};

// Inputs merged at once; more are merged in groups first, so that a run of many packages does
// not hold a file open for each.
constexpr size_t kOpenInputs = 64;

// The records of one source in the inputs that name it, as copied into a batch: pieces
// `first` to `end` of the batch, each with its input.
struct Group {
  size_t first = 0;
  size_t end = 0;
};

// Groups of records taken from the inputs in path order, to be merged on several threads.
struct Batch {
  std::string bytes;
  struct Piece {
    size_t at = 0;
    size_t size = 0;
    size_t input = 0;
  };
  std::vector<Piece> pieces;
  std::vector<Group> groups;

  std::string_view text(const Piece& piece) const {
    return std::string_view(bytes).substr(piece.at, piece.size);
  }
  void clear() {
    bytes.clear();
    pieces.clear();
    groups.clear();
  }
};

// The entries of the lists of records that `write` made, as views of their text.
struct NamedLine {
  std::string_view name;
  std::string_view line;
};
struct NamedCount {
  std::string_view name;
  uint64_t count = 0;
};
struct LineCount {
  uint64_t line = 0;
  uint64_t count = 0;
};
struct KeyCount {
  std::string_view key;
  std::optional<uint64_t> count;
};

// The keys of the entries.
constexpr auto name_of_line = [](const NamedLine& e) { return e.name; };
constexpr auto name_of_count = [](const NamedCount& e) { return e.name; };
constexpr auto line_of_count = [](const LineCount& e) { return e.line; };
constexpr auto key_of_count = [](const KeyCount& e) { return e.key; };

// A count as `write` writes it: 1 to 19 digits; any other text is left to the general reader.
uint64_t written_number(std::string_view text) {
  if (text.empty() || text.size() > 19) throw NotWritten{};
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') throw NotWritten{};
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  return value;
}

// A sum that the general reader would fail on is left to it, with its error.
void add_written(uint64_t& sum, uint64_t count) {
  if (count > std::numeric_limits<uint64_t>::max() - sum) throw NotWritten{};
  sum += count;
}

// The lists of the records of one source, one record per input in input order, each list in
// key order as `write` writes it.
struct WrittenLists {
  std::vector<std::vector<NamedLine>> lines;
  std::vector<std::vector<NamedCount>> counts;
  std::vector<std::vector<LineCount>> data;
  std::vector<std::vector<KeyCount>> branches;

  void resize(size_t inputs) {
    lines.resize(inputs);
    counts.resize(inputs);
    data.resize(inputs);
    branches.resize(inputs);
    for (size_t i = 0; i < inputs; ++i) {
      lines[i].clear();
      counts[i].clear();
      data[i].clear();
      branches[i].clear();
    }
  }
};

// Whether the line at `at` of `text` starts with `prefix`.
template <size_t N>
bool line_starts(std::string_view text, size_t at, const char (&prefix)[N]) {
  return text.size() - at >= N - 1 && std::memcmp(text.data() + at, prefix, N - 1) == 0;
}

// Adds `entry` to the end of `list`, whose keys must ascend.
template <class T, class KeyOf>
void append_ascending(std::vector<T>& list, const T& entry, KeyOf key_of) {
  if (!list.empty() && !(key_of(list.back()) < key_of(entry))) throw NotWritten{};
  list.push_back(entry);
}

// Reads the record of input `i` (one that `write` made: "SF:" through "end_of_record") into
// the lists; its lines must come in the writer's order, each list with ascending keys.
void read_written(std::string_view record, size_t i, WrittenLists& lists) {
  // A carriage return before a line end belongs to it when the text is read.
  if (record.find('\r') != std::string_view::npos) throw NotWritten{};
  size_t at = record.find('\n') + 1;
  // The rest of the line after its prefix, moving `at` to the next line.
  auto rest_of_line = [&](size_t prefix) {
    const size_t nl = record.find('\n', at);
    std::string_view rest = record.substr(at + prefix, nl - at - prefix);
    at = nl + 1;
    return rest;
  };
  auto first_comma = [](std::string_view rest) {
    const size_t comma = rest.find(',');
    if (comma == std::string_view::npos) throw NotWritten{};
    return comma;
  };
  while (line_starts(record, at, "FN:")) {
    std::string_view rest = rest_of_line(3);
    const size_t comma = first_comma(rest);
    append_ascending(lists.lines[i], {rest.substr(comma + 1), rest.substr(0, comma)}, name_of_line);
  }
  while (line_starts(record, at, "FNDA:")) {
    std::string_view rest = rest_of_line(5);
    const size_t comma = first_comma(rest);
    append_ascending(lists.counts[i],
                     {rest.substr(comma + 1), written_number(rest.substr(0, comma))},
                     name_of_count);
  }
  for (const char* counter : {"FNF:", "FNH:"}) {
    if (record.compare(at, 4, counter) != 0) throw NotWritten{};
    rest_of_line(4);
  }
  while (line_starts(record, at, "DA:")) {
    std::optional<PlainLineData> data = plain_line_data(record, at);
    if (!data || data->line == 0 || data->next == record.size()) throw NotWritten{};
    append_ascending(lists.data[i], {data->line, data->hits}, line_of_count);
    at = data->next;
  }
  if (!line_starts(record, at, "LF:")) throw NotWritten{};
  rest_of_line(3);
  if (!line_starts(record, at, "LH:")) throw NotWritten{};
  rest_of_line(3);
  while (line_starts(record, at, "BRDA:")) {
    std::string_view rest = rest_of_line(5);
    const size_t comma = rest.rfind(',');
    if (comma == std::string_view::npos) throw NotWritten{};
    KeyCount entry{rest.substr(0, comma), std::nullopt};
    std::string_view count = rest.substr(comma + 1);
    if (count != "-") entry.count = written_number(count);
    append_ascending(lists.branches[i], entry, key_of_count);
  }
  for (const char* counter : {"BRF:", "BRH:"}) {
    if (record.compare(at, 4, counter) != 0) throw NotWritten{};
    rest_of_line(4);
  }
  if (record.substr(at) != "end_of_record\n") throw NotWritten{};
}

// Calls `take(entries)` for each key of the sorted lists, in key order, with the entries of
// that key in list order.
template <class T, class KeyOf, class Take>
void merge_keys(const std::vector<std::vector<T>>& lists, KeyOf key_of, Take take) {
  const size_t n = lists.size();
  std::vector<size_t> at(n, 0);
  std::vector<size_t> same;
  std::vector<const T*> entries;
  while (true) {
    // The lists whose next key is the least, found with one comparison each.
    same.clear();
    for (size_t i = 0; i < n; ++i) {
      if (at[i] == lists[i].size()) continue;
      if (same.empty()) {
        same.push_back(i);
        continue;
      }
      const auto order = key_of(lists[i][at[i]]) <=> key_of(lists[same.front()][at[same.front()]]);
      if (order < 0) same.clear();
      if (order <= 0) same.push_back(i);
    }
    if (same.empty()) return;
    entries.clear();
    for (size_t i : same) entries.push_back(&lists[i][at[i]++]);
    take(entries);
  }
}

// Appends the record of `path` that `write` makes of the records in `lists`, read into one.
// `order_free` is cleared when two records give one function different lines, the one case
// where the merge's output depends on the order of its inputs.
void write_merged(std::string_view path, const WrittenLists& lists, std::string& out,
                  bool& order_free) {
  char digits[24];
  auto number = [&](uint64_t value) {
    out.append(digits, static_cast<size_t>(std::to_chars(digits, digits + 20, value).ptr - digits));
  };
  auto counter = [&](std::string_view key, uint64_t value) {
    out.append(key);
    number(value);
    out += '\n';
  };
  out.append("SF:").append(path).append("\n");
  // A function's line is the one read last.
  merge_keys(lists.lines, name_of_line, [&](const std::vector<const NamedLine*>& same) {
    for (const NamedLine* e : same) order_free = order_free && e->line == same.back()->line;
    out.append("FN:").append(same.back()->line).append(",").append(same.back()->name);
    out += '\n';
  });
  uint64_t found = 0;
  uint64_t hit = 0;
  merge_keys(lists.counts, name_of_count, [&](const std::vector<const NamedCount*>& same) {
    uint64_t sum = 0;
    for (const NamedCount* e : same) add_written(sum, e->count);
    out.append("FNDA:");
    number(sum);
    out.append(",").append(same.front()->name);
    out += '\n';
    ++found;
    if (sum > 0) ++hit;
  });
  counter("FNF:", found);
  counter("FNH:", hit);
  found = 0;
  hit = 0;
  merge_keys(lists.data, line_of_count, [&](const std::vector<const LineCount*>& same) {
    uint64_t sum = 0;
    for (const LineCount* e : same) add_written(sum, e->count);
    out.append("DA:");
    number(same.front()->line);
    out += ',';
    number(sum);
    out += '\n';
    ++found;
    if (sum > 0) ++hit;
  });
  counter("LF:", found);
  counter("LH:", hit);
  found = 0;
  hit = 0;
  merge_keys(lists.branches, key_of_count, [&](const std::vector<const KeyCount*>& same) {
    std::optional<uint64_t> sum;
    for (const KeyCount* e : same) {
      if (!e->count) continue;
      if (!sum) sum = 0;
      add_written(*sum, *e->count);
    }
    out.append("BRDA:").append(same.front()->key);
    out += ',';
    if (sum) {
      number(*sum);
      if (*sum > 0) ++hit;
    } else {
      out += '-';
    }
    out += '\n';
    ++found;
  });
  counter("BRF:", found);
  counter("BRH:", hit);
  out.append("end_of_record\n");
}

// What one thread made of a run of a batch's groups: their merged text, and where each group's
// record ends in it; with what it reads them into. Kept from one batch to the next, so that
// each thread reuses its buffers.
struct MergedPart {
  std::string text;
  std::vector<size_t> ends;
  /// No record merged so far depends on the order of its inputs (see `write_merged`).
  bool order_free = true;
  Records one;
  WrittenLists lists;
};

// Appends the merged record of `group` to `part.text`. A record that `write` made reads back as
// it stands, but for a carriage return at the end of a function name.
void merge_group(const Batch& batch, const Group& group, const std::vector<stdfs::path>& inputs,
                 MergedPart& part) {
  Records& one = part.one;
  WrittenLists& lists = part.lists;
  const std::string_view first = batch.text(batch.pieces[group.first]);
  if (group.end - group.first == 1 && first.find('\r') == std::string_view::npos) {
    part.text.append(first);
  } else {
    // Records that `write` made merge list by list, from their text; other text goes through
    // the reader and the writer.
    const size_t had = part.text.size();
    try {
      lists.resize(group.end - group.first);
      for (size_t i = group.first; i < group.end; ++i) {
        read_written(batch.text(batch.pieces[i]), i - group.first, lists);
      }
      const size_t line_end = first.find('\n');
      write_merged(first.substr(3, line_end - 3), lists, part.text, part.order_free);
    } catch (const NotWritten&) {
      // Read by the general reader, the records' function lines are not compared.
      part.order_free = false;
      part.text.resize(had);
      one.clear();
      for (size_t i = group.first; i < group.end; ++i) {
        const Batch::Piece& piece = batch.pieces[i];
        read_into(one, batch.text(piece), inputs[piece.input]);
      }
      append_written(one, part.text);
    }
  }
  part.ends.push_back(part.text.size());
}

// Merges the groups of `batch` on all cores and writes their records in order.
void merge_batch(const Batch& batch, const std::vector<stdfs::path>& inputs,
                 std::vector<MergedPart>& merged, common::fs::ReplacedFile& out,
                 const RecordSink* sink) {
  const size_t parts = std::clamp<size_t>(batch.bytes.size() / (64 << 10), 1,
                                          std::min(common::parallel::worker_count() * 2,
                                                   batch.groups.size()));
  if (merged.size() < parts) merged.resize(parts);
  common::parallel::in_parallel(parts, [&](size_t p) {
    MergedPart& part = merged[p];
    part.text.clear();
    part.ends.clear();
    const size_t begin = batch.groups.size() * p / parts;
    const size_t end = batch.groups.size() * (p + 1) / parts;
    for (size_t g = begin; g < end; ++g) merge_group(batch, batch.groups[g], inputs, part);
  });
  for (const MergedPart& part : std::span(merged).first(parts)) {
    out.write(part.text);
    if (!sink) continue;
    size_t at = 0;
    for (size_t end : part.ends) {
      sink->record(std::string_view(part.text).substr(at, end - at));
      at = end;
    }
  }
}

// The streamed merge of `inputs` into `out`: the records are taken from the inputs in path
// order into batches of a few megabytes, and each batch is merged on all cores. Gives whether
// the output is the same in any order of the inputs.
bool stream_merge(const std::vector<stdfs::path>& inputs, common::fs::ReplacedFile& out,
                  const RecordSink* sink) {
  std::vector<std::unique_ptr<WrittenInput>> in;
  std::vector<size_t> live;
  for (const auto& input : inputs) {
    in.push_back(std::make_unique<WrittenInput>(input));
    if (in.back()->next()) live.push_back(in.size() - 1);
  }
  // Half a megabyte still makes a part for every core, and holds little beside the other
  // merges that run at the same time.
  constexpr size_t kBatchBytes = 512 << 10;
  Batch batch;
  std::vector<MergedPart> merged;
  std::vector<size_t> same;
  std::vector<char> ended(in.size(), 0);
  while (!live.empty()) {
    std::string_view least = in[live.front()]->path();
    for (size_t i : live) least = std::min(least, in[i]->path());
    same.clear();
    for (size_t i : live) {
      if (in[i]->path() == least) same.push_back(i);
    }
    Group group{batch.pieces.size(), batch.pieces.size() + same.size()};
    for (size_t i : same) {
      std::string_view record = in[i]->text();
      batch.pieces.push_back({batch.bytes.size(), record.size(), i});
      batch.bytes.append(record);
    }
    batch.groups.push_back(group);
    for (size_t i : same) ended[i] = !in[i]->next();
    std::erase_if(live, [&](size_t i) { return ended[i] != 0; });
    if (batch.bytes.size() >= kBatchBytes || live.empty()) {
      merge_batch(batch, inputs, merged, out, sink);
      batch.clear();
    }
  }
  return std::all_of(merged.begin(), merged.end(),
                     [](const MergedPart& part) { return part.order_free; });
}

// `merge`, handing the records of its text to `sink`.
void merge_whole(const std::vector<stdfs::path>& inputs, const stdfs::path& output,
                 const RecordSink* sink) {
  std::string text = write(read_inputs(inputs));
  common::fs::write_file_replaced(output, text);
  if (!sink) return;
  sink->restart();
  // A record ends at a line of its own: a function name or path may end in the same word.
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find(kRecordEnd, at);
    end = end == std::string::npos ? text.size() : end + kRecordEnd.size();
    sink->record(std::string_view(text).substr(at, end - at));
    at = end;
  }
}

}  // namespace

bool merge_written(const std::vector<stdfs::path>& inputs, const stdfs::path& output,
                   const RecordSink* sink) {
  try {
    if (inputs.size() <= kOpenInputs) {
      common::fs::ReplacedFile out(output);
      const bool order_free = stream_merge(inputs, out, sink);
      out.commit();
      return order_free;
    }
    // Groups of inputs merged in order into files of their own, then those: sums and the
    // function lines read last come out as in one merge.
    std::vector<stdfs::path> groups;
    struct Remove {
      std::vector<stdfs::path>& paths;
      ~Remove() {
        std::error_code ec;
        for (const auto& p : paths) stdfs::remove(p, ec);
      }
    } remove{groups};
    bool order_free = true;
    for (size_t at = 0; at < inputs.size(); at += kOpenInputs) {
      stdfs::path group = output;
      group += fmt::format(".part{}", groups.size());
      groups.push_back(group);
      const size_t end = std::min(inputs.size(), at + kOpenInputs);
      order_free = merge_written({inputs.begin() + static_cast<std::ptrdiff_t>(at),
                                  inputs.begin() + static_cast<std::ptrdiff_t>(end)},
                                 group) &&
                   order_free;
    }
    return merge_written(groups, output, sink) && order_free;
  } catch (...) {
    // The general way gives the merge, or the error it fails with.
  }
  merge_whole(inputs, output, sink);
  return false;
}

}  // namespace tolvex::adapters::lcov
