/*
 * Checks parse_toml: that trees keep the keys' order from the text across tables, dotted keys,
 * inline tables, arrays and arrays of tables; that duplicate keys get rewritten messages with
 * excerpt and caret; that a syntax error carries its position; and that keys and values carry
 * 1-based positions.
 */
#include "common/toml.hpp"

#include <gtest/gtest.h>

#include "common/error.hpp"

namespace tolvex::common {
namespace {

// Renders a tree compactly for comparison: strings quoted, other scalars by their text, sequences
// in brackets, mappings as key:value in braces with unquoted keys, any other kind as "?".
std::string show(const Value& v) {
  switch (v.kind) {
    case ValueKind::String:
      return "\"" + v.text + "\"";
    case ValueKind::Integer:
    case ValueKind::Bool:
    case ValueKind::Float:
    case ValueKind::Datetime:
      return v.text;
    case ValueKind::Sequence: {
      std::string s = "[";
      for (size_t i = 0; i < v.items.size(); ++i) s += (i ? "," : "") + show(v.items[i]);
      return s + "]";
    }
    case ValueKind::Mapping: {
      std::string s = "{";
      for (size_t i = 0; i < v.members.size(); ++i) {
        s += (i ? "," : "") + v.members[i].key.text + ":" + show(v.members[i].value);
      }
      return s + "}";
    }
    default:
      return "?";
  }
}

TEST(TomlParse, TreesKeepSourceOrder) {
  struct Case {
    const char* text;
    const char* tree;
  };
  // An empty document gives "{}"; "d.b = 1\nd.a = 2" checks that dotted keys keep text order, b
  // before a.
  const Case cases[] = {
      {"", "{}"},
      {"z = 1\na = 'x'\nm = true\n", "{z:1,a:\"x\",m:true}"},
      {"[projects.web]\npath = 'w'\n[projects.api]\npath = 'a'\n",
       "{projects:{web:{path:\"w\"},api:{path:\"a\"}}}"},
      {"d.b = 1\nd.a = 2\n", "{d:{b:1,a:2}}"},
      {"s = { port = 80, service = 'web' }\n", "{s:{port:80,service:\"web\"}}"},
      {"a = [1, -2, 1.5]\n", "{a:[1,-2,1.5]}"},
      {"t = 1979-05-27\n", "{t:1979-05-27}"},
      {"[[x]]\nq = 1\n[[x]]\nq = 2\n", "{x:[{q:1},{q:2}]}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(show(parse_toml(c.text)), c.tree);
  }
}

TEST(TomlParse, ErrorsCarryHeaderExcerptAndMessage) {
  struct Case {
    const char* text;
    const char* message;
  };
  // The header case expects key `api` in table `projects` because a header's path is read from the
  // root; the inline case expects column 17, where the second "port" starts.
  const Case cases[] = {
      {"a = 1\na = 2\n",
       "TOML parse error at line 2, column 1\n  |\n2 | a = 2\n  | ^\n"
       "duplicate key `a` in document root\n"},
      {"[defaults]\nstrict = true\nstrict = false\n",
       "TOML parse error at line 3, column 1\n  |\n3 | strict = false\n  | ^\n"
       "duplicate key `strict` in table `defaults`\n"},
      {"[projects.api]\npath = 'a'\n[projects.api]\n",
       "TOML parse error at line 3, column 1\n  |\n3 | [projects.api]\n  | ^\n"
       "duplicate key `api` in table `projects`\n"},
      {"p.q.r = 1\np.q.r = 2\n",
       "TOML parse error at line 2, column 1\n  |\n2 | p.q.r = 2\n  | ^\n"
       "duplicate key `r` in table `p.q`\n"},
      {"[s]\nv = { port = 1, port = 2 }\n",
       "TOML parse error at line 2, column 17\n  |\n2 | v = { port = 1, port = 2 }\n"
       "  |                 ^\nduplicate key `port` in table `s.v`\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    try {
      parse_toml(c.text);
      ADD_FAILURE() << "no error";
    } catch (const Error& e) {
      EXPECT_EQ(e.joined(), c.message);
    }
  }
}

TEST(TomlParse, SyntaxErrorHasPosition) {
  try {
    parse_toml("a = 1 = 2\n");
    ADD_FAILURE() << "no error";
  } catch (const Error& e) {
    // Only the start is compared, since the message after the excerpt is the parser's wording;
    // column 7 is the second '='.
    EXPECT_EQ(e.joined().rfind("TOML parse error at line 1, column 7\n  |\n1 | a = 1 = 2\n", 0),
              0u)
        << e.joined();
  }
}

TEST(TomlParse, PositionsOfValues) {
  Value v = parse_toml("[defaults]\ndiff_base = 5\n");
  const Value& d = v.members.at(0).value;
  EXPECT_EQ(d.members.at(0).key.pos, (Position{2, 1}));
  // "diff_base = 5": the value 5 stands at column 13.
  EXPECT_EQ(d.members.at(0).value.pos, (Position{2, 13}));
}

}  // namespace
}  // namespace tolvex::common
