/*
 * Turns an argument list into a Cli, or into an exit status with text, in four steps. A pre-scan
 * decides whether a leading word selects a subcommand and where "--" ends the run options.
 * value_error rejects flag values and empty kinds that the CLI11 library would accept. A freshly
 * built Parser then runs the library over the remaining words, and parse_cli answers help, stray
 * words or the chosen command. Words after "--" never reach the library and become
 * cargo_test_args; usage errors end with status 2 and text on err, while help and version end with
 * status 0 and text on out.
 */
#include "tool/cli.hpp"

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <set>
#include <sstream>

namespace tolvex {

namespace {

constexpr const char* kName = "tolvex-test";
constexpr const char* kAbout = "tolvex-test: workspace tests, coverage and browser reports";
// Printed by --version as "tolvex-test 0.3.16" plus a newline; the tests compare that output
// exactly.
constexpr const char* kVersion = "0.3.16";

// Subcommand words, which the pre-scan recognises only before any run option or FILTER.
const std::set<std::string> kSubcommands = {"update", "adapter", "help"};
const std::set<std::string> kHelpOrVersion = {"-h", "--help", "-V", "--version"};
// Run options whose spaced form takes the next word as the value; the pre-scan skips that word, so
// in "--root update" the word "update" is the root and not a subcommand.
const std::set<std::string> kRunValueOptions = {"--root", "--execution", "--kinds"};

// Where the pre-scan found a subcommand word and where "--" ends the run options.
struct Scan {
  // Index in args of the subcommand word.
  std::optional<size_t> subcommand;
  // Index of the first "--"; the scan stops at whichever of the two comes first, so at most one of
  // these is set.
  std::optional<size_t> double_dash;
};

// A word is a subcommand only while no run option and no FILTER has been seen; the
// parser library looks subcommands up everywhere, so this rule is decided here.
Scan prescan(const std::vector<std::string>& args) {
  Scan scan;
  bool seen_run_argument = false;
  // Starts at 1 to skip the executable name. Example: {"tolvex-test", "-q", "update"} sets
  // seen_run_argument at "-q", so "update" stays FILTER; {"tolvex-test", "--help", "update"} skips
  // "--help" and marks "update" at index 2.
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--") {
      scan.double_dash = i;
      break;
    }
    // A lone "-" fails the size check and is handled as a plain word below.
    if (a.size() > 1 && a[0] == '-') {
      // Help and version do not count as run options, so "-h update" still reaches the update
      // subcommand.
      if (kHelpOrVersion.count(a)) continue;
      seen_run_argument = true;
      // The "=" form carries its own value; only the spaced form consumes the next word, and
      // skipping past the end just ends the loop.
      if (a.find('=') == std::string::npos && kRunValueOptions.count(a)) ++i;
      continue;
    }
    if (!seen_run_argument && kSubcommands.count(a)) {
      scan.subcommand = i;
      break;
    }
    // Any other plain word is FILTER, after which no word can select a subcommand.
    seen_run_argument = true;
  }
  return scan;
}

// Long flags of the run and of `update`. The parser library would read "--strict=0" as the
// flag switched off; a flag takes no value here, so such a word is an error.
const std::set<std::string> kLongFlags = {"--init-only", "--force-init", "--no-coverage",
                                          "--strict",    "--no-html",    "--no-open",
                                          "--keep-going", "--quiet",     "--verbose"};
const std::set<std::string> kShortFlags = {"-q", "-v"};

// The first error in `words` that the parser library would let pass: a value given to a
// flag, or an empty kind ("--kinds=", "--kinds ''", "--kinds unit,,ui"), which the library
// drops or answers by taking the next word.
std::optional<std::string> value_error(const std::vector<std::string>& words) {
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    size_t eq = w.find('=');
    // With no "=", eq is npos and name is the whole word.
    std::string name = w.substr(0, eq);
    if (eq != std::string::npos && (kLongFlags.count(name) || kShortFlags.count(name))) {
      return fmt::format("unexpected value '{}' for '{}' found; no more were expected",
                         w.substr(eq + 1), name);
    }
    // A glued short-flag group passes only when every letter after the dash is q or v: "-qv"
    // passes, while "-v1" reports value "1" for "-v".
    if (w.size() > 2 && w[0] == '-' && w[1] != '-' && kShortFlags.count(w.substr(0, 2)) &&
        !std::all_of(w.begin() + 1, w.end(), [](char c) { return c == 'q' || c == 'v'; })) {
      return fmt::format("unexpected value '{}' for '{}' found; no more were expected",
                         w.substr(2), w.substr(0, 2));
    }
    // Only --kinds has its value checked here; other options are left to the library.
    if (name != "--kinds") continue;
    std::optional<std::string> value;
    if (eq != std::string::npos) {
      value = w.substr(eq + 1);
    } else if (i + 1 < words.size()) {
      // The spaced form takes the next word as the value and steps past it, as the library would
      // bind it.
      value = words[++i];
    }
    if (!value) continue;  // the library reports the missing value
    if (value->empty()) {
      return std::string("a value is required for '--kinds <KINDS>' but none was supplied");
    }
    // Walks the comma-separated pieces; a piece is empty when the next comma, or the end, sits at
    // its start. Example: in "unit,,ui" the second piece starts at 5 and the comma is at 5;
    // "unit," reaches its end at 5, equal to start.
    size_t start = 0;
    while (true) {
      size_t comma = value->find(',', start);
      if ((comma == std::string::npos ? value->size() : comma) == start) {
        return fmt::format("invalid value '' for '--kinds <KINDS>': an empty kind in '{}'",
                           *value);
      }
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
  }
  return std::nullopt;
}

// Makes an option reject a second occurrence.
CLI::Option* once(CLI::Option* opt) {
  return opt->multi_option_policy(CLI::MultiOptionPolicy::Throw);
}

// Holds one library app and the members its options write into, built anew for each parse because
// which subcommands are disabled depends on that parse's pre-scan.
struct Parser {
  CLI::App app{kAbout, kName};
  CLI::App* update = nullptr;
  CLI::App* adapter = nullptr;
  CLI::App* help = nullptr;
  // Only cli.run is written by the options; parse_cli builds the returned Cli itself.
  Cli cli;
  UpdateCli update_cli;
  AdapterCli adapter_cli;
  // Receives a second positional word; parse_cli turns any content here into an "unexpected
  // argument" error.
  std::vector<std::string> stray;
  // Topic words given after "help"; several are accepted as a list.
  std::vector<std::string> help_topic;

  // `with_subcommands` follows the pre-scan; `help_words` makes "update" and "adapter" plain
  // words, so "help update" names its topic instead of selecting the subcommand.
  Parser(bool with_subcommands, bool help_words) {
    app.set_version_flag("-V,--version", fmt::format("{} {}", kName, kVersion), "Print version");
    app.set_help_flag("-h,--help", "Print help");
    app.formatter(std::make_shared<CLI::Formatter>());
    app.get_formatter()->column_width(40);
    RunCli& r = cli.run;
    app.add_option("FILTER", r.filter,
                   "Project group id (e.g. vorn) or package name (e.g. vorn-rs-api)")
        ->type_name("");
    once(app.add_option("--root", r.root, "Repo root directory (default: auto-detect from cwd)")
             ->type_name("ROOT"));
    once(app.add_flag("--init-only", r.init_only,
                      "Create tolvex-test.yaml from discovered packages and exit"));
    once(app.add_flag("--force-init", r.force_init,
                      "Regenerate tolvex-test.yaml even when it already exists"));
    once(app.add_flag("--no-coverage", r.no_coverage));
    once(app.add_option("--execution", r.execution)
             ->type_name("EXECUTION")
             ->check(CLI::IsMember({"local", "container"})));
    once(app.add_flag("--strict", r.strict));
    // Each occurrence takes one word split at commas, and TakeAll keeps every occurrence: "--kinds
    // unit,integration --kinds=ui" gives three kinds. allow_extra_args(false) leaves the next word
    // for FILTER, and IsMember compares exactly, so "Unit" fails.
    app.add_option("--kinds", r.kinds)
        ->type_name("KINDS")
        ->delimiter(',')
        ->expected(1)
        ->allow_extra_args(false)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
        ->check(CLI::IsMember({"unit", "integration", "functional", "ui", "visual"}));
    once(app.add_flag("--no-html", r.no_html));
    once(app.add_flag("--no-open", r.no_open, "Do not open the HTML report in a browser"));
    once(app.add_flag("--keep-going", r.keep_going, "Continue after a project failure"));
    once(app.add_flag("-q,--quiet", r.quiet));
    once(app.add_flag("-v,--verbose", r.verbose, "Print each suite and test result in the terminal"));
    // Shown in the help; words reach it only after "--", which is split off before parsing.
    app.add_option("CARGO_TEST_ARGS", stray, "Extra args forwarded to cargo test")->type_name("");

    update = app.add_subcommand("update", "Reinstall tolvex-test from GitHub (same as install.sh)");
    once(update->add_option("--repo", update_cli.repo, "Git repository URL or local checkout path")
             ->type_name("REPO"));
    once(update->add_option("--branch", update_cli.branch, "Git branch to install (default: main)")
             ->type_name("BRANCH"));
    once(update->add_flag("-q,--quiet", update_cli.quiet));

    adapter = app.add_subcommand("adapter");
    // NAME is required, so "adapter" alone is a usage error; without OPERATION, AdapterCli's
    // default stays.
    adapter->add_option("NAME", adapter_cli.name)->required()->type_name("");
    adapter->add_option("OPERATION", adapter_cli.operation)->type_name("");

    help = app.add_subcommand("help", "Print this message or the help of the given subcommand(s)");
    help->add_option("COMMAND", help_topic);

    for (CLI::App* sub : {update, adapter, help}) {
      sub->set_help_flag("-h,--help", "Print help");
      // Subcommands are live only when the pre-scan found one; otherwise a later "update" falls to
      // FILTER or to stray. Under "help" only help stays live, so the following words reach
      // help_topic.
      sub->disabled(!with_subcommands || (help_words && sub != help));
    }
  }
};

// The library's vector overload of parse consumes words from the back, so parse_cli hands them
// over reversed.
std::vector<std::string> reversed(std::vector<std::string> v) {
  std::reverse(v.begin(), v.end());
  return v;
}

// Builds the result for errors found outside the library, in a usage layout with status 2 and
// nothing on out.
CliParse usage_error(const std::string& message) {
  CliParse p;
  p.exit_status = 2;
  p.err = fmt::format("error: {}\n\nUsage: {} [OPTIONS] [FILTER] [-- <CARGO_TEST_ARGS>...]\n\n"
                      "For more information, try '--help'.\n",
                      message, kName);
  return p;
}

}  // namespace

// Compares the file stem, so a full path or an extension on argument 0 still matches; the second
// word must equal "tolvex-test" exactly, so other letter cases stay as FILTER.
std::vector<std::string> strip_cargo_word(std::vector<std::string> args) {
  if (args.size() >= 2 && std::filesystem::path(args[0]).stem() == "cargo-tolvex-test" &&
      args[1] == "tolvex-test") {
    args.erase(args.begin() + 1);
  }
  return args;
}

CliParse parse_cli(const std::vector<std::string>& args) {
  Scan scan = prescan(args);
  std::vector<std::string> words;
  std::vector<std::string> trailing;
  size_t end = args.size();
  // Words after "--" go straight to trailing and never reach value_error or the library; without
  // "--", end stays at args.size().
  if (!scan.subcommand && scan.double_dash) {
    end = *scan.double_dash;
    trailing.assign(args.begin() + static_cast<long>(end) + 1, args.end());
  }
  for (size_t i = 1; i < end; ++i) words.push_back(args[i]);

  // Checked before any parsing, so a rejected word never reaches the library.
  if (auto message = value_error(words)) return usage_error(*message);

  // True only when the first subcommand word is "help".
  const bool help_words = scan.subcommand && args[*scan.subcommand] == "help";
  Parser parser(scan.subcommand.has_value(), help_words);
  CliParse result;
  try {
    parser.app.parse(reversed(words));
  } catch (const CLI::ParseError& e) {
    std::ostringstream out, err;
    // The library writes help or version text to out and errors to err; a zero status is kept, and
    // any failure becomes 2.
    result.exit_status = parser.app.exit(e, out, err);
    result.out = out.str();
    result.err = err.str();
    if (result.exit_status != 0) result.exit_status = 2;
    return result;
  }

  if (parser.help->parsed()) {
    if (parser.help_topic.empty()) {
      // The library's help() of a parsed app describes its last parsed subcommand, which here
      // is `help` itself.
      result.out = parser.app.get_formatter()->make_help(&parser.app, parser.app.get_name(),
                                                         CLI::AppFormatMode::Normal);
      return result;
    }
    CLI::App* target = &parser.app;
    // Each topic must name one of the three subcommands, else status 2; with several topics the
    // last one is described.
    for (const auto& topic : parser.help_topic) {
      CLI::App* sub = nullptr;
      for (CLI::App* s : {parser.update, parser.adapter, parser.help}) {
        if (s->get_name() == topic) sub = s;
      }
      if (!sub) return usage_error(fmt::format("unrecognized subcommand '{}'", topic));
      target = sub;
    }
    result.out = target->help();
    return result;
  }

  // A second positional word given without "--" is refused here.
  if (!parser.stray.empty()) {
    return usage_error(fmt::format("unexpected argument '{}' found", parser.stray.front()));
  }

  // A fresh Cli, so a subcommand result carries default run options.
  Cli cli;
  if (parser.update->parsed()) {
    cli.command = parser.update_cli;
  } else if (parser.adapter->parsed()) {
    cli.command = parser.adapter_cli;
  } else {
    cli.run = parser.cli.run;
    // Run options and the words after "--" are returned only for a plain run.
    cli.run.cargo_test_args = trailing;
  }
  result.cli = std::move(cli);
  return result;
}

}  // namespace tolvex
