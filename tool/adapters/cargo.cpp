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
#include "common/parallel.hpp"
#include "common/subprocess.hpp"
#include "common/unicode.hpp"
#include "tool/adapters/adapters.hpp"
#include "tool/adapters/builtins.hpp"
#include "tool/adapters/cargo_runner.hpp"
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

// What `rustc -vV` says (run where cargo runs, so that a toolchain file applies): the major
// release of the LLVM that rustc is built on ("LLVM version: 22.1.2"), the adapters' preferred
// release when rustc does not say, and the host's target triple, empty when unknown.
struct RustcInfo {
  std::string llvm_major = std::string(LLVM_MAJOR);
  std::string host;
};

// The host triple rustc nearly always has here: the one this program was built for, which a
// shared step starts with while rustc is asked; empty where it cannot be told.
std::string built_host() {
#if defined(__linux__) && (defined(__x86_64__) || defined(__aarch64__))
#if defined(__x86_64__)
  std::string arch = "x86_64";
#else
  std::string arch = "aarch64";
#endif
#if defined(__GLIBC__)
  return arch + "-unknown-linux-gnu";
#else
  return arch + "-unknown-linux-musl";
#endif
#else
  return {};
#endif
}

// The host triple that rustc named to the last shared step of `target_dir`, kept there beside
// cargo's own files; empty when there is none that reads as a triple.
std::string kept_host(const stdfs::path& target_dir) {
  std::error_code ec;
  const stdfs::path file = target_dir / "rustc-host";
  if (!stdfs::is_regular_file(file, ec) || stdfs::file_size(file, ec) > 200) return {};
  std::string host;
  try {
    host = common::trim_unicode(common::fs::read_utf8(file));
  } catch (const common::Error&) {
    return {};
  }
  if (host.empty() || host.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                             "0123456789_.-") != std::string::npos) {
    return {};
  }
  return host;
}

// Keeps `host` for the next step of `target_dir`, whole for a step of another run that reads it
// at the same time; one that cannot be kept is asked for again.
void keep_host(const stdfs::path& target_dir, const std::string& host) {
  try {
    common::fs::create_dirs(target_dir);
    common::fs::write_file_replaced(target_dir / "rustc-host", host + "\n");
  } catch (const common::Error&) {
  }
}

RustcInfo rustc_info(const stdfs::path& cwd) {
  RustcInfo info;
  try {
    common::subprocess::Captured ran = common::subprocess::run_capture({"rustc", "-vV"}, cwd);
    if (!ran.success()) return info;
    common::for_each_line(ran.out, [&](std::string_view line) {
      constexpr std::string_view llvm = "LLVM version: ";
      constexpr std::string_view host = "host: ";
      if (line.starts_with(host)) info.host = common::trim_unicode(line.substr(host.size()));
      if (!line.starts_with(llvm)) return;
      line.remove_prefix(llvm.size());
      std::string major(line.substr(0, line.find('.')));
      if (!major.empty() && major.find_first_not_of("0123456789") == std::string::npos) {
        info.llvm_major = major;
      }
    });
  } catch (const common::Error&) {
  }
  return info;
}

// cargo-llvm-cov reads profiles with the llvm-cov and llvm-profdata that LLVM_COV and
// LLVM_PROFDATA name, else with rustup's llvm-tools component, which may not be installed.
// Point them at the tools of rustc's own LLVM release unless the user already chose.
void set_llvm_tools(common::AdapterRequest& work, const RustcInfo& rustc) {
  auto chosen = [&](const char* name) {
    return work.env.count(name) || common::env::get(name).has_value();
  };
  const std::string& major = rustc.llvm_major;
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

// A member of a cargo workspace as `cargo metadata --no-deps` describes it: whether it has a
// target with documentation tests that may hold any, and those targets' crate names (the
// names of cargo's "Doc-tests" lines).
struct MemberInfo {
  bool doc_tests = false;
  std::vector<std::string> doc_crates;
};

// A cargo workspace: its root directory, its members by name, and their names by package id.
struct WorkspaceInfo {
  stdfs::path root;
  std::map<std::string, MemberInfo> members;
  std::map<std::string, std::string> names;

  std::vector<std::string> others(const std::string& package) const {
    std::vector<std::string> names;
    for (const auto& [name, member] : members) {
      if (name != package) names.push_back(name);
    }
    return names;
  }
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
    info.root = meta.at("workspace_root").get<std::string>();
    for (const auto& package : meta.at("packages")) {
      if (std::find(members.begin(), members.end(), package.at("id").get<std::string>()) ==
          members.end()) {
        continue;
      }
      const std::string name = package.at("name").get<std::string>();
      info.names.emplace(package.at("id").get<std::string>(), name);
      MemberInfo& member = info.members[name];
      for (const auto& target : package.at("targets")) {
        if (!target.value("doctest", false)) continue;
        std::string crate = target.at("name").get<std::string>();
        std::replace(crate.begin(), crate.end(), '-', '_');
        member.doc_crates.push_back(std::move(crate));
        // A target rustdoc tests whose sources hold no documentation test needs no step.
        if (member.doc_tests) continue;
        stdfs::path source(target.at("src_path").get<std::string>());
        member.doc_tests = may_hold_doc_tests(source.parent_path());
      }
    }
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
  /// The step ran through cargo-llvm-cov.
  bool llvm_cov = false;
  /// cargo's line for a test binary that failed without a failed test to show for it.
  std::optional<std::string> binary_failed;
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

size_t failed_count(const std::vector<common::TestResult>& tests);

// The response of a package from its steps' results, the coverage aside.
common::AdapterResponse respond(std::vector<StepResult>& steps) {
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
    if (step.status == 0 && failed == 0 && !step.binary_failed) continue;
    response.success = false;
    if (!response.diagnostics.empty()) continue;  // the first failing step says why
    size_t all_failed = failed_count(response.tests);
    std::string what;
    if (all_failed > 0) {
      what = fmt::format("{} of {} tests failed", all_failed, response.tests.size());
    } else if (step.binary_failed) {
      what = *step.binary_failed;
    } else {
      what = first_error(step.log);
      if (what.empty()) what = "cargo test failed";
    }
    // cargo-llvm-cov's --ignore-run-fail exits 0 after failing tests: only a status that
    // says something is named.
    std::string exited = step.status == 0
                             ? std::string()
                             : fmt::format("; {} exited with status {}",
                                           step.llvm_cov ? "cargo llvm-cov" : "cargo", step.status);
    response.diagnostics.push_back(fmt::format(
        "{}{}; see {}", what, exited, path_text(failed > 0 ? step.stdout_log : step.stderr_log)));
  }
  for (std::string& warning : warnings) response.diagnostics.push_back(std::move(warning));
  return response;
}

size_t failed_count(const std::vector<common::TestResult>& tests) {
  return static_cast<size_t>(std::count_if(tests.begin(), tests.end(), [](const auto& test) {
    return test.status == common::TestStatus::Failed;
  }));
}

// `text` with every character that a regular expression reads as an operator escaped.
std::string regex_escape(std::string_view text) {
  std::string escaped;
  for (char c : text) {
    if (std::string_view("\\^$.|?*+()[]{}-").find(c) != std::string_view::npos) escaped += '\\';
    escaped += c;
  }
  return escaped;
}

// Adds the phase's test targets and the test binaries' arguments. The unit phase runs what
// cargo test runs by default: the tests of the library, the binaries and the test targets
// (and, without cargo-llvm-cov, the documentation tests); the integration phase the ignored
// tests of the test targets, one at a time.
void add_phase_args(const common::AdapterRequest& work, std::vector<std::string>& args) {
  const bool unit = work.phase == "unit";
  if (!unit) args.insert(args.end(), {"--test", "*"});
  args.push_back("--");
  if (!unit) args.insert(args.end(), {"--ignored", "--test-threads=1"});
  args.insert(args.end(), work.args.begin(), work.args.end());
  args.insert(args.end(), {"--format", "pretty", "--color", "never"});
}

// ---- one cargo step for the packages of a workspace --------------------------------------
//
// One adapter run answers the packages of a phase that the phase loop hands to it together.
// Those of one workspace share one cargo invocation, which keeps its files in a directory of
// the run; each package then takes its own part of it: the tests of its test binaries (which
// cargo's build messages name the package of; with coverage, a runner script records it as
// cargo starts them), and the coverage of the profiles those binaries wrote, which the same
// script sends to the package's own directory.

// What one shared step left: its logs and statuses, which package each test binary and
// documentation crate belongs to, and the binaries that ran.
struct SharedRun {
  std::vector<std::string> packages;
  int status = 0;
  std::string out;
  std::string log;
  std::optional<int> doc_status;
  std::string doc_out;
  std::string doc_log;
  stdfs::path workspace_root;
  std::map<std::string, std::string> crates;    // documentation crate → package
  std::map<std::string, std::string> binaries;  // binary file name → package
  std::vector<std::string> objects;             // every binary's path, in run order
  // Without coverage: each test binary cargo built, as its messages name it (path, package id).
  std::vector<std::pair<std::string, std::string>> built;
};

// The requests of one workspace that share a step (their places among the run's requests, in
// the order given) and the directory the step keeps its files in.
struct Batch {
  std::vector<size_t> members;
  stdfs::path dir;
};

// A package name cargo accepts, which is also a plain file name.
bool plain_package_name(std::string_view name) {
  return !name.empty() && name.find_first_not_of(
                              "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                              "0123456789-_") == std::string_view::npos;
}

uint32_t fnv1a32(std::string_view text) {
  uint32_t hash = 2166136261u;  // the same in every run and build
  for (unsigned char c : text) hash = (hash ^ c) * 16777619u;
  return hash;
}

// The variable that gives cargo a runner for the host's test binaries.
std::string runner_variable(std::string_view host) {
  std::string name = "CARGO_TARGET_";
  for (char c : host) {
    name += (c == '-' || c == '.') ? '_'
                                   : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  return name + "_RUNNER";
}

std::optional<std::string> env_of(const common::AdapterRequest& work, const std::string& name) {
  auto found = work.env.find(name);
  if (found != work.env.end()) return found->second;
  return common::env::get(name);
}

// The requests among `open` that share a step, by workspace and test arguments: those run on
// the host with a plain name that no other of them has, in a workspace with another of them.
// The first request names the directory for shared steps; without one nothing is shared.
std::vector<Batch> shared_batches(const std::vector<common::AdapterRequest>& works,
                                  const std::vector<size_t>& open, bool llvm_cov) {
  std::vector<Batch> batches;
  auto shared_dir = works.front().env.find(std::string(kCargoBatchDirEnv));
  if (shared_dir == works.front().env.end() || shared_dir->second.empty()) return batches;
  std::map<std::pair<stdfs::path, std::vector<std::string>>, std::vector<size_t>> together;
  for (size_t i : open) {
    const common::AdapterRequest& work = works[i];
    if (work.execution != common::ExecutionMode::Local || !plain_package_name(work.package)) {
      continue;
    }
    together[{workspace_dir(work), work.args}].push_back(i);
  }
  for (auto& [shared, members] : together) {
    std::vector<std::string> names;
    for (size_t i : members) names.push_back(works[i].package);
    std::sort(names.begin(), names.end());
    if (names.size() < 2 || std::adjacent_find(names.begin(), names.end()) != names.end()) continue;
    const common::AdapterRequest& first = works[members.front()];
    std::string key = fmt::format("{}\n{}\n{}\n", path_text(shared.first), first.phase, llvm_cov);
    for (const std::string& name : names) key += name + ",";
    for (const std::string& arg : shared.second) key += "\n" + arg;
    Batch batch;
    batch.dir = stdfs::path(shared_dir->second) /
                fmt::format("{}-{:08x}", dir_name(first.phase, "phase"), fnv1a32(key));
    // The runner's path goes to cargo, which splits it at blanks.
    if (path_text(batch.dir).find_first_of(" \t\n") != std::string::npos) continue;
    batch.members = members;
    batches.push_back(std::move(batch));
  }
  return batches;
}

// The arguments of the shared step: `cargo_args` for several packages, with no report
// (each package's own is made from its own profiles).
std::vector<std::string> shared_args(const common::AdapterRequest& work,
                                     const std::vector<std::string>& packages, bool llvm_cov) {
  std::vector<std::string> args;
  if (llvm_cov) args.push_back("llvm-cov");
  args.insert(args.end(), {"test", "--manifest-path", path_text(work.manifest)});
  for (const std::string& package : packages) args.insert(args.end(), {"--package", package});
  if (llvm_cov) {
    args.insert(args.end(), {"--no-report", "--ignore-run-fail"});
  } else {
    // cargo's messages name each test binary's package; its diagnostics stay text on stderr.
    args.insert(args.end(), {"--no-fail-fast", "--message-format=json-render-diagnostics"});
  }
  add_phase_args(work, args);
  return args;
}

std::string read_text(const stdfs::path& path) {
  std::error_code ec;
  if (!stdfs::is_regular_file(path, ec)) return {};
  return common::fs::utf8_lossy(common::fs::read_bytes(path));
}

// The tools the step's exports use, given to every package of the batch; false when there
// are none.
bool share_llvm_tools(std::vector<common::AdapterRequest>& works, const Batch& batch,
                      const RustcInfo& rustc) {
  common::AdapterRequest& first = works[batch.members.front()];
  if (!(env_of(first, "LLVM_COV") && env_of(first, "LLVM_PROFDATA"))) set_llvm_tools(first, rustc);
  std::optional<std::string> cov = env_of(first, "LLVM_COV");
  std::optional<std::string> profdata = env_of(first, "LLVM_PROFDATA");
  if (!cov || !profdata) return false;
  for (size_t i : batch.members) {
    works[i].env.insert_or_assign("LLVM_COV", *cov);
    works[i].env.insert_or_assign("LLVM_PROFDATA", *profdata);
  }
  return true;
}

// Writes the runner script that cargo starts each test binary of the step through, which
// starts it through the user's own runner when there is one. The directories of the packages'
// profiles are made here, once, rather than by the script for every test binary.
stdfs::path write_runner(const Batch& batch, const std::vector<std::string>& packages,
                         const std::optional<TestRunner>& chained) {
  std::error_code ec;
  for (const std::string& package : packages) {
    common::fs::create_dirs(batch.dir / "profiles" / package);
  }
  stdfs::path runner = batch.dir / "runner";
  common::fs::write_file(runner, runner_script(chained));
  stdfs::permissions(runner, stdfs::perms::owner_all, stdfs::perm_options::replace, ec);
  if (ec) throw common::Error(common::os_error_text(ec)).context("chmod " + path_text(runner));
  return runner;
}

// Takes cargo's messages off the front of the step's standard output, which they come before
// the tests' own lines in (cargo builds everything before it runs a test): each test binary
// built, with its package's id. The tests' lines are left as cargo test prints them.
void take_build_messages(SharedRun& run) {
  size_t at = 0;
  while (at < run.out.size() && run.out.compare(at, 11, "{\"reason\":\"") == 0) {
    size_t end = run.out.find('\n', at);
    if (end == std::string::npos) end = run.out.size();
    nlohmann::json message = nlohmann::json::parse(run.out.begin() + at, run.out.begin() + end,
                                                   nullptr, false);
    at = std::min(end + 1, run.out.size());
    if (message.is_discarded()) continue;
    const std::string reason = message.value("reason", "");
    if (reason == "build-finished") break;
    const auto executable = message.find("executable");
    const auto profile = message.find("profile");
    if (reason != "compiler-artifact" || executable == message.end() ||
        !executable->is_string() || profile == message.end() || !profile->is_object() ||
        !profile->value("test", false)) {
      continue;
    }
    run.built.emplace_back(executable->get<std::string>(), message.value("package_id", ""));
  }
  run.out.erase(0, at);
}

// Runs the documentation tests of the step's packages that may hold any, without coverage:
// cargo-llvm-cov measures them only on a nightly toolchain. They build into the target
// directory of runs without coverage.
void run_shared_doc_tests(const common::AdapterRequest& base, const WorkspaceInfo& workspace,
                          SharedRun& run) {
  std::vector<std::string> args = {"test", "--manifest-path", path_text(base.manifest)};
  bool any = false;
  for (const std::string& name : run.packages) {
    if (!workspace.members.at(name).doc_tests) continue;
    args.insert(args.end(), {"--package", name});
    any = true;
  }
  if (!any) return;
  args.insert(args.end(), {"--no-fail-fast", "--doc", "--"});
  args.insert(args.end(), base.args.begin(), base.args.end());
  args.insert(args.end(), {"--format", "pretty", "--color", "never"});
  run.doc_status = process::run_status(base, "cargo", args, "doctests");
  run.doc_out = read_text(base.output / "doctests.stdout");
  run.doc_log = read_text(base.output / "doctests.stderr");
}

// Which package each documentation crate and each test binary of the step belongs to, and
// the binaries that ran: as cargo's build messages name them without coverage, as the runner
// script recorded them with it.
void read_owners(const Batch& batch, const WorkspaceInfo& workspace, SharedRun& run) {
  for (const auto& [name, member] : workspace.members) {
    for (const std::string& crate : member.doc_crates) run.crates.try_emplace(crate, name);
  }
  for (const auto& [path, id] : run.built) {
    auto name = workspace.names.find(id);
    if (name == workspace.names.end()) continue;
    std::string file = path_text(stdfs::path(path).filename());
    if (run.binaries.emplace(file, name->second).second) run.objects.push_back(path);
  }
  common::for_each_line(read_text(batch.dir / "binaries"), [&](std::string_view line) {
    size_t tab = line.find('\t');
    if (tab == std::string_view::npos) return;
    std::string path(line.substr(tab + 1));
    std::string file = path_text(stdfs::path(path).filename());
    if (run.binaries.emplace(file, std::string(line.substr(0, tab))).second) {
      run.objects.push_back(path);
    }
  });
}

// The directory a Rust tool keeps its files in: `variable` when set, else `dot` in the home
// directory.
stdfs::path rust_tool_home(const common::AdapterRequest& work, const char* variable,
                           const char* dot) {
  if (auto set = env_of(work, variable); set && !set->empty()) return stdfs::path(*set);
  return stdfs::path(env_of(work, "HOME").value_or("/")) / dot;
}

// The directory cargo keeps its own configuration in.
stdfs::path cargo_home(const common::AdapterRequest& work) {
  return rust_tool_home(work, "CARGO_HOME", ".cargo");
}

// The request the shared step's cargo runs with: the first package's, in the workspace's root,
// with its logs in the step's directory.
common::AdapterRequest base_request(const std::vector<common::AdapterRequest>& works,
                                    const Batch& batch, const stdfs::path& root) {
  common::AdapterRequest base = works[batch.members.front()];
  base.output = batch.dir;
  base.cwd = root;
  base.manifest = root / "Cargo.toml";
  return base;
}

// Runs the step's cargo over `packages` with `step`, which the step's directory, made afresh,
// is for; its logs stay there.
SharedRun cargo_step(const common::AdapterRequest& step, const Batch& batch,
                     const stdfs::path& root, std::vector<std::string> packages, bool llvm_cov) {
  SharedRun run;
  run.packages = std::move(packages);
  run.workspace_root = root;
  run.status =
      process::run_status(step, "cargo", shared_args(step, run.packages, llvm_cov), "tests");
  run.out = read_text(batch.dir / "tests.stdout");
  run.log = read_text(batch.dir / "tests.stderr");
  if (!llvm_cov) take_build_messages(run);
  return run;
}

// The step's directory, emptied of what an earlier step left.
void fresh_step_dir(const Batch& batch) {
  std::error_code ec;
  stdfs::remove_all(batch.dir, ec);
  common::fs::create_dirs(batch.dir);
}

// The test step of a shared run over `packages`: cargo's run in the workspace's root, where
// users run `cargo test --workspace`. With coverage, a runner script, which starts each test
// binary through the user's own runner, keeps each package's profiles apart and records which
// binary is whose; without, cargo's messages tell that and cargo starts the user's runner
// itself. Nothing when the step cannot be run (no host triple, a runner of the user's that
// cannot be told, no LLVM tools).
std::optional<SharedRun> run_test_step(std::vector<common::AdapterRequest>& works,
                                       const Batch& batch, bool llvm_cov, const stdfs::path& root,
                                       std::vector<std::string> packages, const RustcInfo& rustc) {
  if (!llvm_cov) {
    fresh_step_dir(batch);
    return cargo_step(base_request(works, batch, root), batch, root, std::move(packages), false);
  }
  const common::AdapterRequest& first = works[batch.members.front()];
  if (rustc.host.empty()) return std::nullopt;
  const std::string runner_var = runner_variable(rustc.host);
  HostRunner user = host_runner(root, cargo_home(first), rustc.host, env_of(first, runner_var),
                                [&](const std::string& expression) {
                                  return rustc_cfg_holds(expression, root, batch.dir / "cfg");
                                });
  if (!user.known) return std::nullopt;
  if (!share_llvm_tools(works, batch, rustc)) return std::nullopt;
  fresh_step_dir(batch);
  common::AdapterRequest step = base_request(works, batch, root);
  step.env.insert_or_assign(runner_var, path_text(write_runner(batch, packages, user.runner)));
  step.env.insert_or_assign("TOLVEX_TEST_CARGO_SHARED", path_text(batch.dir));
  return cargo_step(step, batch, root, std::move(packages), true);
}

// Runs the shared step of `batch` (and, with cargo-llvm-cov, the documentation tests of its
// packages); nothing when it cannot serve them. Only the members of the workspace as cargo
// reads it take part: a crate its manifest excludes is a workspace of its own. cargo is asked
// for the members while the tests run, which they seldom change: a step that named a package
// outside them ran nothing, and runs again without it; so does a step whose runner was meant
// for another host than rustc's.
std::optional<SharedRun> run_shared(std::vector<common::AdapterRequest>& works, const Batch& batch,
                                    bool llvm_cov) {
  const stdfs::path root = workspace_dir(works[batch.members.front()]);
  std::vector<std::string> named;
  for (size_t i : batch.members) named.push_back(works[i].package);
  const common::AdapterRequest probe = base_request(works, batch, root);
  std::optional<SharedRun> run;
  std::optional<WorkspaceInfo> workspace;
  // With coverage rustc is asked for the host triple beside the step, which starts with the
  // triple rustc named to the last step in the same target directory, else with that of this
  // program's own build (rustc's own nearly everywhere); only where rustc's LLVM release is to
  // choose the LLVM tools is it asked first. Without coverage the step needs no host triple:
  // cargo starts the user's runner itself.
  const common::AdapterRequest& first = works[batch.members.front()];
  const bool tools_chosen = env_of(first, "LLVM_COV") && env_of(first, "LLVM_PROFDATA");
  const stdfs::path target_dir(env_of(first, "CARGO_TARGET_DIR").value_or(""));
  const std::string kept =
      target_dir.empty() || !llvm_cov ? std::string() : kept_host(target_dir);
  RustcInfo rustc;
  RustcInfo guessed;
  guessed.host = kept.empty() ? built_host() : kept;
  const bool guess = llvm_cov && !guessed.host.empty() && tools_chosen;
  if (llvm_cov && !guess) rustc = rustc_info(root);
  common::parallel::in_parallel(guess ? 3 : 2, [&](size_t job) {
    if (job == 0) {
      run = run_test_step(works, batch, llvm_cov, root, named, guess ? guessed : rustc);
    } else if (job == 1) {
      workspace = workspace_info(probe);
    } else {
      rustc = rustc_info(root);
    }
  });
  if (!workspace || (llvm_cov && rustc.host.empty())) return std::nullopt;
  if (llvm_cov && !target_dir.empty() && rustc.host != kept) keep_host(target_dir, rustc.host);
  std::vector<std::string> members;
  for (const std::string& name : named) {
    if (workspace->members.count(name)) members.push_back(name);
  }
  if (members.empty()) return std::nullopt;
  // A step that named a package outside the workspace, or gave its runner to another host,
  // runs again.
  if (members != named || (guess && rustc.host != guessed.host)) {
    run = run_test_step(works, batch, llvm_cov, root, members, rustc);
  }
  if (!run) return std::nullopt;
  if (llvm_cov && works[batch.members.front()].phase == "unit") {
    run_shared_doc_tests(base_request(works, batch, root), *workspace, *run);
  }
  read_owners(batch, *workspace, *run);
  return run;
}

// The failure cargo names for a test binary of `package` ("error: test failed, to rerun pass
// `-p alpha --lib`", or one entry of its list of failed targets).
std::optional<std::string> package_binary_failure(std::string_view log,
                                                  const std::string& package) {
  std::optional<std::string> found;
  const std::string with_target = fmt::format("`-p {} ", package);
  const std::string alone = fmt::format("`-p {}`", package);
  common::for_each_line(log, [&](std::string_view line) {
    if (found) return;
    if (line.find(with_target) == std::string_view::npos &&
        line.find(alone) == std::string_view::npos) {
      return;
    }
    std::string text = common::strip_terminal_controls(common::trim_unicode(line));
    found = text.starts_with("error") ? text : "error: test failed: " + text;
  });
  return found;
}

// The tests of `package` among a shared step's, with their targets; nothing when a test binary
// cannot be told (a status line that does not match its block, a binary no package ran).
std::optional<StepResult> package_part(const common::AdapterRequest& work, const SharedRun& shared,
                                       std::string_view out, const std::string& log, int status,
                                       const std::string& label) {
  RustTestRun run = rust_test_run(out);
  std::vector<CargoTestBinary> binaries = cargo_test_binaries(log);
  if (binaries.size() != run.binary_count) return std::nullopt;
  std::vector<const std::string*> owners;
  for (const CargoTestBinary& binary : binaries) {
    const auto& by = binary.file.empty() ? shared.crates : shared.binaries;
    auto owner = by.find(binary.file.empty() ? binary.doc_crate : binary.file);
    if (owner == by.end()) return std::nullopt;
    owners.push_back(&owner->second);
  }
  StepResult step;
  for (size_t i = 0; i < run.tests.size(); ++i) {
    const size_t binary = run.binaries[i];
    if (*owners[binary] != work.package) continue;
    step.qualified.push_back(fmt::format("{}::{}", binaries[binary].target, run.tests[i].name));
    step.tests.push_back(std::move(run.tests[i]));
  }
  step.log = log;
  step.binary_failed = package_binary_failure(log, work.package);
  step.stdout_log = work.output / (label + ".stdout");
  step.stderr_log = work.output / (label + ".stderr");
  if (failed_count(step.tests) > 0 || step.binary_failed) step.status = status;
  return step;
}

// Whether cargo stopped before it ran the tests: a package did not build.
bool build_failed(const SharedRun& shared, bool llvm_cov) {
  if (shared.status == 0) return false;
  if (llvm_cov) return true;  // cargo-llvm-cov keeps a failed test's status at 0
  // Without cargo-llvm-cov a failed test fails the step too: cargo did not build when it says
  // so, or when it ran no test binary at all.
  bool compile_error = false;
  bool ran = false;
  common::for_each_line(shared.log, [&](std::string_view line) {
    compile_error = compile_error || line.starts_with("error: could not compile");
    std::string_view status = common::trim_unicode(line);
    ran = ran || status.starts_with("Running ") || status.starts_with("Doc-tests ");
  });
  return compile_error || !ran;
}

// The package's LCOV report from the profiles of its own test binaries, measured over every
// binary of the step with cargo-llvm-cov's own exclusions; false when it has none.
bool export_coverage(const common::AdapterRequest& work, const Batch& batch,
                     const SharedRun& shared, const stdfs::path& lcov) {
  std::vector<std::string> profiles;
  std::error_code ec;
  stdfs::directory_iterator it(batch.dir / "profiles" / work.package, ec);
  for (stdfs::directory_iterator end; !ec && it != end; it.increment(ec)) {
    if (it->path().extension() == ".profraw") profiles.push_back(path_text(it->path()));
  }
  if (profiles.empty() || shared.objects.empty()) return false;
  std::sort(profiles.begin(), profiles.end());
  const stdfs::path profdata = work.output / "coverage.profdata";
  std::vector<std::string> merge = {"merge", "-sparse", "-o", path_text(profdata)};
  merge.insert(merge.end(), profiles.begin(), profiles.end());
  if (process::run_status(work, *env_of(work, "LLVM_PROFDATA"), merge, "profdata") != 0) {
    return false;
  }
  const std::string root = regex_escape(path_text(shared.workspace_root));
  const std::string ignore = fmt::format(
      "/rustc/([0-9a-f]+|[0-9]+\\.[0-9]+\\.[0-9]+)/|^{}(/.*)?/((tests|examples|benches)/|"
      "(tests\\.rs|[0-9a-zA-Z_-]+[_-]tests\\.rs)$)|^{}($|/)|^{}/(registry|git)/|^{}/toolchains($|/"
      ")",
      root, regex_escape(*env_of(work, "CARGO_TARGET_DIR")),
      regex_escape(path_text(cargo_home(work))),
      regex_escape(path_text(rust_tool_home(work, "RUSTUP_HOME", ".rustup"))));
  std::vector<std::string> report = {"export", "-format=lcov",
                                     "-instr-profile=" + path_text(profdata),
                                     "-ignore-filename-regex=" + ignore};
  for (const std::string& object : shared.objects) {
    if (common::fs::is_file(object)) report.insert(report.end(), {"-object", object});
  }
  int status = process::run_status(work, *env_of(work, "LLVM_COV"), report, "coverage-export");
  stdfs::remove(profdata, ec);
  if (status != 0) return false;
  stdfs::rename(work.output / "coverage-export.stdout", lcov, ec);
  return !ec;
}

// The warnings every answer carries: coverage that could not be measured, a unit phase that
// ran no test.
void finish_response(const common::AdapterRequest& work, bool llvm_cov,
                     common::AdapterResponse& response) {
  if (work.coverage && !llvm_cov) {
    response.diagnostics.push_back("cargo-llvm-cov unavailable; coverage was not measured");
  }
  if (work.phase == "unit" && response.tests.empty() && response.success) {
    response.diagnostics.push_back(
        "no unit test ran: the package's library, binaries and test targets hold no test");
  }
}

// The package's response from the shared step, with the copies of the step's logs that its
// results point at; nothing when the step cannot tell its test binaries apart. Its coverage
// is exported later, beside the other packages'.
std::optional<common::AdapterResponse> shared_response(const common::AdapterRequest& work,
                                                       const SharedRun& shared, bool llvm_cov) {
  std::optional<StepResult> tests =
      package_part(work, shared, shared.out, shared.log, shared.status, "tests");
  if (!tests) return std::nullopt;
  tests->llvm_cov = llvm_cov;
  std::optional<StepResult> docs;
  if (shared.doc_status) {
    docs =
        package_part(work, shared, shared.doc_out, shared.doc_log, *shared.doc_status, "doctests");
    if (!docs) return std::nullopt;
  }
  std::vector<StepResult> steps;
  for (std::optional<StepResult>* step : {&tests, &docs}) {
    if (!*step || (step == &docs && docs->tests.empty() && !docs->binary_failed)) continue;
    common::fs::write_file((*step)->stdout_log, step == &docs ? shared.doc_out : shared.out);
    common::fs::write_file((*step)->stderr_log, (*step)->log);
    steps.push_back(std::move(**step));
  }
  return respond(steps);
}

// What the run's requests have come to: each one's answer once it has one, and whether it is
// to run on its own as the only package that builds (another package of its step did not).
struct Answers {
  std::vector<std::optional<common::AdapterResponse>> responses;
  std::vector<bool> alone;

  std::vector<size_t> open() const {
    std::vector<size_t> left;
    for (size_t i = 0; i < responses.size(); ++i) {
      if (!responses[i]) left.push_back(i);
    }
    return left;
  }
};

// Answers the packages of `batch` from one shared step, each exporting its coverage beside the
// others; those the step cannot serve are left open, to run on their own. An error of the step
// is the answer of every package in it.
void answer_batch(std::vector<common::AdapterRequest>& works, const Batch& batch, bool llvm_cov,
                  Answers& answers) {
  std::optional<SharedRun> shared;
  try {
    shared = run_shared(works, batch, llvm_cov);
  } catch (const std::exception&) {
    for (size_t i : batch.members) answers.responses[i] = error_response(common::current_error());
    return;
  }
  if (!shared) return;
  if (build_failed(*shared, llvm_cov)) {
    for (size_t i : batch.members) answers.alone[i] = true;
    return;
  }
  std::vector<size_t> stepped;
  for (size_t i : batch.members) {
    if (std::find(shared->packages.begin(), shared->packages.end(), works[i].package) !=
        shared->packages.end()) {
      stepped.push_back(i);
    }
  }
  // Each package's answer reads the step's whole output and writes its own logs.
  std::vector<char> answered(stepped.size(), 0);
  common::parallel::in_parallel(stepped.size(), [&](size_t k) {
    const size_t i = stepped[k];
    try {
      answers.responses[i] = shared_response(works[i], *shared, llvm_cov);
      answered[k] = answers.responses[i].has_value();
    } catch (const std::exception&) {
      answers.responses[i] = error_response(common::current_error());
    }
  });
  std::vector<size_t> served;
  for (size_t k = 0; k < stepped.size(); ++k) {
    if (answered[k]) served.push_back(stepped[k]);
  }
  // Without coverage there is nothing to export: no threads for it.
  common::parallel::in_parallel(llvm_cov ? served.size() : 0, [&](size_t k) {
    const common::AdapterRequest& work = works[served[k]];
    common::AdapterResponse& response = *answers.responses[served[k]];
    const stdfs::path lcov = work.output / "coverage.lcov";
    try {
      if (export_coverage(work, batch, *shared, lcov) && keep_package_sources(work, lcov)) {
        response.coverage.push_back(lcov);
      }
    } catch (const std::exception&) {
      response = error_response(common::current_error());
    }
  });
  for (size_t i : served) finish_response(works[i], llvm_cov, *answers.responses[i]);
}

// The package's response from cargo steps of its own. With `alone` (another package of the
// workspace does not build), its report covers only what building the package itself builds.
common::AdapterResponse own_response(common::AdapterRequest& work, bool llvm_cov,
                                     const stdfs::path& lcov, bool alone) {
  const bool unit = work.phase == "unit";
  std::optional<WorkspaceInfo> workspace;
  if (llvm_cov && work.execution == common::ExecutionMode::Local) workspace = workspace_info(work);
  if (workspace && !workspace->members.count(work.package)) workspace.reset();
  std::optional<std::vector<std::string>> others;
  if (workspace && !alone) others = workspace->others(work.package);
  std::vector<std::string> args = cargo_args(work, llvm_cov, others);
  if (llvm_cov && work.execution == common::ExecutionMode::Local &&
      !(env_of(work, "LLVM_COV") && env_of(work, "LLVM_PROFDATA"))) {
    set_llvm_tools(work, rustc_info(work.cwd));
  }
  if (llvm_cov)
    remove_old_profiles(stdfs::path(work.env.at("CARGO_TARGET_DIR")) / "llvm-cov-target");

  std::vector<StepResult> steps;
  steps.push_back(run_step(work, args, "tests"));
  StepResult& tests = steps.front();
  tests.llvm_cov = llvm_cov;
  if (llvm_cov) tests.binary_failed = run_failure(tests.log);
  bool built = tests.status == 0 || !tests.tests.empty();
  bool doc_tests = workspace && workspace->members.at(work.package).doc_tests;
  if (llvm_cov && unit && doc_tests && built) {
    steps.push_back(run_step(work, cargo_doc_args(work), "doctests"));
  }
  common::AdapterResponse response = respond(steps);

  if (common::fs::is_file(lcov)) {
    // An empty report (a package whose code holds nothing to measure) is no coverage.
    bool measured = others ? keep_package_sources(work, lcov) : has_measured_source(lcov);
    if (measured) response.coverage.push_back(lcov);
  } else if (llvm_cov) {
    response.diagnostics.push_back(fmt::format("cargo-llvm-cov wrote no coverage report; see {}",
                                               path_text(steps.front().stderr_log)));
  }
  return response;
}

// Readies a request for its cargo steps: whether they run through cargo-llvm-cov, the
// workspace's shared target directory, and no report of an earlier run left for this one.
bool prepare(common::AdapterRequest& work) {
  bool llvm_cov = use_llvm_cov(work);
  cargo_args(work, llvm_cov, std::nullopt);  // refuses any other phase before a tool starts
  work.env.insert_or_assign("CARGO_TARGET_DIR", path_text(cargo_target_dir(work)));
  stdfs::path lcov = work.output / "coverage.lcov";
  std::error_code ec;
  stdfs::remove(lcov, ec);
  if (ec) throw common::Error(common::os_error_text(ec)).context("remove " + path_text(lcov));
  return llvm_cov;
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
  add_phase_args(work, args);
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

std::vector<common::AdapterResponse> cargo_each(std::vector<common::AdapterRequest> works) {
  // The answers are read and written on all cores once cargo is done.
  common::parallel::warm_up(false);
  Answers answers;
  answers.responses.resize(works.size());
  answers.alone.resize(works.size());
  std::vector<bool> llvm_cov(works.size());
  for (size_t i = 0; i < works.size(); ++i) {
    try {
      llvm_cov[i] = prepare(works[i]);
    } catch (const std::exception&) {
      answers.responses[i] = error_response(common::current_error());
    }
  }
  for (bool measured : {false, true}) {
    std::vector<size_t> open;
    for (size_t i : answers.open()) {
      if (llvm_cov[i] == measured) open.push_back(i);
    }
    for (const Batch& batch : shared_batches(works, open, measured)) {
      answer_batch(works, batch, measured, answers);
    }
  }
  for (size_t i : answers.open()) {
    try {
      common::AdapterResponse response =
          own_response(works[i], llvm_cov[i], works[i].output / "coverage.lcov", answers.alone[i]);
      finish_response(works[i], llvm_cov[i], response);
      answers.responses[i] = std::move(response);
    } catch (const std::exception&) {
      answers.responses[i] = error_response(common::current_error());
    }
  }
  std::vector<common::AdapterResponse> responses;
  for (std::optional<common::AdapterResponse>& response : answers.responses) {
    responses.push_back(std::move(*response));
  }
  return responses;
}

common::AdapterResponse cargo(common::AdapterRequest work) {
  bool llvm_cov = prepare(work);
  common::AdapterResponse response =
      own_response(work, llvm_cov, work.output / "coverage.lcov", false);
  finish_response(work, llvm_cov, response);
  return response;
}

}  // namespace tolvex::adapters::builtins
