/*
 * Tests the YAML reader and writer. Parsed trees are compared through show, a compact text picture
 * of kinds, tags and quoting, and errors through their joined message chains; written strings are
 * read back to check that their text and plainness survive, and crafted inputs push the depth,
 * node and byte bounds past their limits.
 */
#include "common/yaml.hpp"

#include <gtest/gtest.h>

#include "common/error.hpp"

namespace tolvex::common {
namespace {

// A compact picture of a tree: plain scalars bare, quoted ones in quotes, tags in front.
std::string show(const Value& v) {
  std::string tag = v.tag.empty() ? "" : v.tag + " ";
  switch (v.kind) {
    case ValueKind::Scalar:
      // Quoted scalars appear in double quotes and an empty plain scalar as nothing, so `a:` shows
      // a key with an empty value; other kinds show as `?`, since parse_yaml builds only scalars
      // and collections.
      return tag + (v.plain ? v.text : "\"" + v.text + "\"");
    case ValueKind::Sequence: {
      std::string s = tag + "[";
      for (size_t i = 0; i < v.items.size(); ++i) s += (i ? "," : "") + show(v.items[i]);
      return s + "]";
    }
    case ValueKind::Mapping: {
      std::string s = tag + "{";
      for (size_t i = 0; i < v.members.size(); ++i) {
        s += (i ? "," : "") + show(v.members[i].key) + ":" + show(v.members[i].value);
      }
      return s + "}";
    }
    default:
      return "?";
  }
}

struct ParseCase {
  const char* text;
  const char* tree;  // or the error message when `error` is set
  bool error = false;
};

TEST(YamlParse, TreesAndErrors) {
  // A bare `---` yields an empty scalar root, shown as nothing, while text with no document at all
  // yields the empty mapping `{}`.
  const ParseCase cases[] = {
      {"", "{}"},
      {"# only a comment\n\n", "{}"},
      {"a:\n", "{a:}"},
      {"a: ~\nb: null\nc: 'null'\nd: \"~\"\n", "{a:~,b:null,c:\"null\",d:\"~\"}"},
      {"a: 8080\nb: true\nc: 1.0\n", "{a:8080,b:true,c:1.0}"},
      {"x: &p {port: 1}\ny: *p\n", "{x:{port:1},y:{port:1}}"},
      {"base: &b {k: 1}\nm:\n  <<: *b\n  j: 2\n", "{base:{k:1},m:{<<:{k:1},j:2}}"},
      {"a: 1\na: 2\n", "{a:1,a:2}"},
      {"r: !node x\n", "{r:!node x}"},
      {"l:\n- a\n- 'b'\n", "{l:[a,\"b\"]}"},
      {"t: |\n  one\n  two\n", "{t:\"one\ntwo\n\"}"},
      {"---\n", ""},
      {"a: 1\n---\nb: 2\n",
       "deserializing from YAML containing more than one document is not supported", true},
      {"a: *nope\n", "unknown anchor at line 1 column 4", true},
      {"a: [1\n", "did not find expected ',' or ']' at line 2 column 1, while parsing a flow "
                  "sequence at line 1 column 4",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    if (c.error) {
      try {
        parse_yaml(c.text);
        ADD_FAILURE() << "no error";
      } catch (const Error& e) {
        // The joined chain is the whole message, so the syntax case checks both the problem part
        // and the context part with their positions.
        EXPECT_EQ(e.joined(), c.tree);
      }
    } else {
      EXPECT_EQ(show(parse_yaml(c.text)), c.tree);
    }
  }
}

TEST(YamlParse, PositionsAreOneBased) {
  Value v = parse_yaml("top:\n  key: value\n");
  const Value& inner = v.members.at(0).value;
  // The inner mapping starts at `key`, after two spaces, so column 3; its value starts at column
  // 8.
  EXPECT_EQ(inner.pos, (Position{2, 3}));
  EXPECT_EQ(inner.members.at(0).value.pos, (Position{2, 8}));
}

TEST(YamlParse, NestedAliasesCannotExplode) {
  std::string text = "a0: &a0 [x, x, x, x, x, x, x, x, x, x]\n";
  // a0 holds 11 nodes and each later line ten aliases of the one before, so a4 counts 111,111
  // nodes and the running total passes 250,000 inside a5.
  for (int i = 1; i < 9; ++i) {
    text += fmt::format("a{}: &a{} [", i, i);
    for (int j = 0; j < 10; ++j) text += fmt::format("{}*a{}", j ? ", " : "", i - 1);
    text += "]\n";
  }
  try {
    parse_yaml(text);
    ADD_FAILURE() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(e.joined().rfind("repetition limit exceeded at line ", 0), 0u) << e.joined();
  }
}

TEST(YamlParse, AliasesOfLongScalarsAreBoundedBySize) {
  // A 32 KiB scalar copied through three levels of aliases: 1,024 copies pass (32 MiB),
  // 4,096 copies (128 MiB) are refused, although both stay far below the node bound.
  auto text = [](int last_width) {
    std::string t = "l0: &l0 \"" + std::string(32 * 1024, 'x') + "\"\n";
    for (int level = 1; level <= 3; ++level) {
      // Every copy of l0 costs 32,768 + 16 bytes, so with a last width of 16 the total passes 64
      // MiB part way through the fourth line, where the expected message's position points.
      int width = level == 3 ? last_width : 16;
      t += fmt::format("l{}: &l{} [", level, level);
      for (int j = 0; j < width; ++j) t += fmt::format("{}*l{}", j ? ", " : "", level - 1);
      t += "]\n";
    }
    return t;
  };
  Value fine = parse_yaml(text(4));
  // Member 3 is l3, with the four aliases of the accepted text.
  EXPECT_EQ(fine.members.at(3).value.items.size(), 4u);
  try {
    parse_yaml(text(16));
    ADD_FAILURE() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(e.joined().rfind("expanded document exceeds 64 MiB at line 4 column ", 0), 0u)
        << e.joined();
  }
}

TEST(YamlParse, DeepNestingIsRefused) {
  try {
    // Each `[` is one column, so the 129th, which would be the 129th open collection, is the one
    // refused.
    parse_yaml(std::string(500, '['));
    ADD_FAILURE() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(e.joined(), "recursion limit exceeded at line 1 column 129");
  }
}

TEST(YamlWrite, QuotingReadsBack) {
  // Each string is written, and the text read back must be the same string, quoted
  // exactly when a plain scalar would read as something else.
  struct Case {
    const char* text;
    const char* written;
  };
  const Case cases[] = {
      {"plain", "v: plain\n"},
      {"", "v: ''\n"},
      {"~", "v: '~'\n"},
      {"null", "v: 'null'\n"},
      {"True", "v: 'True'\n"},
      {"8080", "v: '8080'\n"},
      {"-1.5e3", "v: '-1.5e3'\n"},
      {"0x1F", "v: '0x1F'\n"},
      {".inf", "v: '.inf'\n"},
      {"yes", "v: yes\n"},
      {"- dash", "v: '- dash'\n"},
      {"a: b", "v: 'a: b'\n"},
      {"it's", "v: it's\n"},
      {"line\nbreak", "v: |-\n  line\n  break\n"},
      {"end\n", "v: |\n  end\n"},
      {"ünï", "v: ünï\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Value doc(ValueKind::Mapping);
    doc.members.push_back(Member{make_string("v"), make_string(c.text)});
    std::string out = write_yaml(doc);
    EXPECT_EQ(out, c.written);
    Value back = parse_yaml(out);
    ASSERT_EQ(back.members.size(), 1u);
    EXPECT_EQ(back.members[0].value.text, c.text);
    // A read-back scalar is plain only when it is neither typed-looking nor multi-line and the
    // writer did not quote it, which shows as a quote right after `v: `.
    EXPECT_EQ(back.members[0].value.plain, !yaml_plain_is_typed(c.text) &&
                                               std::string_view(c.text).find('\n') ==
                                                   std::string_view::npos &&
                                               c.written[3] != '\'');
  }
}

TEST(YamlWrite, BlockLayoutAndEmptyCollections) {
  Value doc(ValueKind::Mapping);
  Value inner(ValueKind::Mapping);
  inner.members.push_back(Member{make_string("n"), Value()});
  inner.members.push_back(Member{make_string("b"), make_bool(false)});
  inner.members.push_back(Member{make_string("i"), make_uint(65535)});
  inner.members.push_back(Member{make_string("f"), make_float(2.0)});
  Value seq(ValueKind::Sequence);
  seq.items.push_back(make_string("x"));
  inner.members.push_back(Member{make_string("s"), seq});
  doc.members.push_back(Member{make_string("m"), inner});
  doc.members.push_back(Member{make_string("e"), Value(ValueKind::Mapping)});
  doc.members.push_back(Member{make_string("q"), Value(ValueKind::Sequence)});
  // Nested members are indented two spaces, sequence items start at their key's indentation, and
  // the empty collections come out in flow style.
  EXPECT_EQ(write_yaml(doc),
            "m:\n  n: null\n  b: false\n  i: 65535\n  f: 2.0\n  s:\n  - x\ne: {}\nq: []\n");
}

TEST(YamlWrite, InvalidUtf8IsAnError) {
  Value doc(ValueKind::Mapping);
  doc.members.push_back(Member{make_string("v"), make_string("\xff")});
  // A lone 0xff byte is not valid UTF-8, so the emitter refuses the string.
  EXPECT_THROW(write_yaml(doc), Error);
}

}  // namespace
}  // namespace tolvex::common
