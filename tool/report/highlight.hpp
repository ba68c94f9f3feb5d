#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tolvex::report {

/// The highlighting language of a source line. `Rust` and `Script` are the code languages:
/// only they get keywords, types, calls and jump links.
enum class HighlightLang { Rust, Script, Plain, Data };

/// The kind of one scanned token.
enum class TokenKind {
  Text,
  Comment,
  Str,
  Number,
  Attribute,
  Keyword,
  Macro,
  Function,
  Type,
  Ident
};

/// "rust", "script", "plain" or "data".
std::string_view to_string(HighlightLang lang);
/// The CSS class a token of this kind is wrapped in ("tok-cmt", "tok-kw", ...); empty for
/// `Text` and `Ident`, which are written as escaped text only.
std::string_view css_class(TokenKind kind);

/// One token: its kind and its slice of the scanned text.
struct Token {
  TokenKind kind = TokenKind::Text;
  std::string_view text;
  bool operator==(const Token&) const = default;
};

/// One definition recorded on a rendered line of the phases page.
struct Def {
  /// The defined name exactly as written.
  std::string name;
  /// The phase key of the section that shows the line ("unit", ...).
  std::string phase;
  /// The covered file's path as the phases page shows it.
  std::string path;
  /// The anchor id: the file's anchor stem (`JumpIndex::stem`) + "-L" + line.
  std::string id;
  /// 1-based line number within the file.
  uint64_t line = 0;
  bool operator==(const Def&) const = default;
};

/// The names defined on one line of a file, as views into the file's text.
struct LineDefinitions {
  uint64_t line = 0;
  std::vector<std::string_view> names;
};

/// The definitions shown on the phases page, so that identifiers on both pages can link to
/// the covered definition they name. Filled by the phases page writer before it renders any
/// row, then read by the rows of both pages.
///
/// A page can show tens of thousands of definitions, so each is held as numbers: its name,
/// phase and path are kept once each, and a lookup goes by key instead of walking a list.
class JumpIndex {
 public:
  /// The number of definitions recorded.
  size_t size() const { return defs_.size(); }
  bool empty() const { return defs_.empty(); }
  /// The definition at `at` in recording order (a position below `size()`), spelled out.
  Def def(size_t at) const;

  /// The position of the first definition recorded on `line` of `path` in the section of
  /// `phase`, or none.
  std::optional<size_t> first_at(std::string_view phase, std::string_view path,
                                 uint64_t line) const;
  /// The anchor stem of `path` in the section of `phase`: "cov-" + sanitised phase + "-" +
  /// sanitised path, followed by "-2", "-3", ... when an earlier file already took that stem
  /// (sanitising maps "a-b.rs" and "a_b.rs" alike), so every id on the page names one file.
  /// Handed out when the file's first definitions are recorded; empty before.
  std::string_view stem(std::string_view phase, std::string_view path) const;

  /// The link target for `name` seen at `line` of `path`: "#" + id when a phase is given (a
  /// link within the phases page), "phases.html#" + id when not (from the index page). A name
  /// that is defined right there, or that names no single nearby or unique definition, gets
  /// no link.
  std::optional<std::string> href(std::optional<std::string_view> phase, std::string_view path,
                                  uint64_t line, std::string_view name) const;

 private:
  friend void record_definitions(JumpIndex& index, std::string_view phase,
                                 std::string_view path, const std::vector<LineDefinitions>& found);

  /// Texts kept once each and named by their number.
  struct Texts {
    /// A deque, so that the views that key `numbers` stay valid as texts are added and when
    /// the whole is moved.
    std::deque<std::string> texts;
    std::unordered_map<std::string_view, uint32_t> numbers;

    Texts() = default;
    /// A copy's keys view its own texts.
    Texts(const Texts& other);
    Texts& operator=(const Texts& other);
    Texts(Texts&&) = default;
    Texts& operator=(Texts&&) = default;
    std::optional<uint32_t> find(std::string_view text) const;
    uint32_t add(std::string_view text);
  };
  /// How many definitions a name has, and the position of the first.
  struct Count {
    size_t count = 0;
    size_t first = 0;
  };
  /// One definition: its name's number, its file's number and its line.
  struct Entry {
    uint32_t name = 0;
    uint32_t file = 0;
    uint64_t line = 0;
  };
  /// A line and the position of a definition on it, kept sorted by line.
  using AtLine = std::pair<uint64_t, size_t>;
  /// A definition of a name in one file: the name's number, the definition's position and
  /// its line.
  struct NamedAt {
    uint32_t name = 0;
    uint32_t at = 0;
    uint64_t line = 0;
  };
  /// One path in the section of one phase.
  struct File {
    uint32_t phase = 0;
    uint32_t path = 0;
    std::string stem;
    /// The first definition recorded on each line.
    std::vector<AtLine> first_by_line;
    /// Every definition in the file, sorted by name number and then line: one flat list per
    /// file instead of a list per name and file, which cost a map node and an allocation for
    /// each of the many names that a file defines once.
    std::vector<NamedAt> by_name;
  };

  static uint64_t key(uint32_t high, uint32_t low) { return uint64_t{high} << 32 | low; }
  std::optional<uint32_t> file_of(std::string_view phase, std::string_view path) const;
  /// The definitions of the name numbered `name` in file `file`, sorted by line; empty when
  /// it has none there.
  std::span<const NamedAt> lines_of(uint32_t file, uint32_t name) const;
  std::string id(const Entry& entry) const;

  Texts names_;
  Texts phases_;
  Texts paths_;
  std::vector<File> files_;
  /// Phase and path numbers to the file's number.
  std::unordered_map<uint64_t, uint32_t> file_numbers_;
  /// Per path number, the files of that path in every phase.
  std::vector<std::vector<uint32_t>> files_by_path_;
  /// Every definition in recording order; in blocks, so that it grows without room to spare
  /// or a copy of the whole.
  std::deque<Entry> defs_;
  /// Per name number, over every phase.
  std::vector<Count> count_by_name_;
  /// Phase and name numbers to the count within the phase.
  std::unordered_map<uint64_t, Count> count_by_phase_;
  /// Every stem handed out.
  std::set<std::string, std::less<>> taken_stems_;
};

/// The words whose counts guess Rust in text without a path.
extern const std::vector<std::string_view> RUST_SIGNALS;
/// The words whose counts guess TypeScript or JavaScript in text without a path.
extern const std::vector<std::string_view> SCRIPT_SIGNALS;

/// The language of a file by the ending of its ASCII-lower-cased path; `Plain` for anything
/// unlisted and the empty path.
HighlightLang highlight_lang_for_path(std::string_view path);
/// Whether definitions are recorded, and names linked, in a file of the language: only in
/// code that the highlighter knows the definition words of.
bool records_definitions(HighlightLang lang);
/// The non-overlapping occurrences of every signal in `text`, each signal counted on its own.
uint64_t signal_count(std::string_view text, const std::vector<std::string_view>& signals);
/// The language of text without a path: `Rust` when its Rust signals are at least as many as
/// its script signals and not none, else `Script` when it has script signals, else `Plain`.
HighlightLang guess_highlight_lang(std::string_view text);

/// The tokens of one line of UTF-8 text; they cover the text without gaps, so their texts
/// joined give the text back. Nothing carries over from one line to the next.
std::vector<Token> scan(HighlightLang lang, std::string_view text);

/// End offset of the quoted string that starts at `pos` when the character there is one of
/// `quotes`; nothing otherwise or at the end of the text.
std::optional<size_t> take_quoted(std::string_view text, size_t pos, std::string_view quotes);
/// End offset (just after the closing quote, or the end of the text when it never closes) of
/// the string opened by `quote` at `pos`, honouring backslash escapes; nothing when the
/// character at `pos` is not `quote`.
std::optional<size_t> take_escaped_quote(std::string_view text, size_t pos, char quote);

/// True only for "#" or "phases.html#" followed by one or more ASCII letters, digits and
/// hyphens: the targets the index can produce, so nothing else ever becomes a link.
bool safe_href(std::string_view target);

/// Receives each token of a highlighted line and, for a call, type or identifier that links
/// to a recorded definition, the link's target (else null).
using LinkedTokenSink = std::function<void(const Token&, const std::string*)>;
/// The tokens of one line as `highlight_linked` writes them, with their link targets, for the
/// forms of a line other than its HTML. Invalid UTF-8 is scanned as its lossy conversion.
void for_each_linked_token(HighlightLang lang, std::string_view text, const JumpIndex& index,
                           std::optional<std::string_view> phase, std::string_view path,
                           uint64_t line, const LinkedTokenSink& sink);
/// The markup that opens a token of `kind` ("<span class=\"tok-kw\">"), closed by "</span>";
/// empty for `Text` and `Ident`.
std::string token_open(TokenKind kind);
/// The markup that opens a jump link to `target`, closed by "</a>".
std::string link_open(std::string_view target);

/// The HTML of one highlighted line: escaped text, token spans, and links to recorded
/// definitions for the calls, types and identifiers of code languages. `phase` is the phases
/// page section's phase, or nothing on the index page. Invalid UTF-8 is shown as U+FFFD.
std::string highlight_linked(HighlightLang lang, std::string_view text, const JumpIndex& index,
                             std::optional<std::string_view> phase, std::string_view path,
                             uint64_t line);

/// Records into `index` the definitions (after "fn", "struct", "class", "function", ...) that
/// stand on the `rendered` lines of one covered file; `text` is the whole file. A name already
/// recorded at the same phase, path and line is not recorded again. Files of `Plain` or
/// `Data` language record nothing. The same as `record_definitions` of what
/// `definitions_on_lines` finds.
void record_rendered_definitions(JumpIndex& index, std::string_view phase, std::string_view path,
                                 std::string_view text, const std::set<uint64_t>& rendered);


/// The definitions that stand on the `rendered` lines (numbers from 1) of a file whose lines
/// are `lines` and whose path is `path`, in line order; lines that define nothing are left
/// out. Reads nothing shared, so files are looked at on several threads.
std::vector<LineDefinitions> definitions_on_lines(std::string_view path,
                                                  const std::vector<std::string_view>& lines,
                                                  const std::set<uint64_t>& rendered);

/// The definitions on every line of one file, found once when its text is read, so that the
/// text need not be kept while the runs that show the file are marked: the names one after
/// another in one text, at a few bytes each beside it.
struct FileDefinitions {
  /// A line that defines names, and the end of its names in `ends`.
  struct Line {
    uint32_t line = 0;
    uint32_t end = 0;
  };
  /// In line order.
  std::vector<Line> lines;
  /// The end of each name in `names`.
  std::vector<uint32_t> ends;
  std::string names;
};

/// The definitions on the lines of a file whose path is `path` and whose text is `text`, as
/// `definitions_on_lines` finds them on every line; empty outside the code languages.
FileDefinitions file_definitions(std::string_view path, std::string_view text);

/// What `definitions_on_lines` finds on the `rendered` lines of the file, taken from its
/// definitions: views into `file.names`.
std::vector<LineDefinitions> definitions_on(const FileDefinitions& file,
                                            const std::set<uint64_t>& rendered);

/// Records the definitions `found` on the lines of one file into `index`, in their order; a
/// name already recorded at the same phase, path and line is not recorded again.
void record_definitions(JumpIndex& index, std::string_view phase, std::string_view path,
                        const std::vector<LineDefinitions>& found);

/// The text split into lines at "\n" with a "\r" before it removed; a final "\n" does not
/// start an empty last line.
std::vector<std::string_view> split_source_lines(std::string_view text);

namespace highlight {
/// "&", "<" and ">" replaced by their entities; quotes stay (code only ever lands in element
/// content).
std::string escape(std::string_view text);
}  // namespace highlight

}  // namespace tolvex::report
