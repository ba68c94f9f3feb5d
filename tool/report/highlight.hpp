#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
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
  /// The anchor id: the file's anchor stem (`JumpIndex::stems`) + "-L" + line.
  std::string id;
  /// 1-based line number within the file.
  uint64_t line = 0;
  bool operator==(const Def&) const = default;
};

/// The definitions shown on the phases page, so that identifiers on both pages can link to
/// the covered definition they name. Filled by the phases page writer before it renders any
/// row, then read by the rows of both pages.
struct JumpIndex {
  /// Every definition in recording order; a position in this list is a definition's index.
  std::vector<Def> defs;
  /// Phase, then path, to the indices of its definitions in recording order.
  std::map<std::string, std::map<std::string, std::vector<size_t>>> by_location;
  /// Name to the indices of its definitions in recording order.
  std::map<std::string, std::vector<size_t>> by_name;
  /// Phase, then path, to the file's anchor stem: "cov-" + sanitised phase + "-" + sanitised
  /// path, followed by "-2", "-3", ... when an earlier file already took that stem (sanitising
  /// maps "a-b.rs" and "a_b.rs" alike), so every id on the page names one file.
  std::map<std::string, std::map<std::string, std::string>> stems;
  /// Every stem handed out.
  std::set<std::string> taken_stems;

  /// Hashes a string and a view alike, so a key is looked up without a copy.
  struct NameHash {
    using is_transparent = void;
    size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
  };
  /// A map from text keys that takes views for lookups.
  template <class V>
  using ByText = std::unordered_map<std::string, V, NameHash, std::equal_to<>>;
  /// What the lookups need of one file in one phase.
  struct FileDefs {
    /// Name to the line of each of its definitions and its index.
    ByText<std::map<uint64_t, size_t>> lines;
    /// The first definition recorded on each line.
    std::map<uint64_t, size_t> first_by_line;
  };

  /// Kept by `record_rendered_definitions` next to the lists above, so that a lookup goes by
  /// key instead of walking a list. Phase, then path, to the file's definitions.
  ByText<ByText<FileDefs>> files;
  /// Path, then name, to the lines where the name is defined, in any phase.
  ByText<ByText<std::set<uint64_t>>> places;
  /// Phase, then name, to the number of its definitions and the first of them.
  ByText<ByText<std::pair<size_t, size_t>>> count_by_phase;
  /// Name to the number of its definitions and the first of them.
  ByText<std::pair<size_t, size_t>> count_by_name;

  /// The first definition recorded on `line` of `path` in the section of `phase`, or none.
  const Def* first_at(std::string_view phase, std::string_view path, uint64_t line) const;

  /// What only the phases page's own anchors and links read, and the recording.
  struct PhasesPageLookups {
    std::map<std::string, std::map<std::string, std::vector<size_t>>> by_location;
    std::map<std::string, std::vector<size_t>> by_name;
    std::map<std::string, std::map<std::string, std::string>> stems;
    std::set<std::string> taken_stems;
    ByText<ByText<FileDefs>> files;
    ByText<ByText<std::pair<size_t, size_t>>> count_by_phase;
  };
  /// Moves those lookups out, leaving them empty, once the phases page is written. `href`
  /// without a phase (the links of the index page) reads none of them and answers as before.
  PhasesPageLookups take_phases_page_lookups();

  /// The link target for `name` seen at `line` of `path`: "#" + id when a phase is given (a
  /// link within the phases page), "phases.html#" + id when not (from the index page). A name
  /// that is defined right there, or that names no single nearby or unique definition, gets
  /// no link.
  std::optional<std::string> href(std::optional<std::string_view> phase, std::string_view path,
                                  uint64_t line, std::string_view name) const;
};

/// The words whose counts guess Rust in text without a path.
extern const std::vector<std::string_view> RUST_SIGNALS;
/// The words whose counts guess TypeScript or JavaScript in text without a path.
extern const std::vector<std::string_view> SCRIPT_SIGNALS;

/// The language of a file by the ending of its ASCII-lower-cased path; `Plain` for anything
/// unlisted and the empty path.
HighlightLang highlight_lang_for_path(std::string_view path);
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

/// The names defined on one line of a file, as views into the file's text.
struct LineDefinitions {
  uint64_t line = 0;
  std::vector<std::string_view> names;
};

/// The definitions that stand on the `rendered` lines (numbers from 1) of a file whose lines
/// are `lines` and whose path is `path`, in line order; lines that define nothing are left
/// out. Reads nothing shared, so files are looked at on several threads.
std::vector<LineDefinitions> definitions_on_lines(std::string_view path,
                                                  const std::vector<std::string_view>& lines,
                                                  const std::set<uint64_t>& rendered);

/// Records the definitions `found` on the lines of one file into `index`, in their order.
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
