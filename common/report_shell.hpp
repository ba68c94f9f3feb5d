#pragma once

#include <string>
#include <string_view>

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

}  // namespace tolvex::common
