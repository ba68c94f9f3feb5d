#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/fs.hpp"
#include "tool/report/highlight.hpp"
#include "tool/report/line_marks.hpp"
#include "tool/report/page_file.hpp"

/// The phases page ("phases.html"): every adapter run of a run with its logs, diagnostics,
/// tests, attachments and the source windows that its coverage touched.
namespace tolvex::report::adapter_view {

namespace stdfs = std::filesystem;

/// One source file that an adapter run's coverage touched.
struct CoveredFile {
  /// Relative to the request's root, both canonical; "/"-separated, lossily converted.
  std::string path;
  /// The whole file.
  std::string text;
  /// Line number → hit count, summed over the run's coverage files.
  std::map<uint64_t, uint64_t> lines;
  /// The run's response was not a success: uncovered lines are shown as failed lines.
  bool failed = false;
  bool operator==(const CoveredFile&) const = default;
};

/// One adapter run (one "result.json").
struct PhaseSection {
  /// The request's phase: the phase key of the section's anchors and links.
  std::string phase;
  /// The opening markup: heading, log links, diagnostics and tests, without the covered files
  /// and without the closing tag.
  std::string html;
  /// In byte order of the source path as the coverage names it.
  std::vector<CoveredFile> files;
};

/// The state of one row of a covered-file window.
enum class SnippetState { Covered, Uncovered, Unmeasured, Gap };

/// One row of a covered-file window; a gap row stands between two windows with the text "…"
/// and line 0.
struct SnippetRow {
  std::string text;
  uint64_t line = 0;
  SnippetState state = SnippetState::Unmeasured;
  bool operator==(const SnippetRow&) const = default;
};

/// The text with "&", "<", ">", the double and the single quote replaced by entities.
std::string escape(std::string_view text);

/// The link target of a file below the reports directory, relative to it and percent-encoded
/// byte by byte (letters, digits, "-", ".", "/" and "_" stay). A file outside the directory
/// fails with "report artifact outside reports"; a path that cannot be made canonical fails
/// with the system's error.
std::string relative_link(const stdfs::path& reports, const stdfs::path& file);

/// The windows of a covered file: each run of measured lines with three lines around it,
/// overlapping or touching windows merged, gap rows between windows.
std::vector<SnippetRow> snippet_lines(std::string_view text,
                                      const std::map<uint64_t, uint64_t>& lines);

/// The sections of every "result.json" below the reports directory's "adapters" folder that
/// has its "request.json" beside it, in path order (project, package, phase). A missing
/// "adapters" folder gives none. Covered sources are read only below `root`, the
/// configuration root (never below the root that "request.json" names: an adapter can
/// rewrite it). One item that cannot be shown (an unreadable record, a log or attachment that
/// is missing or outside the reports directory, an unreadable coverage file, a covered source
/// gone since the run) is left out with one line in `warnings` naming its file.
std::vector<PhaseSection> load_phase_sections(const stdfs::path& reports, const stdfs::path& root,
                                              std::vector<std::string>& warnings);

/// Writes "phases.html" into the reports directory and returns the definitions shown on it,
/// for the index page's links; items left out are added to `warnings`. Each covered file's
/// highlighted lines are written once, in the page's "Covered sources" listing; a run's
/// section carries, per file, the summary and its marks on those lines, from which the page
/// builds the run's rows when the reader opens the file. Listings and a run's list of files
/// are held in a short form that the page's script expands into their markup when they are
/// brought in. Runs are loaded one at a time, so time and memory grow with the covered lines
/// and the tests, not with runs × files. Fails only when the root cannot be resolved or the
/// page cannot be written.
JumpIndex write(const stdfs::path& reports, const stdfs::path& root,
                std::vector<std::string>& warnings);

/// "phases.html" written to its temp file but not yet put in place.
struct PreparedPage {
  page_file::PageFile page;
  /// The definitions shown on the page.
  JumpIndex index;
};

/// The hits of every source that a run's coverage files name, as marks, by source path.
using CoveredMarks = std::vector<std::pair<std::string, line_marks::Marks>>;

/// One source that the import of a run's coverage files names, as the page takes it instead
/// of reading the files: the marks of its lines, summed over the files; or, for a source the
/// import left out, the host path it looked at and whether that resolved outside the root.
struct ImportedSource {
  /// As the coverage files name it.
  std::string path;
  /// None for a source the import left out.
  std::optional<line_marks::Marks> marks;
  std::string host;
  bool outside = false;
};

/// What the import of one run's coverage files found of each source they name, in byte order
/// of the source path, and each file's identity while the import's text of it was read.
struct ImportedCoverage {
  std::vector<common::fs::FileIdentity> files;
  std::vector<ImportedSource> sources;
};

/// The coverage of adapter runs made ready for the page as each run is saved, so that the page
/// finds it parsed: taken from what the run's import found, or read and parsed on threads of
/// their own while the next runs run. The page takes it only while every file is as it was
/// then and every source the import left out is one the page leaves out too; otherwise, or
/// when a file could not be read, it reads the files itself. What is ready is held, up to
/// `kHeldBytes`, as the lines each source's coverage measures, once for all runs that measure
/// the same lines of it, and a bit per line and run for whether it was hit.
class CoverageAhead {
 public:
  static constexpr uint64_t kHeldBytes = uint64_t{256} << 20;

  /// Holds at most `held_bytes` of what was read.
  explicit CoverageAhead(uint64_t held_bytes = kHeldBytes);
  CoverageAhead(const CoverageAhead&) = delete;
  CoverageAhead& operator=(const CoverageAhead&) = delete;
  /// Waits for the files still being read.
  ~CoverageAhead();

  /// Keeps what the import of a run just saved found of its coverage files, `coverage` as its
  /// response lists them; without that (or when it does not match the list), begins reading
  /// them.
  void add(const std::vector<stdfs::path>& coverage,
           std::optional<ImportedCoverage> imported = std::nullopt);
  /// Returns once every file begun is read.
  void wait();
  /// What is ready of one run's coverage files.
  struct Ready {
    CoveredMarks covered;
    /// Whether it is what the import found, and the sources that the import left out.
    bool imported = false;
    std::vector<ImportedSource> left_out;
  };
  /// After `wait`: what is ready of the files `coverage`, once; none when nothing is, or when
  /// a file changed since.
  std::optional<Ready> take(const std::vector<stdfs::path>& coverage);

 private:
  struct Read;
  struct State;
  std::unique_ptr<State> state_;
};

/// Everything `write` does but putting the page in place: the page stays in its temp file
/// until `page_file::commit(prepared.page)`, and dropping `prepared` removes it. Stops with the
/// cancel error between runs when a stop was asked for. Coverage that `ahead` read is taken
/// from it.
void prepare(PreparedPage& prepared, const stdfs::path& reports, const stdfs::path& root,
             std::vector<std::string>& warnings, CoverageAhead* ahead = nullptr);

}  // namespace tolvex::report::adapter_view
