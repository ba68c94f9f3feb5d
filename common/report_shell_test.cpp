/*
 * Checks the report shell's page helpers: entity escaping with and without quotes, whole-word
 * matching in class lists, the markup of one diff source row, the order of the pieces of a
 * standalone page, and that the embedded stylesheet and scripts fetch nothing and parse. The table
 * tests run each case through one function and print the input when it fails. The parse test
 * writes each script to a temporary directory and runs node's syntax check on it.
 */
#include "common/report_shell.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/fs.hpp"
#include "tests/support/test_support.hpp"

namespace tolvex::common {
namespace {

TEST(ReportShell, HtmlEscape) {
  struct Case {
    std::string in, out;
  };
  // The "&amp;" case shows that an entity already in the text is escaped once more; the tab and
  // "ü" pass through because only the listed characters are special.
  std::vector<Case> cases = {
      {"", ""},
      {"a & b <c> \"d\" 'e'", "a &amp; b &lt;c&gt; &quot;d&quot; 'e'"},
      {"&amp;", "&amp;amp;"},
      {"<script>alert(1)</script>", "&lt;script&gt;alert(1)&lt;/script&gt;"},
      {"tab\there ü", "tab\there ü"},
      {"<&>\"", "&lt;&amp;&gt;&quot;"},
  };
  for (const auto& c : cases) EXPECT_EQ(html_escape(c.in), c.out) << c.in;
  // The quotes are escaped only when asked for; the three other characters always.
  EXPECT_EQ(html_entities("<a href=\"x\">'&'</a>", false, false),
            "&lt;a href=\"x\"&gt;'&amp;'&lt;/a&gt;");
  EXPECT_EQ(html_entities("\"'", true, false), "&quot;'");
  EXPECT_EQ(html_entities("\"'", false, true), "\"&#39;");
  EXPECT_EQ(html_entities("\"'", true, true), "&quot;&#39;");
  // With no special character the whole text is copied in the single append after the loop.
  EXPECT_EQ(html_entities("plain", true, true), "plain");
}

TEST(ReportShell, ClassHas) {
  struct Case {
    std::string classes, name;
    bool has;
  };
  // Words are split by Unicode white space read as UTF-8, so U+00A0 and U+3000 separate too;
  // matching is case-sensitive, and a list with no word gives false even for an empty name, since
  // no word start is ever recorded.
  std::vector<Case> cases = {
      {"row fail-line", "fail-line", true},
      {"row fail-lines", "fail-line", false},
      {"  ctx\t\ncovered  ", "covered", true},
      {"ctx\u00a0covered", "covered", true},  // no-break space separates
      {"ctx\u3000covered", "ctx", true},
      {"", "", false},
      {"   ", "", false},
      {"Fail-line", "fail-line", false},
  };
  for (const auto& c : cases) EXPECT_EQ(class_has(c.classes, c.name), c.has) << c.classes;
}

TEST(ReportShell, SourceRows) {
  // An empty class list writes "row" with no trailing space, and both rails stay empty because
  // neither "column-labels" nor "fail-line" is present.
  EXPECT_EQ(diff_row_html("", "", "", "", ""),
            "<div class=\"row\"><span class=\"rail run\"></span><span class=\"no old\"></span>"
            "<span class=\"no new\"></span><span class=\"mark\"></span><span class=\"code\">"
            "</span><span class=\"rail cov\"></span></div>");
  EXPECT_EQ(diff_row_html("column-labels", "old", "new", "±", "code"),
            "<div class=\"row column-labels\"><span class=\"rail run\">run</span>"
            "<span class=\"no old\">old</span><span class=\"no new\">new</span>"
            "<span class=\"mark\">±</span><span class=\"code\">code</span>"
            "<span class=\"rail cov\">cov</span></div>");
  // "fail-line" puts the flag button in the run rail; the id goes in as given, right after the
  // class attribute.
  EXPECT_EQ(diff_row_with_id("cov-unit-a-rs-L3", "ctx covered fail-line", "3", "3", "", "x"),
            "<div class=\"row ctx covered fail-line\" id=\"cov-unit-a-rs-L3\">"
            "<span class=\"rail run\"><button type=\"button\" class=\"flag bang\" "
            "aria-label=\"failed line\">!</button></span><span class=\"no old\">3</span>"
            "<span class=\"no new\">3</span><span class=\"mark\"></span>"
            "<span class=\"code\">x</span><span class=\"rail cov\"></span></div>");
  // "fail-lines" is a different word from "fail-line", so no flag button is written.
  std::string near_miss = diff_row_html("ctx fail-lines", "1", "1", "", "");
  EXPECT_EQ(near_miss.find("flag"), std::string::npos);
  // An empty id writes no id attribute at all.
  EXPECT_EQ(diff_row_with_id("", "ctx", "1", "1", "", "").find("id="), std::string::npos);
}

TEST(ReportShell, DocumentFrame) {
  // Only the title is escaped; the status and body fragments must appear unchanged.
  std::string page = render_combined_report_document("a \"b\" <c>", "<b>S</b>", "<p>B</p>");
  std::string head =
      "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
      "<title>a &quot;b&quot; &lt;c&gt;</title>\n<style>\n";
  ASSERT_EQ(page.substr(0, head.size()), head);
  std::string after_style =
      "\n</style>\n</head>\n<body>\n<header>\n<div class=\"page header-bar\"><div "
      "class=\"status\"><b>S</b></div><button type=\"button\" id=\"theme-toggle\" "
      "aria-label=\"theme\">\u2600</button></div></header>\n<main class=\"page\">\n<p>B</p>\n"
      "</main>\n<script>\n";
  // The stylesheet sits whole between "<style>\n" and the text that closes the head.
  EXPECT_EQ(page.substr(head.size(), report_stylesheet().size()), report_stylesheet());
  EXPECT_EQ(page.substr(head.size() + report_stylesheet().size(), after_style.size()),
            after_style);
  // With no page script the tail is just the three shared scripts joined by line feeds.
  std::string tail = std::string(theme_script()) + "\n" + std::string(tests_script()) + "\n" +
                     std::string(jump_script()) + "\n</script>\n</body>\n</html>\n";
  ASSERT_GE(page.size(), tail.size());
  EXPECT_EQ(page.substr(page.size() - tail.size()), tail);
  // The sizes add up exactly, so nothing else is inserted between the checked pieces.
  EXPECT_EQ(page.size(), head.size() + report_stylesheet().size() + after_style.size() +
                             tail.size());
  EXPECT_TRUE(report_stylesheet().ends_with("\n"));
  EXPECT_TRUE(jump_script().ends_with("\n"));
}

TEST(ReportShell, StylesheetAndScriptsAreSelfContained) {
  std::string all = std::string(report_stylesheet()) + std::string(theme_script()) +
                    std::string(tests_script()) + std::string(jump_script());
  // Nothing is fetched from elsewhere.
  for (std::string_view word : {"http:", "https:", "@import", "url(", "src="}) {
    // Any of these would make a page load something from outside itself.
    EXPECT_EQ(all.find(word), std::string::npos) << word;
  }
  // The theme script must hold the storage key as a double-quoted string literal.
  EXPECT_NE(theme_script().find(std::string("\"") + std::string(THEME_STORAGE_KEY) + "\""),
            std::string::npos);
  EXPECT_NE(report_stylesheet().find("html[data-theme=\"dark\"]"), std::string::npos);
  // A script must not close the element that holds it.
  EXPECT_EQ(all.find("</script"), std::string::npos);
  // Either closing tag inside the inline text would end its element early and break the page.
  EXPECT_EQ(all.find("</style"), std::string::npos);
}

// The scripts are plain JavaScript that node can parse; a syntax error would silently
// disable every control of the page.
TEST(ReportShell, ScriptsParse) {
  // A machine without node skips the test instead of failing it.
  if (!testing::on_path("node")) GTEST_SKIP() << "node is not installed";
  testing::TempDir dir;
  for (auto [name, script] : {std::pair{"theme.js", theme_script()},
                              std::pair{"tests.js", tests_script()},
                              std::pair{"jump.js", jump_script()}}) {
    auto path = dir.write(name, std::string(script));
    // "--check" only parses the file; a nonzero status fails the test and shows node's error
    // output.
    auto ran = testing::run_program({"node", "--check", path.string()});
    EXPECT_EQ(ran.status, 0) << name << ": " << ran.err;
  }
}

}  // namespace
}  // namespace tolvex::common
