#include "tool/adapters/cargo.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>
#include <system_error>

#include "common/env.hpp"
#include "common/error.hpp"
#include "common/fs.hpp"
#include "common/lines.hpp"
#include "common/subprocess.hpp"
#include "common/unicode.hpp"
#include "tool/adapters/adapters.hpp"
#include "tool/adapters/builtins.hpp"
#include "tool/adapters/formats.hpp"
#include "tool/adapters/lcov.hpp"
#include "tool/adapters/native.hpp"
#include "tool/adapters/process.hpp"
#include "tool/adapters/test_names.hpp"
#include "tool/coverage.hpp"

namespace tolvex::adapters::builtins {

namespace {

namespace stdfs = std::filesystem;
using common::fs::path_text;

// The major release of the LLVM that the package's rustc is built on ("LLVM version: 22.1.2"
// in `rustc -vV`, run where cargo runs so that a toolchain file applies); the adapters'
// preferred release when rustc does not say.
std::string rustc_llvm_major(const stdfs::path& cwd) {
  try {
    common::subprocess::Captured ran = common::subprocess::run_capture({"rustc", "-vV"}, cwd);
    std::string major;
    common::for_each_line(ran.out, [&](std::string_view line) {
      constexpr std::string_view key = "LLVM version: ";
      if (!line.starts_with(key)) return;
      line.remove_prefix(key.size());
      major = std::string(line.substr(0, line.find('.')));
    });
    if (ran.success() && !major.empty() &&
        major.find_first_not_of("0123456789") == std::string::npos) {
      return major;
    }
  } catch (const common::Error&) {
  }
  return std::string(LLVM_MAJOR);
}

// cargo-llvm-cov reads profiles with the llvm-cov and llvm-profdata that LLVM_COV and
// LLVM_PROFDATA name, else with rustup's llvm-tools component, which may not be installed.
// Point them at the tools of rustc's own LLVM release unless the user already chose.
void set_llvm_tools(common::AdapterRequest& work) {
  auto chosen = [&](const char* name) {
    return work.env.count(name) || common::env::get(name).has_value();
  };
  if (chosen("LLVM_COV") && chosen("LLVM_PROFDATA")) return;
  std::string major = rustc_llvm_major(work.cwd);
  for (auto [variable, tool] :
       {std::pair{"LLVM_COV", "llvm-cov"}, std::pair{"LLVM_PROFDATA", "llvm-profdata"}}) {
    if (chosen(variable)) continue;
    if (auto found = versioned_llvm_tool(tool, major)) work.env.insert_or_assign(variable, *found);
  }
}

// Whether the tests run through cargo-llvm-cov. The run asks once whether it is installed and
// hands the answer on in the request's environment; an adapter run on its own asks itself.
bool use_llvm_cov(const common::AdapterRequest& work) {
  if (!work.coverage) return false;
  // A container image is trusted to carry it.
  if (work.execution == common::ExecutionMode::Container) return true;
  auto known = work.env.find(std::string(kLlvmCovEnv));
  bool available = known != work.env.end() ? known->second == "1" : llvm_cov_available();
  if (!available && work.strict) throw common::Error("cargo-llvm-cov is required for coverage");
  return available;
}

std::string read_log(const stdfs::path& path) {
  std::error_code ec;
  if (!stdfs::is_regular_file(path, ec)) return {};
  return common::fs::utf8_lossy(common::fs::read_bytes(path));
}

// cargo's own "error: ..." line for a test binary that failed, also when cargo-llvm-cov's
// --ignore-run-fail kept the exit status at 0.
std::optional<std::string> run_failure(std::string_view log) {
  std::optional<std::string> found;
  common::for_each_line(log, [&](std::string_view line) {
    if (found) return;
    if (line.starts_with("error: test failed") ||
        (line.starts_with("error: ") && line.find(" target") != std::string_view::npos &&
         line.ends_with("failed:"))) {
      found = std::string(common::strip_terminal_controls(line));
    }
  });
  return found;
}

// Whether a line of Rust source may start documentation that rustdoc tests: a fenced code
// block, a documentation attribute (an included README, a macro's docs), a block doc comment,
// or a doc comment line indented as a Markdown code block.
bool may_start_doc_test(std::string_view line) {
  for (std::string_view mark : {"```", "~~~", "#[doc", "#![doc", "/**", "/*!"}) {
    if (line.find(mark) != std::string_view::npos) return true;
  }
  std::string_view text = common::trim_unicode(line);
  if (!text.starts_with("///") && !text.starts_with("//!")) return false;
  text.remove_prefix(3);
  size_t indent = text.find_first_not_of(' ');
  return (indent != std::string_view::npos && indent >= 5) || text.starts_with('\t') ||
         text.starts_with(" \t");
}

// Whether the sources below `dir` may hold a documentation test; a source that cannot be read
// may.
bool may_hold_doc_tests(const stdfs::path& dir, int depth = 0) {
  if (depth > 16) return true;
  std::error_code ec;
  stdfs::directory_iterator it(dir, ec);
  if (ec) return true;
  for (stdfs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return true;
    const stdfs::path& entry = it->path();
    std::string name = path_text(entry.filename());
    if (it->is_directory(ec)) {
      if (name == "target" || name.starts_with('.')) continue;
      if (may_hold_doc_tests(entry, depth + 1)) return true;
    } else if (entry.extension() == ".rs") {
      bool found = false;
      try {
        common::for_each_line(
            common::fs::utf8_lossy(common::fs::read_bytes(entry)),
            [&](std::string_view line) { found = found || may_start_doc_test(line); });
      } catch (const common::Error&) {
        return true;
      }
      if (found) return true;
    }
  }
  return false;
}

// A cargo workspace as `cargo metadata --no-deps` describes it: the names of its members
// other than the package, and whether the package has a target with documentation tests that
// may hold any.
struct WorkspaceInfo {
  std::vector<std::string> others;
  bool doc_tests = false;
};

std::optional<WorkspaceInfo> workspace_info(const common::AdapterRequest& work) {
  try {
    common::subprocess::Captured ran =
        common::subprocess::run_capture({"cargo", "metadata", "--no-deps", "--format-version", "1",
                                         "--manifest-path", path_text(work.manifest)},
                                        work.cwd);
    if (!ran.success()) return std::nullopt;
    nlohmann::json meta = nlohmann::json::parse(ran.out);
    std::vector<std::string> members = meta.at("workspace_members").get<std::vector<std::string>>();
    WorkspaceInfo info;
    bool found = false;
    for (const auto& package : meta.at("packages")) {
      if (std::find(members.begin(), members.end(), package.at("id").get<std::string>()) ==
          members.end()) {
        continue;
      }
      std::string name = package.at("name").get<std::string>();
      if (name != work.package) {
        info.others.push_back(std::move(name));
        continue;
      }
      found = true;
      // A target rustdoc tests whose sources hold no documentation test needs no step.
      for (const auto& target : package.at("targets")) {
        if (!target.value("doctest", false) || info.doc_tests) continue;
        stdfs::path source(target.at("src_path").get<std::string>());
        info.doc_tests = may_hold_doc_tests(source.parent_path());
      }
    }
    if (!found) return std::nullopt;
    return info;
  } catch (const std::exception&) {
    // No metadata (a manifest cargo cannot read): the test step says what is wrong.
    return std::nullopt;
  }
}

// The directory whose Cargo.toml declares the package's workspace: the nearest one at or above
// the manifest's directory, and not above the root, with a [workspace] table; the manifest's
// own directory when there is none.
stdfs::path workspace_dir(const common::AdapterRequest& work) {
  stdfs::path own = work.manifest.parent_path();
  for (stdfs::path dir = own; !dir.empty(); dir = dir.parent_path()) {
    try {
      stdfs::path manifest = dir / "Cargo.toml";
      if (common::fs::is_file(manifest) && declares_workspace(common::fs::read_utf8(manifest))) {
        return dir;
      }
    } catch (const common::Error&) {
    }
    if (dir == work.root || !dir.has_relative_path() || dir == dir.parent_path()) break;
  }
  return own;
}

// The first line of cargo's standard error that reports an error: rustc's own "error[E...]"
// line, else the first error line that is not cargo-llvm-cov's report of the cargo it ran.
std::string first_error(std::string_view log) {
  std::string coded;
  std::string other;
  common::for_each_line(log, [&](std::string_view line) {
    if (!line.starts_with("error")) return;
    if (coded.empty() && line.starts_with("error[")) coded = common::strip_terminal_controls(line);
    if (other.empty() && !line.starts_with("error: process didn't exit successfully")) {
      other = common::strip_terminal_controls(line);
    }
  });
  std::string found = coded.empty() ? other : coded;
  if (found.size() > 300) found = found.substr(0, 297) + "...";
  return found;
}

// Removes what earlier steps left of the profiles in cargo-llvm-cov's target directory, so that
// the report of this step counts only what its own tests ran.
void remove_old_profiles(const stdfs::path& llvm_cov_target) {
  std::error_code ec;
  stdfs::directory_iterator it(llvm_cov_target, ec);
  for (stdfs::directory_iterator end; !ec && it != end; it.increment(ec)) {
    const stdfs::path& entry = it->path();
    if (entry.extension() != ".profraw" && entry.extension() != ".profdata") continue;
    std::error_code removed;
    stdfs::remove(entry, removed);
    if (removed) {
      throw common::Error(common::os_error_text(removed)).context("remove " + path_text(entry));
    }
  }
}

// The directory of the package that owns `source`: the nearest one above it with a Cargo.toml.
class SourceOwners {
 public:
  /// The owner's directory as the file system names it, links resolved; empty for none.
  stdfs::path owner(const stdfs::path& source) {
    for (stdfs::path dir = source.parent_path(); !dir.empty(); dir = dir.parent_path()) {
      auto [it, fresh] = manifests_.try_emplace(dir.native(), false);
      if (fresh) it->second = common::fs::is_file(dir / "Cargo.toml");
      if (it->second) return canonical(dir);
      if (dir == dir.parent_path()) break;
    }
    return {};
  }

  static stdfs::path canonical(const stdfs::path& dir) {
    std::error_code ec;
    stdfs::path real = stdfs::weakly_canonical(dir, ec);
    return ec ? dir : real;
  }

 private:
  std::map<std::string, bool> manifests_;
};

// Keeps of a workspace-wide report the sources of the package itself and those of other
// members that its tests ran; the rest (other members' code as their own binaries map it, none
// of it run here) is theirs to report. Returns whether any measured source is left.
bool keep_package_sources(const common::AdapterRequest& work, const stdfs::path& lcov_file) {
  lcov::Records records;
  try {
    lcov::read_into(records, common::fs::read_utf8(lcov_file), lcov_file);
  } catch (const common::Error&) {
    return true;  // left as it is, for the validation to name what is wrong
  }
  SourceOwners owners;
  const stdfs::path package_dir = SourceOwners::canonical(work.manifest.parent_path());
  for (auto it = records.begin(); it != records.end();) {
    const lcov::Record& record = it->second;
    bool ran = std::any_of(record.lines.begin(), record.lines.end(),
                           [](const auto& line) { return line.second > 0; });
    bool own = owners.owner(source_path(work, it->first)) == package_dir;
    if (record.lines.empty() || !(own || ran)) {
      it = records.erase(it);
    } else {
      ++it;
    }
  }
  if (records.empty()) return false;
  common::fs::write_file(lcov_file, lcov::write(records));
  return true;
}

// Whether an LCOV file holds at least one source record with a measured line.
bool has_measured_source(const stdfs::path& lcov_file) {
  lcov::Records records;
  try {
    lcov::read_into(records, common::fs::read_utf8(lcov_file), lcov_file);
  } catch (const common::Error&) {
    return true;  // for the validation to name what is wrong
  }
  return std::any_of(records.begin(), records.end(),
                     [](const auto& record) { return !record.second.lines.empty(); });
}

// One cargo invocation's results, read from its logs.
struct StepResult {
  int status = 0;
  std::vector<common::TestResult> tests;
  std::vector<std::string> qualified;
  std::string log;
  stdfs::path stdout_log;
  stdfs::path stderr_log;
};

StepResult run_step(const common::AdapterRequest& work, const std::vector<std::string>& args,
                    const std::string& label) {
  StepResult step;
  step.status = process::run_status(work, "cargo", args, label);
  step.stdout_log = work.output / (label + ".stdout");
  step.stderr_log = work.output / (label + ".stderr");
  std::string text = common::fs::read_utf8(step.stdout_log);
  step.log = read_log(step.stderr_log);
  RustTestRun run = rust_test_run(text);
  std::vector<std::string> targets = cargo_test_targets(step.log);
  step.qualified.resize(run.tests.size());
  if (targets.size() == run.binary_count) {
    for (size_t i = 0; i < run.tests.size(); ++i) {
      step.qualified[i] = fmt::format("{}::{}", targets[run.binaries[i]], run.tests[i].name);
    }
  }
  step.tests = std::move(run.tests);
  return step;
}

size_t failed_count(const std::vector<common::TestResult>& tests) {
  return static_cast<size_t>(std::count_if(tests.begin(), tests.end(), [](const auto& test) {
    return test.status == common::TestStatus::Failed;
  }));
}

}  // namespace

bool declares_workspace(std::string_view manifest) {
  bool found = false;
  common::for_each_line(manifest, [&](std::string_view line) {
    line = common::trim_unicode(line);
    if (!line.starts_with("[workspace")) return;
    line.remove_prefix(10);
    line = common::trim_unicode(line);
    if (line.starts_with(']') || line.starts_with('.')) found = true;
  });
  return found;
}

stdfs::path cargo_target_dir(const common::AdapterRequest& request) {
  stdfs::path workspace = workspace_dir(request);
  std::string key = path_text(workspace.lexically_relative(request.root));
  if (key.empty() || key.starts_with("..")) key = path_text(workspace);
  // The directory's own name, made of plain characters (LLVM's linker takes every "%" of
  // its output path for a place of a random character), and a hash of the whole path.
  std::string name = key == "." ? "root" : path_text(stdfs::path(key).filename());
  for (char& c : name) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 c == '-' || c == '_' || c == '.';
    if (!plain) c = '_';
  }
  if (name.empty() || name.starts_with('.')) name = "_" + name;
  uint32_t hash = 2166136261u;  // FNV-1a: the same name in every run and build
  for (unsigned char c : key) hash = (hash ^ c) * 16777619u;
  return request.root / "target" / "tolvex-test" / "cargo" / fmt::format("{}-{:08x}", name, hash);
}

std::vector<std::string> cargo_args(const common::AdapterRequest& work, bool llvm_cov,
                                    const std::optional<std::vector<std::string>>& others) {
  bool unit = work.phase == "unit";
  if (!unit && work.phase != "integration") {
    throw common::Error("Cargo adapter supports unit and integration phases");
  }
  std::vector<std::string> args;
  if (llvm_cov) args.push_back("llvm-cov");
  args.insert(args.end(), {"test", "--manifest-path", path_text(work.manifest)});
  if (llvm_cov && others) {
    // The report covers the whole workspace: what the package's tests run in other members
    // counts. Only the package's tests run.
    args.push_back("--workspace");
    for (const std::string& other : *others)
      args.insert(args.end(), {"--exclude-from-test", other});
  } else {
    args.insert(args.end(), {"--package", work.package});
  }
  if (llvm_cov) {
    // Every test binary runs and the report is written also when a test fails; the shared
    // target directory keeps what is built, so an unchanged package is not compiled again.
    args.insert(args.end(), {"--lcov", "--output-path", path_text(work.output / "coverage.lcov"),
                             "--ignore-run-fail", "--no-clean"});
  } else {
    args.push_back("--no-fail-fast");
  }
  // The unit phase runs what cargo test runs by default: the tests of the library, the
  // binaries and the test targets (and, without cargo-llvm-cov, the documentation tests).
  if (!unit) args.insert(args.end(), {"--test", "*"});
  args.push_back("--");
  if (!unit) args.insert(args.end(), {"--ignored", "--test-threads=1"});
  args.insert(args.end(), work.args.begin(), work.args.end());
  args.insert(args.end(), {"--format", "pretty", "--color", "never"});
  return args;
}

std::vector<std::string> cargo_doc_args(const common::AdapterRequest& work) {
  std::vector<std::string> args = {"test",
                                   "--manifest-path",
                                   path_text(work.manifest),
                                   "--package",
                                   work.package,
                                   "--no-fail-fast",
                                   "--doc",
                                   "--"};
  args.insert(args.end(), work.args.begin(), work.args.end());
  args.insert(args.end(), {"--format", "pretty", "--color", "never"});
  return args;
}

common::AdapterResponse cargo(common::AdapterRequest work) {
  bool llvm_cov = use_llvm_cov(work);
  const bool unit = work.phase == "unit";
  cargo_args(work, llvm_cov, std::nullopt);  // refuses any other phase before a tool starts
  std::optional<WorkspaceInfo> workspace;
  if (llvm_cov && work.execution == common::ExecutionMode::Local) workspace = workspace_info(work);
  std::optional<std::vector<std::string>> others;
  if (workspace) others = workspace->others;
  std::vector<std::string> args = cargo_args(work, llvm_cov, others);

  const stdfs::path target = cargo_target_dir(work);
  work.env.insert_or_assign("CARGO_TARGET_DIR", path_text(target));
  if (llvm_cov && work.execution == common::ExecutionMode::Local) set_llvm_tools(work);
  stdfs::path lcov = work.output / "coverage.lcov";
  std::error_code ec;
  stdfs::remove(lcov, ec);  // an earlier run's report is never taken for this one's
  if (ec) throw common::Error(common::os_error_text(ec)).context("remove " + path_text(lcov));
  if (llvm_cov) remove_old_profiles(target / "llvm-cov-target");

  std::vector<StepResult> steps;
  steps.push_back(run_step(work, args, "tests"));
  // cargo-llvm-cov measures documentation tests only on a nightly toolchain: they run without
  // coverage, in the target directory of runs without it.
  const StepResult& tests = steps.front();
  bool built = tests.status == 0 || !tests.tests.empty();
  if (llvm_cov && unit && workspace && workspace->doc_tests && built) {
    steps.push_back(run_step(work, cargo_doc_args(work), "doctests"));
  }

  common::AdapterResponse response;
  response.protocol = common::PROTOCOL_VERSION;
  std::vector<std::string> qualified;
  for (StepResult& step : steps) {
    for (common::TestResult& test : step.tests) response.tests.push_back(std::move(test));
    qualified.insert(qualified.end(), step.qualified.begin(), step.qualified.end());
  }
  std::vector<std::string> warnings = make_names_unique(response.tests, qualified, "test target");

  response.success = true;
  for (const StepResult& step : steps) {
    size_t failed = failed_count(step.tests);
    bool llvm_cov_step = llvm_cov && &step == &steps.front();
    std::optional<std::string> binary_failed = llvm_cov_step ? run_failure(step.log) : std::nullopt;
    if (step.status == 0 && failed == 0 && !binary_failed) continue;
    response.success = false;
    if (!response.diagnostics.empty()) continue;  // the first failing step says why
    size_t all_failed = failed_count(response.tests);
    std::string what;
    if (all_failed > 0) {
      what = fmt::format("{} of {} tests failed", all_failed, response.tests.size());
    } else if (binary_failed) {
      what = *binary_failed;
    } else {
      what = first_error(step.log);
      if (what.empty()) what = "cargo test failed";
    }
    // cargo-llvm-cov's --ignore-run-fail exits 0 after failing tests: only a status that
    // says something is named.
    std::string exited =
        step.status == 0 ? std::string()
                         : fmt::format("; {} exited with status {}",
                                       llvm_cov_step ? "cargo llvm-cov" : "cargo", step.status);
    response.diagnostics.push_back(
        fmt::format("{}{}; see {}", what, exited,
                    path_text(failed > 0 ? step.stdout_log : step.stderr_log)));
  }
  for (std::string& warning : warnings) response.diagnostics.push_back(std::move(warning));

  if (common::fs::is_file(lcov)) {
    // An empty report (a package whose code holds nothing to measure) is no coverage.
    bool measured = others ? keep_package_sources(work, lcov) : has_measured_source(lcov);
    if (measured) response.coverage.push_back(lcov);
  } else if (llvm_cov) {
    response.diagnostics.push_back(fmt::format("cargo-llvm-cov wrote no coverage report; see {}",
                                               path_text(steps.front().stderr_log)));
  }
  if (work.coverage && !llvm_cov) {
    response.diagnostics.push_back("cargo-llvm-cov unavailable; coverage was not measured");
  }
  if (unit && response.tests.empty() && response.success) {
    response.diagnostics.push_back(
        "no unit test ran: the package's library, binaries and test targets hold no test");
  }
  return response;
}

}  // namespace tolvex::adapters::builtins
