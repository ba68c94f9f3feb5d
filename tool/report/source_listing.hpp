#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "tool/report/highlight.hpp"
#include "tool/report/line_marks.hpp"

/// The covered sources of the phases page, each written once: the highlighted lines that any
/// run shows, with the anchors of the definitions on them. The runs' own views of a file
/// refer to its listing by id and carry only their line marks.
namespace tolvex::report::source_listing {

/// One covered file, shared by every run of the page that shows it. A page can show tens of
/// thousands of files and holds each until it ends, so a file is held as the lines its runs
/// show, not as its text: the text is read again where it is needed.
struct SourceFile {
  /// As the page shows it: relative to the configuration root, "/"-separated.
  std::string path;
  /// The text while the page keeps it for the runs being marked (null once let go).
  std::shared_ptr<const std::string> text;
  /// The definitions on its lines, while the runs that show it are marked (code only).
  FileDefinitions definitions;
  /// `text_hash` of the text, so that a text read again is known to be the same.
  uint64_t text_hash = 0;
  /// The number of lines of the text, as `split_source_lines` gives them.
  size_t line_count = 0;
  /// The element id of the listing: "src-" and a number.
  std::string id;
  /// Per line (index 0 is line 1): some run shows it.
  std::vector<char> shown;
  /// The phases of the runs that show the file, in the order they first did.
  std::vector<std::string> phases;
  /// Per phase of `phases`, the lines whose definitions are already in the jump index.
  std::vector<std::vector<char>> recorded;
  /// The lines measured by the last run that showed the file (`line_marks::measured_lines`)
  /// and the spans shown for them: most runs measure the same lines of a file.
  std::string measured;
  std::vector<line_marks::Span> measured_spans;
};

/// A hash of a file's text, to tell whether a text read again is the one the page marked.
uint64_t text_hash(std::string_view text);

/// Fills `text_hash`, `line_count` and `shown` of a new file; `text` too with `keep`.
void set_text(SourceFile& file, std::string text, bool keep = true);

/// Notes that a run of `phase` shows the lines of the windows `spans` in the file alone, and
/// returns those of them that no earlier run of the same phase showed (so different files are
/// marked on several threads at once). The definitions on those lines
/// (`definitions_on_lines`), recorded into the jump index in the files' order, complete it:
/// recording a line twice adds nothing, so the index is the one of recording every run's
/// lines.
std::set<uint64_t> mark_shown(SourceFile& file, std::string_view phase,
                              const std::vector<line_marks::Span>& spans);

/// The listing of a file that some run shows, as a deferred block that the page expands
/// when it needs the file: a closed `details` with the file's id, the already escaped `label`
/// as summary, and one line per shown line (its number, the anchors of every phase's first
/// definition on it, the code highlighted for the first phase), "…" between runs of lines.
/// Empty when no run shows a line.
///
/// The block holds the lines in a short form that `script` expands into exactly that markup.
/// Escaped text never holds "<" or ">", so those mark the rest: "<" and a letter opens a
/// token's span and "<@{target}|" a link, each closed by ">"; a line starting "<~{n}|" is
/// line n (after a gap, unless it is the first), any other the one after the line before;
/// "<*{i},{j}|" then gives the phases (by their place in "data-stems") whose definition on the
/// line has its anchor there. A link target of digits is that line in the first phase's stem.
/// A carriage return within a line is "&#13;" (escaped text spells "&" as "&amp;").
/// `text` is the file's text; lines past its end, when it is shorter than the file was when it
/// was marked, are left out.
std::string render(const SourceFile& file, std::string_view text, std::string_view label,
                   const JumpIndex& index);

/// The page script that expands a listing block: `tolvexExpandListing(text, stems)`, with the
/// markup of tokens and links taken from the highlighter.
std::string script();

}  // namespace tolvex::report::source_listing
