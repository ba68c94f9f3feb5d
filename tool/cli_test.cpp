/*
 * Checks parse_cli, called after strip_cargo_word, against a table of argument lists. Each case
 * expects either a parsed Cli, or an exit status with its text on the matching stream. Further
 * tests check the help, version and subcommand help texts. The last checks the letter-case and
 * name rules of parse_test_kind and known_kind_names.
 */
#include "tool/cli.hpp"

#include <gtest/gtest.h>

#include "tool/test_kind.hpp"

namespace tolvex {
namespace {

// A RunCli whose only non-default field is FILTER.
RunCli with_filter(std::string f) {
  RunCli r;
  r.filter = std::move(f);
  return r;
}

// A case expects a Cli when expected holds one; status is read only when it does not.
struct CliCase {
  std::string label;
  std::vector<std::string> argv;  // argument 0 included
  int status;                     // expected exit status when parsing ends the process
  std::optional<Cli> expected;    // expected parse, when parsing succeeds
};

std::vector<CliCase> cli_cases() {
  std::vector<CliCase> cases;
  // ok cases expect success and leave status 0 unused; fails cases expect no Cli and the given
  // status.
  auto ok = [&](std::string label, std::vector<std::string> argv, Cli cli) {
    cases.push_back({std::move(label), std::move(argv), 0, std::move(cli)});
  };
  auto fails = [&](std::string label, std::vector<std::string> argv, int status) {
    cases.push_back({std::move(label), std::move(argv), status, std::nullopt});
  };
  Cli strict;
  strict.run.strict = true;
  // The stem of argument 0 matches, so the second word is dropped and only --strict remains.
  ok("cargo word dropped", {"cargo-tolvex-test", "tolvex-test", "--strict"}, strict);
  ok("cargo word dropped after a full path",
     {"/usr/local/bin/cargo-tolvex-test", "tolvex-test", "--strict"}, strict);
  // Argument 0 is not the cargo executable, so "tolvex-test" stays and becomes FILTER.
  ok("word kept for the plain executable", {"tolvex-test", "tolvex-test"},
     Cli{with_filter("tolvex-test"), std::nullopt});
  // The dropped word is matched in exact letter case.
  ok("word kept in another letter case", {"cargo-tolvex-test", "Tolvex-test"},
     Cli{with_filter("Tolvex-test"), std::nullopt});
  ok("cargo executable alone", {"cargo-tolvex-test"}, Cli{});
  // Once the word is dropped only argument 0 is left, giving a default Cli.
  ok("cargo word alone", {"cargo-tolvex-test", "tolvex-test"}, Cli{});
  ok("update subcommand", {"tolvex-test", "update", "--repo", "r", "--branch", "b", "-q"},
     Cli{{}, UpdateCli{"r", "b", true}});
  ok("adapter with operation", {"tolvex-test", "adapter", "cargo", "describe"},
     Cli{{}, AdapterCli{"cargo", "describe"}});
  // Without OPERATION, AdapterCli keeps its default "run".
  ok("adapter operation defaults to run", {"tolvex-test", "adapter", "cargo"},
     Cli{{}, AdapterCli{"cargo", "run"}});
  {
    Cli c;
    c.run.filter = "update";
    c.run.quiet = true;
    // The pre-scan sees "-q" first, so "update" is a plain word.
    ok("a run option before the word makes it FILTER", {"tolvex-test", "-q", "update"}, c);
  }
  {
    Cli c;
    c.run.filter = "adapter";
    c.run.strict = true;
    ok("strict before adapter", {"tolvex-test", "--strict", "adapter"}, c);
  }
  // "vorn" takes FILTER, so "update" is no subcommand and, as a second positional, is refused with
  // status 2.
  fails("word after FILTER", {"tolvex-test", "vorn", "update"}, 2);
  fails("second positional", {"tolvex-test", "vorn", "extra"}, 2);
  {
    Cli c;
    c.run.kinds = {"unit", "integration", "ui"};
    // Both occurrences are gathered, and the first is split at its comma.
    ok("kinds repeated and split", {"tolvex-test", "--kinds", "unit,integration", "--kinds=ui"}, c);
  }
  {
    Cli c;
    c.run.kinds = {"unit"};
    c.run.filter = "vorn";
    // One value per occurrence leaves "vorn" for FILTER.
    ok("kinds takes one value per occurrence", {"tolvex-test", "--kinds", "unit", "vorn"}, c);
  }
  fails("kinds is case-sensitive", {"tolvex-test", "--kinds", "Unit"}, 2);
  // Each piece of a list is checked on its own.
  fails("unknown kind inside a list", {"tolvex-test", "--kinds", "unit,bogus"}, 2);
  {
    Cli c;
    c.run.execution = "container";
    ok("execution", {"tolvex-test", "--execution=container"}, c);
  }
  fails("execution is case-sensitive", {"tolvex-test", "--execution", "Local"}, 2);
  fails("flag given twice", {"tolvex-test", "--strict", "--strict"}, 2);
  // The short and long names are one option, so this counts as given twice.
  fails("short flag given twice", {"tolvex-test", "-q", "--quiet"}, 2);
  fails("option given twice", {"tolvex-test", "--root", "a", "--root", "b"}, 2);
  fails("unknown option", {"tolvex-test", "--bogus"}, 2);
  {
    Cli c;
    c.run.cargo_test_args = {"--nocapture"};
    ok("args after --", {"tolvex-test", "--", "--nocapture"}, c);
  }
  {
    Cli c;
    c.run.filter = "vorn";
    c.run.cargo_test_args = {"--nocapture", "update"};
    // The pre-scan stops at "--", so "update" after it is forwarded to cargo test and is not a
    // subcommand.
    ok("filter and args after --", {"tolvex-test", "vorn", "--", "--nocapture", "update"}, c);
  }
  {
    Cli c;
    c.run.root = "/r";
    c.run.init_only = true;
    c.run.force_init = true;
    c.run.no_coverage = true;
    c.run.no_html = true;
    c.run.no_open = true;
    c.run.keep_going = true;
    c.run.verbose = true;
    // Each flag is set once, with --root in its "=" form.
    ok("every flag",
       {"tolvex-test", "--root=/r", "--init-only", "--force-init", "--no-coverage", "--no-html",
        "--no-open", "--keep-going", "-v"},
       c);
  }
  // Help and version end parsing with status 0 and their text on out.
  fails("help", {"tolvex-test", "--help"}, 0);
  fails("version", {"tolvex-test", "-V"}, 0);
  // Under help, "update" is a topic word, so the update help is printed.
  fails("help subcommand", {"tolvex-test", "help", "update"}, 0);
  // The adapter subcommand requires NAME.
  fails("adapter without name", {"tolvex-test", "adapter"}, 2);
  // Flags take no value: the library would read "=0" as switching the flag off.
  fails("flag with a value", {"tolvex-test", "--init-only=0"}, 2);
  // Refused by the check that runs before the library, whatever the value says.
  fails("flag with a true value", {"tolvex-test", "--strict=true"}, 2);
  fails("short flag with a value", {"tolvex-test", "-q=1"}, 2);
  // A glued value on a short flag is refused like "-q=1".
  fails("short flag with a glued value", {"tolvex-test", "-v1"}, 2);
  // Words after a subcommand are checked too.
  fails("update flag with a value", {"tolvex-test", "update", "--quiet=0"}, 2);
  {
    Cli c;
    c.run.quiet = true;
    c.run.verbose = true;
    // A group made only of the letters q and v is accepted.
    ok("short flags together", {"tolvex-test", "-qv"}, c);
  }
  // An empty kind is an error; it never takes the next word.
  fails("empty kinds after =", {"tolvex-test", "--kinds=", "unit"}, 2);
  // The empty word is the value of --kinds, so "unit" is not taken in its place.
  fails("empty kinds word", {"tolvex-test", "--kinds", "", "unit"}, 2);
  fails("empty kind inside a list", {"tolvex-test", "--kinds", "unit,,ui"}, 2);
  // A trailing comma leaves an empty last piece.
  fails("empty kind at the end", {"tolvex-test", "--kinds=unit,"}, 2);
  return cases;
}

// Strips the cargo word first, as the program does. A case that fails must put its text on exactly
// one stream: out for status 0, err otherwise.
TEST(Cli, ParsesArgumentLists) {
  for (const auto& c : cli_cases()) {
    SCOPED_TRACE(c.label);
    CliParse p = parse_cli(strip_cargo_word(c.argv));
    if (c.expected) {
      ASSERT_TRUE(p.cli.has_value()) << p.err;
      EXPECT_EQ(*p.cli, *c.expected);
    } else {
      ASSERT_FALSE(p.cli.has_value());
      EXPECT_EQ(p.exit_status, c.status);
      if (c.status == 0) {
        EXPECT_FALSE(p.out.empty());
        EXPECT_TRUE(p.err.empty());
      } else {
        EXPECT_TRUE(p.out.empty());
        EXPECT_FALSE(p.err.empty());
      }
    }
  }
}

// Every listed text must appear in the top-level help; the version output is compared exactly,
// newline included.
TEST(Cli, HelpNamesEveryOptionAndText) {
  CliParse p = parse_cli({"tolvex-test", "--help"});
  for (const char* text :
       {"tolvex-test: workspace tests, coverage and browser reports",
        "Project group id (e.g. vorn) or package name (e.g. vorn-rs-api)",
        "Repo root directory (default: auto-detect from cwd)", "ROOT", "EXECUTION", "KINDS",
        "Create tolvex-test.yaml from discovered packages and exit",
        "Regenerate tolvex-test.yaml even when it already exists",
        "Do not open the HTML report in a browser", "Continue after a project failure",
        "Print each suite and test result in the terminal", "Extra args forwarded to cargo test",
        "--no-coverage", "--no-html", "--strict", "update", "adapter",
        "Reinstall tolvex-test from GitHub (same as install.sh)"}) {
    EXPECT_NE(p.out.find(text), std::string::npos) << text;
  }
  CliParse v = parse_cli({"tolvex-test", "--version"});
  EXPECT_EQ(v.out, "tolvex-test 0.3.16\n");
  // The update help must be reached both through its own --help and through the help subcommand.
  for (const auto& argv : std::vector<std::vector<std::string>>{
           {"tolvex-test", "update", "--help"}, {"tolvex-test", "help", "update"}}) {
    CliParse u = parse_cli(argv);
    EXPECT_EQ(u.exit_status, 0) << argv[1];
    EXPECT_NE(u.out.find("Reinstall tolvex-test from GitHub (same as install.sh)"),
              std::string::npos)
        << argv[1] << ": " << u.out;
    EXPECT_NE(u.out.find("Git repository URL or local checkout path"), std::string::npos);
    EXPECT_NE(u.out.find("Git branch to install (default: main)"), std::string::npos);
  }
  CliParse a = parse_cli({"tolvex-test", "help", "adapter"});
  EXPECT_NE(a.out.find("NAME"), std::string::npos) << a.out;
  // An unknown help topic is a usage error.
  EXPECT_EQ(parse_cli({"tolvex-test", "help", "bogus"}).exit_status, 2);
}

// parse_test_kind must accept any letter case of a whole kind name, and refuse extra letters, a
// leading space and the empty string.
TEST(TestKind, ParseAndKnownNames) {
  EXPECT_EQ(parse_test_kind("UNIT"), TestKind::Unit);
  EXPECT_EQ(parse_test_kind("Unit"), TestKind::Unit);
  EXPECT_EQ(parse_test_kind("VISUAL"), TestKind::Visual);
  EXPECT_EQ(parse_test_kind("units"), std::nullopt);
  EXPECT_EQ(parse_test_kind(" unit"), std::nullopt);
  EXPECT_EQ(parse_test_kind(""), std::nullopt);
  // Full Unicode lower-casing: the Kelvin sign is not a letter k, but U+0130 lowers to
  // "i̇", so neither spells a kind; a capital I with ASCII letters does.
  EXPECT_EQ(parse_test_kind("\xC4\xB0NTEGRATION"), std::nullopt);
  EXPECT_EQ(parse_test_kind("INTEGRATION"), TestKind::Integration);
  // known_kind_names must keep known names lower-cased in input order, drop unknown ones and keep
  // repeats.
  EXPECT_EQ(known_kind_names({"ui", "bogus", "UI"}), (std::vector<std::string>{"ui", "ui"}));
}

}  // namespace
}  // namespace tolvex
