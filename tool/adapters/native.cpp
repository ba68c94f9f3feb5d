#include "tool/adapters/native.hpp"

#include <system_error>

#include "common/error.hpp"
#include "common/fs.hpp"
#include "tool/adapters/formats.hpp"
#include "tool/adapters/process.hpp"

namespace tolvex::adapters::builtins {

namespace {

using common::fs::path_text;

void step(const common::AdapterRequest& work, const std::string& program,
          const std::vector<std::string>& args, const std::string& label, const char* failure) {
  if (!process::run(work, program, args, label)) throw common::Error(failure);
}

}  // namespace

common::AdapterResponse native(common::AdapterRequest work) {
  namespace stdfs = std::filesystem;
  const stdfs::path& out = work.output;
  stdfs::path build = out / "build";
  work.env.insert_or_assign("LLVM_PROFILE_FILE", path_text(out / "native-%p.profraw"));

  step(work, "cmake",
       {"-S", path_text(work.cwd), "-B", path_text(build), "-DCMAKE_BUILD_TYPE=Debug",
        "-DCMAKE_C_COMPILER=clang", "-DCMAKE_CXX_COMPILER=clang++",
        std::string("-DTOLVEX_TEST_COVERAGE=") + (work.coverage ? "ON" : "OFF")},
       "configure", "CMake configuration failed");
  step(work, "cmake", {"--build", path_text(build), "--parallel", "2"}, "build",
       "native build failed");
  std::vector<std::string> ctest = {"--test-dir",   path_text(build),
                                    "--output-on-failure", "--no-tests=error",
                                    "-L",           "^" + work.phase + "$",
                                    "--output-junit", path_text(out / "results.xml")};
  ctest.insert(ctest.end(), work.args.begin(), work.args.end());
  bool ok = process::run(work, "ctest", ctest, "tests");

  std::string xml = common::with_context(
      "CTest results missing", [&] { return common::fs::read_utf8(out / "results.xml"); });
  common::AdapterResponse response;
  response.protocol = common::PROTOCOL_VERSION;
  response.success = ok;
  response.tests = junit(xml);
  if (!work.coverage) return response;

  std::vector<stdfs::path> profiles = files(out, "profraw");
  if (profiles.empty()) throw common::Error("native coverage profiles missing");
  stdfs::path profdata = out / "coverage.profdata";
  std::vector<std::string> merge = {"merge", "-sparse", "-o", path_text(profdata)};
  for (const auto& p : profiles) merge.push_back(path_text(p));
  step(work, "llvm-profdata", merge, "profile", "LLVM profile merge failed");

  std::string binary = "native-tests";
  auto option = work.options.find("coverage_binary");
  if (option != work.options.end() && option->second.is_string()) {
    binary = option->second.get<std::string>();
  }
  step(work, "llvm-cov",
       {"export", path_text(build / binary), "-instr-profile=" + path_text(profdata),
        "-format=lcov", "-ignore-filename-regex=(_deps|/usr/|tests/)"},
       "coverage", "LLVM coverage export failed");
  stdfs::path lcov = out / "coverage.lcov";
  std::error_code ec;
  stdfs::copy_file(out / "coverage.stdout", lcov, stdfs::copy_options::overwrite_existing, ec);
  if (ec) throw common::Error(common::os_error_text(ec));
  response.coverage.push_back(lcov);
  return response;
}

}  // namespace tolvex::adapters::builtins
