#include "common/report_shell.hpp"

#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <charconv>

#include "common/json_text.hpp"

// The stylesheet and scripts, built in unchanged from the files beside this one
// (cmake/embed_asset.cmake).
namespace tolvex::common::embedded {
// Palette, frame, tables, trees, source rows, pop-ups, the tests toolbar and the token
// colours. Colours appear only through the custom properties, so the dark theme is the one
// attribute selector that overrides the palette.
extern const std::string_view common_report_shell_css;
extern const std::string_view common_report_shell_theme_js;
extern const std::string_view common_report_shell_test_list_js;
extern const std::string_view common_report_shell_jump_js;
// A changed file on the index page holds its rows as markup in a deferred block (a
// `script type="text/html"`, whose text the browser keeps as text), parsed into the page when
// the file is opened.
extern const std::string_view common_report_shell_changes_js;
// The phases page's deferred markup and coverage views. A deferred block is a
// `script type="text/html"` whose text is markup the page parses only when it is needed: a
// run's list of covered files when the reader opens it, a file's shared listing when a view
// needs its lines or a jump goes to an anchor in it. A listing (with "data-stems") and a run's
// list of files (with "data-entries") are held in a short form that the page's
// `tolvexExpandListing` and `tolvexExpandEntries` expand. A covered file's view in one run is
// built when the reader opens it: the marks of its "data-marks" (windows of lines with their
// states, read by the page's `tolvexMarkWindows`) applied to the lines of the listing named by
// "data-source".
extern const std::string_view common_report_shell_coverage_views_js;
}  // namespace tolvex::common::embedded

namespace tolvex::common {

namespace {

bool is_white_space_at(std::string_view text, size_t at, size_t& next) {
  int32_t offset = static_cast<int32_t>(at);
  UChar32 c = 0;
  U8_NEXT(text.data(), offset, static_cast<int32_t>(text.size()), c);
  next = static_cast<size_t>(offset);
  return c >= 0 && u_isUWhiteSpace(c);
}

}  // namespace

void append_html_entities(std::string& out, std::string_view text, bool double_quote,
                          bool single_quote) {
  auto special = [&](char c) {
    return c == '&' || c == '<' || c == '>' || (double_quote && c == '"') ||
           (single_quote && c == '\'');
  };
  // One pass, copying the runs between special characters whole: no entity holds a character
  // that another one replaces.
  size_t run = 0;
  for (size_t at = 0; at < text.size(); ++at) {
    const char c = text[at];
    if (!special(c)) continue;
    out.append(text.data() + run, at - run);
    run = at + 1;
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out += "&#39;";
    }
  }
  out.append(text.data() + run, text.size() - run);
}

std::string html_entities(std::string_view text, bool double_quote, bool single_quote) {
  std::string out;
  out.reserve(text.size());
  append_html_entities(out, text, double_quote, single_quote);
  return out;
}

void append_html_escape(std::string& out, std::string_view text) {
  append_html_entities(out, text, true, false);
}

std::string html_escape(std::string_view text) { return html_entities(text, true, false); }

bool class_has(std::string_view classes, std::string_view name) {
  size_t at = 0;
  size_t word_start = std::string_view::npos;
  while (at < classes.size()) {
    size_t next = at;
    bool space = is_white_space_at(classes, at, next);
    if (space) {
      if (word_start != std::string_view::npos &&
          classes.substr(word_start, at - word_start) == name) {
        return true;
      }
      word_start = std::string_view::npos;
    } else if (word_start == std::string_view::npos) {
      word_start = at;
    }
    at = next;
  }
  return word_start != std::string_view::npos && classes.substr(word_start) == name;
}

std::string diff_row_with_id(std::string_view id, std::string_view classes, std::string_view old_no,
                             std::string_view new_no, std::string_view mark,
                             std::string_view code) {
  std::string out;
  out.reserve(200 + code.size());
  WholeMarkup whole{out};
  write_diff_row(whole, id, classes, old_no, new_no, mark, code);
  return out;
}

std::string diff_row_html(std::string_view classes, std::string_view old_no,
                          std::string_view new_no, std::string_view mark, std::string_view code) {
  return diff_row_with_id("", classes, old_no, new_no, mark, code);
}

DocumentFrame report_document_frame(std::string_view title, std::string_view status,
                                    std::string_view page_script) {
  DocumentFrame frame;
  std::string& page = frame.head;
  page.reserve(report_stylesheet().size() + status.size() + 1024);
  page += "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n";
  page += "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n";
  page += "<title>";
  page += html_escape(title);
  page += "</title>\n<style>\n";
  page += report_stylesheet();
  page += "\n</style>\n</head>\n<body>\n<header>\n";
  page += "<div class=\"page header-bar\"><div class=\"status\">";
  page += status;
  page +=
      "</div><button type=\"button\" id=\"theme-toggle\" aria-label=\"theme\">\u2600</button>"
      "</div></header>\n";
  page += "<main class=\"page\">\n";
  std::string& tail = frame.tail;
  tail.reserve(theme_script().size() + tests_script().size() + jump_script().size() +
               page_script.size() + 256);
  tail += "\n</main>\n<script>\n";
  tail += theme_script();
  tail += "\n";
  tail += tests_script();
  tail += "\n";
  tail += jump_script();
  if (!page_script.empty()) {
    tail += "\n";
    tail += page_script;
  }
  tail += "\n</script>\n</body>\n</html>\n";
  return frame;
}

std::string render_combined_report_document(std::string_view title, std::string_view status,
                                            std::string_view body) {
  DocumentFrame frame = report_document_frame(title, status);
  std::string page;
  page.reserve(frame.head.size() + body.size() + frame.tail.size());
  page += frame.head;
  page += body;
  page += frame.tail;
  return page;
}

std::string_view report_stylesheet() { return embedded::common_report_shell_css; }
std::string_view theme_script() { return embedded::common_report_shell_theme_js; }
std::string_view tests_script() { return embedded::common_report_shell_test_list_js; }
std::string_view jump_script() { return embedded::common_report_shell_jump_js; }
std::string_view changes_script() { return embedded::common_report_shell_changes_js; }

std::string js_string(std::string_view text) {
  std::string out = "\"";
  for (size_t at = 0; at < text.size(); ++at) {
    char c = text[at];
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (text.substr(at, 3) == "\u2028" || text.substr(at, 3) == "\u2029") {
      // Line ends to older script engines.
      out += text.substr(at, 3) == "\u2028" ? "\\u2028" : "\\u2029";
      at += 2;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

void MarkupPieces::fixed(std::string_view text) {
  if (text.empty()) return;
  if (kind_ != Kind::Fixed) settle();
  kind_ = Kind::Fixed;
  pending_ += text;
}

void MarkupPieces::fixed_apart(std::string_view text) {
  if (text.empty()) return;
  settle();
  fixed(text);
  settle();
}

void MarkupPieces::text(std::string_view text) {
  if (text.empty()) return;
  if (kind_ != Kind::Own) settle();
  kind_ = Kind::Own;
  pending_ += text;
}

void MarkupPieces::settle() {
  if (kind_ == Kind::None) return;
  if (!in_list_) {
    out_ += lists_ == 0 ? "[[" : ",[";
    in_list_ = true;
    list_has_piece_ = false;
  }
  if (list_has_piece_) out_ += ',';
  list_has_piece_ = true;
  if (kind_ == Kind::Fixed) {
    auto found = numbers_.find(std::string_view(pending_));
    if (found == numbers_.end()) {
      found = numbers_.emplace(pending_, static_cast<uint32_t>(texts_.size())).first;
      texts_.push_back(found->first);
    }
    char digits[12];
    out_.append(digits, std::to_chars(digits, digits + sizeof digits, found->second).ptr);
  } else {
    append_json_string(out_, pending_);
  }
  pending_.clear();
  kind_ = Kind::None;
}

void MarkupPieces::end_list() {
  settle();
  if (!in_list_) out_ += lists_ == 0 ? "[[" : ",[";
  out_ += ']';
  in_list_ = false;
  ++lists_;
}

std::string MarkupPieces::take() {
  if (kind_ != Kind::None || in_list_) end_list();
  std::string out = std::move(out_);
  out += lists_ == 0 ? "[[" : ",[";
  for (size_t i = 0; i < texts_.size(); ++i) {
    if (i > 0) out += ',';
    append_json_string(out, texts_[i]);
  }
  out += "]]";
  out_.clear();
  lists_ = 0;
  texts_.clear();
  numbers_.clear();
  return out;
}

std::string coverage_views_script() {
  // The row markup comes from the one row builder; the script fills in "@N@" and "@C@".
  auto row = [](std::string_view classes) {
    return js_string(diff_row_html(classes, "@N@", "@N@", "", "@C@"));
  };
  return fmt::format("var ROWS = {{labels: {}, gap: {}, c: {}, u: {}, f: {}, \"-\": {}}};\n{}",
                     js_string(diff_row_html("column-labels", "old", "new", "\u00b1", "code")),
                     js_string(diff_row_html("ellipsis", "", "", "", "\u2026")), row("ctx covered"),
                     row("ctx uncovered"), row("ctx uncovered fail-line"), row("ctx"),
                     embedded::common_report_shell_coverage_views_js);
}

}  // namespace tolvex::common
