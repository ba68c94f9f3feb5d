#pragma once

#include <cstdint>
#include <filesystem>
#include <compare>
#include <cstddef>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tolvex::common::fs {
class ReplacedFile;
}  // namespace tolvex::common::fs

namespace tolvex::adapters::lcov {

namespace stdfs = std::filesystem;

/// One function of a source: its "FN:" line and its summed "FNDA:" count, either may be
/// missing.
struct Function {
  std::string name;
  /// The text of the last "FN:" line read for the function, before its first comma (the line
  /// number as written; the whole text is this, a comma and the name); none without one.
  std::optional<std::string> line;
  /// Summed execution count of its "FNDA:" lines; none without one.
  std::optional<uint64_t> hits;
  bool operator==(const Function&) const = default;
};

/// One branch of a source: its key (the text before the last comma of "BRDA:") and the summed
/// taken count; none stands for "-", a branch that was never executed. A run holds every branch
/// of its largest file at once, so a branch takes 24 bytes: its key in place when it is short,
/// as keys such as "120,0,1" are, and on the heap otherwise.
class Branch {
 public:
  Branch() = default;
  Branch(std::string_view key, std::optional<uint64_t> taken);
  Branch(const Branch& other);
  Branch(Branch&& other) noexcept;
  Branch& operator=(const Branch& other);
  Branch& operator=(Branch&& other) noexcept;
  ~Branch();

  std::string_view key() const;
  std::optional<uint64_t> taken() const;
  /// Adds `count` to the taken count (a branch seen as "-" is counted from then on); the first
  /// sum beyond 64 bits fails with "coverage counter overflow".
  void add_taken(uint64_t count);
  bool operator==(const Branch& other) const {
    return key() == other.key() && taken() == other.taken();
  }

 private:
  /// Keys up to this long are held in place.
  static constexpr size_t kInline = 14;
  /// `bytes_[kLength]`: the length of a key in place, or kOnHeap for a key held on the heap,
  /// whose block the first bytes point to; `bytes_[kFlags]`: whether the branch was counted.
  static constexpr size_t kLength = 14, kFlags = 15;
  static constexpr unsigned char kOnHeap = 0xff;
  void set_key(std::string_view key);
  void free_key();

  alignas(8) unsigned char bytes_[16] = {};
  uint64_t taken_ = 0;
};
static_assert(sizeof(Branch) == 24);

/// The "DA:" lines of one source: line number (at least 1) and summed hit count, ascending by
/// line, each line once. A run holds every line of its largest file at once, so the lines take
/// two 32-bit numbers each while every number fits, as in real files, and two 64-bit numbers
/// each from the first one that does not: the numbers are always the exact ones.
class LineCounts {
 public:
  using value_type = std::pair<uint64_t, uint64_t>;

  /// Reads the entries by value, whichever width holds them.
  class const_iterator {
   public:
    // Entries are made as they are read, so to the older algorithms it is an input iterator.
    using iterator_category = std::input_iterator_tag;
    using iterator_concept = std::random_access_iterator_tag;
    using value_type = LineCounts::value_type;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = value_type;

    const_iterator() = default;
    const_iterator(const LineCounts* of, size_t at) : of_(of), at_(at) {}
    value_type operator*() const { return (*of_)[at_]; }
    value_type operator[](difference_type n) const { return (*of_)[at_ + n]; }
    const_iterator& operator++() { return ++at_, *this; }
    const_iterator operator++(int) { return {of_, at_++}; }
    const_iterator& operator--() { return --at_, *this; }
    const_iterator operator--(int) { return {of_, at_--}; }
    const_iterator& operator+=(difference_type n) { return at_ += n, *this; }
    const_iterator& operator-=(difference_type n) { return at_ -= n, *this; }
    const_iterator operator+(difference_type n) const { return {of_, at_ + n}; }
    const_iterator operator-(difference_type n) const { return {of_, at_ - n}; }
    friend const_iterator operator+(difference_type n, const const_iterator& i) { return i + n; }
    difference_type operator-(const const_iterator& o) const {
      return static_cast<difference_type>(at_) - static_cast<difference_type>(o.at_);
    }
    bool operator==(const const_iterator& o) const { return at_ == o.at_; }
    auto operator<=>(const const_iterator& o) const { return at_ <=> o.at_; }

   private:
    const LineCounts* of_ = nullptr;
    size_t at_ = 0;
  };

  LineCounts() = default;
  /// Entries in ascending order of their lines, each line once.
  LineCounts(std::initializer_list<value_type> entries);

  size_t size() const { return wide_ ? wide_lines_.size() : narrow_lines_.size(); }
  bool empty() const { return size() == 0; }
  value_type operator[](size_t i) const {
    if (wide_) return wide_lines_[i];
    return {narrow_lines_[i].first, narrow_lines_[i].second};
  }
  const_iterator begin() const { return {this, 0}; }
  const_iterator end() const { return {this, size()}; }

  /// Appends a line after the last one.
  void emplace_back(uint64_t line, uint64_t count);
  /// Adds `count` to the line's entry, made when new; the first sum beyond 64 bits fails with
  /// "coverage counter overflow". `hint` is the place after the entry touched last, as the
  /// reader keeps it: lines that come in order are found there without a search.
  void add(uint64_t line, uint64_t count, size_t& hint);
  /// Adds every entry of `from`, as `add` of each would, in one pass over both.
  void add(const LineCounts& from);
  void shrink_to_fit();
  bool operator==(const LineCounts& other) const;

 private:
  /// From here on the entries are held in 64 bits.
  void widen();

  bool wide_ = false;
  std::vector<std::pair<uint32_t, uint32_t>> narrow_lines_;
  std::vector<value_type> wide_lines_;
};

/// Everything known about one source file while LCOV inputs are merged. Each list is kept
/// sorted by its key without repeats, so the output comes out sorted without a separate sort
/// and two records merge in one pass.
struct Record {
  /// From "DA:" lines.
  LineCounts lines;
  /// Functions by name, compared byte by byte.
  std::vector<Function> functions;
  /// Branches by key, compared byte by byte.
  std::vector<Branch> branches;
  bool operator==(const Record&) const = default;
};

/// The merged records of several inputs by source path, compared byte by byte.
using Records = std::map<std::string, Record, std::less<>>;

/// Adds the records of one LCOV text to `records`, strictly: the first malformed line ends
/// the call with its error ("invalid LCOV source record", "LCOV count", "invalid LCOV line
/// zero", "LCOV function definition", "LCOV function count", "LCOV branch count", "coverage
/// counter overflow", a number's own message), and an input that ends inside a record fails
/// with "truncated LCOV record in {}" naming `source`. Unrecognised lines are ignored. On an
/// error `records` may hold part of the text; callers drop it.
void read_into(Records& records, std::string_view text, const stdfs::path& source);

/// The numbers of the common "DA:" line: "DA:", a line number and a hit count of 1 to 19 plain
/// digits each (so that they fit in 64 bits), then a line feed or the end of the text.
struct PlainLineData {
  uint64_t line = 0;
  uint64_t hits = 0;
  /// Where the next line starts.
  size_t next = 0;
};
/// The line at `at` of `text` when it is such a line; readers take it on a short way and leave
/// every other line to their general one.
std::optional<PlainLineData> plain_line_data(std::string_view text, size_t at);

/// A strict read of LCOV text handed over line by line, each without its line end, as
/// `read_into` reads a whole text.
class LineReader {
 public:
  explicit LineReader(Records& records) : records_(records) {}
  /// Takes the next line; fails with the errors of `read_into`.
  void take(std::string_view line);
  /// Takes the line at `at` of `text` when it is a plain "DA:" line (`plain_line_data`) of an
  /// open record, as `take` would, and gives where the next line starts; nothing, with
  /// nothing taken, for every other line. Fails as `take`.
  std::optional<size_t> take_plain_line_data(std::string_view text, size_t at);
  /// Takes every line of `text`, as `common::for_each_line` splits it.
  void take_lines(std::string_view text);
  /// After the last line: fails with "truncated LCOV record in {}" naming `source` while a
  /// record is still open.
  void finish(const stdfs::path& source) const;
  /// Whether a source record is open (its "end_of_record" not yet taken).
  bool open() const { return open_ != nullptr; }

 private:
  Function& function(std::string_view name);
  /// Sorts the open record's functions whole again.
  void sort_functions();
  void line_data(std::string_view rest);

  Records& records_;
  Record* open_ = nullptr;
  /// The places after the entries touched last in the open record's lists.
  size_t line_hint_ = 0;
  size_t function_hint_ = 0;
  size_t branch_hint_ = 0;
  /// The open record's functions before this place are sorted by name; those after it are
  /// new, in the order they came (tools list functions by line, not by name), and are sorted
  /// in when the record ends or their number grows.
  size_t functions_sorted_ = 0;
  /// The name hashes of the functions after `functions_sorted_`, in their order.
  std::vector<size_t> unsorted_hashes_;
};

/// `text` cut at source records into pieces of about equal size to be read on several threads,
/// in order: one per worker thread, each of 512 KiB or more (so one for a small text). Each
/// piece but the first starts with an "SF:" line, each but the last ends with "\n".
std::vector<std::string_view> source_parts(std::string_view text);
/// `source_parts`, with more pieces for a large text: at most about `part_bytes` each.
std::vector<std::string_view> source_parts(std::string_view text, size_t part_bytes);

/// The normalised LCOV text of `records`: one record per source in path order, functions,
/// lines and branches in key order, all counters computed afresh.
/// `reads_back`, when given, receives whether `reads_back(records)` holds, found on the way.
std::string write(const Records& records, bool* reads_back = nullptr);

/// Appends `write(records)` to `out` in pieces, a few made at once, so that the text is never
/// held whole. Returns `reads_back(records)`.
bool write_to(const Records& records, common::fs::ReplacedFile& out);

/// Adds `from` to `into` as if the text `write(from)` were read into it: counts are summed
/// (the first sum beyond 64 bits fails with "coverage counter overflow"), and a function's
/// line of `from` replaces the one of `into`. On an error `into` may be partly merged.
void add(Records& into, const Records& from);
/// `add` that takes the records of `from` over where `into` has none for their source.
void add(Records& into, Records&& from);

/// Whether `read_into` of `write(records)` gives `records` back. It does not when a function
/// name ends with a carriage return: the written line then ends with one, and that belongs to
/// the line end when the text is read again.
bool reads_back(const Records& records);

/// The merged records of LCOV files, each read whole in list order (a file listed twice
/// counts twice); an unreadable input fails with "read coverage {}" over the system's error,
/// a malformed one with the errors of `read_into`.
Records read_inputs(const std::vector<stdfs::path>& inputs);

/// Merges LCOV files into one normalised file at `output`. Every input is read whole and
/// merged before anything is written, so `output` may be one of the inputs; a file listed
/// twice counts twice. The text goes to a temporary file beside `output` that is renamed
/// over it, so a failed write leaves the old file (which may be an input) intact. An
/// unreadable input fails with "read coverage {}" over the system's error. Returns the text
/// written, so that a caller never needs to read it back.
std::string merge(const std::vector<stdfs::path>& inputs, const stdfs::path& output);

/// What `merge_written` hands each merged record to, in path order.
struct RecordSink {
  /// One record's text, "SF:" through "end_of_record\n", as the output holds it.
  std::function<void(std::string_view)> record;
  /// The records handed so far are void: all of them come again.
  std::function<void()> restart;
};

/// `merge` of files that `write` made (each source once, in path order), with the same output
/// byte for byte and the same errors, but read half a megabyte of records at a time, merged on
/// all cores and written as it goes: the inputs and the merged records are never held whole.
/// A source in one input only is copied as it stands; the records of one source in several
/// are merged from their text, list by list. An input not in that form, and
/// every error, leave the merge to `merge`'s own way, which holds everything. Like that of
/// `merge`, the output is renamed into place only when complete, so it may be an input; unlike
/// it, the data are not waited for on the disk. `sink`, when given, receives every record.
/// Returns whether the output is known to be the same in any order of the inputs: no two of
/// them give one function different lines (false when that was not looked at, on `merge`'s
/// way). Sums and every other list merge alike in any order.
bool merge_written(const std::vector<stdfs::path>& inputs, const stdfs::path& output,
                   const RecordSink* sink = nullptr);

}  // namespace tolvex::adapters::lcov
