#include "tool/adapters/cargo.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <system_error>

#include "common/env.hpp"
#include "common/error.hpp"
#include "common/fs.hpp"
#include "common/lines.hpp"
#include "common/subprocess.hpp"
#include "common/unicode.hpp"
#include "tool/adapters/builtins.hpp"
#include "tool/adapters/formats.hpp"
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

// The first line of cargo's standard error that reports an error.
std::string first_error(std::string_view log) {
  std::string found;
  common::for_each_line(log, [&](std::string_view line) {
    if (found.empty() && line.starts_with("error")) {
      found = common::strip_terminal_controls(line);
    }
  });
  if (found.size() > 300) found = found.substr(0, 297) + "...";
  return found;
}

bool has_integration_tests(const common::AdapterRequest& work) {
  try {
    return !files(work.manifest.parent_path() / "tests", "rs").empty();
  } catch (const common::Error&) {
    return false;
  }
}

}  // namespace

std::vector<std::string> cargo_args(const common::AdapterRequest& work, bool llvm_cov) {
  bool unit = work.phase == "unit";
  if (!unit && work.phase != "integration") {
    throw common::Error("Cargo adapter supports unit and integration phases");
  }
  std::vector<std::string> args;
  if (llvm_cov) args.push_back("llvm-cov");
  args.insert(args.end(),
              {"test", "--manifest-path", path_text(work.manifest), "--package", work.package});
  if (llvm_cov) {
    // Every test binary runs and the report is written also when a test fails.
    args.insert(args.end(), {"--lcov", "--output-path", path_text(work.output / "coverage.lcov"),
                             "--ignore-run-fail"});
  } else {
    args.push_back("--no-fail-fast");
  }
  if (unit) {
    args.push_back("--lib");
  } else {
    args.insert(args.end(), {"--test", "*"});
  }
  args.push_back("--");
  if (!unit) args.insert(args.end(), {"--ignored", "--test-threads=1"});
  args.insert(args.end(), work.args.begin(), work.args.end());
  args.insert(args.end(), {"--format", "pretty", "--color", "never"});
  return args;
}

common::AdapterResponse cargo(common::AdapterRequest work) {
  bool llvm_cov = false;
  if (work.coverage) {
    if (work.execution == common::ExecutionMode::Container) {
      llvm_cov = true;
    } else if (llvm_cov_available()) {
      llvm_cov = true;
    } else if (work.strict) {
      throw common::Error("cargo-llvm-cov is required for coverage");
    }
  }
  std::vector<std::string> args = cargo_args(work, llvm_cov);
  work.env.insert_or_assign("CARGO_TARGET_DIR", path_text(build_dir(work)));
  if (llvm_cov && work.execution == common::ExecutionMode::Local) set_llvm_tools(work);
  stdfs::path lcov = work.output / "coverage.lcov";
  std::error_code ec;
  stdfs::remove(lcov, ec);  // an earlier run's report is never taken for this one's
  if (ec) throw common::Error(common::os_error_text(ec)).context("remove " + path_text(lcov));

  int status = process::run_status(work, "cargo", args, "tests");
  stdfs::path stdout_log = work.output / "tests.stdout";
  stdfs::path stderr_log = work.output / "tests.stderr";
  std::string text = common::fs::read_utf8(stdout_log);
  std::string log = read_log(stderr_log);

  RustTestRun run = rust_test_run(text);
  std::vector<std::string> targets = cargo_test_targets(log);
  std::vector<std::string> qualified(run.tests.size());
  if (targets.size() == run.binary_count) {
    for (size_t i = 0; i < run.tests.size(); ++i) {
      qualified[i] = fmt::format("{}::{}", targets[run.binaries[i]], run.tests[i].name);
    }
  }

  common::AdapterResponse response;
  response.protocol = common::PROTOCOL_VERSION;
  response.tests = std::move(run.tests);
  std::vector<std::string> warnings = make_names_unique(response.tests, qualified, "test target");
  size_t failed = static_cast<size_t>(
      std::count_if(response.tests.begin(), response.tests.end(),
                    [](const auto& test) { return test.status == common::TestStatus::Failed; }));
  std::optional<std::string> binary_failed = llvm_cov ? run_failure(log) : std::nullopt;
  response.success = status == 0 && failed == 0 && !binary_failed;
  if (!response.success) {
    std::string what;
    if (failed > 0) {
      what = fmt::format("{} of {} tests failed", failed, response.tests.size());
    } else if (binary_failed) {
      what = *binary_failed;
    } else {
      what = first_error(log);
      if (what.empty()) what = "cargo test failed";
    }
    response.diagnostics.push_back(fmt::format("{}; {} exited with status {}; see {}", what,
                                               llvm_cov ? "cargo llvm-cov" : "cargo", status,
                                               path_text(failed > 0 ? stdout_log : stderr_log)));
  }
  for (std::string& warning : warnings) response.diagnostics.push_back(std::move(warning));

  if (common::fs::is_file(lcov)) {
    response.coverage.push_back(lcov);
  } else if (llvm_cov) {
    response.diagnostics.push_back(
        fmt::format("cargo-llvm-cov wrote no coverage report; see {}", path_text(stderr_log)));
  }
  if (work.coverage && !llvm_cov) {
    response.diagnostics.push_back("cargo-llvm-cov unavailable; coverage was not measured");
  }
  if (work.phase == "unit" && response.tests.empty() && has_integration_tests(work)) {
    response.diagnostics.push_back(
        "no unit test ran; the tests under tests/ run in the integration phase, and only those "
        "marked #[ignore]");
  }
  return response;
}

}  // namespace tolvex::adapters::builtins
