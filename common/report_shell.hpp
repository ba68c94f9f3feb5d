#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/text_hash.hpp"

namespace tolvex::common {

/// The local-storage key under which the pages remember the reader's theme choice, so the
/// choice carries over from one page and one run to the next.
inline constexpr std::string_view THEME_STORAGE_KEY = "tolvex-test-theme";

/// The text with "&", "<", ">" and the double quote replaced by their entities, in that
/// order (so an entity already in the text is escaped once more). The single quote stays:
/// every attribute the pages write is double-quoted. Used on everything that comes from
/// outside (test names, messages, file contents, paths) before it enters a page.
std::string html_escape(std::string_view text);

/// The text with "&", "<" and ">" replaced by their entities, and, when asked, the double
/// quote and the single quote too.
std::string html_entities(std::string_view text, bool double_quote, bool single_quote);
/// `html_entities` appended to `out`.
void append_html_entities(std::string& out, std::string_view text, bool double_quote,
                          bool single_quote);
/// `html_escape` appended to `out`.
void append_html_escape(std::string& out, std::string_view text);

/// True when one word of a white-space separated class list equals `name` exactly (every
/// Unicode white-space character separates; "fail-lines" does not contain "fail-line").
bool class_has(std::string_view classes, std::string_view name);

/// One source row of a diff block: a `div` of class "row" plus `classes`, holding the run
/// rail, the old and new line numbers, the mark, the code and the coverage rail. The id, the
/// numbers, the mark and the code are inserted as given: callers escape or build them. An
/// empty id writes no id attribute. The run rail holds "run" on a `column-labels` row and the
/// failed-line flag on a `fail-line` row; the coverage rail holds "cov" on a `column-labels`
/// row.
std::string diff_row_with_id(std::string_view id, std::string_view classes, std::string_view old_no,
                             std::string_view new_no, std::string_view mark, std::string_view code);

/// A markup text made whole, with the writers that `MarkupPieces` takes.
struct WholeMarkup {
  std::string& out;
  void fixed(std::string_view text) { out += text; }
  void fixed_apart(std::string_view text) { out += text; }
  void text(std::string_view text) { out += text; }
};

/// `diff_row_with_id` written to `out` (`WholeMarkup` or `MarkupPieces`): the row's markup
/// around the numbers and the code recurs, they are its own texts.
template <class Out>
void write_diff_row(Out& out, std::string_view id, std::string_view classes,
                    std::string_view old_no, std::string_view new_no, std::string_view mark,
                    std::string_view code) {
  const bool labels = class_has(classes, "column-labels");
  out.fixed(classes.empty() ? "<div class=\"row" : "<div class=\"row ");
  out.fixed(classes);
  out.fixed("\"");
  if (!id.empty()) {
    out.text(" id=\"");
    out.text(id);
    out.text("\"");
  }
  out.fixed("><span class=\"rail run\">");
  if (labels) {
    out.fixed("run");
  } else if (class_has(classes, "fail-line")) {
    out.fixed(R"(<button type="button" class="flag bang" aria-label="failed line">!</button>)");
  }
  out.fixed("</span><span class=\"no old\">");
  out.text(old_no);
  out.fixed("</span><span class=\"no new\">");
  out.text(new_no);
  out.fixed("</span><span class=\"mark\">");
  out.fixed(mark);
  out.fixed("</span><span class=\"code\">");
  out.text(code);
  out.fixed("</span><span class=\"rail cov\">");
  out.fixed(labels ? "cov" : "");
  out.fixed("</span></div>");
}

/// `diff_row_with_id` without an id.
std::string diff_row_html(std::string_view classes, std::string_view old_no,
                          std::string_view new_no, std::string_view mark, std::string_view code);

/// A complete standalone page: the escaped title, the inline stylesheet, the header with the
/// status fragment and the theme switch, the body fragment in the main area, then the inline
/// scripts. The two fragments are inserted unchanged.
std::string render_combined_report_document(std::string_view title, std::string_view status,
                                            std::string_view body);

/// `render_combined_report_document` in two parts, the text before the body and the text
/// after it, for a page written in pieces.
struct DocumentFrame {
  std::string head;
  std::string tail;
};
/// `page_script` is the page's own script, run after the shared ones.
DocumentFrame report_document_frame(std::string_view title, std::string_view status,
                                    std::string_view page_script = {});

/// The stylesheet that every page carries inline (ends with a line feed).
std::string_view report_stylesheet();
/// The theme script: applies the stored theme and drives the theme switch.
std::string_view theme_script();
/// The tests script: the filter, tag, status, sort and view controls of the tests section and
/// the failure pop-ups; does nothing on a page without the test filter.
std::string_view tests_script();
/// The jump script: Command- or Control-click on a definition link reveals its target, and
/// the address fragment is honoured at load and on change.
std::string_view jump_script();
/// The index page's script: a changed file's rows, held as the raw text of a deferred block,
/// are parsed into the page when the reader opens the file.
std::string_view changes_script();
/// The script of the phases page that builds a covered file's rows in one run from the
/// run's line marks and the file's shared listing when the reader opens the file. Its first
/// line defines the row markup (from `diff_row_html`), so it is built, not constant.
std::string coverage_views_script();
/// `text` as a JavaScript string literal in double quotes, for data written into a page's
/// script; escaped markup never holds "<", so no literal can end the script early.
std::string js_string(std::string_view text);

/// Markup kept in a deferred block as pieces, which the page's `tolvexExpandPieces` puts
/// together when it brings the block in: a text that recurs (the markup around the values, a
/// status, a tag) is kept once per block and named by its number, any other text stands where
/// it is. The block holds one or more lists; each list is one markup text. A page of many
/// thousand test cases or changed files then carries each case's or row's own texts and little
/// else, so it is parsed in a fraction of the time its markup would take.
struct MarkupPieces {
  /// Appends a text that recurs; texts appended one after another make one piece.
  void fixed(std::string_view text);
  /// Appends a text that recurs as a piece of its own, not joined to the texts around it: one
  /// of a list of tags, which recur alone but seldom in the same company.
  void fixed_apart(std::string_view text);
  /// Appends a text of its own; texts appended one after another make one piece.
  void text(std::string_view text);
  /// Ends the list being made and begins the next.
  void end_list();
  /// The block's text, a JSON array of the lists (arrays of numbers and strings) and, last, the
  /// array of recurring texts; it holds no "<" that the pieces do not. The pieces are then
  /// forgotten, the block begins anew.
  std::string take();

 private:
  enum class Kind { None, Fixed, Own };
  void settle();
  std::string out_;
  size_t lists_ = 0;
  std::string pending_;
  Kind kind_ = Kind::None;
  bool in_list_ = false;
  bool list_has_piece_ = false;
  std::vector<std::string_view> texts_;
  std::unordered_map<std::string, uint32_t, TextHash, std::equal_to<>> numbers_;
};

}  // namespace tolvex::common
