/*
 * Works out which runner cargo would start the host's test binaries through, and writes the shell
 * script a shared cargo step puts in front of each binary. host_runner takes the environment's
 * runner first; otherwise it reads each .cargo configuration file from the working directory up to
 * the filesystem root, then cargo's home, into FileRunners. The first file with a host-triple
 * runner wins. Failing that, the cfg runners are merged nearest-first and judged through the
 * caller's CfgHolds, which rustc_cfg_holds can serve by compiling a probe crate. runner_script
 * quotes the chosen runner into the script's exec line.
 */
#include "tool/adapters/cargo_runner.hpp"

#include <fmt/format.h>

#include <map>

#include "common/error.hpp"
#include "common/fs.hpp"
#include "common/subprocess.hpp"
#include "common/toml.hpp"

namespace tolvex::adapters::builtins {

namespace {

namespace stdfs = std::filesystem;
using common::fs::path_text;

// A runner as one configuration file (or the environment) writes it, and the directory its
// relative program is taken from.
struct WrittenRunner {
  // Kept unparsed, so runner_of decides later whether it is a text or an array.
  common::Value value;
  // The directory holding the file's .cargo directory (for cargo's home, the directory above it);
  // a program holding a "/" is resolved against it.
  stdfs::path base;
};

// The runners of one configuration file: its host runner, if any, and its cfg runners by
// expression.
struct FileRunners {
  std::optional<WrittenRunner> host;
  // Keyed by the text between "cfg(" and the final ")", so the same expression in two files shares
  // one key in host_runner's merge.
  std::map<std::string, WrittenRunner> cfgs;
};

// Linear scan returning the first matching member; nullptr for a non-table or a missing key, so
// lookups can be chained on documents of any shape.
const common::Value* member(const common::Value& table, std::string_view key) {
  if (!table.is_mapping()) return nullptr;
  for (const common::Member& m : table.members) {
    if (m.key.text == key) return &m.value;
  }
  return nullptr;
}

// The configuration file of a ".cargo" directory (or of cargo's home), as cargo picks it.
std::optional<stdfs::path> config_file(const stdfs::path& dir) {
  // "config" is tried first, so a directory holding both files yields "config".
  for (const char* name : {"config", "config.toml"}) {
    if (common::fs::is_file(dir / name)) return dir / name;
  }
  return std::nullopt;
}

FileRunners file_runners(const stdfs::path& file, const stdfs::path& base,
                         const std::string& host) {
  FileRunners found;
  common::Value doc;
  try {
    doc = common::parse_toml(common::fs::read_utf8(file), false);
  } catch (const common::Error&) {
    // A file that does not parse gives no runners instead of an error, so a broken nearer file
    // does not hide a valid farther one.
    return found;
  }
  const common::Value* targets = member(doc, "target");
  if (!targets || !targets->is_mapping()) return found;
  for (const common::Member& target : targets->members) {
    const common::Value* runner = member(target.value, "runner");
    if (!runner) continue;
    const std::string& key = target.key.text;
    // Only an exact triple match is the host's runner; a table for any other triple is ignored.
    if (key == host) {
      found.host = WrittenRunner{*runner, base};
    } else if (key.starts_with("cfg(") && key.ends_with(")")) {
      // For "cfg(unix)" (nine characters) substr(4, 4) keeps "unix", dropping the prefix and the
      // closing parenthesis.
      found.cfgs.emplace(key.substr(4, key.size() - 5), WrittenRunner{*runner, base});
    }
  }
  return found;
}

// The runner a value gives: a text split at white space or an array of texts, its program
// relative to `base` when it holds a "/"; nothing for any other value.
std::optional<TestRunner> runner_of(const WrittenRunner& written) {
  std::vector<std::string> words;
  const common::Value& value = written.value;
  if (value.kind == common::ValueKind::String) {
    std::string word;
    // The appended space flushes the last word; "tools/run.sh  --quiet" gives "tools/run.sh" and
    // "--quiet", the double blank adding no empty word.
    for (char c : value.text + " ") {
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
        if (!word.empty()) words.push_back(std::move(word));
        word.clear();
      } else {
        word += c;
      }
    }
  } else if (value.is_sequence()) {
    for (const common::Value& item : value.items) {
      // One non-text item makes the whole value give no runner.
      if (item.kind != common::ValueKind::String) return std::nullopt;
      words.push_back(item.text);
    }
  }
  // A blank text, an empty array or a value of any other kind gives no runner.
  if (words.empty()) return std::nullopt;
  TestRunner runner;
  runner.program = words.front();
  // "valgrind" stays a bare name for PATH lookup; "tools/run.sh" with base "/t/ws" becomes
  // "/t/ws/tools/run.sh"; an absolute path is kept.
  if (runner.program.find('/') != std::string::npos && !stdfs::path(runner.program).is_absolute()) {
    runner.program = path_text(written.base / runner.program);
  }
  runner.args.assign(words.begin() + 1, words.end());
  return runner;
}

// Text in single quotes for the shell: every character as it is.
std::string shell_quoted(std::string_view text) {
  std::string quoted = "'";
  for (char c : text) {
    // Closing the quote, adding an escaped quote and reopening turns "it's" into 'it'\''s'; blanks
    // and "$" need nothing inside single quotes.
    if (c == '\'') {
      quoted.append("'\\''");
    } else {
      quoted.push_back(c);
    }
  }
  quoted.push_back('\'');
  return quoted;
}

}  // namespace

HostRunner host_runner(const stdfs::path& cwd, const stdfs::path& cargo_home,
                       const std::string& host, const std::optional<std::string>& from_env,
                       const CfgHolds& holds) {
  HostRunner result;
  // The environment's value skips every file, even when it splits into no runner.
  if (from_env) {
    common::Value text(common::ValueKind::String);
    text.text = *from_env;
    result.runner = runner_of(WrittenRunner{text, cwd});
    return result;
  }
  // The files nearest first; cargo's home last, unless the walk passed it already.
  std::vector<FileRunners> files;
  std::vector<stdfs::path> seen;
  // Records each file read so cargo's home is not read twice when it lies on the walk.
  for (stdfs::path dir = cwd;; dir = dir.parent_path()) {
    if (auto file = config_file(dir / ".cargo")) {
      seen.push_back(*file);
      files.push_back(file_runners(*file, dir, host));
    }
    // At the root parent_path returns the same path, which ends the walk.
    if (!dir.has_relative_path() || dir == dir.parent_path()) break;
  }
  if (auto file = config_file(cargo_home);
      file && std::find(seen.begin(), seen.end(), *file) == seen.end()) {
    files.push_back(file_runners(*file, cargo_home.parent_path(), host));
  }
  // A host-triple runner in any file beats every cfg runner, even one in a nearer file.
  for (const FileRunners& file : files) {
    if (file.host) {
      result.runner = runner_of(*file.host);
      return result;
    }
  }
  std::map<std::string, const WrittenRunner*> cfgs;
  for (const FileRunners& file : files) {
    // try_emplace keeps the first value seen and files come nearest first, so each expression
    // takes the nearest file's value.
    for (const auto& [expression, runner] : file.cfgs) cfgs.try_emplace(expression, &runner);
  }
  for (const auto& [expression, runner] : cfgs) {
    std::optional<bool> held = holds(expression);
    // One expression that cannot be judged might be the one cargo uses, so the whole answer is
    // unknown.
    if (!held) return HostRunner{false, std::nullopt};
    if (!*held) continue;
    if (result.runner) return HostRunner{false, std::nullopt};  // cargo refuses two
    result.runner = runner_of(*runner);
    // A holding runner that yields no program also makes the answer unknown.
    if (!result.runner) return HostRunner{false, std::nullopt};
  }
  return result;
}

std::optional<bool> rustc_cfg_holds(const std::string& expression, const stdfs::path& cwd,
                                    const stdfs::path& scratch) {
  // Only characters of cfg syntax pass, so the text can be spliced into the probe source; anything
  // else is unknown without running rustc.
  if (expression.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                   "0123456789_(),=\"-. ") != std::string::npos) {
    return std::nullopt;
  }
  common::fs::create_dirs(scratch);
  const stdfs::path source = scratch / "cfg_check.rs";
  // For "unix" the source is #[cfg(not(unix))] compile_error!(""), which builds only when unix
  // holds, so the build's success is the answer.
  common::fs::write_file(source,
                         fmt::format("#[cfg(not({}))]\ncompile_error!(\"\");\n", expression));
  try {
    common::subprocess::Captured ran = common::subprocess::run_capture(
        {"rustc", "--crate-type", "lib", "--emit", "metadata", "--crate-name", "cfg_check",
         "--out-dir", path_text(scratch), path_text(source)},
        cwd);
    return ran.success();
  } catch (const common::Error&) {
    // A rustc that cannot be started gives unknown, not false.
    return std::nullopt;
  }
}

std::string runner_script(const std::optional<TestRunner>& chained) {
  std::string through;
  if (chained) {
    through.append(" ").append(shell_quoted(chained->program));
    for (const std::string& arg : chained->args) through.append(" ").append(shell_quoted(arg));
  }
  // The runner's quoted words land between exec and "$@"; the binary's path arrives as $1. %p and
  // %m are left to the LLVM profiling runtime, which fills in the process id and module signature,
  // so several processes write separate profiles.
  return fmt::format(
      "#!/bin/sh\n"
      "# Runs one test binary of a shared cargo step: records the package it belongs to and\n"
      "# sends its coverage profiles to that package's own directory.\n"
      "set -e\n"
      "dir=\"$TOLVEX_TEST_CARGO_SHARED/profiles/$CARGO_PKG_NAME\"\n"
      "[ -d \"$dir\" ] || mkdir -p \"$dir\"\n"
      "printf '%s\\t%s\\n' \"$CARGO_PKG_NAME\" \"$1\" >> \"$TOLVEX_TEST_CARGO_SHARED/binaries\"\n"
      "LLVM_PROFILE_FILE=\"$dir/%p-%m.profraw\"\n"
      "export LLVM_PROFILE_FILE\n"
      "exec{} \"$@\"\n",
      through);
}

}  // namespace tolvex::adapters::builtins
