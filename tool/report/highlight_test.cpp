/*
 * Tests the syntax highlighter and the jump index that links a name to where it is defined. The
 * tests cover the language chosen from a path or guessed from text, the tokens that `scan` gives
 * for Rust, script, data and plain text, HTML escaping of rendered lines, and how the index
 * records definitions and answers `href`. Definitions must be recorded with
 * `record_rendered_definitions` before `highlight_linked`, `first_at` or `href` can find them.
 * `listed_href` restates the link rules as a plain walk over every recorded definition, so the
 * index's keyed lookups can be checked against it for every name, place and phase.
 */
#include "tool/report/highlight.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace tolvex::report {
namespace {

// Tokens written as "kind:text", Text tokens as their text alone, joined by "|".
std::string show(HighlightLang lang, std::string_view text) {
  // Turns a whole token sequence into one string so that a single EXPECT_EQ checks it. Text tokens
  // get no prefix, so "kw:let| |id:s" means a keyword, then text holding a blank, then an
  // identifier.
  std::string out;
  for (const Token& t : scan(lang, text)) {
    // The separator goes only between tokens, so empty input gives "", as the first Rust case
    // expects.
    if (!out.empty()) out += "|";
    switch (t.kind) {
      case TokenKind::Text: break;
      case TokenKind::Comment: out += "cmt:"; break;
      case TokenKind::Str: out += "str:"; break;
      case TokenKind::Number: out += "num:"; break;
      case TokenKind::Attribute: out += "attr:"; break;
      case TokenKind::Keyword: out += "kw:"; break;
      case TokenKind::Macro: out += "mac:"; break;
      case TokenKind::Function: out += "fn:"; break;
      case TokenKind::Type: out += "ty:"; break;
      case TokenKind::Ident: out += "id:"; break;
    }
    out += t.text;
  }
  return out;
}

// These cases show that extension matching ignores case ("x.RS", "a.Tsx"). A bare "rs" with no
// dot, a Makefile, an empty path and C++ sources are all Plain. Lock, json, yml and toml files are
// Data.
TEST(Highlight, LanguageForPath) {
  struct Case {
    std::string path;
    HighlightLang lang;
  };
  std::vector<Case> cases = {
      {"x.RS", HighlightLang::Rust},      {"SRC/MAIN.RS", HighlightLang::Rust},
      {"a.Tsx", HighlightLang::Script},   {"web/app.mjs", HighlightLang::Script},
      {"b.cjs", HighlightLang::Script},   {"Cargo.lock", HighlightLang::Data},
      {"package.json", HighlightLang::Data}, {"ci.yml", HighlightLang::Data},
      {"Cargo.toml", HighlightLang::Data}, {"Makefile", HighlightLang::Plain},
      {"", HighlightLang::Plain},         {"main.cpp", HighlightLang::Plain},
      {"rs", HighlightLang::Plain},
  };
  for (const auto& c : cases) EXPECT_EQ(highlight_lang_for_path(c.path), c.lang) << c.path;
}

TEST(Highlight, LanguageGuess) {
  // The count of 5 depends on a signal found inside another match also being counted. "fnfn "
  // counts 1 because only its trailing "fn " matches.
  EXPECT_EQ(signal_count("pub fn a() {} fn b", RUST_SIGNALS), 5u);  // " fn " is also "fn "
  EXPECT_EQ(signal_count("fnfn ", RUST_SIGNALS), 1u);
  EXPECT_EQ(guess_highlight_lang("just words"), HighlightLang::Plain);
  // Both the Rust and the Script signals match here, and on a tie the guess is Rust.
  EXPECT_EQ(guess_highlight_lang("use x;\nconst y = 1;"), HighlightLang::Rust);  // tie: Rust
  EXPECT_EQ(guess_highlight_lang("import a from 'b';\nconst f = () => 1;"),
            HighlightLang::Script);
  EXPECT_EQ(guess_highlight_lang("fn main() {}"), HighlightLang::Rust);
}

// An unclosed string or block comment runs to the end of the line. An attribute takes the rest of
// its line. A lifetime such as 'a stays Text, while 'a' is a Str. A capitalised name is a Type
// unless "(" follows, which makes it a Function. A bang after a name makes a macro even across a
// blank, but "!=" does not. A literal suffix such as u32 becomes a Type. "0B1" shows that an
// upper-case B is not read as a radix.
TEST(Highlight, ScanRust) {
  struct Case {
    std::string text, tokens;
  };
  std::vector<Case> cases = {
      {"", ""},
      {"let s = \"a\\\"b\"; // done", "kw:let| |id:s| = |str:\"a\\\"b\"|; |cmt:// done"},
      {"x = \"open", "id:x| = |str:\"open"},
      {"/* a */ b /* c", "cmt:/* a */| |id:b| |cmt:/* c"},
      {"/*/ x", "cmt:/*/| |id:x"},
      {"#[derive(Debug)] struct A;", "attr:#[derive(Debug)] struct A;"},
      {"#![allow(x)]", "attr:#![allow(x)]"},
      {"fn f<'a>(x: &'a str) -> char { 'a' }",
       "kw:fn| |id:f|<|'a|>(|id:x|: &|'a| |ty:str|) -> |ty:char| { |str:'a'| }"},
      {"b'x' b\"y\" c\"z\"", "str:b'x'| |str:b\"y\"| |str:c\"z\""},
      {"'\\n'", "str:'\\n'"},
      {"r##\"a \"# b\"## x", "str:r##\"a \"# b\"##| |id:x"},
      {"r\"raw", "str:r\"raw"},
      {"Vec::new()", "ty:Vec|::|fn:new|()"},
      {"Foo(x)", "fn:Foo|(|id:x|)"},
      {"foo !(x)", "mac:foo !|(|id:x|)"},
      {"println!(\"{}\", 1u32)", "mac:println!|(|str:\"{}\"|, |num:1|ty:u32|)"},
      {"a != b", "id:a| != |id:b"},
      {"0x1F 0b1010 1_000.5 1..2 1.2.3", "num:0x1F| |num:0b1010| |num:1_000.5| |num:1|..|num:2| |num:1.2.3"},
      {"0B1", "num:0|ty:B1"},
      {"Self self SELF", "kw:Self| |kw:self| |ty:SELF"},
      {"don't", "id:don|'t"},
      {"ÄÖ über", "ty:ÄÖ| |id:über"},
      {"x\t(", "fn:x|\t("},
  };
  for (const auto& c : cases) EXPECT_EQ(show(HighlightLang::Rust, c.text), c.tokens) << c.text;
}

// In Script, a template literal with ${} stays one string, and the apostrophe in "it's" opens a
// quote that runs to the end of the line. "x!" is no macro, and names after class or extends are
// Types. In Data, # starts a comment, and true, null and Foo( are plain identifiers. Plain text
// stays a single Text token.
TEST(Highlight, ScanScriptDataPlain) {
  struct Case {
    HighlightLang lang;
    std::string text, tokens;
  };
  std::vector<Case> cases = {
      {HighlightLang::Script, "const x = `a${b}`; // c", "kw:const| |id:x| = |str:`a${b}`|; |cmt:// c"},
      {HighlightLang::Script, "it's fine", "id:it|str:'s fine"},
      {HighlightLang::Script, "x!", "id:x|!"},
      {HighlightLang::Script, "new Map()", "kw:new| |fn:Map|()"},
      {HighlightLang::Script, "class Foo extends Bar {", "kw:class| |ty:Foo| |kw:extends| |ty:Bar| {"},
      {HighlightLang::Data, "\"key\": true, # note", "str:\"key\"|: |id:true|, |cmt:# note"},
      {HighlightLang::Data, "name = 'x' null Foo(1)", "id:name| = |str:'x'| |id:null| |id:Foo|(|num:1|)"},
      {HighlightLang::Plain, "fn main() { \"x\" }", "fn main() { \"x\" }"},
  };
  for (const auto& c : cases) EXPECT_EQ(show(c.lang, c.text), c.tokens) << c.text;
}

// The result is the offset just past the closing quote, or the end of the text when the quote is
// never closed. It is nullopt when `start` is not at an accepted quote. Trace of the first case:
// quote, a, a backslash that escapes the next backslash, then the closing quote at index 4, giving
// 5.
TEST(Highlight, QuoteHelpers) {
  EXPECT_EQ(take_escaped_quote("\"a\\\\\" b", 0, '"'), 5u);  // escaped backslash, then close
  EXPECT_EQ(take_escaped_quote("\"abc", 0, '"'), 4u);
  EXPECT_EQ(take_escaped_quote("x\"", 0, '"'), std::nullopt);
  EXPECT_EQ(take_quoted("'x'", 0, "\"'"), 3u);
  EXPECT_EQ(take_quoted("`x`", 0, "\"'"), std::nullopt);
  EXPECT_EQ(take_quoted("ab", 2, "\"'"), std::nullopt);
}

// Only <, > and & are escaped; double quotes and tabs pass unchanged. Markup inside a Rust string
// literal is escaped inside its tok-str span, and the invalid byte \xff comes out as U+FFFD.
TEST(Highlight, RenderedLineIsEscaped) {
  JumpIndex index;
  EXPECT_EQ(highlight_linked(HighlightLang::Plain, "", index, std::nullopt, "", 1), "");
  EXPECT_EQ(highlight_linked(HighlightLang::Plain, "a<b>&\"c\"\t", index, std::nullopt, "", 1),
            "a&lt;b&gt;&amp;\"c\"\t");
  EXPECT_EQ(highlight_linked(HighlightLang::Rust, "let s = \"</span><script>\";", index,
                             std::nullopt, "", 1),
            "<span class=\"tok-kw\">let</span> s = "
            "<span class=\"tok-str\">\"&lt;/span&gt;&lt;script&gt;\"</span>;");
  EXPECT_EQ(highlight_linked(HighlightLang::Rust, "// ü\xff", index, std::nullopt, "", 1),
            "<span class=\"tok-cmt\">// ü\uFFFD</span>");
}

// A target is accepted only as "#" or "phases.html#" followed by a non-empty fragment. Another
// file, a scheme, a blank, a quote or a non-ASCII character is refused.
TEST(Highlight, SafeHref) {
  struct Case {
    std::string target;
    bool safe;
  };
  std::vector<Case> cases = {
      {"#cov-unit-a-rs-L1", true}, {"phases.html#x", true}, {"#", false},
      {"phases.html#", false},     {"#a\"b", false},        {"javascript:alert(1)", false},
      {"#a b", false},             {"other.html#a", false}, {"#ü", false},
  };
  for (const auto& c : cases) EXPECT_EQ(safe_href(c.target), c.safe) << c.target;
}

TEST(Highlight, RecordsDefinitionsAndLinks) {
  std::string text = "// head\n\nfn main() {\n    main();\n}\r\npub const fn new() {}\n";
  JumpIndex index;
  record_rendered_definitions(index, "unit", "src/main.rs", text, {1, 3, 4, 6, 99, 0});
  // "new" follows both "const" and "fn" on line 6, but one line records a name once.
  ASSERT_EQ(index.size(), 2u);
  // The id is "cov-", the phase, the path with every '/', '.' and '_' turned into '-', then "-L"
  // and the line number.
  EXPECT_EQ(index.def(0), (Def{"main", "unit", "src/main.rs", "cov-unit-src-main-rs-L3", 3}));
  EXPECT_EQ(index.def(1), (Def{"new", "unit", "src/main.rs", "cov-unit-src-main-rs-L6", 6}));
  // `first_at` gives the index of the first definition at that phase, path and line, or nullopt
  // when there is none.
  EXPECT_EQ(index.first_at("unit", "src/main.rs", 6), 1u);
  EXPECT_EQ(index.first_at("unit", "src/main.rs", 4), std::nullopt);
  EXPECT_EQ(index.first_at("integration", "src/main.rs", 6), std::nullopt);
  // The stem is empty for a file that has recorded nothing.
  EXPECT_EQ(index.stem("unit", "src/main.rs"), "cov-unit-src-main-rs");
  EXPECT_EQ(index.stem("unit", "src/other.rs"), "");

  // Recording the same lines again adds nothing.
  record_rendered_definitions(index, "unit", "src/main.rs", text, {3});
  EXPECT_EQ(index.size(), 2u);
  // Neither plain nor data files record.
  record_rendered_definitions(index, "unit", "Cargo.toml", "fn x()", {1});
  record_rendered_definitions(index, "unit", "notes.txt", "fn x()", {1});
  EXPECT_EQ(index.size(), 2u);

  std::string def_line = highlight_linked(HighlightLang::Rust, "fn main() {", index, "unit",
                                          "src/main.rs", 3);
  // A definition's own line is never linked to itself.
  EXPECT_EQ(def_line.find("<a "), std::string::npos);
  // With a phase given, the link stays on the same page ("#…"). Both function and identifier
  // tokens can be wrapped in the anchor.
  EXPECT_EQ(highlight_linked(HighlightLang::Rust, "main();", index, "unit", "src/main.rs", 4),
            "<a class=\"sym\" href=\"#cov-unit-src-main-rs-L3\" title=\"Command-click to jump "
            "to the covered definition\"><span class=\"tok-fnc\">main</span></a>();");
  // With no phase, as in a diff row, the link points into phases.html. A bare identifier renders
  // with no span inside the anchor.
  EXPECT_EQ(highlight_linked(HighlightLang::Rust, "main", index, std::nullopt, "src/diff.rs", 7),
            "<a class=\"sym\" href=\"phases.html#cov-unit-src-main-rs-L3\" title=\"Command-click "
            "to jump to the covered definition\">main</a>");
  // Script files link the same way; plain files never do.
  EXPECT_EQ(highlight_linked(HighlightLang::Plain, "main()", index, std::nullopt, "x", 1),
            "main()");
}

// The definitions found once on every line of a file stand for those found on the lines a run
// shows, whatever lines it shows.
TEST(Highlight, DefinitionsFoundOnceAreThoseOfTheShownLines) {
  struct Case {
    std::string path;
    std::string text;
    std::set<uint64_t> lines;
  };
  // Lines: 1 comment, 2 defines main, 3 calls it, 4 brace, 5 defines new and S, 6 defines last.
  const std::string rust =
      "// head\r\nfn main() {\n    main();\n}\r\npub const fn new() {} struct S;\nfn last()";
  std::vector<Case> cases = {
      {"src/main.rs", rust, {0, 1, 2, 3, 4, 5, 6, 7, 99}},
      {"src/main.rs", rust, {5}},
      {"src/main.rs", rust, {}},
      {"web/a.ts", "export function run() {}\nclass A {}\nlet x = 1;\n", {1, 2, 3}},
      {"notes.txt", "fn x()\n", {1}},
      {"src/empty.rs", "", {1}},
  };
  auto spelled = [](const std::vector<LineDefinitions>& found) {
    std::vector<std::pair<uint64_t, std::vector<std::string>>> out;
    for (const LineDefinitions& line : found) {
      out.emplace_back(line.line, std::vector<std::string>(line.names.begin(), line.names.end()));
    }
    return out;
  };
  for (const Case& c : cases) {
    EXPECT_EQ(spelled(definitions_on(file_definitions(c.path, c.text), c.lines)),
              spelled(definitions_on_lines(c.path, split_source_lines(c.text), c.lines)))
        << c.path << " " << c.lines.size();
  }
  EXPECT_EQ(spelled(definitions_on(file_definitions("src/main.rs", rust), {5})),
            (std::vector<std::pair<uint64_t, std::vector<std::string>>>{{5, {"new", "new", "S"}}}));
}

TEST(Highlight, NearestDefinitionWins) {
  JumpIndex index;
  std::string text;
  for (int i = 1; i <= 40; ++i) text += (i == 10 || i == 30) ? "fn new() {}\n" : "x\n";
  record_rendered_definitions(index, "unit", "a.rs", text, {10, 30});
  ASSERT_EQ(index.size(), 2u);
  EXPECT_EQ(index.href("unit", "a.rs", 20, "new"), "#cov-unit-a-rs-L10");  // tie: above wins
  EXPECT_EQ(index.href("unit", "a.rs", 25, "new"), "#cov-unit-a-rs-L30");
  EXPECT_EQ(index.href("unit", "a.rs", 10, "new"), std::nullopt);  // the definition itself
  // With no phase there is no nearest-in-file step, and two candidates leave the name ambiguous.
  EXPECT_EQ(index.href(std::nullopt, "a.rs", 20, "new"), std::nullopt);  // two: ambiguous

  // Defined in two other files of one phase: no link from a third file.
  JumpIndex two;
  record_rendered_definitions(two, "unit", "b.rs", "fn go() {}", {1});
  record_rendered_definitions(two, "unit", "c.rs", "fn go() {}", {1});
  EXPECT_EQ(two.href("unit", "d.rs", 1, "go"), std::nullopt);
  // One definition in another phase: found through the name list.
  record_rendered_definitions(two, "integration", "e.ts", "export function run() {}", {1});
  // No definition named run is in unit, so the single one from another phase is used. The "#"
  // prefix follows from a phase being given, not from where the definition is.
  EXPECT_EQ(two.href("unit", "d.ts", 1, "run"), "#cov-integration-e-ts-L1");
}

// The index keys its lookups by views of the texts it keeps, so a copy must answer from its
// own texts and a moved-to index from the moved ones, after the original is gone.
TEST(Highlight, CopiedAndMovedIndexesAnswerAlone) {
  auto recorded = [] {
    auto index = std::make_unique<JumpIndex>();
    // These names and paths are longer than the short-string buffers of common standard libraries,
    // so their text lives on the heap. A view still pointing at the original would then read freed
    // memory rather than matching by chance.
    record_rendered_definitions(*index, "unit", "src/a_long_path_name_past_small_strings.rs",
                                "fn a_name_longer_than_small_strings() {}\nfn b() {}\n", {1, 2});
    return index;
  };
  auto answers = [](const JumpIndex& index) {
    EXPECT_EQ(index.href(std::nullopt, "x.rs", 1, "a_name_longer_than_small_strings"),
              "phases.html#cov-unit-src-a-long-path-name-past-small-strings-rs-L1");
    EXPECT_EQ(index.href("unit", "src/a_long_path_name_past_small_strings.rs", 1, "b"),
              "#cov-unit-src-a-long-path-name-past-small-strings-rs-L2");
    EXPECT_EQ(index.def(1).name, "b");
  };
  std::unique_ptr<JumpIndex> original = recorded();
  JumpIndex copy = *original;
  // The original is gone before any query, so only the copy's own texts can answer.
  original.reset();
  answers(copy);
  original = recorded();
  JumpIndex moved = std::move(*original);
  original.reset();
  answers(moved);
}

// The link rules walked over every definition in recording order, as they read: the keyed
// lookups must give the same target for every name, place and phase.
std::optional<std::string> listed_href(const JumpIndex& index,
                                       std::optional<std::string_view> phase, std::string_view path,
                                       uint64_t line, std::string_view name) {
  // The target is a same-page fragment when a phase is given, otherwise a link into phases.html.
  auto target = [&](const Def& def) { return phase ? "#" + def.id : "phases.html#" + def.id; };
  std::vector<Def> defs;
  for (size_t i = 0; i < index.size(); ++i) defs.push_back(index.def(i));
  std::vector<const Def*> named;
  for (const Def& def : defs) {
    if (def.name == name) named.push_back(&def);
  }
  // A definition at exactly this path and line means no link, whatever its phase.
  for (const Def* def : named) {
    if (def->path == path && def->line == line) return std::nullopt;
  }
  auto at_here = [&](const Def& def) {
    bool same = def.path == path && def.line == line;
    // When a phase is given, "here" must also match that phase.
    return phase ? same && def.phase == *phase : same;
  };
  if (phase) {
    const Def* nearest = nullptr;
    uint64_t best = 0;
    for (const Def& def : defs) {
      if (def.phase != *phase || def.path != path) continue;
      if (def.name != name || def.line == line) continue;
      // Subtracting the smaller line from the larger keeps the unsigned distance from wrapping.
      uint64_t distance = def.line > line ? def.line - line : line - def.line;
      // A strictly smaller distance is needed to replace the current best, and on a tie the lower
      // line (the one above) wins.
      if (!nearest || distance < best || (distance == best && def.line < nearest->line)) {
        nearest = &def;
        best = distance;
      }
    }
    if (nearest) return target(*nearest);
    std::vector<const Def*> in_phase;
    for (const Def* def : named) {
      if (def->phase == *phase && !at_here(*def)) in_phase.push_back(def);
    }
    // When nothing is found in the same file, a single definition elsewhere in the phase is used.
    // Two or more fall through to the search over all phases.
    if (in_phase.size() == 1) return target(*in_phase[0]);
  }
  std::vector<const Def*> others;
  for (const Def* def : named) {
    if (!at_here(*def)) others.push_back(def);
  }
  // This last step also serves a query with a phase when neither step above found exactly one.
  if (others.size() == 1) return target(*others[0]);
  return std::nullopt;
}

TEST(Highlight, KeyedLinksEqualTheListedRules) {
  // Repeated names in one file, in two files of one phase, in two phases, the same file shown
  // by two sections of one phase, and names defined once.
  std::string text;
  for (int i = 1; i <= 60; ++i) {
    if (i % 7 == 0) {
      text += "fn new() {}\n";
    } else if (i % 11 == 0) {
      text += fmt::format("pub struct Item{} {{}}\n", i % 2);
    } else if (i == 30) {
      text += "fn only() {}\n";
    } else {
      text += "    new(); only(); Item0; Item1; other();\n";
    }
  }
  std::set<uint64_t> all;
  std::set<uint64_t> half;
  for (uint64_t n = 1; n <= 60; ++n) {
    all.insert(n);
    if (n <= 30) half.insert(n);
  }
  JumpIndex index;
  record_rendered_definitions(index, "unit", "src/a.rs", text, half);
  record_rendered_definitions(index, "unit", "src/a.rs", text, all);
  record_rendered_definitions(index, "unit", "src/b.rs", text, half);
  // Lines of a file recorded after lines below them come into their place.
  record_rendered_definitions(index, "integration", "src/a.rs", text, {56, 57});
  record_rendered_definitions(index, "integration", "src/a.rs", text, {21, 22, 44});
  record_rendered_definitions(index, "ui", "web/c.ts", "export function other() {}", {1});
  ASSERT_GT(index.size(), 20u);
  size_t links = 0;
  for (std::optional<std::string_view> phase :
       {std::optional<std::string_view>(), std::optional<std::string_view>("unit"),
        std::optional<std::string_view>("integration"), std::optional<std::string_view>("ui"),
        std::optional<std::string_view>("visual")}) {
    for (std::string_view path : {"src/a.rs", "src/b.rs", "web/c.ts", "src/d.rs", ""}) {
      for (uint64_t line = 0; line <= 62; ++line) {
        for (std::string_view name : {"new", "only", "Item0", "Item1", "other", "missing"}) {
          auto keyed = index.href(phase, path, line, name);
          EXPECT_EQ(keyed, listed_href(index, phase, path, line, name))
              << phase.value_or("-") << " " << path << ":" << line << " " << name;
          if (keyed) ++links;
        }
      }
    }
  }
  // This makes sure the agreement above is not only between two nullopts.
  EXPECT_GT(links, 100u);
  // The anchor of a line is the first definition recorded there.
  for (uint64_t line = 1; line <= 60; ++line) {
    std::optional<size_t> listed;
    // Walking in recording order, the first match is the smallest index at that line. Lines with
    // no definition stay nullopt.
    for (size_t i = 0; i < index.size() && !listed; ++i) {
      Def def = index.def(i);
      if (def.phase == "unit" && def.path == "src/a.rs" && def.line == line) listed = i;
    }
    EXPECT_EQ(index.first_at("unit", "src/a.rs", line), listed) << line;
  }
}

TEST(Highlight, AnchorIdSanitisesEveryCharacter) {
  JumpIndex index;
  record_rendered_definitions(index, "ui", "wëb/a b.ts", "interface Props {}", {1});
  ASSERT_EQ(index.size(), 1u);
  // ë, '/', the blank and '.' each become one '-'. The interface name is recorded for a .ts file.
  EXPECT_EQ(index.def(0).id, "cov-ui-w-b-a-b-ts-L1");
  EXPECT_EQ(index.def(0).name, "Props");
}

// Paths that sanitise alike still get ids of their own, so a jump lands in its own file.
TEST(Highlight, AnchorIdsOfLookAlikePathsDiffer) {
  JumpIndex index;
  // The second "a-b.rs" records the same lines again and adds nothing. a_b.rs and "a b.rs"
  // sanitise alike and get "-2" and "-3" in recording order, which makes 6 definitions.
  for (std::string path : {"a-b.rs", "a_b.rs", "a b.rs", "a-b.rs"}) {
    record_rendered_definitions(index, "unit", path, "fn one() {}\nfn two() {}\n", {1, 2});
  }
  std::set<std::string> ids;
  for (size_t i = 0; i < index.size(); ++i) ids.insert(index.def(i).id);
  EXPECT_EQ(index.size(), 6u);
  EXPECT_EQ(ids.size(), index.size());
  EXPECT_EQ(index.def(0).id, "cov-unit-a-b-rs-L1");
  EXPECT_EQ(index.def(2).id, "cov-unit-a-b-rs-2-L1");
  EXPECT_EQ(index.def(4).id, "cov-unit-a-b-rs-3-L1");
  EXPECT_EQ(index.href("unit", "a_b.rs", 5, "two"), "#cov-unit-a-b-rs-2-L2");
  // Every id made, suffixed ones included, passes `safe_href`.
  for (const std::string& id : ids) EXPECT_TRUE(safe_href("#" + id)) << id;
}

}  // namespace
}  // namespace tolvex::report
