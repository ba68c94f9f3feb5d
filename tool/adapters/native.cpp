#include "tool/adapters/native.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <system_error>

#include "common/env.hpp"
#include "common/error.hpp"
#include "common/fs.hpp"
#include "common/lines.hpp"
#include "common/unicode.hpp"
#include "tool/adapters/builtins.hpp"
#include "tool/adapters/formats.hpp"
#include "tool/adapters/process.hpp"

namespace tolvex::adapters::builtins {

namespace {

namespace stdfs = std::filesystem;
using common::fs::path_text;

bool executable_file(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// The first executable file called `name` in an absolute directory of the tool's PATH.
std::optional<std::string> on_path(const std::string& name) {
  std::string dirs = common::env::get("PATH").value_or("/usr/bin:/bin");
  size_t start = 0;
  while (start <= dirs.size()) {
    size_t colon = dirs.find(':', start);
    std::string dir = dirs.substr(start, colon == std::string::npos ? colon : colon - start);
    if (dir.starts_with("/") && executable_file(dir + "/" + name)) return dir + "/" + name;
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  return std::nullopt;
}

// The first lines of a step's log, read without blocking and at most 64 KiB of it.
std::string log_head(const stdfs::path& log) {
  int fd = ::open(log.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return {};
  struct stat st{};
  std::string text;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    text.resize(64 * 1024);
    ssize_t got = ::read(fd, text.data(), text.size());
    text.resize(got > 0 ? static_cast<size_t>(got) : 0);
  }
  ::close(fd);
  return common::fs::utf8_lossy(text);
}

// The line of a failed step's standard error that says what went wrong: the first that
// mentions an error, else the first that is not blank; with the log's path to read on.
std::string cause_of(const stdfs::path& log) {
  std::string first;
  std::string error;
  common::for_each_line(log_head(log), [&](std::string_view raw) {
    if (!error.empty()) return;
    std::string line(common::trim_unicode(common::strip_terminal_controls(raw)));
    if (line.empty()) return;
    if (first.empty()) first = line;
    if (line.find("rror") != std::string::npos) error = line;
  });
  std::string line = error.empty() ? first : error;
  if (line.size() > 300) line = line.substr(0, 297) + "...";
  if (line.empty()) return fmt::format("see {}", path_text(log));
  return fmt::format("{} (see {})", line, path_text(log));
}

// Runs one step whose failure ends the adapter: `failure`, then what was looked for
// (`detail`, when given), then the tool's own word on it.
void step(const common::AdapterRequest& work, const std::string& program,
          const std::vector<std::string>& args, const std::string& label, const char* failure,
          const std::string& detail = {}) {
  if (process::run(work, program, args, label)) return;
  std::vector<std::string> chain{failure};
  if (!detail.empty()) chain.push_back(detail);
  chain.push_back(cause_of(work.output / (label + ".stderr")));
  throw common::Error(std::move(chain));
}

void remove_file(const stdfs::path& path) {
  std::error_code ec;
  stdfs::remove(path, ec);
  if (ec) throw common::Error(common::os_error_text(ec)).context("remove " + path_text(path));
}

// What a step of this run reads must come from this run: JUnit report, raw and merged
// profiles and the LCOV file of an earlier run in the same output directory go first.
void remove_stale_outputs(const stdfs::path& out) {
  for (const char* name : {"results.xml", "coverage.profdata", "coverage.lcov"}) {
    remove_file(out / name);
  }
  for (const stdfs::path& profile : files(out, "profraw")) remove_file(profile);
}

// Beside a build tree's CMake cache: the options of the configure that made it, written once
// that configure succeeded.
constexpr const char* kConfiguredStamp = "tolvex-test-configure.txt";

std::string stamp_text(const std::vector<std::string>& args) {
  std::string text;
  for (const auto& arg : args) text += arg + "\n";
  return text;
}

// Whether `build` was configured by `args` before: configuring again would only cost time,
// since the build step itself reruns CMake when one of the project's CMake files changed.
bool configured_alike(const stdfs::path& build, const std::vector<std::string>& args) {
  if (!common::fs::is_file(build / "CMakeCache.txt")) return false;
  try {
    return common::fs::read_regular(build / kConfiguredStamp, 64 * 1024) == stamp_text(args);
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

std::optional<std::string> versioned_llvm_tool(const std::string& name, std::string_view major) {
  if (auto found = on_path(fmt::format("{}-{}", name, major))) return found;
  std::string bundled = fmt::format("/usr/lib/llvm-{}/bin/{}", major, name);
  if (executable_file(bundled)) return bundled;
  return std::nullopt;
}

std::string llvm_tool(const std::string& name) {
  if (auto found = versioned_llvm_tool(name, LLVM_MAJOR)) return *found;
  if (auto found = on_path(name)) return *found;
  return name;
}

std::string llvm_tool_search(const std::string& name) {
  return fmt::format("{}-{} on PATH, then /usr/lib/llvm-{}/bin/{}, then {} on PATH", name,
                     LLVM_MAJOR, LLVM_MAJOR, name, name);
}

common::AdapterResponse native(common::AdapterRequest work) {
  const stdfs::path& out = work.output;
  stdfs::path build = build_dir(work);
  // A container image brings its own tool chain under the plain names.
  bool host = work.execution == common::ExecutionMode::Local;
  auto tool = [&](const char* name) { return host ? llvm_tool(name) : std::string(name); };
  std::string cc = tool("clang");
  std::string cxx = tool("clang++");

  remove_stale_outputs(out);
  work.env.insert_or_assign("LLVM_PROFILE_FILE", path_text(out / "native-%p.profraw"));

  std::vector<std::string> configure = {
      "-S",
      path_text(work.cwd),
      "-B",
      path_text(build),
      "-DCMAKE_BUILD_TYPE=Debug",
      "-DCMAKE_C_COMPILER=" + cc,
      "-DCMAKE_CXX_COMPILER=" + cxx,
      std::string("-DTOLVEX_TEST_COVERAGE=") + (work.coverage ? "ON" : "OFF")};
  if (configured_alike(build, configure)) {
    common::fs::write_file(out / "configure.stdout",
                           fmt::format("{} is configured with the same options; the build step "
                                       "configures it again when a CMake file changed\n",
                                       path_text(build)));
    common::fs::write_file(out / "configure.stderr", "");
  } else {
    remove_file(build / kConfiguredStamp);
    step(work, "cmake", configure, "configure", "CMake configuration failed",
         host ? fmt::format("C compiler {} (looked for {}), C++ compiler {}", cc,
                            llvm_tool_search("clang"), cxx)
              : fmt::format("C compiler {}, C++ compiler {}", cc, cxx));
    common::fs::write_file(build / kConfiguredStamp, stamp_text(configure));
  }
  step(work, "cmake", {"--build", path_text(build), "--parallel", "2"}, "build",
       "native build failed");
  std::vector<std::string> ctest = {
      "--test-dir", path_text(build),       "--output-on-failure", "--no-tests=error",
      "-L",         "^" + work.phase + "$", "--output-junit",      path_text(out / "results.xml")};
  ctest.insert(ctest.end(), work.args.begin(), work.args.end());
  int status = process::run_status(work, "ctest", ctest, "tests");

  std::string xml = common::with_context(
      "CTest results missing", [&] { return common::fs::read_utf8(out / "results.xml"); });
  common::AdapterResponse response;
  response.protocol = common::PROTOCOL_VERSION;
  response.success = status == 0;
  response.tests = ctest_junit(xml);
  if (status != 0) {
    size_t failed = 0;
    for (const auto& test : response.tests) failed += test.status == common::TestStatus::Failed;
    std::string count = response.tests.empty()
                            ? fmt::format("no test carries the label `{}`", work.phase)
                            : fmt::format("{} of {} tests failed", failed, response.tests.size());
    response.diagnostics.push_back(fmt::format("{}; ctest exited with status {}; see {}", count,
                                               status, path_text(out / "tests.stdout")));
  }
  if (!work.coverage) return response;

  std::vector<stdfs::path> profiles = files(out, "profraw");
  if (profiles.empty()) {
    throw common::Error(std::vector<std::string>{
        "native coverage profiles missing",
        response.tests.empty()
            ? fmt::format("no test carries the label `{}`", work.phase)
            : std::string("no test program wrote an LLVM profile; with TOLVEX_TEST_COVERAGE ON "
                          "the project must build them with -fprofile-instr-generate "
                          "-fcoverage-mapping")});
  }
  stdfs::path profdata = out / "coverage.profdata";
  std::vector<std::string> merge = {"merge", "-sparse", "-o", path_text(profdata)};
  for (const auto& p : profiles) merge.push_back(path_text(p));
  std::string llvm_profdata = tool("llvm-profdata");
  step(work, llvm_profdata, merge, "profile", "LLVM profile merge failed");

  std::string binary = "native-tests";
  auto option = work.options.find("coverage_binary");
  if (option != work.options.end() && option->second.is_string()) {
    binary = option->second.get<std::string>();
  }
  // Sources below a "_deps" or "tests" directory and system headers are not the project's
  // code; the patterns match whole path components, so "unittests/" or "contests/" in the
  // checkout's own path keep every source.
  step(
      work, tool("llvm-cov"),
      {"export", path_text(build / binary), "-instr-profile=" + path_text(profdata), "-format=lcov",
       "-ignore-filename-regex=(^|/)(_deps|tests)/", "-ignore-filename-regex=^/usr/"},
      "coverage", "LLVM coverage export failed");
  stdfs::path lcov = out / "coverage.lcov";
  std::error_code ec;
  stdfs::copy_file(out / "coverage.stdout", lcov, stdfs::copy_options::overwrite_existing, ec);
  if (ec) throw common::Error(common::os_error_text(ec));
  response.coverage.push_back(lcov);
  return response;
}

}  // namespace tolvex::adapters::builtins
