#include "tool/report/source_listing.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <utility>

#include "common/report_shell.hpp"

// Built in unchanged from the file beside this one (cmake/embed_asset.cmake).
namespace tolvex::report::embedded {
// Expands a listing block's text into the markup it stands for; `stems` are the anchor stems
// of the file's phases from the block's "data-stems".
extern const std::string_view tool_report_source_listing_js;
}  // namespace tolvex::report::embedded

namespace tolvex::report::source_listing {

uint64_t text_hash(std::string_view text) {
  // FNV-1a over the bytes, with the size mixed in.
  uint64_t hash = 0xcbf29ce484222325ull ^ text.size();
  for (unsigned char c : text) hash = (hash ^ c) * 0x100000001b3ull;
  return hash;
}

void set_text(SourceFile& file, std::string text, bool keep) {
  // As many lines as `split_source_lines` gives, counted without making them.
  file.line_count = static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) +
                    (!text.empty() && text.back() != '\n' ? 1 : 0);
  file.text_hash = text_hash(text);
  file.shown.assign(file.line_count, 0);
  if (keep) file.text = std::make_shared<const std::string>(std::move(text));
}

std::set<uint64_t> mark_shown(SourceFile& file, std::string_view phase,
                              const std::vector<line_marks::Span>& spans) {
  if (spans.empty()) return {};
  size_t p = std::find(file.phases.begin(), file.phases.end(), phase) - file.phases.begin();
  if (p == file.phases.size()) {
    file.phases.emplace_back(phase);
    file.recorded.emplace_back(file.line_count, 0);
  }
  std::vector<char>& recorded = file.recorded[p];
  std::set<uint64_t> fresh;
  for (const line_marks::Span& span : spans) {
    if (span.count == 0) continue;
    char* shown = &file.shown[span.first - 1];
    char* seen = &recorded[span.first - 1];
    std::memset(shown, 1, span.count);
    // Most runs of a phase show lines that an earlier run of it showed.
    if (!std::memchr(seen, 0, span.count)) continue;
    for (uint64_t k = 0; k < span.count; ++k) {
      if (!seen[k]) {
        seen[k] = 1;
        fresh.insert(span.first + k);
      }
    }
  }
  return fresh;
}

namespace {

/// The letter that stands for each styled token kind's opening markup in a listing.
constexpr std::pair<TokenKind, char> LETTERS[] = {
    {TokenKind::Comment, 'c'},   {TokenKind::Str, 's'},     {TokenKind::Number, 'n'},
    {TokenKind::Attribute, 'a'}, {TokenKind::Keyword, 'k'}, {TokenKind::Macro, 'm'},
    {TokenKind::Function, 'f'},  {TokenKind::Type, 't'}};

/// The letter of `kind`; none for the unstyled kinds.
char token_letter(TokenKind kind) {
  for (const auto& [styled, letter] : LETTERS) {
    if (styled == kind) return letter;
  }
  return 0;
}

constexpr std::string_view GAP = "<span class=\"gap\"><b>…</b></span>\n";

/// The escaped text of a token; a carriage return inside a line would end the line once the
/// browser reads the block (it reads every CR as a line feed), so it is written as its
/// reference.
void append_text(std::string& out, std::string_view text) {
  for (char c : highlight::escape(text)) {
    if (c == '\r') {
      out += "&#13;";
    } else {
      out += c;
    }
  }
}

/// The short form of one line's code. `own_link` is the target prefix of the lines of this
/// file in its first phase ("#" + stem + "-L"), whose links are written as line numbers.
void append_code(std::string& out, HighlightLang lang, std::string_view text,
                 const JumpIndex& index, std::string_view phase, std::string_view path,
                 uint64_t line, std::string_view own_link) {
  for_each_linked_token(
      lang, text, index, phase, path, line, [&](const Token& token, const std::string* target) {
        if (target) {
          std::string_view rest(*target);
          std::string_view number = rest.substr(std::min(rest.size(), own_link.size()));
          bool own = !own_link.empty() && rest.starts_with(own_link) && !number.empty() &&
                     number.find_first_not_of("0123456789") == std::string_view::npos;
          out += "<@";
          out += own ? number : rest.substr(1);
          out += '|';
        }
        char letter = token_letter(token.kind);
        if (letter) {
          out += '<';
          out += letter;
        }
        append_text(out, token.text);
        if (letter) out += '>';
        if (target) out += '>';
      });
}

}  // namespace

std::string render(const SourceFile& file, std::string_view text, std::string_view label,
                   const JumpIndex& index) {
  if (file.phases.empty()) return "";
  HighlightLang lang = highlight_lang_for_path(file.path);
  const std::string& phase = file.phases.front();
  // Each phase's anchor stem, so that the ids of a line and the links within the file are
  // written as numbers.
  std::vector<std::string> stems;
  for (const std::string& p : file.phases) stems.emplace_back(index.stem(p, file.path));
  std::string own_link = stems.front().empty() ? std::string() : "#" + stems.front() + "-L";
  std::string out = fmt::format(
      "<script type=\"text/html\" class=\"deferred\" data-for=\"{}\" data-stems=\"{}\">"
      "<details class=\"source\" id=\"{}\"><summary>{}</summary><pre class=\"diff source\">",
      file.id, fmt::join(stems, " "), file.id, label);
  bool after_gap = true;
  const std::vector<std::string_view> lines = split_source_lines(text);
  const uint64_t count = std::min<uint64_t>(lines.size(), file.shown.size());
  for (uint64_t line = 1; line <= count; ++line) {
    if (!file.shown[line - 1]) {
      after_gap = true;
      continue;
    }
    if (after_gap) out += fmt::format("<~{}|", line);
    after_gap = false;
    std::string anchors;
    for (size_t p = 0; p < file.phases.size(); ++p) {
      if (!index.first_at(file.phases[p], file.path, line)) continue;
      if (!anchors.empty()) anchors += ',';
      anchors += std::to_string(p);
    }
    if (!anchors.empty()) out += fmt::format("<*{}|", anchors);
    append_code(out, lang, lines[line - 1], index, phase, file.path, line, own_link);
    out += '\n';
  }
  out += "</pre></details></script>";
  return out;
}

std::string script() {
  std::string open;
  for (const auto& [kind, letter] : LETTERS) {
    if (!open.empty()) open += ", ";
    open += fmt::format("{}: {}", letter, common::js_string(token_open(kind)));
  }
  return fmt::format("var LISTING = {{open: {{{}}}, link: {}, gap: {}}};\n{}", open,
                     common::js_string(link_open("@T@")), common::js_string(GAP),
                     embedded::tool_report_source_listing_js);
}

}  // namespace tolvex::report::source_listing
