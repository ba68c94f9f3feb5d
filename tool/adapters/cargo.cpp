#include "tool/adapters/cargo.hpp"

#include "common/error.hpp"
#include "common/fs.hpp"
#include "tool/adapters/formats.hpp"
#include "tool/adapters/process.hpp"
#include "tool/coverage.hpp"

namespace tolvex::adapters::builtins {

std::vector<std::string> cargo_args(const common::AdapterRequest& work, bool llvm_cov) {
  bool unit = work.phase == "unit";
  if (!unit && work.phase != "integration") {
    throw common::Error("Cargo adapter supports unit and integration phases");
  }
  std::vector<std::string> args;
  if (llvm_cov) args.push_back("llvm-cov");
  args.insert(args.end(), {"test", "--manifest-path", common::fs::path_text(work.manifest),
                           "--package", work.package});
  if (llvm_cov) {
    args.insert(args.end(),
                {"--lcov", "--output-path", common::fs::path_text(work.output / "coverage.lcov")});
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
  work.env.insert_or_assign("CARGO_TARGET_DIR", common::fs::path_text(work.output / "target"));
  bool ok = process::run(work, "cargo", args, "tests");

  std::string text = common::fs::read_utf8(work.output / "tests.stdout");
  common::AdapterResponse response;
  response.protocol = common::PROTOCOL_VERSION;
  response.success = ok;
  response.tests = rust_tests(text);
  std::filesystem::path lcov = work.output / "coverage.lcov";
  if (common::fs::is_file(lcov)) response.coverage.push_back(lcov);
  if (work.coverage && !llvm_cov) {
    response.diagnostics.push_back("cargo-llvm-cov unavailable; coverage was not measured");
  }
  return response;
}

}  // namespace tolvex::adapters::builtins
