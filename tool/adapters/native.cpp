#include "tool/adapters/native.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <future>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <system_error>

#include "common/env.hpp"
#include "common/error.hpp"
#include "common/fs.hpp"
#include "common/lines.hpp"
#include "common/unicode.hpp"
#include "tool/adapters/builtins.hpp"
#include "tool/adapters/elf.hpp"
#include "tool/adapters/formats.hpp"
#include "tool/adapters/process.hpp"
#include "tool/adapters/test_names.hpp"

namespace tolvex::adapters::builtins {

namespace {

namespace stdfs = std::filesystem;
using common::fs::path_text;

bool executable_file(const std::string& path) {
  struct stat st {};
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
  struct stat st {};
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

// The name under which `ctest_junit` reports the CTest test `name`.
std::string ctest_result_name(const std::string& name) { return name + "::" + name; }

// The names of the test phases, the only labels that pick a phase's tests.
constexpr std::string_view kPhaseLabels[] = {"unit", "integration", "functional", "ui", "visual"};

// Compile and link flags of clang's source-based coverage, for a project that has no coverage
// option of its own.
constexpr const char* kCoverageCompileFlags = "-fprofile-instr-generate -fcoverage-mapping";
constexpr const char* kCoverageLinkFlags = "-fprofile-instr-generate";

// The option a project may define to add the coverage flags itself.
constexpr std::string_view kCoverageOption = "TOLVEX_TEST_COVERAGE";

// Whether a CMake file of the project in `dir` mentions the coverage option: CMakeLists.txt
// and *.cmake files below it, leaving out hidden directories, dependency and build trees.
bool defines_coverage_option(const stdfs::path& dir, int depth = 0) {
  std::error_code ec;
  stdfs::directory_iterator it(dir, ec);
  if (ec || depth > 8) return false;
  std::vector<stdfs::path> subdirs;
  for (; it != stdfs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const stdfs::path& path = it->path();
    std::string name = path.filename().string();
    std::error_code type_ec;
    if (it->is_directory(type_ec)) {
      if (!it->is_symlink(type_ec) && !name.starts_with(".") && name != "_deps" &&
          name != "node_modules" && name != "target" &&
          !common::fs::is_file(path / "CMakeCache.txt")) {
        subdirs.push_back(path);
      }
      continue;
    }
    if (name != "CMakeLists.txt" && !name.ends_with(".cmake")) continue;
    try {
      if (common::fs::read_regular(path, 4 << 20).find(kCoverageOption) != std::string::npos) {
        return true;
      }
    } catch (const std::exception&) {
      // A file that cannot be read defines nothing; CMake itself says what is wrong with it.
    }
  }
  for (const auto& sub : subdirs) {
    if (defines_coverage_option(sub, depth + 1)) return true;
  }
  return false;
}

// 64-bit FNV-1a of `text`, as eight hex digits: a short name that stays the same across runs.
std::string short_hash(std::string_view text) {
  uint64_t hash = 1469598103934665603ull;
  for (unsigned char c : text) {
    hash ^= c;
    hash *= 1099511628211ull;
  }
  return fmt::format("{:08x}", static_cast<uint32_t>(hash ^ (hash >> 32)));
}

// `path` below `base`, lexically, as a relative path; none when it is not below it.
std::optional<stdfs::path> below(const stdfs::path& path, const stdfs::path& base) {
  auto p = path.lexically_normal();
  auto b = base.lexically_normal();
  auto [mismatch, rest] = std::mismatch(b.begin(), b.end(), p.begin(), p.end());
  // A trailing "/" of `base` leaves an empty last component.
  if (mismatch != b.end() && !(std::next(mismatch) == b.end() && mismatch->empty())) {
    return std::nullopt;
  }
  stdfs::path relative;
  for (; rest != p.end(); ++rest) relative /= *rest;
  return relative;
}

// The project's source directory and build tree, and the configuration root, each as given
// and with links resolved, which is how compilers and CTest may write them.
struct Places {
  std::vector<stdfs::path> project;
  std::vector<stdfs::path> build;
  std::vector<stdfs::path> root;
};

std::vector<stdfs::path> both_forms(const stdfs::path& path) {
  std::vector<stdfs::path> forms{path};
  std::error_code ec;
  stdfs::path real = stdfs::weakly_canonical(path, ec);
  if (!ec && real != path) forms.push_back(real);
  return forms;
}

std::optional<stdfs::path> below_any(const stdfs::path& path,
                                     const std::vector<stdfs::path>& bases) {
  for (const auto& base : bases) {
    if (auto relative = below(path, base)) return relative;
  }
  return std::nullopt;
}

// Whether the coverage of `source` counts: a file of the project, its build tree or the
// configuration root, none of whose directories (taken from there, so that where the
// checkout lives never matters) is a "tests" or "_deps" directory. Files outside all three are
// system headers and other projects' code.
bool counts_source(const stdfs::path& source, const Places& places) {
  std::optional<stdfs::path> relative = below_any(source, places.project);
  if (!relative) relative = below_any(source, places.build);
  if (!relative) relative = below_any(source, places.root);
  if (!relative) return false;
  for (auto it = relative->begin(); it != relative->end(); ++it) {
    if (std::next(it) == relative->end()) break;  // the file's own name
    if (*it == "tests" || *it == "_deps") return false;
  }
  return true;
}

// Copies the LCOV records of `from` whose source counts into `to`.
void copy_counted_records(const common::AdapterRequest& work, const stdfs::path& from,
                          const stdfs::path& to, const Places& places) {
  std::ifstream in(from, std::ios::binary);
  if (!in) throw common::Error("cannot open").context("read " + path_text(from));
  std::string kept;
  std::string line;
  bool keep = true;
  while (std::getline(in, line)) {
    if (line.starts_with("SF:")) {
      std::string_view text(line);
      text.remove_prefix(3);
      if (text.ends_with('\r')) text.remove_suffix(1);
      keep = counts_source(source_path(work, text), places);
    }
    if (keep) {
      kept += line;
      kept += '\n';
    }
    if (line.starts_with("end_of_record")) keep = true;
  }
  if (in.bad()) throw common::Error("read failed").context("read " + path_text(from));
  common::fs::write_file(to, kept);
}

// The time-out CTest gives a test without a TIMEOUT of its own: "--timeout N" among the
// request's arguments, else the "TimeOut:" of the build tree's DartConfiguration.tcl (which
// include(CTest) writes).
std::optional<double> default_timeout(const std::vector<std::string>& args,
                                      const stdfs::path& build) {
  auto number = [](std::string_view text) -> std::optional<double> {
    try {
      size_t used = 0;
      double value = std::stod(std::string(text), &used);
      if (used == text.size() && value > 0) return value;
    } catch (const std::exception&) {
    }
    return std::nullopt;
  };
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--timeout" && i + 1 < args.size()) return number(args[i + 1]);
  }
  std::string dart;
  try {
    dart = common::fs::read_regular(build / "DartConfiguration.tcl", 1 << 20);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  std::optional<double> found;
  common::for_each_line(dart, [&](std::string_view line) {
    if (line.starts_with("TimeOut:")) found = number(common::trim_unicode(line.substr(8)));
  });
  return found;
}

// The test of `listing` that each JUnit record stands for, or none: both lists are in CTest's
// order of test numbers, the report holding the tests that ran. A name that the listing
// repeats more often than the report does is ambiguous and maps to none.
std::vector<std::optional<size_t>> match_listing(const std::vector<common::TestResult>& tests,
                                                 const std::vector<CtestTest>& listing) {
  std::map<std::string, size_t> listed;
  std::map<std::string, size_t> reported;
  for (const auto& t : listing) ++listed[ctest_result_name(t.name)];
  for (const auto& t : tests) ++reported[t.name];
  std::vector<std::optional<size_t>> matched(tests.size());
  size_t next = 0;
  for (size_t i = 0; i < tests.size(); ++i) {
    if (listed[tests[i].name] != reported[tests[i].name]) continue;
    for (size_t k = next; k < listing.size(); ++k) {
      if (ctest_result_name(listing[k].name) == tests[i].name) {
        matched[i] = k;
        next = k + 1;
        break;
      }
    }
  }
  return matched;
}

bool fully_matched(const std::vector<std::optional<size_t>>& matched) {
  return std::all_of(matched.begin(), matched.end(), [](const auto& m) { return m.has_value(); });
}

// Tests that share a name keep every result: each takes the directory CTest runs it in,
// relative to the build tree, in front of its name; where those directories do not tell the
// tests apart, the test's CTest number goes behind it. Returns the warnings.
std::vector<std::string> name_repeated_tests(std::vector<common::TestResult>& tests,
                                             const std::vector<CtestTest>& listing,
                                             const std::vector<std::optional<size_t>>& matched,
                                             const std::vector<stdfs::path>& build) {
  std::map<std::string, std::vector<size_t>> by_name;
  for (size_t i = 0; i < tests.size(); ++i) by_name[tests[i].name].push_back(i);
  std::vector<std::string> qualified(tests.size());
  bool numbered = false;
  for (const auto& [name, indices] : by_name) {
    if (indices.size() < 2) continue;
    std::vector<std::string> dirs;
    bool distinct = true;
    std::set<std::string> seen;
    for (size_t i : indices) {
      std::string dir;
      if (matched[i]) {
        auto relative = below_any(listing[*matched[i]].directory, build);
        if (relative && *relative != ".") dir = relative->generic_string();
        if (!relative) distinct = false;
      } else {
        distinct = false;
      }
      distinct = distinct && seen.insert(dir).second;
      dirs.push_back(dir);
    }
    for (size_t n = 0; n < indices.size(); ++n) {
      size_t i = indices[n];
      if (distinct) {
        qualified[i] = dirs[n].empty() ? name : dirs[n] + "/" + name;
      } else if (matched[i]) {
        qualified[i] = fmt::format("{} #{}", name, *matched[i] + 1);
        numbered = true;
      }
    }
  }
  return make_names_unique(tests, qualified, numbered ? "directory or test number" : "directory");
}

// A failed test that ran as long as its time-out was stopped by CTest: its message says so.
void mark_timeouts(std::vector<common::TestResult>& tests, const std::vector<CtestTest>& listing,
                   const std::vector<std::optional<size_t>>& matched,
                   std::optional<double> fallback) {
  for (size_t i = 0; i < tests.size(); ++i) {
    common::TestResult& test = tests[i];
    if (test.status != common::TestStatus::Failed || !matched[i]) continue;
    std::optional<double> limit = listing[*matched[i]].timeout;
    if (!limit) limit = fallback;
    if (!limit || static_cast<double>(test.duration_ms) + 1 < *limit * 1000) continue;
    std::string said = fmt::format("timed out after {} s", *limit);
    std::string before = test.message.value_or("");
    test.message = before.empty() || before == "failed without output"
                       ? said
                       : fmt::format("{}\n{}", said, before);
  }
}

// The instrumented programs and shared libraries that the tests ran: each test's program and
// the files its arguments name, then, transitively, the shared libraries they load through
// their run paths, in the order first met.
std::vector<stdfs::path> coverage_objects(const common::AdapterRequest& work,
                                          const std::vector<CtestTest>& ran) {
  std::vector<stdfs::path> pending;
  for (const auto& test : ran) {
    for (size_t i = 0; i < test.command.size(); ++i) {
      std::string_view text = test.command[i];
      if (i > 0 && !text.starts_with('/')) continue;
      pending.push_back(source_path(work, text));
    }
  }
  std::vector<stdfs::path> objects;
  std::set<stdfs::path> seen;
  for (size_t next = 0; next < pending.size(); ++next) {
    std::error_code ec;
    stdfs::path real = stdfs::weakly_canonical(pending[next], ec);
    if (ec || !seen.insert(real).second) continue;
    std::optional<elf::ElfFile> file = elf::read_elf(real);
    if (!file) continue;
    if (file->instrumented) objects.push_back(pending[next]);
    for (const auto& name : file->needed) {
      if (auto library = elf::find_needed(name, file->search)) pending.push_back(*library);
    }
  }
  return objects;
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

std::vector<CtestTest> ctest_tests(std::string_view text) {
  nlohmann::json tree;
  try {
    tree = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    throw common::Error(e.what()).context("parse CTest test list");
  }
  const nlohmann::json* tests =
      tree.is_object() && tree.contains("tests") ? &tree["tests"] : nullptr;
  if (!tests || !tests->is_array()) throw common::Error("parse CTest test list: no tests array");
  std::vector<CtestTest> out;
  for (const auto& entry : *tests) {
    CtestTest test;
    if (!entry.is_object() || !entry.contains("name") || !entry["name"].is_string()) {
      throw common::Error("parse CTest test list: a test without a name");
    }
    test.name = entry["name"].get<std::string>();
    if (auto c = entry.find("command"); c != entry.end() && c->is_array()) {
      for (const auto& arg : *c) {
        if (arg.is_string()) test.command.push_back(arg.get<std::string>());
      }
    }
    if (auto props = entry.find("properties"); props != entry.end() && props->is_array()) {
      for (const auto& prop : *props) {
        if (!prop.is_object() || !prop.contains("name") || !prop.contains("value")) continue;
        const auto& name = prop["name"];
        const auto& value = prop["value"];
        if (name == "LABELS" && value.is_array()) {
          for (const auto& label : value) {
            if (label.is_string()) test.labels.push_back(label.get<std::string>());
          }
        } else if (name == "TIMEOUT" && value.is_number() && value.get<double>() > 0) {
          test.timeout = value.get<double>();
        } else if (name == "WORKING_DIRECTORY" && value.is_string()) {
          test.directory = value.get<std::string>();
        }
      }
    }
    out.push_back(std::move(test));
  }
  return out;
}

namespace {

// What the configure and build steps leave for the test and coverage steps.
struct Built {
  stdfs::path tree;
  // Whether the project defines the coverage option (else the adapter gave the flags).
  bool own_option = false;
};

// Stage 1: configures (when the options changed) the build tree of the project's coverage
// mode, which every phase with the same options shares.
Built configure(const common::AdapterRequest& work, bool host) {
  auto tool = [&](const char* name) { return host ? llvm_tool(name) : std::string(name); };
  std::string cc = tool("clang");
  std::string cxx = tool("clang++");
  Built built;
  built.own_option = defines_coverage_option(work.cwd);
  std::vector<std::string> options = {"-DCMAKE_BUILD_TYPE=Debug", "-DCMAKE_C_COMPILER=" + cc,
                                      "-DCMAKE_CXX_COMPILER=" + cxx};
  if (built.own_option) {
    options.push_back(fmt::format("-D{}={}", kCoverageOption, work.coverage ? "ON" : "OFF"));
  } else if (work.coverage) {
    // Through the *_INIT variables the flags join what CFLAGS, CXXFLAGS and LDFLAGS give and
    // what the project's own CMakeLists.txt adds, and the project stays untouched.
    for (const char* lang : {"C", "CXX"}) {
      options.push_back(fmt::format("-DCMAKE_{}_FLAGS_INIT={}", lang, kCoverageCompileFlags));
    }
    for (const char* kind : {"EXE", "SHARED", "MODULE"}) {
      options.push_back(fmt::format("-DCMAKE_{}_LINKER_FLAGS_INIT={}", kind, kCoverageLinkFlags));
    }
  }
  std::string mode = work.coverage ? "coverage" : "plain";
  built.tree =
      build_dir(work).parent_path() /
      fmt::format("{}-{}", mode, short_hash(path_text(work.cwd) + "\n" + stamp_text(options)));
  // The flags of one language go unused in a project of the other; CMake need not say so.
  std::vector<std::string> configure = {"-S", path_text(work.cwd), "-B", path_text(built.tree),
                                        "--no-warn-unused-cli"};
  configure.insert(configure.end(), options.begin(), options.end());
  if (configured_alike(built.tree, configure)) {
    common::fs::write_file(work.output / "configure.stdout",
                           fmt::format("{} is configured with the same options; the build step "
                                       "configures it again when a CMake file changed\n",
                                       path_text(built.tree)));
    common::fs::write_file(work.output / "configure.stderr", "");
  } else {
    remove_file(built.tree / kConfiguredStamp);
    step(work, "cmake", configure, "configure", "CMake configuration failed",
         host ? fmt::format("C compiler {} (looked for {}), C++ compiler {}", cc,
                            llvm_tool_search("clang"), cxx)
              : fmt::format("C compiler {}, C++ compiler {}", cc, cxx));
    common::fs::write_file(built.tree / kConfiguredStamp, stamp_text(configure));
  }
  return built;
}

// The tests CTest knows in `tree`, with `selection` among its arguments.
std::vector<CtestTest> list_tests(const common::AdapterRequest& work, const stdfs::path& tree,
                                  const std::vector<std::string>& selection,
                                  const std::string& label) {
  std::vector<std::string> args = {"--test-dir", path_text(tree), "--show-only=json-v1"};
  args.insert(args.end(), selection.begin(), selection.end());
  step(work, "ctest", args, label, "CTest test list failed");
  return common::with_context("read CTest test list", [&] {
    return ctest_tests(common::fs::read_utf8(work.output / (label + ".stdout")));
  });
}

// What tells one CTestTestfile.cmake from another: CMake writes a changed one as a new file put
// in place of the old, and leaves an unchanged one as it was.
struct FileStamp {
  ino_t inode = 0;
  int64_t mtime_ns = 0;
  off_t size = 0;
  bool operator==(const FileStamp&) const = default;
};

// The CTestTestfile.cmake files of a build tree, which are what CTest lists the tests from,
// each with its stamp; CMake's own directories hold none.
std::map<stdfs::path, FileStamp> test_file_stamps(const stdfs::path& tree) {
  std::map<stdfs::path, FileStamp> stamps;
  std::error_code ec;
  stdfs::recursive_directory_iterator it(tree, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    const stdfs::path& path = it->path();
    std::error_code type_ec;
    if (it->is_directory(type_ec)) {
      if (path.filename() == "CMakeFiles" || path.filename() == "Testing") {
        it.disable_recursion_pending();
      }
      continue;
    }
    if (path.filename() != "CTestTestfile.cmake") continue;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) continue;
    stamps[path] = {st.st_ino, st.st_mtim.tv_sec * 1'000'000'000LL + st.st_mtim.tv_nsec,
                    st.st_size};
  }
  return stamps;
}

// Stage 2: builds the project, and meanwhile lists its tests: CTest lists from the files the
// configure step wrote, so the listing needs nothing of the build unless the build configures
// again (a CMake file changed) or makes a test's program for the first time (CTest leaves the
// command out of a test whose program is missing). Then the tests are listed once more after
// the build.
std::vector<CtestTest> build_and_list(const common::AdapterRequest& work, const Built& built) {
  std::map<stdfs::path, FileStamp> before = test_file_stamps(built.tree);
  std::future<std::vector<CtestTest>> listing =
      std::async(std::launch::async, [&] { return list_tests(work, built.tree, {}, "list"); });
  step(work, "cmake", {"--build", path_text(built.tree), "--parallel", "2"}, "build",
       "native build failed");
  std::vector<CtestTest> listed;
  bool stale = false;
  try {
    listed = listing.get();
  } catch (const std::exception&) {
    stale = true;  // Listed again below, where its error stands.
  }
  stale = stale || test_file_stamps(built.tree) != before ||
          std::any_of(listed.begin(), listed.end(),
                      [](const CtestTest& test) { return test.command.empty(); });
  return stale ? list_tests(work, built.tree, {}, "list") : listed;
}

bool has_phase_label(const std::vector<CtestTest>& tests) {
  for (const auto& test : tests) {
    for (const auto& label : test.labels) {
      if (std::find(std::begin(kPhaseLabels), std::end(kPhaseLabels), label) !=
          std::end(kPhaseLabels)) {
        return true;
      }
    }
  }
  return false;
}

std::string failed_count(const std::vector<common::TestResult>& tests) {
  size_t failed = 0;
  for (const auto& test : tests) failed += test.status == common::TestStatus::Failed;
  if (failed == tests.size()) return fmt::format("all {} tests failed", failed);
  return fmt::format("{} of {} tests failed", failed, tests.size());
}

bool all_failed(const std::vector<common::TestResult>& tests) {
  return !tests.empty() && std::all_of(tests.begin(), tests.end(), [](const auto& t) {
    return t.status == common::TestStatus::Failed;
  });
}

// Why a run left no raw profile, said as the user can mend it.
std::string missing_profiles_reason(const common::AdapterRequest& work, const Built& built,
                                    bool labelled, const common::AdapterResponse& response) {
  if (response.tests.empty()) {
    return labelled ? fmt::format("no test carries the label `{}`", work.phase)
                    : std::string("no test ran");
  }
  if (all_failed(response.tests)) return "no test wrote one";
  if (built.own_option) {
    return fmt::format(
        "no test program wrote an LLVM profile; with {} ON the project must build them with "
        "-fprofile-instr-generate -fcoverage-mapping",
        kCoverageOption);
  }
  return fmt::format(
      "no test program wrote an LLVM profile; the coverage flags given through "
      "CMAKE_C_FLAGS_INIT and CMAKE_CXX_FLAGS_INIT reached none of them (a CMakeLists.txt "
      "that sets CMAKE_C_FLAGS or CMAKE_CXX_FLAGS replaces them; a project option `{}` "
      "can add them instead)",
      kCoverageOption);
}

// The LLVM programs that merge and export the profiles.
struct LlvmTools {
  std::string profdata;
  std::string cov;
};

LlvmTools llvm_tools(bool host) {
  auto tool = [&](const char* name) { return host ? llvm_tool(name) : std::string(name); };
  LlvmTools tools{tool("llvm-profdata"), tool("llvm-cov")};
  for (const std::string& program : {tools.profdata, tools.cov}) {
    if (host && program.find('/') == std::string::npos) {
      throw common::Error(std::vector<std::string>{
          fmt::format("{} not found", program),
          fmt::format("looked for {}; install llvm-{} or run with --no-coverage",
                      llvm_tool_search(program), LLVM_MAJOR)});
    }
  }
  return tools;
}

// Merges the raw profiles into "coverage.profdata" and returns its path.
stdfs::path merge_profiles(const common::AdapterRequest& work, const LlvmTools& tools,
                           const std::vector<stdfs::path>& profiles) {
  stdfs::path profdata = work.output / "coverage.profdata";
  std::vector<std::string> merge = {"merge", "-sparse", "-o", path_text(profdata)};
  for (const auto& p : profiles) merge.push_back(path_text(p));
  step(work, tools.profdata, merge, "profile", "LLVM profile merge failed");
  return profdata;
}

// The programs and libraries whose coverage is exported: the one "coverage_binary" names,
// else every instrumented one the tests ran.
std::vector<stdfs::path> objects_to_export(const common::AdapterRequest& work, const Built& built,
                                           const std::vector<CtestTest>& ran, bool host) {
  std::vector<stdfs::path> objects;
  auto option = work.options.find("coverage_binary");
  if (option != work.options.end() && option->second.is_string()) {
    stdfs::path named = built.tree / option->second.get<std::string>();
    if (host && !common::fs::exists(named)) {
      throw common::Error(std::vector<std::string>{
          fmt::format("coverage program {} missing", path_text(named)),
          fmt::format("the package option `coverage_binary` names it relative to {}",
                      path_text(built.tree))});
    }
    objects.push_back(named);
    return objects;
  }
  objects = coverage_objects(work, ran);
  if (objects.empty()) {
    throw common::Error(std::vector<std::string>{
        "no instrumented program among the tests' commands",
        fmt::format("the package option `coverage_binary` names the program to export, "
                    "relative to {}",
                    path_text(built.tree))});
  }
  return objects;
}

// Runs `llvm-cov export` over the objects; its LCOV lands in "coverage.stdout".
void export_lcov(const common::AdapterRequest& work, const LlvmTools& tools,
                 const std::vector<stdfs::path>& objects, const stdfs::path& profdata) {
  std::vector<std::string> exported = {"export", path_text(objects.front())};
  for (size_t i = 1; i < objects.size(); ++i) {
    exported.push_back("-object");
    exported.push_back(path_text(objects[i]));
  }
  exported.push_back("-instr-profile=" + path_text(profdata));
  exported.push_back("-format=lcov");
  // System headers are left out by llvm-cov itself, which saves exporting them, unless the
  // project lives among them.
  bool among_system = false;
  for (const auto& root : both_forms(work.root)) {
    among_system = among_system || below(root, "/usr/include") || below(root, "/usr/lib");
  }
  if (!among_system) exported.push_back("-ignore-filename-regex=^/usr/(include|lib)/");
  step(work, tools.cov, exported, "coverage", "LLVM coverage export failed");
}

// Stage 4: merges the raw profiles of this run and exports the coverage of every instrumented
// program and library the tests ran (or the one the option "coverage_binary" names) as
// "coverage.lcov", keeping only the project's own sources.
void export_coverage(const common::AdapterRequest& work, const Built& built,
                     const std::vector<CtestTest>& ran, bool labelled,
                     common::AdapterResponse& response, bool host) {
  const stdfs::path& out = work.output;
  std::vector<stdfs::path> profiles = files(out, "profraw");
  if (profiles.empty()) {
    throw common::Error(
        std::vector<std::string>{"native coverage profiles missing",
                                 missing_profiles_reason(work, built, labelled, response)});
  }
  LlvmTools tools = llvm_tools(host);
  stdfs::path profdata = merge_profiles(work, tools, profiles);
  std::vector<stdfs::path> objects = objects_to_export(work, built, ran, host);
  export_lcov(work, tools, objects, profdata);

  Places places{both_forms(work.cwd), both_forms(built.tree), both_forms(work.root)};
  stdfs::path lcov = out / "coverage.lcov";
  copy_counted_records(work, out / "coverage.stdout", lcov, places);
  response.coverage.push_back(lcov);
}

}  // namespace

common::AdapterResponse native(common::AdapterRequest work) {
  const stdfs::path& out = work.output;
  // A container image brings its own tool chain under the plain names.
  bool host = work.execution == common::ExecutionMode::Local;
  remove_stale_outputs(out);
  work.env.insert_or_assign("LLVM_PROFILE_FILE", path_text(out / "native-%p.profraw"));

  Built built = configure(work, host);
  std::vector<CtestTest> listing = build_and_list(work, built);

  // Stage 3: the phase's tests. Where the project gives no test a phase label, every test is
  // a unit test; where it does, the label picks them.
  common::AdapterResponse response;
  response.protocol = common::PROTOCOL_VERSION;
  bool labelled = has_phase_label(listing);
  if (!labelled && work.phase != "unit") {
    response.success = true;
    response.diagnostics.push_back(fmt::format(
        "no CTest test carries a phase label, so every test runs in the unit phase and none in "
        "the {} phase",
        work.phase));
    return response;
  }
  std::vector<std::string> selection;
  if (labelled) selection = {"-L", "^" + work.phase + "$"};
  selection.insert(selection.end(), work.args.begin(), work.args.end());
  std::vector<std::string> ctest = {"--test-dir", path_text(built.tree), "--output-on-failure",
                                    "--no-tests=error"};
  if (labelled) ctest.insert(ctest.end(), {"-L", "^" + work.phase + "$"});
  ctest.insert(ctest.end(), {"--output-junit", path_text(out / "results.xml")});
  ctest.insert(ctest.end(), work.args.begin(), work.args.end());
  int status = process::run_status(work, "ctest", ctest, "tests");

  std::string xml = common::with_context(
      "CTest results missing", [&] { return common::fs::read_utf8(out / "results.xml"); });
  response.success = status == 0;
  response.tests = ctest_junit(xml);

  // Which listed test each result is: the whole listing answers unless a repeated name was
  // only partly selected, when the listing of the selection itself does.
  std::vector<std::optional<size_t>> matched = match_listing(response.tests, listing);
  if (!fully_matched(matched) && !selection.empty()) {
    listing = list_tests(work, built.tree, selection, "list-selected");
    matched = match_listing(response.tests, listing);
  }
  std::vector<CtestTest> ran;
  for (const auto& m : matched) {
    if (m) ran.push_back(listing[*m]);
  }
  mark_timeouts(response.tests, listing, matched, default_timeout(work.args, built.tree));
  std::vector<std::string> warnings =
      name_repeated_tests(response.tests, listing, matched, both_forms(built.tree));

  if (status != 0) {
    std::string count = !response.tests.empty() ? failed_count(response.tests)
                        : labelled ? fmt::format("no test carries the label `{}`", work.phase)
                                   : std::string("CTest knows no test of the project");
    response.diagnostics.push_back(fmt::format("{}; ctest exited with status {}; see {}", count,
                                               status, path_text(out / "tests.stdout")));
  }
  // A coverage step that fails keeps the tests read: its error joins the diagnostics, ahead
  // of the warnings on test names, and fails the package.
  if (work.coverage) {
    try {
      export_coverage(work, built, ran, labelled, response, host);
    } catch (const common::Error& e) {
      response.success = false;
      response.diagnostics.push_back(e.joined());
    }
  }
  response.diagnostics.insert(response.diagnostics.end(), warnings.begin(), warnings.end());
  return response;
}

}  // namespace tolvex::adapters::builtins
