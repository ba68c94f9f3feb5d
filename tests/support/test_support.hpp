#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/error.hpp"

namespace tolvex::testing {

namespace stdfs = std::filesystem;

/// A temporary directory removed with everything in it when the value goes away.
struct TempDir {
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const stdfs::path& path() const { return path_; }
  /// Writes a file below the directory (parents created) and returns its path.
  stdfs::path write(const std::string& relative, const std::string& content) const;

 private:
  stdfs::path path_;
};

/// What a finished child process left behind.
struct Ran {
  int status = -1;  // exit status, or 128 + signal number
  std::string out;
  std::string err;
  /// The process's peak resident memory, or that of the largest of its children it waited
  /// for, in bytes (the kernel's `ru_maxrss`).
  uint64_t peak_bytes = 0;
};

/// Options of `run_program`.
struct RunOptions {
  std::optional<stdfs::path> cwd;
  std::map<std::string, std::string> set_env;  // added to (or replacing in) the environment
  std::vector<std::string> unset_env;
  std::string input;  // standard input
};

/// Runs a program (looked up on PATH when it holds no "/") and waits for it.
Ran run_program(const std::vector<std::string>& argv, const RunOptions& options = {});

/// LCOV records of `sources` sources, met once each in every one of `rounds` rounds, as a large
/// file holds them: 12 functions listed by line and counted in another order, 60 lines (every
/// 17th ending in CRLF) and a branch taken or not by round. `source(i)` names source i.
std::vector<std::string> lcov_rounds(int rounds, int sources,
                                     const std::function<std::string(int)>& source);

/// The whole content of a file as bytes; the empty text when it cannot be read.
std::string slurp(const stdfs::path& p);

/// An index page as its scripts show it once every deferred block (test cases, changed files,
/// kept as pieces) is brought in and every changed file opened: the blocks' markup put together
/// in their place, each changed file's rows after its summary.
std::string expanded_index_page(std::string page);

/// A phases page with its short deferred blocks expanded by the page's own script in node,
/// back into the markup the browser shows once they are brought in.
std::string expanded_phases_page(const std::string& page);

/// The phases page of the run whose reports are `reports`, made again from its saved files
/// alone, every coverage file read, and written over the run's own page. A run's page takes
/// what each import found instead; the two must be the same.
std::string phases_page_made_again(const stdfs::path& reports, const stdfs::path& root);

/// Runs the built `tolvex-test` with `args` and waits for it.
Ran tolvex(const std::vector<std::string>& args, const RunOptions& opts);

/// Options for running the built tool on the repository at `cwd` as CI would: no report is
/// opened, Docker and coverage are skipped, and none of the run's own variables leaks in
/// from the environment of the tests.
RunOptions tool_env(const stdfs::path& cwd);
/// `tool_env` with coverage left on: the run measures coverage with the tools it finds.
RunOptions coverage_tool_env(const stdfs::path& cwd);

/// Writes a repository with one project "tools" whose package "checks" runs `check.sh`
/// (holding `script`) through the command adapter in the unit phase. `package_settings` are
/// more lines of the package's own settings (indented as they stand under it), such as where
/// it runs.
void write_command_package(const TempDir& dir, const std::string& script,
                           const std::string& package_settings = "");

/// The path of a program built by this build tree ("tolvex-test", "cargo-tolvex-test").
stdfs::path built_program(const std::string& name);
/// The repository's source directory.
stdfs::path source_dir();
/// True when `program` is found on PATH.
bool on_path(const std::string& program);

/// The whole error chain that `f` throws, joined by ": ", or "no error".
template <class F>
std::string error_of(F&& f) {
  try {
    std::forward<F>(f)();
  } catch (const common::Error& e) {
    return e.joined();
  }
  return "no error";
}

/// The error chain that `f` throws, one entry per context, or {"<no error>"}.
template <class F>
std::vector<std::string> error_chain(F&& f) {
  try {
    std::forward<F>(f)();
  } catch (const common::Error& e) {
    return e.chain();
  }
  return {"<no error>"};
}

}  // namespace tolvex::testing
