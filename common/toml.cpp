/*
 * Parses TOML text with toml++ into the program's Value tree and turns the parser's failures into
 * positioned error texts. parse_toml runs the parser; on a parse error, rewrite_duplicate tries to
 * recast a "cannot redefine" message as a duplicate-key message, finding the enclosing table from
 * the last header above the error line and any inline table before the column, and otherwise
 * description_text trims the parser's prefix. toml_error_text then formats position, optional
 * excerpt and message. On success convert_table and convert walk the parsed tree recursively,
 * ordering each table's members by where their keys stand and giving every key and value its
 * position.
 */
#include "common/toml.hpp"

#if TOML_HEADER_ONLY
// Built from its headers (the fuzz build), the parser keeps its internal checks off, as
// Debian's GCC-built library has them: one of them, that a table header starts with a key
// character, does not hold for input such as "[=", and clang takes a check that is off as a
// fact to optimise on.
#undef NDEBUG
#define TOML_ASSERT(expr) static_assert(true)
#endif
#include <toml++/toml.h>

#include <algorithm>
#include <regex>
#include <sstream>
#include <vector>

#include "common/error.hpp"

namespace tolvex::common {

namespace {

// Both toml++ and Position count lines and columns from 1, so the value of "diff_base = 5" lands
// at {2, 13}.
Position position_of(const toml::source_region& src) {
  return {static_cast<size_t>(src.begin.line), static_cast<size_t>(src.begin.column)};
}

// Returns the 1-based `line` without its newline or a trailing carriage return; a line past the
// end gives an empty view. Example: line_of("a\nb\r\n", 2) starts after the first '\n' and returns
// "b".
std::string_view line_of(std::string_view source, size_t line) {
  size_t start = 0;
  for (size_t n = 1; n < line; ++n) {
    size_t nl = source.find('\n', start);
    if (nl == std::string_view::npos) return {};
    start = nl + 1;
  }
  size_t end = source.find('\n', start);
  std::string_view l = source.substr(start, end == std::string_view::npos ? source.size() - start
                                                                           : end - start);
  if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
  return l;
}

// Splits at every dot, quoted or not: "p.q.r" gives {"p","q","r"}. An empty path still yields one
// empty part, so parts.back() in rewrite_duplicate always has an element.
std::vector<std::string> split_key(std::string_view path) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    size_t dot = path.find('.', start);
    parts.emplace_back(path.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts;
}

// Joins the first `n` parts with dots; `n` of 0 gives "", which duplicate_text reads as the
// document root.
std::string join_key(const std::vector<std::string>& parts, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    if (i) out += '.';
    out += parts[i];
  }
  return out;
}

// The name of the table whose header stands last above `line` ("" for the document root).
std::string header_above(std::string_view source, size_t line) {
  // Matches a [table] or [[array]] header line with an optional trailing comment; the lazy capture
  // leaves surrounding blanks out of the name, and quoted keys keep their quotes.
  static const std::regex header(R"(^\s*\[\[?\s*([A-Za-z0-9_\-."' ]+?)\s*\]\]?\s*(#.*)?$)");
  std::string name;
  size_t start = 0;
  // Only lines before `line` are scanned, so a header on the error line itself does not count.
  for (size_t n = 1; n < line && start < source.size(); ++n) {
    size_t nl = source.find('\n', start);
    size_t stop = nl == std::string_view::npos ? source.size() : nl;
    std::string_view view = source.substr(start, stop - start);
    start = stop + 1;
    if (!view.empty() && view.back() == '\r') view.remove_suffix(1);
    size_t first = view.find_first_not_of(" \t");
    // The regex runs only on lines whose first non-blank is '[' and that are at most 1024 bytes
    // long.
    if (first == std::string_view::npos || view[first] != '[' || view.size() > 1024) continue;
    std::string l(view);
    std::smatch m;
    // Each later header replaces the earlier one, so the last header above wins.
    if (std::regex_match(l, m, header)) name = m[1].str();
  }
  // Blanks inside dotted names go too: "[ a . b ]" gives "a.b".
  name.erase(std::remove(name.begin(), name.end(), ' '), name.end());
  return name;
}

std::string duplicate_text(const std::string& key, const std::string& table) {
  if (table.empty()) return fmt::format("duplicate key `{}` in document root", key);
  return fmt::format("duplicate key `{}` in table `{}`", key, table);
}

// toml++ words a repeated key as "cannot redefine existing <type> '<path>'", the path taken
// from the current table for a key-value pair and from the root for a table header. This
// rewrites it as "duplicate key `{}` in table `{}`", naming the last key and its table.
bool rewrite_duplicate(std::string_view source, std::string_view description, Position& pos,
                       std::string& out) {
  static const std::regex redefine(R"(cannot redefine existing [a-z\-]+ '([^']*)')");
  std::string desc(description);
  std::smatch m;
  // Any other message returns false and the caller falls back to description_text.
  if (!std::regex_search(desc, m, redefine)) return false;
  std::vector<std::string> parts = split_key(m[1].str());
  std::string key = parts.back();
  // Everything but the last part names the table: "p.q.r" gives key "r" in table "p.q".
  std::string table = join_key(parts, parts.size() - 1);
  // A key-value pair's path is relative to its current table, so the header above is prefixed.
  // Example: "[defaults]\nstrict = true\nstrict = false" reports "strict", and header_above gives
  // "defaults".
  if (desc.rfind("Error while parsing key-value pair", 0) == 0) {
    std::string_view l = line_of(source, pos.line);
    // `before` holds the characters left of the reported 1-based column.
    std::string_view before = l.substr(0, std::min(l.size(), pos.column ? pos.column - 1 : 0));
    std::string prefix = header_above(source, pos.line);
    size_t brace = before.rfind('{');
    if (brace != std::string_view::npos) {
      // Inside an inline table: its key stands before "= {".
      std::string_view head = before.substr(0, brace);
      size_t eq = head.rfind('=');
      if (eq != std::string_view::npos) {
        std::string inline_key(head.substr(0, eq));
        inline_key.erase(std::remove_if(inline_key.begin(), inline_key.end(),
                                        [](char c) { return c == ' ' || c == '\t'; }),
                         inline_key.end());
        // Example: "[s]\nv = { port = 1, port = 2 }" gives prefix "s" and inline key "v", so the
        // table reads "s.v".
        prefix = prefix.empty() ? inline_key : prefix + "." + inline_key;
      }
      // Point at the repeated key, which starts after the last "," or "{".
      size_t sep = before.find_last_of(",{");
      // In that example the last ',' of `before` is at index 14 and the key starts at index 16, so
      // the column becomes 17; it moves only when the key starts inside `before`.
      size_t first = l.find_first_not_of(" \t", sep + 1);
      if (first != std::string_view::npos && first < before.size()) pos.column = first + 1;
    } else {
      // Outside an inline table the caret goes to the line's first non-blank, where the key
      // starts.
      size_t first = l.find_first_not_of(" \t");
      if (first != std::string_view::npos) pos.column = first + 1;
    }
    if (!prefix.empty()) table = table.empty() ? prefix : prefix + "." + table;
  }
  out = duplicate_text(key, table);
  return true;
}

// Strips only a leading "Error while parsing ...: " up to the first ": "; a message without ": "
// is kept whole.
std::string description_text(std::string_view d) {
  std::string s(d);
  static const std::string kPrefix = "Error while parsing ";
  // "Error while parsing key-value pair: expected ..." reads better as the bare reason.
  if (s.rfind(kPrefix, 0) == 0) {
    size_t colon = s.find(": ");
    if (colon != std::string::npos) s = s.substr(colon + 2);
  }
  return s;
}

// Declared ahead because convert and convert_table call each other.
Value convert(const toml::node& node);

// The table's own iteration order is not the text's, so entries are sorted by key position, line
// then column: "z = 1\na = 'x'" stays z, a. stable_sort keeps table order for equal positions.
Value convert_table(const toml::table& table) {
  Value v(ValueKind::Mapping);
  v.pos = position_of(table.source());
  struct Entry {
    Position pos;
    const toml::key* key;
    const toml::node* node;
  };
  std::vector<Entry> entries;
  for (auto&& [k, n] : table) entries.push_back({position_of(k.source()), &k, &n});
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    return a.pos.line != b.pos.line ? a.pos.line < b.pos.line : a.pos.column < b.pos.column;
  });
  for (const Entry& e : entries) {
    // The key becomes a string Value with its own position, so later errors can point at the key
    // rather than its value.
    Value key = make_string(std::string(e.key->str()));
    key.pos = e.pos;
    v.members.push_back(Member{std::move(key), convert(*e.node)});
  }
  return v;
}

Value convert(const toml::node& node) {
  Value v;
  switch (node.type()) {
    case toml::node_type::table:
      return convert_table(*node.as_table());
    case toml::node_type::array: {
      v = Value(ValueKind::Sequence);
      for (const toml::node& item : *node.as_array()) v.items.push_back(convert(item));
      break;
    }
    case toml::node_type::string:
      v = make_string(std::string(node.as_string()->get()));
      break;
    case toml::node_type::integer:
      v = make_int(node.as_integer()->get());
      break;
    case toml::node_type::floating_point:
      v = make_float(node.as_floating_point()->get());
      // The text is fmt's shortest form of the number, so 1.5 reads "1.5".
      v.text = fmt::format("{}", v.number);
      break;
    case toml::node_type::boolean:
      v = make_bool(node.as_boolean()->get());
      break;
    case toml::node_type::date:
    case toml::node_type::time:
    case toml::node_type::date_time: {
      std::ostringstream s;
      // Only date, time and date-time nodes are streamed; the lambda does nothing for other types.
      node.visit([&s](auto&& n) {
        if constexpr (toml::is_date<decltype(n)> || toml::is_time<decltype(n)> ||
                      toml::is_date_time<decltype(n)>) {
          s << n;
        }
      });
      v = Value(ValueKind::Datetime);
      v.text = s.str();
      break;
    }
    // A none node stays a default Value carrying only its position.
    case toml::node_type::none:
      break;
  }
  // Tables returned earlier, taking their position inside convert_table.
  v.pos = position_of(node.source());
  return v;
}

}  // namespace

std::string toml_error_text(std::string_view source, Position pos, std::string_view message,
                            bool excerpt) {
  // Without a position the message is returned alone, with no header and no added newline.
  if (!pos.known()) return std::string(message);
  if (!excerpt) {
    return fmt::format("TOML parse error at line {}, column {}\n{}\n", pos.line, pos.column,
                       message);
  }
  std::string num = std::to_string(pos.line);
  std::string pad(num.size(), ' ');
  std::string caret(pos.column > 0 ? pos.column - 1 : 0, ' ');
  return fmt::format("TOML parse error at line {}, column {}\n{} |\n{} | {}\n{} | {}^\n{}\n",
                     pos.line, pos.column, pad, num, line_of(source, pos.line), pad, caret,
                     message);
}

Value parse_toml(std::string_view text, bool excerpt) {
  toml::table table;
  try {
    table = toml::parse(text);
  } catch (const toml::parse_error& e) {
    Position pos = position_of(e.source());
    std::string message;
    if (!rewrite_duplicate(text, e.description(), pos, message)) {
      message = description_text(e.description());
    }
    // The parser's own exception never escapes; callers see only Error with the formatted text.
    throw Error(toml_error_text(text, pos, message, excerpt));
  }
  Value root = convert_table(table);
  // The root is set to 1:1 whatever region the parser gave the root table.
  root.pos = {1, 1};
  return root;
}

}  // namespace tolvex::common
