/*
 * Splits one line of source into tokens for HTML highlighting and links identifiers to the
 * definitions they name. The language is chosen from the file extension or guessed from keyword
 * signals. scan tries the language's rules at each position and folds unmatched characters into
 * Text tokens. Definitions are the name token that follows a definition keyword.
 * record_definitions interns phases, paths and names into a JumpIndex and keeps each file's
 * definitions sorted by name and by line. href then resolves a token to an anchor id, so
 * definitions must be recorded before the lines that link to them are rendered.
 */
#include "tool/report/highlight.hpp"

#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <initializer_list>
#include <iterator>
#include <span>
#include <utility>

#include "common/fs.hpp"
#include "common/report_shell.hpp"
#include "common/unicode.hpp"

namespace tolvex::report {

namespace {

// A decoded character; len is the number of bytes it takes, and is 0 only when asked past the end.
struct Char {
  int32_t cp = -1;  // -1 for a byte that does not start a valid character
  size_t len = 0;
};

// U8_NEXT moves offset past one character, or past a malformed sequence while setting c negative,
// so len is at least 1 whenever pos lies inside the text.
Char char_at(std::string_view text, size_t pos) {
  if (pos >= text.size()) return {};
  int32_t offset = static_cast<int32_t>(pos);
  UChar32 c = 0;
  U8_NEXT(text.data(), offset, static_cast<int32_t>(text.size()), c);
  return {c < 0 ? -1 : c, static_cast<size_t>(offset) - pos};
}

bool is_ascii_letter(int32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// ASCII answers without asking ICU: its only alphabetic characters are the letters, and its
// only numbers the digits.
bool is_alpha(int32_t c) {
  // The -1 of an invalid byte also lands here and matches no letter.
  if (c < 0x80) return is_ascii_letter(c);
  return u_isUAlphabetic(c);
}

// Letters count, and so do decimal, letter and other numbers; an invalid byte counts as nothing.
bool is_alnum(int32_t c) {
  if (c < 0) return false;
  if (c < 0x80) return is_ascii_letter(c) || (c >= '0' && c <= '9');
  if (u_isUAlphabetic(c)) return true;
  int8_t type = u_charType(c);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

// The c >= 0 test keeps the -1 of an invalid byte away from ICU.
bool is_upper(int32_t c) { return (c >= 'A' && c <= 'Z') || (c >= 0 && u_isUUppercase(c)); }

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// A name may go on with an underscore, a letter or a number; identifier alone decides how it may
// start.
bool ident_continues(int32_t c) { return c == '_' || is_alnum(c); }

constexpr std::array<std::string_view, 38> RUST_KEYWORDS = {
    "as",    "fn",    "if",     "in",     "dyn",    "for",    "let",    "mod",     "mut",   "pub",
    "ref",   "use",   "else",   "enum",   "impl",   "loop",   "move",   "self",    "Self",  "true",
    "type",  "async", "await",  "break",  "const",  "crate",  "false",  "match",   "super", "trait",
    "where", "while", "extern", "return", "static", "struct", "unsafe", "continue"};

constexpr std::array<std::string_view, 17> RUST_TYPES = {
    "u8",  "i8",  "str",  "u16",  "u32",  "u64",  "i16",   "i32",  "i64",
    "f32", "f64", "bool", "char", "u128", "i128", "usize", "isize"};

constexpr std::array<std::string_view, 52> SCRIPT_KEYWORDS = {
    "as",        "do",         "if",        "in",       "of",        "for",       "let",
    "new",       "try",        "var",       "case",     "else",      "enum",      "from",
    "null",      "this",       "true",      "type",     "void",      "async",     "await",
    "break",     "catch",      "class",     "const",    "false",     "super",     "throw",
    "while",     "yield",      "delete",    "export",   "import",    "public",    "return",
    "static",    "switch",     "typeof",    "default",  "extends",   "finally",   "private",
    "continue",  "debugger",   "function",  "readonly", "interface", "protected", "satisfies",
    "undefined", "implements", "instanceof"};

// After one of these keywords, names_defined_on takes the next name as defined. Each also appears
// in its language's keyword table, so scan marks it Keyword, which names_defined_on requires.
constexpr std::array<std::string_view, 8> RUST_DEFINITION_KEYWORDS = {
    "fn", "mod", "enum", "type", "trait", "const", "struct", "static"};
constexpr std::array<std::string_view, 5> SCRIPT_DEFINITION_KEYWORDS = {"type", "enum", "class",
                                                                        "function", "interface"};

bool mentions_definition_keyword(HighlightLang lang, std::string_view line);

template <size_t N>
bool listed(const std::array<std::string_view, N>& words, std::string_view word) {
  return std::find(words.begin(), words.end(), word) != words.end();
}

bool is_code(HighlightLang lang) {
  return lang == HighlightLang::Rust || lang == HighlightLang::Script;
}

// A token found at a position: its kind and end offset.
struct Found {
  TokenKind kind;
  size_t end;
};

std::optional<Found> comment_rules(std::string_view text, size_t p) {
  if (text.size() - p < 2) return std::nullopt;
  std::string_view rest = text.substr(p);
  if (rest.starts_with("//")) return Found{TokenKind::Comment, text.size()};
  if (rest.starts_with("/*")) {
    size_t close = text.find("*/", p + 1);
    return Found{TokenKind::Comment, close == std::string_view::npos ? text.size() : close + 2};
  }
  return std::nullopt;
}

// The b and c prefixes are stepped over when a quote or r follows. A char literal takes an escape,
// or one character followed by a closing quote; otherwise nothing matches, so lifetime can take
// the quote.
std::optional<Found> rust_string(std::string_view text, size_t p) {
  size_t q = p;
  if ((text[p] == 'b' || text[p] == 'c') && p + 1 < text.size() &&
      (text[p + 1] == '"' || text[p + 1] == '\'' || text[p + 1] == 'r')) {
    q = p + 1;
  }
  char c = text[q];
  if (c == '"') {
    return Found{TokenKind::Str, *take_escaped_quote(text, q, '"')};
  }
  if (c == '\'') {
    if (q + 1 < text.size() && text[q + 1] == '\\') {
      return Found{TokenKind::Str, *take_escaped_quote(text, q, '\'')};
    }
    Char inner = char_at(text, q + 1);
    if (inner.len > 0) {
      size_t after = q + 1 + inner.len;
      if (after < text.size() && text[after] == '\'') return Found{TokenKind::Str, after + 1};
    }
    return std::nullopt;
  }
  // For raw strings, the closer is a quote followed by as many "#" as opened the string. at - q
  // counts the quote plus each "#": r##" gives a closer of a quote and "##". The r of a word such
  // as return matches nothing here.
  if (c == 'r' && q + 1 < text.size()) {
    size_t at = q + 1;
    while (at < text.size() && text[at] == '#') ++at;
    if (at < text.size() && text[at] == '"') {
      std::string closing(at - q, '#');
      closing[0] = '"';
      size_t close = text.find(closing, at + 1);
      return Found{TokenKind::Str,
                   close == std::string_view::npos ? text.size() : close + closing.size()};
    }
  }
  return std::nullopt;
}

// A lifetime or label comes out as Text, so it gets no class and no link. Char literals are tried
// before this, so 'a' never reaches it, while 'static does.
std::optional<Found> lifetime(std::string_view text, size_t p) {
  if (text[p] != '\'') return std::nullopt;
  Char first = char_at(text, p + 1);
  if (!(first.cp == '_' || is_alpha(first.cp))) return std::nullopt;
  size_t at = p + 1;
  for (Char c = first; c.len > 0 && ident_continues(c.cp); c = char_at(text, at)) at += c.len;
  return Found{TokenKind::Text, at};
}

// A prefixed number takes the hex digits and underscores after its prefix. A decimal takes digits
// and underscores, and a dot only when a digit follows, so 1..2 stops after the 1 while 3.14 is
// one token.
std::optional<Found> number(std::string_view text, size_t p) {
  if (!is_digit(text[p])) return std::nullopt;
  size_t at = p + 1;
  if (text[p] == '0' && at < text.size() &&
      (text[at] == 'x' || text[at] == 'X' || text[at] == 'b' || text[at] == 'o')) {
    at += 1;
    while (at < text.size() && (is_hex(text[at]) || text[at] == '_')) ++at;
    return Found{TokenKind::Number, at};
  }
  while (at < text.size()) {
    if (is_digit(text[at]) || text[at] == '_') {
      ++at;
    } else if (text[at] == '.' && at + 1 < text.size() && is_digit(text[at + 1])) {
      at += 2;
    } else {
      break;
    }
  }
  return Found{TokenKind::Number, at};
}

// The whole name is taken first and then classed: Data has no keywords, then come the keyword and
// type tables, then what follows past spaces and tabs. In Rust, a "!" not followed by "=" makes a
// Macro that includes the "!" and any space before it, so "a != b" stays a name. A "(" makes a
// Function, and an uppercase first letter makes a Type.
std::optional<Found> identifier(HighlightLang lang, std::string_view text, size_t p) {
  Char first = char_at(text, p);
  if (!(first.cp == '_' || is_alpha(first.cp))) return std::nullopt;
  size_t end = p + first.len;
  for (Char c = char_at(text, end); c.len > 0 && ident_continues(c.cp); c = char_at(text, end)) {
    end += c.len;
  }
  if (lang == HighlightLang::Data) return Found{TokenKind::Ident, end};
  std::string_view word = text.substr(p, end - p);
  if (lang == HighlightLang::Rust) {
    if (listed(RUST_KEYWORDS, word)) return Found{TokenKind::Keyword, end};
    if (listed(RUST_TYPES, word)) return Found{TokenKind::Type, end};
  } else if (listed(SCRIPT_KEYWORDS, word)) {
    return Found{TokenKind::Keyword, end};
  }
  size_t look = end;
  while (look < text.size() && (text[look] == ' ' || text[look] == '\t')) ++look;
  if (lang == HighlightLang::Rust && look < text.size() && text[look] == '!' &&
      !(look + 1 < text.size() && text[look + 1] == '=')) {
    return Found{TokenKind::Macro, look + 1};
  }
  if (look < text.size() && text[look] == '(') return Found{TokenKind::Function, end};
  if (is_upper(first.cp)) return Found{TokenKind::Type, end};
  return Found{TokenKind::Ident, end};
}

std::optional<Found> common_rules(HighlightLang lang, std::string_view text, size_t p) {
  if (auto n = number(text, p)) return n;
  return identifier(lang, text, p);
}

// The first rule that matches wins. In Rust, "#[" or "#![" takes the rest of the text as an
// attribute. In Data, the "#" comment is tried after strings, so a "#" inside quotes stays part of
// the string. Plain never matches, so a whole line becomes one Text token.
std::optional<Found> rule_at(HighlightLang lang, std::string_view text, size_t p) {
  switch (lang) {
    case HighlightLang::Plain:
      return std::nullopt;
    case HighlightLang::Rust: {
      if (text.size() - p >= 2) {
        std::string_view rest = text.substr(p);
        if (rest.starts_with("#[") || rest.starts_with("#![")) {
          return Found{TokenKind::Attribute, text.size()};
        }
      }
      if (auto c = comment_rules(text, p)) return c;
      if (auto s = rust_string(text, p)) return s;
      if (auto l = lifetime(text, p)) return l;
      return common_rules(lang, text, p);
    }
    case HighlightLang::Script: {
      if (auto c = comment_rules(text, p)) return c;
      if (auto end = take_quoted(text, p, "\"'`")) return Found{TokenKind::Str, *end};
      return common_rules(lang, text, p);
    }
    case HighlightLang::Data: {
      if (auto end = take_quoted(text, p, "\"'")) return Found{TokenKind::Str, *end};
      if (text[p] == '#') return Found{TokenKind::Comment, text.size()};
      return common_rules(lang, text, p);
    }
  }
  return std::nullopt;
}

// Keeps ASCII letters and digits and turns every other character or malformed sequence into one
// "-": "src/a.rs" becomes "src-a-rs".
std::string sanitise(std::string_view text) {
  std::string out;
  for (size_t at = 0; at < text.size();) {
    Char c = char_at(text, at);
    bool keep = (c.cp >= 'a' && c.cp <= 'z') || (c.cp >= 'A' && c.cp <= 'Z') ||
                (c.cp >= '0' && c.cp <= '9');
    out += keep ? static_cast<char>(c.cp) : '-';
    at += c.len == 0 ? 1 : c.len;
  }
  return out;
}

// A substring test over the raw line, so "prototype" passes because it contains "type"; it only
// lets a line through to the scan that decides.
bool mentions_definition_keyword(HighlightLang lang, std::string_view line) {
  auto any_in = [&](const auto& words) {
    return std::any_of(words.begin(), words.end(), [&](std::string_view word) {
      return line.find(word) != std::string_view::npos;
    });
  };
  return lang == HighlightLang::Rust ? any_in(RUST_DEFINITION_KEYWORDS)
                                     : any_in(SCRIPT_DEFINITION_KEYWORDS);
}

}  // namespace

// These are counted by guess_highlight_lang. " fn " and "fn " both match inside one " fn x", so
// such a line weighs twice.
const std::vector<std::string_view> RUST_SIGNALS = {"use ", "pub ", "impl ", "fn ", " fn ", "mod "};
const std::vector<std::string_view> SCRIPT_SIGNALS = {"import ",    "export ", "function ",
                                                      "interface ", "const ",  "=>"};

std::string_view to_string(HighlightLang lang) {
  switch (lang) {
    case HighlightLang::Rust:
      return "rust";
    case HighlightLang::Script:
      return "script";
    case HighlightLang::Plain:
      return "plain";
    case HighlightLang::Data:
      return "data";
  }
  return "plain";
}

// Text and Ident get no class, so token_open writes no span for them.
std::string_view css_class(TokenKind kind) {
  switch (kind) {
    case TokenKind::Comment:
      return "tok-cmt";
    case TokenKind::Str:
      return "tok-str";
    case TokenKind::Number:
      return "tok-num";
    case TokenKind::Attribute:
      return "tok-attr";
    case TokenKind::Keyword:
      return "tok-kw";
    case TokenKind::Macro:
      return "tok-mac";
    case TokenKind::Function:
      return "tok-fnc";
    case TokenKind::Type:
      return "tok-ty";
    case TokenKind::Text:
    case TokenKind::Ident:
      return "";
  }
  return "";
}

bool records_definitions(HighlightLang lang) { return is_code(lang); }

// The extension match ignores ASCII case, so "Main.RS" counts as Rust; any unlisted extension
// gives Plain.
HighlightLang highlight_lang_for_path(std::string_view path) {
  std::string lower(path);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  std::string_view p = lower;
  if (p.ends_with(".rs")) return HighlightLang::Rust;
  for (std::string_view e : {".ts", ".js", ".tsx", ".jsx", ".mjs", ".cjs"}) {
    if (p.ends_with(e)) return HighlightLang::Script;
  }
  for (std::string_view e : {".json", ".yaml", ".yml", ".toml", ".lock"}) {
    if (p.ends_with(e)) return HighlightLang::Data;
  }
  return HighlightLang::Plain;
}

// Counts the non-overlapping hits of each signal and sums them over all signals. An empty signal
// is skipped, because find would keep returning the same position.
uint64_t signal_count(std::string_view text, const std::vector<std::string_view>& signals) {
  uint64_t count = 0;
  for (std::string_view signal : signals) {
    if (signal.empty()) continue;
    for (size_t at = text.find(signal); at != std::string_view::npos;
         at = text.find(signal, at + signal.size())) {
      ++count;
    }
  }
  return count;
}

// A tie goes to Rust once either count is above zero: 2 Rust hits and 2 script hits give Rust, and
// no hits at all give Plain.
HighlightLang guess_highlight_lang(std::string_view text) {
  uint64_t r = signal_count(text, RUST_SIGNALS);
  uint64_t s = signal_count(text, SCRIPT_SIGNALS);
  if (r >= s && r > 0) return HighlightLang::Rust;
  if (s > 0) return HighlightLang::Script;
  return HighlightLang::Plain;
}

// Returns the position just past the closing quote, or the text's size when the quote never
// closes. A backslash skips the whole next character, so an escaped quote or a multi-byte
// character is never read as the closer; a trailing backslash simply ends the scan.
std::optional<size_t> take_escaped_quote(std::string_view text, size_t pos, char quote) {
  if (pos >= text.size() || text[pos] != quote) return std::nullopt;
  size_t at = pos + 1;
  while (at < text.size()) {
    if (text[at] == '\\') {
      Char escaped = char_at(text, at + 1);
      at += 1 + (escaped.len == 0 ? 0 : escaped.len);
      continue;
    }
    if (text[at] == quote) return at + 1;
    ++at;
  }
  return text.size();
}

// The opening character picks the closer, so a string opened with a backtick ends only at a
// backtick.
std::optional<size_t> take_quoted(std::string_view text, size_t pos, std::string_view quotes) {
  if (pos >= text.size() || quotes.find(text[pos]) == std::string_view::npos) {
    return std::nullopt;
  }
  return take_escaped_quote(text, pos, text[pos]);
}

// The tokens cover the text in order with no gap or overlap, so joining their texts gives back the
// input, and each text views into it. pending marks where a run of unmatched characters began; the
// run becomes one Text token just before the next match or at the end.
std::vector<Token> scan(HighlightLang lang, std::string_view text) {
  std::vector<Token> tokens;
  size_t pending = 0;
  size_t p = 0;
  while (p < text.size()) {
    std::optional<Found> found = rule_at(lang, text, p);
    // Only a match that consumes bytes is taken; otherwise the position moves on by one whole
    // character.
    if (found && found->end > p) {
      if (p > pending) tokens.push_back({TokenKind::Text, text.substr(pending, p - pending)});
      tokens.push_back({found->kind, text.substr(p, found->end - p)});
      p = found->end;
      pending = p;
      continue;
    }
    Char c = char_at(text, p);
    p += c.len == 0 ? 1 : c.len;
  }
  if (text.size() > pending) tokens.push_back({TokenKind::Text, text.substr(pending)});
  return tokens;
}

// Accepts only an in-page anchor or one on phases.html, with a non-empty fragment made of ASCII
// letters, digits and "-". Ids from id() always pass, since each is a sanitised stem followed by
// "-L" and a number.
bool safe_href(std::string_view target) {
  std::string_view fragment;
  if (target.starts_with("#")) {
    fragment = target.substr(1);
  } else if (target.starts_with("phases.html#")) {
    // 12 is the length of "phases.html#".
    fragment = target.substr(12);
  } else {
    return false;
  }
  if (fragment.empty()) return false;
  return std::all_of(fragment.begin(), fragment.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || is_digit(c) || c == '-';
  });
}

// The number map is rebuilt from the copied texts rather than copied from other, and text i again
// gets number i.
JumpIndex::Texts::Texts(const Texts& other) : texts(other.texts) {
  for (size_t i = 0; i < texts.size(); ++i) numbers.emplace(texts[i], static_cast<uint32_t>(i));
}

// Self-assignment is skipped; otherwise a fresh copy is built and assigned over this object.
JumpIndex::Texts& JumpIndex::Texts::operator=(const Texts& other) {
  if (this != &other) *this = Texts(other);
  return *this;
}

std::optional<uint32_t> JumpIndex::Texts::find(std::string_view text) const {
  auto found = numbers.find(text);
  if (found == numbers.end()) return std::nullopt;
  return found->second;
}

// Interns the text: a text seen before keeps its number, and numbers run densely from 0 in order
// of first sight. That is what lets count_by_name_ and files_by_path_ be indexed by these numbers.
uint32_t JumpIndex::Texts::add(std::string_view text) {
  if (std::optional<uint32_t> known = find(text)) return *known;
  const auto number = static_cast<uint32_t>(texts.size());
  numbers.emplace(texts.emplace_back(text), number);
  return number;
}

// A file is a (phase, path) pair with recorded definitions; if either part was never recorded,
// there is no file.
std::optional<uint32_t> JumpIndex::file_of(std::string_view phase, std::string_view path) const {
  std::optional<uint32_t> p = phases_.find(phase);
  std::optional<uint32_t> f = p ? paths_.find(path) : std::nullopt;
  if (!f) return std::nullopt;
  auto found = file_numbers_.find(key(*p, *f));
  if (found == file_numbers_.end()) return std::nullopt;
  return found->second;
}

namespace {

/// Orders a file's definitions by name number, then by line; a name number alone compares
/// with all of the name's definitions.
struct ByNameThenLine {
  template <class Def>
  bool operator()(const Def& a, const Def& b) const {
    return a.name != b.name ? a.name < b.name : a.line < b.line;
  }
  template <class Def>
  bool operator()(const Def& a, uint32_t name) const {
    return a.name < name;
  }
  template <class Def>
  bool operator()(uint32_t name, const Def& b) const {
    return name < b.name;
  }
};

}  // namespace

// by_name is kept sorted by ByNameThenLine, so equal_range on the name alone yields all of the
// name's definitions in the file, in line order; an unknown name gives an empty span.
std::span<const JumpIndex::NamedAt> JumpIndex::lines_of(uint32_t file, uint32_t name) const {
  const std::vector<NamedAt>& all = files_[file].by_name;
  auto [first, last] = std::equal_range(all.begin(), all.end(), name, ByNameThenLine{});
  return {first, last};
}

std::string JumpIndex::id(const Entry& entry) const {
  return fmt::format("{}-L{}", files_[entry.file].stem, entry.line);
}

// defs_.at throws for an index past the recorded definitions.
Def JumpIndex::def(size_t at) const {
  const Entry& entry = defs_.at(at);
  const File& file = files_[entry.file];
  return Def{names_.texts[entry.name], phases_.texts[file.phase], paths_.texts[file.path],
             id(entry), entry.line};
}

namespace {

/// The line of an entry of a list sorted by line: a line and a position, or a definition.
template <class Entry>
uint64_t line_of(const Entry& entry) {
  // NamedAt entries carry a line field, while the AtLine list keeps its line in first.
  if constexpr (requires { entry.line; }) {
    return entry.line;
  } else {
    return entry.first;
  }
}

/// The first entry of a list sorted by line that stands at `line` or after it.
template <class List>
auto from_line(List& list, uint64_t line) {
  // Both kinds of list are searched through line_of, so one lower_bound serves both.
  return std::lower_bound(list.begin(), list.end(), line,
                          [](const auto& entry, uint64_t n) { return line_of(entry) < n; });
}

/// The entry for `line` in a list sorted by line, or the end.
template <class List>
auto at_line(List& list, uint64_t line) {
  auto it = from_line(list, line);
  return it != list.end() && line_of(*it) == line ? it : list.end();
}

}  // namespace

// Gives the definition recorded first at that line of that file; later calls never replace it.
std::optional<size_t> JumpIndex::first_at(std::string_view phase, std::string_view path,
                                          uint64_t line) const {
  std::optional<uint32_t> file = file_of(phase, path);
  if (!file) return std::nullopt;
  const std::vector<AtLine>& first = files_[*file].first_by_line;
  auto found = at_line(first, line);
  if (found == first.end()) return std::nullopt;
  return found->second;
}

// Empty when the file has no recorded definitions.
std::string_view JumpIndex::stem(std::string_view phase, std::string_view path) const {
  std::optional<uint32_t> file = file_of(phase, path);
  return file ? std::string_view(files_[*file].stem) : std::string_view();
}

std::optional<std::string> JumpIndex::href(std::optional<std::string_view> phase,
                                           std::string_view path, uint64_t line,
                                           std::string_view name) const {
  // With a phase the link stays on the page with "#"; without one it points into phases.html.
  auto target = [&](size_t at) -> std::optional<std::string> {
    return (phase ? "#" : "phases.html#") + id(defs_[at]);
  };
  // Most names on a line are defined nowhere on the page.
  std::optional<uint32_t> named = names_.find(name);
  if (!named) return std::nullopt;
  // A definition of the name on this very line (in any phase) is the token itself. From here
  // on no definition of the name stands at this path and line, so "not here" holds for all.
  std::optional<uint32_t> at_path = paths_.find(path);
  if (at_path) {
    for (uint32_t file : files_by_path_[*at_path]) {
      std::span<const NamedAt> lines = lines_of(file, *named);
      if (at_line(lines, line) != lines.end()) return std::nullopt;
    }
  }
  // With a phase, href tries the nearest definition in this file first, then the name's only
  // definition in the phase. Failing both, or without a phase, it takes the name's only definition
  // anywhere. A name defined more than once, and never in this file, links nowhere.
  if (phase) {
    std::optional<uint32_t> file = file_of(*phase, path);
    std::span<const NamedAt> by_line;
    if (file) by_line = lines_of(*file, *named);
    if (!by_line.empty()) {
      // The nearest definition of the name in this file; on equal distance the one above wins.
      auto below = from_line(by_line, line);
      auto pick = below;
      if (below == by_line.end()) {
        pick = std::prev(below);
      } else if (below != by_line.begin()) {
        auto above = std::prev(below);
        if (line - above->line <= below->line - line) pick = above;
      }
      return target(pick->at);
    }
    if (std::optional<uint32_t> in_phase = phases_.find(*phase)) {
      auto counted = count_by_phase_.find(key(*in_phase, *named));
      if (counted != count_by_phase_.end() && counted->second.count == 1) {
        return target(counted->second.first);
      }
    }
  }
  const Count& everywhere = count_by_name_[*named];
  if (everywhere.count == 1) return target(everywhere.first);
  return std::nullopt;
}

std::string highlight::escape(std::string_view text) {
  return common::html_entities(text, false, false);
}

// Invalid UTF-8 is first replaced into a local copy, so the token texts and the target pointer
// given to sink are valid only during that call. Only Function, Type and Ident tokens of Rust and
// script are looked up. A target that fails safe_href is dropped rather than written into the
// page.
void for_each_linked_token(HighlightLang lang, std::string_view text, const JumpIndex& index,
                           std::optional<std::string_view> phase, std::string_view path,
                           uint64_t line, const LinkedTokenSink& sink) {
  std::string lossy;
  if (!common::fs::is_valid_utf8(text)) {
    lossy = common::fs::utf8_lossy(text);
    text = lossy;
  }
  for (const Token& token : scan(lang, text)) {
    bool linkable = token.kind == TokenKind::Function || token.kind == TokenKind::Type ||
                    token.kind == TokenKind::Ident;
    std::optional<std::string> target;
    if (linkable && is_code(lang)) {
      target = index.href(phase, path, line, token.text);
      if (target && !safe_href(*target)) target.reset();
    }
    sink(token, target ? &*target : nullptr);
  }
}

std::string token_open(TokenKind kind) {
  std::string_view cls = css_class(kind);
  return cls.empty() ? std::string() : fmt::format("<span class=\"{}\">", cls);
}

std::string link_open(std::string_view target) {
  return fmt::format(
      "<a class=\"sym\" href=\"{}\" title=\"Command-click to jump to the covered "
      "definition\">",
      target);
}

// The link wraps the class span, as in <a><span>text</span></a>. A classless token is escaped text
// alone, still inside a link when it has one.
std::string highlight_linked(HighlightLang lang, std::string_view text, const JumpIndex& index,
                             std::optional<std::string_view> phase, std::string_view path,
                             uint64_t line) {
  std::string out;
  for_each_linked_token(lang, text, index, phase, path, line,
                        [&](const Token& token, const std::string* target) {
                          if (target) out += link_open(*target);
                          std::string open = token_open(token.kind);
                          out += open;
                          out += highlight::escape(token.text);
                          if (!open.empty()) out += "</span>";
                          if (target) out += "</a>";
                        });
  return out;
}

// A CRLF ending loses its "\r", but a final line with no newline keeps its own. A final newline
// adds no empty line: "a\nb\n" gives two lines and an empty text gives none.
std::vector<std::string_view> split_source_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  // Sized once: the phases page keeps the lines of thousands of files until it ends.
  lines.reserve(static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) + 1);
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    std::string_view line =
        text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return lines;
}

namespace {

/// Appends to `names` the names defined on one line of code of `lang`.
void names_defined_on(HighlightLang lang, std::string_view line,
                      std::vector<std::string_view>& names) {
  // A line without any definition keyword in its text defines nothing; most lines do not
  // need scanning.
  if (!mentions_definition_keyword(lang, line)) return;
  // After each definition keyword, further keywords and blank Text are skipped, and the first
  // other token is taken if it is a name. "pub fn main()" gives main, "export default function
  // f()" gives f, and "fn (" gives nothing. "const fn f" gives f twice, once per keyword;
  // record_definitions keeps one of them.
  std::vector<Token> tokens = scan(lang, line);
  for (size_t i = 0; i < tokens.size(); ++i) {
    if (tokens[i].kind != TokenKind::Keyword) continue;
    bool defines = lang == HighlightLang::Rust ? listed(RUST_DEFINITION_KEYWORDS, tokens[i].text)
                                               : listed(SCRIPT_DEFINITION_KEYWORDS, tokens[i].text);
    if (!defines) continue;
    for (size_t j = i + 1; j < tokens.size(); ++j) {
      const Token& next = tokens[j];
      if (next.kind == TokenKind::Keyword) continue;
      if (next.kind == TokenKind::Text && common::trim_unicode(next.text).empty()) continue;
      if (next.kind == TokenKind::Function || next.kind == TokenKind::Type ||
          next.kind == TokenKind::Ident) {
        names.push_back(next.text);
      }
      break;
    }
  }
}

}  // namespace

// rendered holds 1-based line numbers, and numbers outside lines are skipped. The names view into
// the line texts.
std::vector<LineDefinitions> definitions_on_lines(std::string_view path,
                                                  const std::vector<std::string_view>& lines,
                                                  const std::set<uint64_t>& rendered) {
  std::vector<LineDefinitions> found;
  HighlightLang lang = highlight_lang_for_path(path);
  if (!is_code(lang)) return found;
  std::vector<std::string_view> names;
  for (uint64_t n : rendered) {
    if (n < 1 || n > lines.size()) continue;
    names_defined_on(lang, lines[n - 1], names);
    // std::exchange hands the names over and leaves the buffer empty for the next line.
    if (!names.empty()) found.push_back({n, std::exchange(names, {})});
  }
  return found;
}

FileDefinitions file_definitions(std::string_view path, std::string_view text) {
  FileDefinitions file;
  HighlightLang lang = highlight_lang_for_path(path);
  if (!is_code(lang)) return file;
  std::vector<std::string_view> lines = split_source_lines(text);
  std::vector<std::string_view> names;
  // The cap keeps i + 1 inside the uint32_t line number.
  for (size_t i = 0; i < lines.size() && i < UINT32_MAX; ++i) {
    names.clear();
    names_defined_on(lang, lines[i], names);
    if (names.empty()) continue;
    for (std::string_view name : names) {
      file.names += name;
      file.ends.push_back(static_cast<uint32_t>(file.names.size()));
    }
    file.lines.push_back({static_cast<uint32_t>(i + 1), static_cast<uint32_t>(file.ends.size())});
  }
  file.lines.shrink_to_fit();
  file.ends.shrink_to_fit();
  file.names.shrink_to_fit();
  return file;
}

// rendered is walked in ascending order while the search start only moves forward. A line's names
// run from the previous line's end to its own. With the packing above, rendered {3,5,7} gives "a"
// and "bc" for 3, skips 5, and gives "d" for 7. The views point into file.names.
std::vector<LineDefinitions> definitions_on(const FileDefinitions& file,
                                            const std::set<uint64_t>& rendered) {
  std::vector<LineDefinitions> found;
  auto line = file.lines.begin();
  for (uint64_t n : rendered) {
    line = std::lower_bound(line, file.lines.end(), n, [](const FileDefinitions::Line& l,
                                                           uint64_t k) { return l.line < k; });
    // Past the last defining line, no later rendered line can match.
    if (line == file.lines.end()) break;
    if (line->line != n) continue;
    const uint32_t first = line == file.lines.begin() ? 0 : std::prev(line)->end;
    LineDefinitions& names = found.emplace_back(LineDefinitions{n, {}});
    names.names.reserve(line->end - first);
    for (uint32_t k = first; k < line->end; ++k) {
      const uint32_t begin = k == 0 ? 0 : file.ends[k - 1];
      names.names.push_back(std::string_view(file.names).substr(begin, file.ends[k] - begin));
    }
  }
  return found;
}

namespace {

/// The file's anchor stem: the first of "cov-{phase}-{path}", "...-2", "...-3", ... that no
/// other file has (a suffixed stem never looks like "...-L{line}" of another).
std::string free_stem(const std::set<std::string, std::less<>>& taken, std::string_view phase,
                      std::string_view path) {
  // Two paths that sanitise alike, such as "src/a.rs" and "src-a.rs" in phase p, get
  // "cov-p-src-a-rs" and "cov-p-src-a-rs-2".
  std::string base = fmt::format("cov-{}-{}", sanitise(phase), sanitise(path));
  std::string stem = base;
  for (uint64_t k = 2; taken.contains(stem); ++k) stem = fmt::format("{}-{}", base, k);
  return stem;
}

}  // namespace

// An empty list does nothing, so a file without definitions gets no file number and no stem.
void record_definitions(JumpIndex& index, std::string_view phase, std::string_view path,
                        const std::vector<LineDefinitions>& found) {
  if (found.empty()) return;
  // What belongs to the file is looked up once for all its names.
  const uint32_t phase_number = index.phases_.add(phase);
  const uint32_t path_number = index.paths_.add(path);
  // The next free index of files_ becomes the file's number only when the (phase, path) key is
  // fresh.
  auto [known, fresh] = index.file_numbers_.try_emplace(
      JumpIndex::key(phase_number, path_number), static_cast<uint32_t>(index.files_.size()));
  const uint32_t file = known->second;
  if (fresh) {
    std::string stem = free_stem(index.taken_stems_, phase, path);
    index.taken_stems_.insert(stem);
    index.files_.push_back({phase_number, path_number, std::move(stem), {}, {}});
    // files_by_path_ is indexed by path number and grows on demand; it lets href check a path in
    // every phase.
    if (index.files_by_path_.size() <= path_number) index.files_by_path_.resize(path_number + 1);
    index.files_by_path_[path_number].push_back(file);
  }
  // The names in the order met; `at` is first their place in that order.
  std::vector<JumpIndex::NamedAt> met;
  for (const LineDefinitions& line : found) {
    for (std::string_view name : line.names) {
      met.push_back({index.names_.add(name), static_cast<uint32_t>(met.size()), line.line});
    }
  }
  // A name is recorded at a line once: the first time it is met there, unless the file
  // already has it there.
  std::vector<JumpIndex::NamedAt> sorted = met;
  std::stable_sort(sorted.begin(), sorted.end(), ByNameThenLine{});
  std::vector<char> fresh_here(met.size(), 0);
  for (size_t k = 0; k < sorted.size(); ++k) {
    const JumpIndex::NamedAt& e = sorted[k];
    if (k > 0 && sorted[k - 1].name == e.name && sorted[k - 1].line == e.line) continue;
    // lines_of sees only what earlier calls recorded, since by_name is merged only at the end.
    std::span<const JumpIndex::NamedAt> there = index.lines_of(file, e.name);
    if (at_line(there, e.line) == there.end()) fresh_here[e.at] = 1;
  }
  JumpIndex::File& entry = index.files_[file];
  std::vector<JumpIndex::NamedAt> added;
  std::vector<JumpIndex::AtLine> firsts;
  for (const JumpIndex::NamedAt& e : met) {
    if (!fresh_here[e.at]) continue;
    const uint64_t n = e.line;
    const size_t at = index.defs_.size();
    added.push_back({e.name, static_cast<uint32_t>(at), n});
    // count_by_name_ is indexed by name number and grows on demand.
    if (index.count_by_name_.size() <= e.name) index.count_by_name_.resize(e.name + 1);
    for (JumpIndex::Count* count : {&index.count_by_phase_[JumpIndex::key(phase_number, e.name)],
                                    &index.count_by_name_[e.name]}) {
      // Each count keeps the index of the name's first definition, which href links to when the
      // count is 1.
      if (count->count++ == 0) count->first = at;
    }
    // first_by_line also stays unchanged until the end, so several definitions on one new line can
    // all land in firsts here; the stable sort and unique below keep the earliest.
    if (at_line(entry.first_by_line, n) == entry.first_by_line.end()) firsts.push_back({n, at});
    index.defs_.push_back({e.name, file, n});
  }
  // With nothing fresh, both sorted lists stay as they were.
  if (added.empty()) return;
  // Both lists are merged into lists of their exact size: a page holds them for millions of
  // definitions.
  std::sort(added.begin(), added.end(), ByNameThenLine{});
  std::vector<JumpIndex::NamedAt> merged;
  merged.reserve(entry.by_name.size() + added.size());
  // The merge keeps by_name sorted by name and then by line, which the equal_range in lines_of
  // needs.
  std::merge(entry.by_name.begin(), entry.by_name.end(), added.begin(), added.end(),
             std::back_inserter(merged), ByNameThenLine{});
  entry.by_name.swap(merged);
  // The first definition recorded on a line is the earliest of those met on it here.
  auto by_line = [](const JumpIndex::AtLine& a, const JumpIndex::AtLine& b) {
    return a.first < b.first;
  };
  std::stable_sort(firsts.begin(), firsts.end(), by_line);
  firsts.erase(std::unique(firsts.begin(), firsts.end(),
                           [](const auto& a, const auto& b) { return a.first == b.first; }),
               firsts.end());
  std::vector<JumpIndex::AtLine> lines;
  lines.reserve(entry.first_by_line.size() + firsts.size());
  // firsts holds only lines absent from first_by_line, so the merged list keeps one entry per line
  // in sorted order, as at_line needs.
  std::merge(entry.first_by_line.begin(), entry.first_by_line.end(), firsts.begin(), firsts.end(),
             std::back_inserter(lines), by_line);
  entry.first_by_line.swap(lines);
}

void record_rendered_definitions(JumpIndex& index, std::string_view phase, std::string_view path,
                                 std::string_view text, const std::set<uint64_t>& rendered) {
  // Checked before splitting, so a non-code file costs nothing; the names found view into text.
  if (!is_code(highlight_lang_for_path(path))) return;
  std::vector<std::string_view> lines = split_source_lines(text);
  record_definitions(index, phase, path, definitions_on_lines(path, lines, rendered));
}

}  // namespace tolvex::report
