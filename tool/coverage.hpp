#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/text_hash.hpp"
#include "tool/adapters/lcov.hpp"
#include "tool/coverage_ignore.hpp"
#include "tool/run_dir.hpp"
#include "tool/test_kind.hpp"

namespace tolvex {

namespace stdfs = std::filesystem;

/// The two directories of one project within a run: the build targets of its packages and
/// its LCOV files ("{package}-{kind}.lcov" per phase, "{package}.lcov" merged). Project and
/// package keys are encoded as the adapters' directory names (`adapters::dir_name`), so a key
/// such as "../../x" names a file inside the run.
struct CoveragePaths {
  /// The run directory, then "targets", then the project's key.
  stdfs::path targets;
  /// The run's coverage directory, then the project's key.
  stdfs::path coverage;

  /// The paths of `project` within the run at `run_dir` whose coverage directory is
  /// `run_coverage_dir`. Touches nothing on disk.
  static CoveragePaths make(const stdfs::path& run_dir, const stdfs::path& run_coverage_dir,
                            std::string_view project);
  /// The paths of `project` within `run`: its targets directory and `run.coverage`/project.
  static CoveragePaths make(const RunDir& run, std::string_view project);
  /// Creates `targets` and then `coverage` with their parents; the first failure is the error
  /// "create {}" naming the directory, and `coverage` is not tried after `targets` failed.
  void ensure_dirs() const;
  /// The package's LCOV file of one phase: "{package}-{kind}.lcov" in `coverage`.
  stdfs::path kind_lcov_file(std::string_view package, TestKind kind) const;
  /// The package's LCOV file merged over its phases: "{package}.lcov" in `coverage`.
  stdfs::path package_lcov_file(std::string_view package) const;
};

/// The four LCOV counters that the reports show.
struct CoverageSummary {
  uint64_t lines_hit = 0;
  uint64_t lines_found = 0;
  uint64_t functions_hit = 0;
  uint64_t functions_found = 0;

  /// Adds another summary, each counter stopping at the largest value instead of wrapping.
  CoverageSummary& operator+=(const CoverageSummary& other);
  bool operator==(const CoverageSummary&) const = default;
};

/// The counters of one LCOV source record, as the file states them.
struct FileCoverage {
  /// The text after "SF:", trimmed; may be empty.
  std::string path;
  uint64_t lines_hit = 0;
  uint64_t lines_found = 0;
  uint64_t functions_hit = 0;
  uint64_t functions_found = 0;

  /// The record's four counters as a summary.
  CoverageSummary summary() const;
  bool operator==(const FileCoverage&) const = default;
};

/// The coverage of one changed file in the unit, integration and total LCOV files.
struct ChangedFileCoverage {
  std::optional<CoverageSummary> unit;
  std::optional<CoverageSummary> integration;
  /// The changed path as the caller gave it.
  std::string path;
  CoverageSummary total;
  bool operator==(const ChangedFileCoverage&) const = default;
};

/// Line number to covered, ascending, each line once; merged by OR. The maps of a report are
/// made whole and then only looked up and walked, so the lines are one sorted array.
class LineMap {
 public:
  using value_type = std::pair<uint32_t, bool>;
  using const_iterator = std::vector<value_type>::const_iterator;

  LineMap() = default;
  /// The lines in any order; of a line given twice, the last one.
  explicit LineMap(std::vector<value_type> lines);
  LineMap(std::initializer_list<value_type> lines)
      : LineMap(std::vector<value_type>(lines.begin(), lines.end())) {}

  const_iterator begin() const { return lines_.begin(); }
  const_iterator end() const { return lines_.end(); }
  size_t size() const { return lines_.size(); }
  bool empty() const { return lines_.empty(); }
  const_iterator find(uint32_t line) const;
  bool operator==(const LineMap&) const = default;

 private:
  friend class LineStates;
  friend LineMap merge_line_coverage_maps(const LineMap& first, const LineMap& second);
  std::vector<value_type> lines_;
};

/// A line map being merged by OR from many records: one byte per line number while the numbers
/// stay within a few times the lines held, as in real sources, and a map for the lines beyond,
/// so that a record naming a huge line costs what it costs in a map. `map` gives the LineMap
/// that merging the same lines into one gives.
class LineStates {
 public:
  void add(uint32_t line, bool covered);
  LineMap map() const;

 private:
  /// By line: 0 for none, 1 measured, 2 covered.
  std::vector<uint8_t> dense_;
  /// The lines set in `dense_`.
  size_t held_ = 0;
  /// Lines at or past the end of `dense_`.
  std::map<uint32_t, bool> beyond_;
};

/// The line map of one LCOV source record.
struct FileLineCoverage {
  /// The text after "SF:", trimmed; may be empty.
  std::string path;
  LineMap lines;
  bool operator==(const FileLineCoverage&) const = default;
};

/// The counter records of an LCOV text in order. Lenient: a counter that does not read is 0,
/// a record without "end_of_record" ends at the next "SF:" or the end. Counters are taken as
/// written ("LH:", "LF:", "FNH:", "FNF:"), never recomputed from the data lines.
std::vector<FileCoverage> parse_lcov_content(std::string_view text);
/// `parse_lcov_content` of a file; a file without metadata (missing) gives no records, an
/// unreadable or non-UTF-8 one the error "read {}".
std::vector<FileCoverage> parse_lcov_files(const stdfs::path& path);
/// The counters of a file summed over its records whose source is not ignored; a missing file
/// gives zeros.
CoverageSummary summary_for_lcov(const stdfs::path& path, const CoverageIgnore& ignore);
/// The counters of the first record whose source names `path` (by `path_matches_changed`).
std::optional<CoverageSummary> find_file_summary(const std::vector<FileCoverage>& records,
                                                 std::string_view path);
/// The summed counters of the records that name at least one of the changed paths that are
/// not ignored, each record once. The records' own paths are not tested against `ignore`.
CoverageSummary summary_for_files(const std::vector<FileCoverage>& records,
                                  const std::vector<std::string>& changed,
                                  const CoverageIgnore& ignore);
/// One entry per changed path that is not ignored and has coverage in the unit, integration
/// or total file (absent files give nothing), sorted by path; ignored sources are dropped
/// from the files first. The first read error ends the call.
std::vector<ChangedFileCoverage> file_coverage_for_project(
    const std::optional<stdfs::path>& unit, const std::optional<stdfs::path>& integration,
    const std::optional<stdfs::path>& total, const std::vector<std::string>& changed,
    const CoverageIgnore& ignore);

/// Whether an LCOV source path names one of the changed paths: equal, or an absolute source
/// path that ends with "/" followed by the changed path (the file where a tool saw it).
/// Backslashes count as "/". A relative source path is relative to the root, as the run's files
/// name every source: it names that file only, never another that ends the same way
/// (src/lib.rs is not crates/x/src/lib.rs), nor one that only shares its file name.
bool path_matches_changed(std::string_view path, const std::vector<std::string>& changed);

/// The line maps of an LCOV text in order. Lenient: "DA:" lines that do not read are skipped,
/// a count that does not read makes the line uncovered, a later line replaces an earlier one.
std::vector<FileLineCoverage> parse_lcov_line_content(std::string_view text);
/// `parse_lcov_line_content` of a file, missing and unreadable files as in `parse_lcov_files`.
std::vector<FileLineCoverage> parse_lcov_line_coverage(const stdfs::path& path);
/// The merged line maps of every record that names `path`, in record order.
LineMap line_coverage_for_path(const std::vector<FileLineCoverage>& records, std::string_view path);
/// A copy of `first` with every line of `second` ORed in.
LineMap merge_line_coverage_maps(const LineMap& first, const LineMap& second);
/// The line map of `source` over up to three LCOV files (ignored sources dropped), merged
/// first to last; no file at all gives an empty map.
LineMap merge_line_coverage_from_lcovs(const std::optional<stdfs::path>& first,
                                       const std::optional<stdfs::path>& second,
                                       const std::optional<stdfs::path>& third,
                                       std::string_view source, const CoverageIgnore& ignore);
/// The line map of `source` over the project's per-package files in the run: each package's
/// unit file and merged file, where they exist. `run_coverage_dir` is the run's coverage
/// directory. A line counts as covered when any of those files covers it.
LineMap merge_line_coverage_for_project_file(const stdfs::path& run_coverage_dir,
                                             std::string_view project,
                                             const std::vector<std::string>& packages,
                                             std::string_view source, const CoverageIgnore& ignore);

/// One LCOV text parsed once for every question the reports ask of it: the counter records of
/// `parse_lcov_content` and, when asked for, the line maps of `parse_lcov_line_content`, record
/// for record, with the records found by key for the paths `path_matches_changed` pairs them
/// with. Every answer equals the one the functions above give for the same text.
class ParsedLcov {
 public:
  /// Parses `text`; keeps the line data only when `with_lines`.
  ParsedLcov(std::string_view text, bool with_lines);
  /// The same for the text `adapters::lcov::write(records)`, without making the text.
  ParsedLcov(const adapters::lcov::Records& records, bool with_lines);
  /// Nothing parsed yet: the text comes in pieces through `add_text`, then `finish`.
  explicit ParsedLcov(bool with_lines) : with_lines_(with_lines) {}
  /// Parses the next piece of the text, whole source records ("SF:" through "end_of_record").
  void add_text(std::string_view text);
  /// After the last piece: the records are found by path from now on.
  void finish();
  /// The index views the parsed paths, so a copy would view the original's.
  ParsedLcov(const ParsedLcov&) = delete;
  ParsedLcov& operator=(const ParsedLcov&) = delete;
  ParsedLcov(ParsedLcov&&) = default;
  ParsedLcov& operator=(ParsedLcov&&) = default;

  /// The counter records in order, as `parse_lcov_content` gives them.
  const std::vector<FileCoverage>& records() const { return *records_; }
  /// Whether the line data was kept.
  bool has_lines() const { return with_lines_; }
  /// The indices of the records whose path `path_matches_changed` pairs with `path`, ascending.
  std::vector<size_t> matching(std::string_view path) const;
  /// The line map of record `i`, as `parse_lcov_line_content` gives it; empty without line
  /// data.
  LineMap line_map(size_t i) const;
  /// Merges the line map of record `i` into `out` by OR, as `merge_line_coverage_maps` of `out`
  /// and `line_map(i)` does.
  void merge_line_map_into(size_t i, LineMap& out) const;
  /// The same into line states.
  void merge_line_map_into(size_t i, LineStates& out) const;
  /// One identity for the files that name the same record paths in the same order, whose
  /// `matching` therefore answers alike.
  const void* paths_id() const { return index_.get(); }

 private:
  friend class LcovCache;

  /// Makes the path index of `records_`.
  void index();

  /// Shared, so that an index made from these records can outlive this file (see `index_`).
  std::shared_ptr<std::vector<FileCoverage>> records_ =
      std::make_shared<std::vector<FileCoverage>>();
  bool with_lines_ = false;
  /// Adds one "DA:" line to the last record's range.
  void add_line(uint32_t line, bool covered);
  /// Calls `take(line, covered)` for each "DA:" line of record `i`, in order.
  template <class F>
  void for_each_line_of(size_t i, F&& take) const;

  /// The "DA:" lines of all records in order, each as its distance from the line before in its
  /// record with its covered flag (`common::line_steps`), and every record's bytes: most
  /// lines take one byte, where a pair of numbers took eight.
  std::string lines_;
  struct Range {
    size_t begin = 0;
    size_t end = 0;
    uint32_t last = 0;
    /// Whether each line is greater than the one before.
    bool ascending = true;
  };
  std::vector<Range> ranges_;
  /// Keys are views of the record paths, or of `slashed`: a run holds many files that name the
  /// same sources, and a text per key made the index most of a file's memory.
  using PathIndex =
      std::unordered_multimap<std::string_view, size_t, common::TextHash, std::equal_to<>>;
  struct PathIndexes {
    /// The records whose paths the keys view; kept by the index, which other files with the
    /// same paths share.
    std::shared_ptr<const std::vector<FileCoverage>> records;
    /// The record paths that hold a "\\", with "/" for it.
    std::deque<std::string> slashed;
    /// Record paths with "/" for "\\", to their records.
    PathIndex by_path;
    /// Every tail that follows a "/" of an absolute record path, to its records.
    PathIndex by_tail;
    /// The hash of the record paths in order; files whose paths hash alike are then compared
    /// path by path.
    size_t hash = 0;
  };
  /// Whether the record paths are those of `index`, in its order.
  bool has_paths_of(const PathIndexes& index) const;
  std::shared_ptr<const PathIndexes> index_;
};

/// The LCOV files of one run, each read and parsed at most once. The run writes a file before
/// anything asks for it and never changes it afterwards, so holding the parsed files changes
/// no answer of the functions above.
class LcovCache {
 public:
  /// The parsed file at `path`, with line data when `with_lines`; null for a file without
  /// metadata (missing), the error "read {}" for one that cannot be read (as
  /// `parse_lcov_files`). A missing file is looked for again on the next call.
  const ParsedLcov* find(const stdfs::path& path, bool with_lines = false);
  /// Takes the text the run has just written to `path`, so that it is never read back.
  void store(const stdfs::path& path, std::string_view text, bool with_lines = false);
  /// Takes a file the run has just written, parsed already.
  void store(const stdfs::path& path, std::unique_ptr<ParsedLcov> parsed);
  /// The counters of `path` summed over its records that are not ignored, as
  /// `summary_for_lcov`.
  CoverageSummary summary(const stdfs::path& path, const CoverageIgnore& ignore);
  /// The files `merge_line_coverage_for_project_file` reads for `packages` of `project` (each
  /// package's unit file, then its merged file), those that exist, parsed with line data, in
  /// that order; looked for once per project and package list. The first read error ends the
  /// call, and the list is looked for again on the next one.
  const std::vector<const ParsedLcov*>& project_line_files(
      const stdfs::path& run_coverage_dir, std::string_view project,
      const std::vector<std::string>& packages);
  /// `merge_line_coverage_for_project_file` over the files of `project_line_files`: the
  /// records of all of them that name `source` are found in one index of the list, made on
  /// first use, instead of in each file's own. Errors as `project_line_files`.
  LineMap project_line_map(const stdfs::path& run_coverage_dir, std::string_view project,
                           const std::vector<std::string>& packages, std::string_view source,
                           const CoverageIgnore& ignore);
  /// Makes the answers of `project_line_map` for `sources` (with this `ignore`) ahead, over the
  /// files of `project_line_files` on all cores; a file the cache does not hold with its lines
  /// is parsed only while its records are merged, so such files are never held at once. A
  /// source asked for later that was not made ahead (or was asked for already), or any file
  /// that does not read, leaves the question to `project_line_map`'s own way, with its errors.
  void prepare_project_line_maps(const stdfs::path& run_coverage_dir, std::string_view project,
                                 const std::vector<std::string>& packages,
                                 const std::vector<std::string>& sources,
                                 const CoverageIgnore& ignore);

 private:
  /// A file of a list and one of its records.
  using RecordRef = std::pair<uint32_t, uint32_t>;
  using RefIndex =
      std::unordered_map<std::string, std::vector<RecordRef>, common::TextHash, std::equal_to<>>;
  /// The files of one project and package list, and the index of all their records.
  struct ProjectLines {
    /// `files` was looked for (an entry can hold only answers made ahead).
    bool listed = false;
    std::vector<const ParsedLcov*> files;
    bool indexed = false;
    /// Record paths with "/" for "\\", and every tail that follows a "/" of an absolute one, to the
    /// records, in file and then record order.
    RefIndex by_path;
    RefIndex by_tail;
    /// The answers made ahead by `prepare_project_line_maps`, by source, for `prepared_for`,
    /// until each is asked for.
    std::unordered_map<std::string, LineMap, common::TextHash, std::equal_to<>> prepared;
    const CoverageIgnore* prepared_for = nullptr;
  };
  /// The key of a project and package list in `line_files_`.
  static std::string lines_key(const stdfs::path& run_coverage_dir, std::string_view project,
                               const std::vector<std::string>& packages);
  ProjectLines& project_lines(const stdfs::path& run_coverage_dir, std::string_view project,
                              const std::vector<std::string>& packages);

  /// Gives `parsed` the path index of a file held before that names the same sources in the
  /// same order, or keeps its own for the files after it.
  void share_index(ParsedLcov& parsed);

  std::map<stdfs::path, std::unique_ptr<ParsedLcov>> files_;
  /// The path indices of the files held, by the hash of their paths.
  std::unordered_map<size_t, std::vector<std::weak_ptr<const ParsedLcov::PathIndexes>>> indices_;
  /// `project_line_files` by coverage directory, project and packages, joined by NUL.
  std::map<std::string, ProjectLines> line_files_;
};

/// The records that each of a list of changed paths names in parsed files (none for a path
/// that is ignored), found once for the files that share their record paths: a package's
/// files mostly name the same sources. Holds views of the paths and the files.
class ChangedLookups {
 public:
  ChangedLookups(const std::vector<std::string>& changed, const CoverageIgnore& ignore);
  /// `summary_for_files` of `parsed` (none for null).
  CoverageSummary summary(const ParsedLcov* parsed);
  /// `file_coverage_for_parsed` of the three files.
  std::vector<ChangedFileCoverage> files(const ParsedLcov* unit, const ParsedLcov* integration,
                                         const ParsedLcov* total);

 private:
  /// By changed path, the records of `parsed` that `ParsedLcov::matching` gives.
  const std::vector<std::vector<size_t>>& of(const ParsedLcov& parsed);
  const std::vector<std::string>& changed_;
  const CoverageIgnore& ignore_;
  std::vector<bool> kept_;
  /// By file paths id; a deque, so that what `of` gave stays where it is.
  std::deque<std::pair<const void*, std::vector<std::vector<size_t>>>> found_;
};

/// `summary_for_files` over the records of `parsed` that are not ignored (none for null).
CoverageSummary summary_for_files(const ParsedLcov* parsed, const std::vector<std::string>& changed,
                                  const CoverageIgnore& ignore);
/// The records of `parsed` that are not ignored, in order (none for null).
std::vector<FileCoverage> kept_records(const ParsedLcov* parsed, const CoverageIgnore& ignore);
/// `file_coverage_for_project` over parsed files (null for an absent one). Reads nothing and
/// changes nothing, so that several run at once.
std::vector<ChangedFileCoverage> file_coverage_for_parsed(const ParsedLcov* unit,
                                                          const ParsedLcov* integration,
                                                          const ParsedLcov* total,
                                                          const std::vector<std::string>& changed,
                                                          const CoverageIgnore& ignore);
/// `merge_line_coverage_for_project_file` over the run's parsed files.
LineMap merge_line_coverage_for_project_file(LcovCache& cache, const stdfs::path& run_coverage_dir,
                                             std::string_view project,
                                             const std::vector<std::string>& packages,
                                             std::string_view source, const CoverageIgnore& ignore);

/// Whether cargo's coverage subcommand is installed: runs `cargo-llvm-cov llvm-cov --version`
/// when PATH has it, else (or when it fails) `cargo llvm-cov --version`, with their output
/// discarded. Never fails; a program that cannot start counts as no.
bool llvm_cov_available();
/// The variable in which a run hands its one `llvm_cov_available` answer ("1" or "0") to the
/// cargo adapters it starts, so that they need not ask again.
inline constexpr std::string_view kLlvmCovEnv = "TOLVEX_TEST_LLVM_COV";

}  // namespace tolvex
