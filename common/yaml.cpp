/*
 * Reads YAML text into a Value tree and writes a tree back as YAML, both through libyaml.
 * parse_yaml pulls events one at a time from a Parser and hands each to a TreeBuilder routine:
 * collection starts push a Frame, scalars and aliases become nodes, and place_node files every
 * finished node into the open frame or the root. Anchored nodes are stored with their node and
 * byte totals, so an alias is charged as much as its original while the depth, node and byte
 * bounds are checked. An Emitter turns a tree back into libyaml events, quoting strings that
 * yaml_plain_is_typed says would read back typed.
 */
#include "common/yaml.hpp"

#include <yaml.h>

#include <cmath>
#include <cstring>
#include <map>
#include <utility>
#include <vector>

#include "common/error.hpp"

namespace tolvex::common {

namespace {

// Nesting deeper than this is refused; nothing a configuration needs comes close, and the
// readers that walk the tree recurse.
constexpr size_t kMaxDepth = 128;
// Aliases copy their anchored node; this bounds the nodes a document can expand to, so a
// small text of nested aliases cannot make the tree explode.
constexpr size_t kMaxNodes = 250'000;
// Few nodes can still hold large scalars: the expanded document's size (scalar and tag bytes,
// plus a fixed share per node) is bounded too, so a small text of aliases to one long scalar
// cannot take gigabytes.
constexpr size_t kMaxExpandedBytes = 64u << 20;
// A fixed charge per node in the byte bound, so many empty or tiny nodes also count; a plain
// scalar `value` without a tag costs 16 + 5 = 21 bytes.
constexpr size_t kNodeBytes = 16;

Position mark_position(const yaml_mark_t& mark) { return {mark.line + 1, mark.column + 1}; }

std::string at_mark(const yaml_mark_t& mark) {
  return fmt::format("line {} column {}", mark.line + 1, mark.column + 1);
}

std::string parser_problem(const yaml_parser_t& parser) {
  std::string msg = parser.problem ? parser.problem : "unknown YAML parse error";
  if (parser.problem_mark.line != 0 || parser.problem_mark.column != 0 ||
      parser.error != YAML_READER_ERROR) {
    msg += " at " + at_mark(parser.problem_mark);
  }
  if (parser.context) {
    msg += fmt::format(", {} at {}", parser.context, at_mark(parser.context_mark));
  }
  return msg;
}

struct Parser {
  yaml_parser_t parser;
  yaml_event_t event;
  bool has_event = false;

  // libyaml reads the text in place, so `text` must outlive the Parser; the encoding is fixed to
  // UTF-8 rather than detected.
  explicit Parser(std::string_view text) {
    yaml_parser_initialize(&parser);
    yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(text.data()),
                                 text.size());
    yaml_parser_set_encoding(&parser, YAML_UTF8_ENCODING);
  }
  ~Parser() {
    release();
    yaml_parser_delete(&parser);
  }
  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;

  // Each event is deleted before the next parse and on destruction; has_event keeps a failed
  // parse, whose event was never filled, from being deleted.
  void release() {
    if (has_event) yaml_event_delete(&event);
    has_event = false;
  }
  const yaml_event_t& next() {
    release();
    if (!yaml_parser_parse(&parser, &event)) throw Error(parser_problem(parser));
    has_event = true;
    return event;
  }
};

// A collection being read: the node so far, its anchor, and for a mapping the key that
// waits for its value.
struct Frame {
  Value node;
  std::string anchor;
  bool has_key = false;
  Value key;
};

// Stored by value with its subtree totals, so each alias adds the full count and size of what it
// copies without walking it again.
struct Anchored {
  Value node;
  size_t count = 1;  // nodes in the tree, for the expansion bound
  size_t bytes = 0;  // its size by the same bound
};

std::string text_of(const yaml_char_t* s) {
  return s ? std::string(reinterpret_cast<const char*>(s)) : std::string();
}

// The tree being built from the event stream, with the bounds on what aliases expand to.
struct TreeBuilder {
  std::vector<Frame> stack;
  std::map<std::string, Anchored> anchors;
  // `counts` and `sizes` run parallel to `stack`, one entry per open collection, starting with the
  // collection itself and growing by each child placed in it.
  std::vector<size_t> counts;  // nodes below each open frame
  std::vector<size_t> sizes;   // bytes below each open frame
  size_t total_nodes = 0;
  size_t total_bytes = 0;
  int documents = 0;
  bool have_root = false;
  Value root;
};

void count_nodes(TreeBuilder& tree, size_t count, const yaml_mark_t& mark) {
  tree.total_nodes += count;
  if (tree.total_nodes > kMaxNodes) {
    throw error("repetition limit exceeded at {}", at_mark(mark));
  }
}

void add_bytes(TreeBuilder& tree, size_t bytes, const yaml_mark_t& mark) {
  tree.total_bytes += bytes;
  if (tree.total_bytes > kMaxExpandedBytes) {
    throw error("expanded document exceeds 64 MiB at {}", at_mark(mark));
  }
}

// Puts a finished node where it belongs: the root, the next item of a sequence, or a
// mapping's key or the value that completes its member.
void place_node(TreeBuilder& tree, Value node, const std::string& anchor, size_t count,
                size_t bytes) {
  // An anchored node is copied into the map before being moved into place; a repeated anchor name
  // replaces the earlier entry, so later aliases copy the latest definition.
  if (!anchor.empty()) tree.anchors[anchor] = Anchored{node, count, bytes};
  if (tree.stack.empty()) {
    tree.root = std::move(node);
    tree.have_root = true;
    return;
  }
  // The parent's totals take in the child's whole subtree, so when the parent closes, its own
  // totals cover everything below it.
  tree.counts.back() += count;
  tree.sizes.back() += bytes;
  Frame& top = tree.stack.back();
  if (top.node.is_sequence()) {
    top.node.items.push_back(std::move(node));
  } else if (!top.has_key) {
    top.key = std::move(node);
    top.has_key = true;
  } else {
    top.node.members.push_back(Member{std::move(top.key), std::move(node)});
    top.key = Value();
    top.has_key = false;
  }
}

void read_alias(TreeBuilder& tree, const yaml_event_t& ev) {
  std::string name = text_of(ev.data.alias.anchor);
  auto it = tree.anchors.find(name);
  if (it == tree.anchors.end()) {
    throw error("unknown anchor at {}", at_mark(ev.start_mark));
  }
  // Both bounds are charged before the copy is made, so an oversized expansion is refused without
  // being built; nested aliases multiply, as each copy is charged its whole subtree again.
  count_nodes(tree, it->second.count, ev.start_mark);
  add_bytes(tree, it->second.bytes, ev.start_mark);
  // The copy keeps the anchored node's tag and positions, and passes no anchor, so it registers
  // nothing.
  place_node(tree, it->second.node, "", it->second.count, it->second.bytes);
}

void read_scalar(TreeBuilder& tree, const yaml_event_t& ev) {
  count_nodes(tree, 1, ev.start_mark);
  Value v(ValueKind::Scalar);
  v.text.assign(reinterpret_cast<const char*>(ev.data.scalar.value), ev.data.scalar.length);
  v.plain = ev.data.scalar.style == YAML_PLAIN_SCALAR_STYLE;
  v.tag = text_of(ev.data.scalar.tag);
  v.pos = mark_position(ev.start_mark);
  v.end = mark_position(ev.end_mark);
  size_t bytes = kNodeBytes + v.text.size() + v.tag.size();
  add_bytes(tree, bytes, ev.start_mark);
  place_node(tree, std::move(v), text_of(ev.data.scalar.anchor), 1, bytes);
}

void open_collection(TreeBuilder& tree, const yaml_event_t& ev) {
  // Checked before pushing, so at most 128 collections are open at once; the 129th start is
  // refused, as in the test where 500 `[` fail at column 129.
  if (tree.stack.size() >= kMaxDepth) {
    throw error("recursion limit exceeded at {}", at_mark(ev.start_mark));
  }
  count_nodes(tree, 1, ev.start_mark);
  bool seq = ev.type == YAML_SEQUENCE_START_EVENT;
  Frame f;
  f.node = Value(seq ? ValueKind::Sequence : ValueKind::Mapping);
  f.node.tag = text_of(seq ? ev.data.sequence_start.tag : ev.data.mapping_start.tag);
  f.node.pos = mark_position(ev.start_mark);
  f.anchor = text_of(seq ? ev.data.sequence_start.anchor : ev.data.mapping_start.anchor);
  size_t bytes = kNodeBytes + f.node.tag.size();
  add_bytes(tree, bytes, ev.start_mark);
  tree.stack.push_back(std::move(f));
  tree.counts.push_back(1);
  tree.sizes.push_back(bytes);
}

void close_collection(TreeBuilder& tree, const yaml_event_t& ev) {
  // Pops the frame its start event pushed and hands its finished node and totals to place_node.
  Frame f = std::move(tree.stack.back());
  tree.stack.pop_back();
  size_t count = tree.counts.back();
  tree.counts.pop_back();
  size_t bytes = tree.sizes.back();
  tree.sizes.pop_back();
  f.node.end = mark_position(ev.end_mark);
  // The anchor is registered only here, once the collection is complete, so an alias inside the
  // collection to its own anchor finds no entry, or an earlier node of that name.
  place_node(tree, std::move(f.node), f.anchor, count, bytes);
}

// The document read: its root, or an empty mapping for a stream without one.
Value finished_root(TreeBuilder& tree) {
  // have_root stays false only when no node was read at all, as for empty text or comments only; a
  // bare `---` gives an empty scalar root instead.
  if (!tree.have_root) {
    Value empty(ValueKind::Mapping);
    empty.pos = {1, 1};
    return empty;
  }
  return std::move(tree.root);
}

}  // namespace

Value parse_yaml(std::string_view text) {
  Parser p(text);
  TreeBuilder tree;
  while (true) {
    const yaml_event_t& ev = p.next();
    switch (ev.type) {
      case YAML_STREAM_START_EVENT:
      case YAML_DOCUMENT_END_EVENT:
        break;
      case YAML_STREAM_END_EVENT:
        return finished_root(tree);
      case YAML_DOCUMENT_START_EVENT:
        if (++tree.documents > 1) {
          throw Error(
              "deserializing from YAML containing more than one document is not supported");
        }
        break;
      case YAML_ALIAS_EVENT:
        read_alias(tree, ev);
        break;
      case YAML_SCALAR_EVENT:
        read_scalar(tree, ev);
        break;
      case YAML_SEQUENCE_START_EVENT:
      case YAML_MAPPING_START_EVENT:
        open_collection(tree, ev);
        break;
      case YAML_SEQUENCE_END_EVENT:
      case YAML_MAPPING_END_EVENT:
        close_collection(tree, ev);
        break;
      case YAML_NO_EVENT:
        throw Error("unexpected end of YAML event stream");
    }
  }
}

namespace {

bool all_of(std::string_view s, bool (*pred)(char)) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!pred(c)) return false;
  }
  return true;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool is_oct(char c) { return c >= '0' && c <= '7'; }
bool is_bin(char c) { return c == '0' || c == '1'; }

// [+-]? (digits (. digits?)? | . digits) ([eE] [+-]? digits)?
bool is_decimal_number(std::string_view s) {
  size_t i = 0;
  auto digits = [&] {
    size_t start = i;
    while (i < s.size() && is_digit(s[i])) ++i;
    return i - start;
  };
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  size_t whole = digits();
  size_t frac = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    frac = digits();
  }
  // At least one digit is needed before or after the point: `1.`, `.5` and `1e3` pass, `.` and
  // `1e` do not.
  if (whole == 0 && frac == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (digits() == 0) return false;
  }
  return i == s.size();
}

}  // namespace

// Only the sign is dropped before the .inf and 0x/0o/0b checks, so `-.inf` and `-0x1F` count as
// typed; the decimal check gets the full text and reads its own sign.
bool yaml_plain_is_typed(std::string_view s) {
  static const char* const kWords[] = {"",     "~",    "null", "Null",  "NULL",  "true",
                                       "True", "TRUE", "false", "False", "FALSE", ".nan",
                                       ".NaN", ".NAN"};
  for (const char* w : kWords) {
    if (s == w) return true;
  }
  std::string_view u = s;
  if (!u.empty() && (u[0] == '+' || u[0] == '-')) u.remove_prefix(1);
  if (u == ".inf" || u == ".Inf" || u == ".INF") return true;
  if (u.size() > 2 && u[0] == '0') {
    std::string_view rest = u.substr(2);
    if (u[1] == 'x' && all_of(rest, is_hex)) return true;
    if (u[1] == 'o' && all_of(rest, is_oct)) return true;
    if (u[1] == 'b' && all_of(rest, is_bin)) return true;
  }
  return is_decimal_number(s);
}

namespace {

int write_handler(void* data, unsigned char* buffer, size_t size) {
  static_cast<std::string*>(data)->append(reinterpret_cast<const char*>(buffer), size);
  return 1;
}

struct Emitter {
  yaml_emitter_t emitter;
  std::string out;

  Emitter() {
    yaml_emitter_initialize(&emitter);
    yaml_emitter_set_output(&emitter, write_handler, &out);
    // Unicode output keeps non-ASCII text as written instead of escaping it, width -1 stops line
    // folding, and indentation is two spaces.
    yaml_emitter_set_unicode(&emitter, 1);
    yaml_emitter_set_width(&emitter, -1);
    yaml_emitter_set_indent(&emitter, 2);
  }
  ~Emitter() { yaml_emitter_delete(&emitter); }
  Emitter(const Emitter&) = delete;
  Emitter& operator=(const Emitter&) = delete;

  void emit(yaml_event_t& ev) {
    if (!yaml_emitter_emit(&emitter, &ev)) {
      throw Error(emitter.problem ? emitter.problem : "YAML emitter error");
    }
  }

  void scalar(std::string_view text, yaml_scalar_style_t style) {
    yaml_event_t ev;
    // Both implicit flags are set and no anchor or tag is given, so the scalar is written bare;
    // any failed initialisation is reported as invalid UTF-8.
    if (!yaml_scalar_event_initialize(&ev, nullptr, nullptr,
                                      reinterpret_cast<const yaml_char_t*>(text.data()),
                                      static_cast<int>(text.size()), 1, 1, style)) {
      throw Error("string is not valid UTF-8 and cannot be written as YAML");
    }
    emit(ev);
  }

  void string(std::string_view text) {
    // Plain is only requested: the emitter itself quotes text that cannot stand plain, as the
    // tests show for `- dash` and `a: b`.
    yaml_scalar_style_t style = YAML_PLAIN_SCALAR_STYLE;
    if (text.find('\n') != std::string_view::npos || text.find('\r') != std::string_view::npos) {
      style = YAML_LITERAL_SCALAR_STYLE;
    } else if (yaml_plain_is_typed(text)) {
      style = YAML_SINGLE_QUOTED_SCALAR_STYLE;
    }
    scalar(text, style);
  }

  void node(const Value& v) {
    switch (v.kind) {
      case ValueKind::Null:
        scalar("null", YAML_PLAIN_SCALAR_STYLE);
        break;
      case ValueKind::Bool:
        scalar(v.boolean ? "true" : "false", YAML_PLAIN_SCALAR_STYLE);
        break;
      case ValueKind::Integer:
        scalar(v.negative ? std::to_string(v.sint) : std::to_string(v.uint),
               YAML_PLAIN_SCALAR_STYLE);
        break;
      case ValueKind::Float: {
        std::string t;
        if (std::isnan(v.number)) {
          t = ".nan";
        } else if (std::isinf(v.number)) {
          t = v.number < 0 ? "-.inf" : ".inf";
        } else {
          // fmt writes the shortest text that reads back to the same double, which for 2.0 is `2`;
          // the `.0` suffix keeps such a value a float when read back.
          t = fmt::format("{}", v.number);
          if (t.find_first_of(".eE") == std::string::npos) t += ".0";
        }
        scalar(t, YAML_PLAIN_SCALAR_STYLE);
        break;
      }
      case ValueKind::String:
      case ValueKind::Scalar:
      case ValueKind::Datetime:
        string(v.text);
        break;
      case ValueKind::Sequence: {
        yaml_event_t ev;
        yaml_sequence_start_event_initialize(
            &ev, nullptr, nullptr, 1,
            v.items.empty() ? YAML_FLOW_SEQUENCE_STYLE : YAML_BLOCK_SEQUENCE_STYLE);
        emit(ev);
        for (const Value& item : v.items) node(item);
        yaml_sequence_end_event_initialize(&ev);
        emit(ev);
        break;
      }
      case ValueKind::Mapping: {
        yaml_event_t ev;
        yaml_mapping_start_event_initialize(
            &ev, nullptr, nullptr, 1,
            v.members.empty() ? YAML_FLOW_MAPPING_STYLE : YAML_BLOCK_MAPPING_STYLE);
        emit(ev);
        for (const Member& m : v.members) {
          // Collection keys are refused. String keys are quoted as strings are; null, boolean and
          // number keys go bare through node, so they read back typed.
          if (m.key.kind == ValueKind::Sequence || m.key.kind == ValueKind::Mapping) {
            throw Error("mapping keys must be strings");
          }
          if (m.key.kind == ValueKind::String || m.key.kind == ValueKind::Scalar) {
            string(m.key.text);
          } else {
            node(m.key);
          }
          node(m.value);
        }
        yaml_mapping_end_event_initialize(&ev);
        emit(ev);
        break;
      }
    }
  }
};

}  // namespace

// Events go in the order stream start, document start, root, document end, stream end; the
// implicit flags on the document events leave out the `---` and `...` markers.
std::string write_yaml(const Value& root) {
  Emitter e;
  yaml_event_t ev;
  yaml_stream_start_event_initialize(&ev, YAML_UTF8_ENCODING);
  e.emit(ev);
  yaml_document_start_event_initialize(&ev, nullptr, nullptr, nullptr, 1);
  e.emit(ev);
  e.node(root);
  yaml_document_end_event_initialize(&ev, 1);
  e.emit(ev);
  yaml_stream_end_event_initialize(&ev);
  e.emit(ev);
  return std::move(e.out);
}

}  // namespace tolvex::common
