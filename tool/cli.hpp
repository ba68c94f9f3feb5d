#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace tolvex {

/// The options of a test run, in declaration order.
struct RunCli {
  std::optional<std::string> filter;
  std::optional<std::string> root;
  bool init_only = false;
  bool force_init = false;
  bool no_coverage = false;
  std::optional<std::string> execution;
  bool strict = false;
  std::vector<std::string> kinds;
  bool no_html = false;
  bool no_open = false;
  bool keep_going = false;
  bool quiet = false;
  bool verbose = false;
  std::vector<std::string> cargo_test_args;

  bool operator==(const RunCli&) const = default;
};

/// Arguments of the `update` subcommand.
struct UpdateCli {
  std::optional<std::string> repo;
  std::optional<std::string> branch;
  bool quiet = false;

  bool operator==(const UpdateCli&) const = default;
};

/// Arguments of the `adapter` subcommand.
struct AdapterCli {
  std::string name;
  std::string operation = "run";

  bool operator==(const AdapterCli&) const = default;
};

/// The subcommand, when one was selected.
using Command = std::variant<UpdateCli, AdapterCli>;

/// The parsed command line: the run options plus an optional subcommand.
struct Cli {
  RunCli run;
  std::optional<Command> command;

  bool operator==(const Cli&) const = default;
};

/// What parsing the command line gave: a `Cli` to run, or an exit status with the text
/// to print (help and version on standard output, errors on standard error).
struct CliParse {
  std::optional<Cli> cli;
  int exit_status = 0;
  std::string out;
  std::string err;
};

/// Drops the word "tolvex-test" that cargo passes after the executable name when the
/// executable's file stem is exactly "cargo-tolvex-test".
std::vector<std::string> strip_cargo_word(std::vector<std::string> args);

/// Parses the arguments (argument 0 included, after `strip_cargo_word`).
CliParse parse_cli(const std::vector<std::string>& args);

}  // namespace tolvex
