#include "tool/adapters/adapters.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <exception>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "common/error.hpp"
#include "common/fs.hpp"
#include "common/json_text.hpp"
#include "common/lines.hpp"
#include "common/number.hpp"
#include "common/parallel.hpp"
#include "common/unicode.hpp"
#include "core/naming.hpp"
#include "tool/adapters/builtins.hpp"
#include "tool/adapters/cargo.hpp"
#include "tool/adapters/lcov.hpp"
#include "tool/adapters/process.hpp"

namespace tolvex::adapters {

namespace {

using common::AdapterRequest;
using common::AdapterResponse;
using common::Error;
using common::TestStatus;

constexpr std::string_view kBuiltinNames[] = {"cargo",  "maven",   "cmake",     "vitest",
                                              "gradle", "command", "playwright"};

std::vector<std::string> manifest_names(std::string_view adapter) {
  if (adapter == "gradle") return {"build.gradle", "build.gradle.kts"};
  if (adapter == "cargo") return {"Cargo.toml"};
  if (adapter == "maven") return {"pom.xml"};
  if (adapter == "cmake") return {"CMakeLists.txt"};
  return {"package.json"};
}

// The system's error for a failed file-system call, with no context line of its own.
[[noreturn]] void os_fail(const std::error_code& ec) { throw Error(common::os_error_text(ec)); }

stdfs::path real_path(const stdfs::path& p) {
  std::error_code ec;
  stdfs::path c = stdfs::canonical(p, ec);
  if (ec) os_fail(ec);
  return c;
}

// True when `path` lies at or below `base`, comparing whole components.
bool within(const stdfs::path& base, const stdfs::path& path) {
  auto b = base.begin();
  auto p = path.begin();
  for (; b != base.end(); ++b, ++p) {
    if (b->empty() && std::next(b) == base.end()) break;  // trailing separator
    if (p == path.end() || *p != *b) return false;
  }
  return true;
}

stdfs::path host_path(const AdapterRequest& request, std::string_view text) {
  return builtins::source_path(request, text);
}

std::string read_stdin() {
  std::string data;
  char buf[65536];
  while (true) {
    ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw Error(common::os_error_text(errno));
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  if (!common::fs::is_valid_utf8(data)) throw Error("stream did not contain valid UTF-8");
  return data;
}

// `text` cut to at most `limit` bytes at a character's start, with a line saying so.
void cut_text(std::string& text, size_t limit) {
  if (text.size() <= limit) return;
  const size_t whole = text.size();
  size_t at = limit;
  while (at > 0 && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) --at;
  text.resize(at);
  text += fmt::format("\n[… cut: {} of {} bytes shown]", at, whole);
}

// One "DA:" number: digits with one optional leading "+".
void lcov_number(std::string_view text) { common::parse_u64(text); }

// The requests one run answers: the one it was given and, for the cargo adapter, the others
// its environment names by their output directories (`kCargoBatchEnv`). A named request that
// cannot be read, or that does not have its directory as its output, is left out: its
// package finds no answer.
std::vector<AdapterRequest> answered_requests(const std::string& name, AdapterRequest request) {
  std::vector<AdapterRequest> requests;
  auto named = request.env.find(std::string(builtins::kCargoBatchEnv));
  std::string others = name == "cargo" && named != request.env.end() ? named->second : "";
  requests.push_back(std::move(request));
  common::for_each_line(others, [&](std::string_view line) {
    if (line.empty()) return;
    const stdfs::path dir{std::string(line)};
    try {
      AdapterRequest other = common::request_from_json_text(
          common::fs::read_regular(dir / "request.json", uint64_t{32} << 20));
      if (other.protocol == common::PROTOCOL_VERSION && other.output == dir) {
        requests.push_back(std::move(other));
      }
    } catch (const common::Error&) {
    }
  });
  return requests;
}

}  // namespace

// ---- the subcommand -----------------------------------------------------------------------

std::string answer(const AdapterCli& args, const std::function<std::string()>& read_input) {
  if (std::find(std::begin(kBuiltinNames), std::end(kBuiltinNames), args.name) ==
      std::end(kBuiltinNames)) {
    throw common::error("unknown adapter {}", args.name);
  }
  if (args.operation == "describe") {
    nlohmann::json out = {{"execution", {"local", "container"}},
                          {"name", args.name},
                          {"operations", {"describe", "discover", "run"}},
                          {"protocol", common::PROTOCOL_VERSION}};
    return out.dump();
  }
  if (args.operation == "discover") {
    nlohmann::json input = common::value_to_json(common::parse_json_text(read_input()));
    if (!input.is_object() || !input.contains("root") || !input["root"].is_string()) {
      throw Error("discovery root missing");
    }
    stdfs::path root = input["root"].get<std::string>();
    std::vector<std::string> found;
    discover(root, root, manifest_names(args.name), 0, found);
    nlohmann::json out = {{"manifests", found}, {"protocol", common::PROTOCOL_VERSION}};
    return out.dump();
  }
  if (args.operation == "run") {
    AdapterRequest request = common::request_from_json_text(read_input());
    if (request.protocol != common::PROTOCOL_VERSION) throw Error("unsupported adapter protocol");
    std::vector<AdapterRequest> requests = answered_requests(args.name, std::move(request));
    std::vector<AdapterResponse> responses;
    try {
      responses = builtins::run_each(args.name, requests);
    } catch (...) {
      responses.assign(requests.size(), builtins::error_response(common::current_error()));
    }
    for (std::string& warning : process::take_step_warnings()) {
      responses.front().diagnostics.push_back(std::move(warning));
    }
    // The other packages' answers, each in its own directory.
    common::parallel::in_parallel(responses.size() - 1, [&](size_t k) {
      const size_t i = k + 1;
      cut_long_texts(responses[i]);
      common::fs::write_file_replaced(requests[i].output / "adapter.stdout",
                                      common::response_to_json(responses[i]).dump());
    });
    cut_long_texts(responses.front());
    return common::response_to_json(responses.front()).dump();
  }
  throw Error("unsupported adapter operation");
}

int cli(const AdapterCli& args) {
  std::string input;
  bool read = false;
  std::string out = answer(args, [&]() -> std::string {
    if (!read) {
      input = read_stdin();
      read = true;
    }
    return input;
  });
  if (std::fwrite(out.data(), 1, out.size(), stdout) != out.size() || std::fflush(stdout) != 0) {
    throw Error(common::os_error_text(errno));
  }
  return 0;
}

void discover(const stdfs::path& root, const stdfs::path& dir,
              const std::vector<std::string>& manifests, int depth,
              std::vector<std::string>& found) {
  if (depth >= 7) return;
  for (const auto& name : manifests) {
    stdfs::path candidate = dir / name;
    if (common::fs::is_file(candidate)) {
      found.push_back(common::fs::path_text(candidate.lexically_relative(root)));
    }
  }
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) throw Error(common::os_error_text(errno));
  std::vector<std::string> subdirs;
  while (true) {
    errno = 0;
    dirent* entry = ::readdir(d);
    if (entry == nullptr) {
      int err = errno;
      ::closedir(d);
      if (err != 0) throw Error(common::os_error_text(err));
      break;
    }
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    unsigned char type = entry->d_type;
    if (type == DT_UNKNOWN) {
      std::error_code ec;
      auto status = stdfs::symlink_status(dir / std::string(name), ec);
      if (ec) {
        ::closedir(d);
        os_fail(ec);
      }
      type = stdfs::is_directory(status) ? DT_DIR : DT_REG;
    }
    if (type != DT_DIR) continue;
    if (name.front() == '.' || name == "dist" || name == "build" || name == "target" ||
        name == "node_modules") {
      continue;
    }
    subdirs.emplace_back(name);
  }
  for (const auto& sub : subdirs) discover(root, dir / sub, manifests, depth + 1, found);
}

void cut_long_texts(AdapterResponse& response) {
  size_t budget = MAX_MESSAGES_BYTES;
  for (common::TestResult& test : response.tests) {
    if (!test.message) continue;
    cut_text(*test.message, std::min(MAX_MESSAGE_BYTES, std::max(budget, MIN_MESSAGE_BYTES)));
    budget -= std::min(budget, test.message->size());
  }
  for (std::string& diagnostic : response.diagnostics) {
    cut_text(diagnostic, std::min(MAX_MESSAGE_BYTES, std::max(budget, MIN_MESSAGE_BYTES)));
    budget -= std::min(budget, diagnostic.size());
  }
}

// ---- validation ---------------------------------------------------------------------------

void confined(const stdfs::path& output, const stdfs::path& artifact) {
  stdfs::path real = real_path(artifact);
  stdfs::path base = real_path(output);
  if (!within(base, real)) throw Error("artifact escapes adapter output directory");
  if (!common::fs::is_file(real)) throw Error("artifact is not a file");
}

namespace {

// What checking one part of an LCOV text found: its first error, or the record left open at
// its end and what it counted.
struct LcovPartCheck {
  std::exception_ptr error;
  bool open = false;
  uint64_t sources = 0;
  uint64_t lines = 0;
};

// One line, without its line feed.
void check_lcov_line(LcovPartCheck& part, std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.size() < 3) return;
  if (line.substr(0, 3) == "SF:") {
    if (part.open || common::trim_unicode(line.substr(3)).empty()) {
      throw Error("invalid LCOV source record");
    }
    ++part.sources;
    part.open = true;
  } else if (line.substr(0, 3) == "DA:") {
    if (!part.open) throw Error("LCOV line outside source record");
    std::string_view rest = line.substr(3);
    size_t comma = rest.find(',');
    std::string_view number = rest.substr(0, comma);
    uint64_t line_no = common::parse_u64(number);
    if (comma == std::string_view::npos) throw Error("LCOV hit count missing");
    std::string_view hits = rest.substr(comma + 1);
    hits = hits.substr(0, hits.find(','));
    lcov_number(hits);
    if (line_no == 0) throw Error("LCOV line numbers start at one");
    ++part.lines;
  } else if (line == "end_of_record") {
    if (!part.open) throw Error("LCOV record has no source");
    part.open = false;
  }
}

LcovPartCheck check_lcov_part(std::string_view text) {
  LcovPartCheck part;
  try {
    // Most lines of a large file are plain "DA:" lines, taken without looking for their end
    // first; every other line goes through `check_lcov_line`. The piece after the last line
    // feed is a line too (empty when the text ends with one).
    size_t at = 0;
    while (true) {
      if (part.open) {
        if (std::optional<lcov::PlainLineData> data = lcov::plain_line_data(text, at);
            data && data->line != 0) {
          ++part.lines;
          at = data->next;
          continue;
        }
      }
      const size_t nl = text.find('\n', at);
      // Lines that start otherwise than "SF:", "DA:" and "end_of_record" are not checked.
      const char first = at < text.size() ? text[at] : '\0';
      if (first == 'S' || first == 'D' || first == 'e') {
        check_lcov_line(part, text.substr(at, nl == std::string_view::npos ? nl : nl - at));
      }
      if (nl == std::string_view::npos) break;
      at = nl + 1;
    }
  } catch (...) {
    part.error = std::current_exception();
  }
  return part;
}

}  // namespace

// A large text is checked in parts on several threads, as UTF-8 and as LCOV at once. The parts are
// cut before "SF:" lines, so a character never spans two of them; each part after the first starts
// with an "SF:" line, which is an error after a record the part before left open.
void check_lcov(std::string_view text) {
  std::vector<std::string_view> texts = lcov::source_parts(text);
  std::vector<LcovPartCheck> parts(texts.size());
  std::vector<char> valid(texts.size(), 1);
  common::parallel::in_parallel(texts.size(), [&](size_t i) {
    valid[i] = common::fs::is_valid_utf8(texts[i]);
    parts[i] = check_lcov_part(texts[i]);
  });
  if (std::find(valid.begin(), valid.end(), 0) != valid.end()) {
    throw Error("stream did not contain valid UTF-8");
  }
  bool open = false;
  uint64_t sources = 0;
  uint64_t lines = 0;
  for (const LcovPartCheck& part : parts) {
    if (open) throw Error("invalid LCOV source record");
    if (part.error) std::rethrow_exception(part.error);
    open = part.open;
    sources += part.sources;
    lines += part.lines;
  }
  if (open || sources == 0 || lines == 0) {
    throw Error("coverage contains no complete measured source records");
  }
}

void validate(const AdapterRequest& request, AdapterResponse& response, CoverageTexts* texts) {
  if (response.protocol != common::PROTOCOL_VERSION) {
    throw Error("adapter protocol version mismatch");
  }
  std::set<std::string> names;
  for (auto& test : response.tests) {
    if (common::trim_unicode(test.name).empty() || !names.insert(test.name).second) {
      throw Error("empty or duplicate adapter test name");
    }
    if (test.status == TestStatus::Failed) response.success = false;
    if (test.status == TestStatus::Skipped && request.strict) response.success = false;
    if (test.source) {
      stdfs::path mapped = host_path(request, test.source->native());
      if (common::fs::exists(mapped)) {
        stdfs::path real = real_path(mapped);
        stdfs::path root = real_path(request.root);
        if (!within(root, real)) throw Error("test source escapes workspace");
      }
      test.source = mapped;
    }
    for (auto& attachment : test.attachments) {
      attachment.path = host_path(request, attachment.path.native());
      confined(request.output, attachment.path);
    }
  }
  for (size_t i = 0; i < response.coverage.size(); ++i) {
    stdfs::path& file = response.coverage[i];
    CoverageText read;
    try {
      file = host_path(request, file.native());
      confined(request.output, file);
      read.identity = common::fs::identity_across(file, [&] {
        try {
          read.text = texts ? common::fs::read_regular_into(real_path(file),
                                                            std::move(texts->spare))
                            : common::fs::read_regular(real_path(file));
        } catch (const Error& e) {
          throw Error(e.chain().back());
        }
      });
    } catch (const std::exception&) {
      // Without `texts`, the files before this one were checked before it was looked at.
      if (texts) {
        for (size_t k = 0; k < i; ++k) check_lcov(texts->files.at(response.coverage[k]).text);
      }
      throw;
    }
    if (!texts) {
      check_lcov(read.text);
      continue;
    }
    texts->files[file] = std::move(read);
  }
  if (request.strict) {
    if (response.tests.empty()) {
      response.success = false;
      response.diagnostics.emplace_back("required phase produced zero tests");
    }
    if (request.coverage && response.coverage.empty()) {
      response.success = false;
      response.diagnostics.emplace_back("required coverage artifact missing");
    }
  }
}

// ---- result records -----------------------------------------------------------------------

std::string dir_name(std::string_view name, std::string_view what) {
  if (name.empty()) throw common::error("empty {} name cannot name a directory", what);
  if (name == ".") return "%2E";
  if (name == "..") return "%2E%2E";
  std::string out;
  for (char c : name) {
    switch (c) {
      case '/':
        out += "%2F";
        break;
      case '%':
        out += "%25";
        break;
      case '\0':
        out += "%00";
        break;
      default:
        out += c;
    }
  }
  return out;
}

stdfs::path output_dir(const stdfs::path& reports, std::string_view project,
                       std::string_view package, std::string_view phase) {
  return reports / "adapters" / dir_name(project, "project") / dir_name(package, "package") /
         dir_name(phase, "phase");
}

namespace {

// The request as saved beside its result. A path that is not UTF-8 cannot go into the
// protocol's JSON; the adapter was never started for it (the invoke error is the result), so
// the saved copy shows such paths with the invalid bytes replaced.
std::string saved_request_text(const AdapterRequest& request) {
  try {
    return common::request_to_json_text(request);
  } catch (const Error&) {
    AdapterRequest shown = request;
    for (stdfs::path* p : {&shown.root, &shown.manifest, &shown.cwd, &shown.output}) {
      *p = common::fs::path_text(*p);
    }
    return common::request_to_json_text(shown);
  }
}

// Moves a "result.json" that the adapter left in `dir` to the first free name of
// "adapter-result.json", "adapter-result-2.json", ...; nothing is replaced on the way.
void keep_adapters_result(const stdfs::path& dir) {
  const stdfs::path file = dir / "result.json";
  std::error_code ec;
  if (stdfs::symlink_status(file, ec).type() == stdfs::file_type::not_found) return;
  for (int i = 1; i < 1000; ++i) {
    stdfs::path kept = dir / (i == 1 ? std::string("adapter-result.json")
                                     : fmt::format("adapter-result-{}.json", i));
    if (::renameat2(AT_FDCWD, file.c_str(), AT_FDCWD, kept.c_str(), RENAME_NOREPLACE) == 0) return;
    if (errno != EEXIST) throw Error(common::os_error_text(errno));
  }
}

}  // namespace

AdapterResponse save(const AdapterRequest& request, AdapterResponse response,
                     const stdfs::path& reports, SavedRows* rows) {
  bool any_failed = std::any_of(response.tests.begin(), response.tests.end(),
                                [](const auto& t) { return t.status == TestStatus::Failed; });
  if (!response.success && !any_failed) {
    std::string message;
    for (size_t i = 0; i < response.diagnostics.size(); ++i) {
      if (i) message += '\n';
      message += response.diagnostics[i];
    }
    common::TestResult runner;
    runner.name = "runner";
    runner.status = TestStatus::Failed;
    runner.message = std::move(message);
    response.tests.push_back(std::move(runner));
  }
  stdfs::path dir = output_dir(reports, request.project, request.package, request.phase);
  std::string text =
      common::result_record_text(request.project, request.package, request.phase, response);
  // Each failure names what it was doing and the file (a full disk, a directory gone).
  auto in_context = [](std::string_view action, const stdfs::path& p, const auto& step) {
    common::with_context(fmt::format("{} {}", action, common::fs::path_text(p)), step);
  };
  in_context("create", dir, [&] { common::fs::create_dirs(dir); });
  // The adapter had this directory to itself: whatever it left under these two names (a
  // link, a FIFO) is replaced by a new file, never written through, and a "result.json" of
  // its own is first moved aside, so that what its program wrote is kept.
  in_context("keep", dir / "result.json", [&] { keep_adapters_result(dir); });
  in_context("write", dir / "request.json", [&] {
    common::fs::write_file_replaced(dir / "request.json", saved_request_text(request));
  });
  in_context("write", dir / "result.json",
             [&] { common::fs::write_file_replaced(dir / "result.json", text); });
  if (rows) {
    if (auto written = common::fs::identity(dir / "result.json")) {
      rows->add(dir, std::move(text), *written);
    }
  }
  return response;
}

std::string name_of_dir(std::string_view dir) {
  if (dir == "%2E") return ".";
  if (dir == "%2E%2E") return "..";
  std::string out;
  for (size_t i = 0; i < dir.size(); ++i) {
    std::string_view rest = dir.substr(i);
    if (rest.starts_with("%2F")) {
      out += '/';
    } else if (rest.starts_with("%25")) {
      out += '%';
    } else if (rest.starts_with("%00")) {
      out += '\0';
    } else {
      out += dir[i];
      continue;
    }
    i += 2;
  }
  return out;
}

namespace {

// The subdirectories of `dir` by name, sorted; links and other entries are passed over, and a
// missing or unreadable `dir` gives none.
std::vector<std::string> subdirectories(const stdfs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  stdfs::directory_iterator it(dir, ec);
  if (ec) return out;
  for (; !ec && it != stdfs::directory_iterator(); it.increment(ec)) {
    std::error_code type_ec;
    if (it->symlink_status(type_ec).type() == stdfs::file_type::directory && !type_ec) {
      out.push_back(it->path().filename().string());
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

bool has_entry(const stdfs::path& p) {
  std::error_code ec;
  return stdfs::symlink_status(p, ec).type() != stdfs::file_type::not_found && !ec;
}

std::string_view row_status(TestStatus status) {
  switch (status) {
    case TestStatus::Passed:
      return "ok";
    case TestStatus::Failed:
      return "FAIL";
    case TestStatus::Skipped:
      return "skipped";
  }
  return "ok";
}

nlohmann::json row_json(const AdapterRow& row) {
  return {
      {"elapsed_ms", row.elapsed_ms},
      {"full_name", row.full_name},
      {"project", row.project},
      {"reason", row.reason ? nlohmann::json(*row.reason) : nlohmann::json(nullptr)},
      {"scope", row.scope},
      {"status", row.status},
      {"suite", row.suite},
      {"target_project", row.target_project},
      {"target_service", row.target_service},
      {"test", row.test},
  };
}

// The response saved in a record file's `text`, which must name the project, package and
// phase of the directory it stands in.
AdapterResponse record_of_text(const std::string& text, const std::string& project,
                               const std::string& package, const std::string& phase) {
  common::Value parsed = common::parse_json_text(text);
  // A record as the tool saved it is read from its text; any other is read through its JSON
  // tree, which names what is wrong with it.
  if (std::optional<common::RecordMembers> members = common::record_members(parsed)) {
    auto names = [](const common::Value* member, const std::string& name) {
      return member && member->kind == common::ValueKind::String && member->text == name;
    };
    if (names(members->project, project) && names(members->package, package) &&
        names(members->phase, phase) && members->result) {
      if (auto response = common::response_read_directly(*members->result)) return *response;
    }
  }
  nlohmann::json record = common::value_to_json(parsed);
  auto text_member = [&record](const char* key, const char* message) {
    if (!record.is_object() || !record.contains(key) || !record[key].is_string()) {
      throw Error(message);
    }
    return record[key].get<std::string>();
  };
  std::string named_project = text_member("project", "result project");
  std::string named_package = text_member("package", "result package");
  std::string named_phase = text_member("phase", "result phase");
  if (named_project != project || named_package != package || named_phase != phase) {
    throw Error("record names another package than its directory");
  }
  return common::response_from_json(record.contains("result") ? record["result"]
                                                              : nlohmann::json(nullptr));
}

// The row of a test of `name`, `status`, `duration_ms` and `message`, as `adapter_row` makes it.
AdapterRow row_of(const std::string& project, const std::string& package,
                  const std::string& phase, const std::string& name, TestStatus status,
                  uint64_t duration_ms, const std::optional<std::string>& message) {
  AdapterRow row;
  row.elapsed_ms = duration_ms;
  row.full_name = fmt::format("{}/{}/{}/{}", project, package, phase, name);
  row.project = project;
  row.reason = message;
  row.status = row_status(status);
  row.suite = phase;
  row.target_project = project;
  row.target_service = package;
  row.test = fmt::format("{}: {}", package, name);
  if (phase == "integration") {
    std::string_view segment = name;
    size_t cut = segment.rfind("::");
    if (cut != std::string_view::npos) segment = segment.substr(cut + 2);
    // An integration name gives the row its parts; any other leaves it as built.
    if (std::optional<core::TestId> id = core::match_test_name(segment)) {
      row.project = std::move(id->project);
      row.suite = std::move(id->suite);
      row.test = std::move(id->test);
      row.full_name = std::string(segment);
    }
  }
  return row;
}

// The project, package and phase of the record in `dir`, as its directory names them.
struct RecordNames {
  std::string project;
  std::string package;
  std::string phase;
};

RecordNames record_names(const stdfs::path& dir) {
  return {name_of_dir(dir.parent_path().parent_path().filename().string()),
          name_of_dir(dir.parent_path().filename().string()), name_of_dir(dir.filename().string())};
}

// The rows of the record in `dir`, read from its file: one failed row "record" and a warning
// for a record that cannot be read.
struct RecordRows {
  std::vector<AdapterRow> rows;
  std::optional<std::string> warning;
};

RecordRows record_rows(const stdfs::path& dir) {
  RecordRows out;
  stdfs::path file = dir / "result.json";
  const auto [project, package, phase] = record_names(dir);
  AdapterResponse response;
  try {
    std::string text;
    try {
      text = common::fs::read_regular(file);
    } catch (const Error& e) {
      throw Error(e.chain().back());
    }
    response = record_of_text(text, project, package, phase);
  } catch (const Error& e) {
    // One bad record fails its own row; the others and the report still come out.
    std::string reason = fmt::format("{}: {}", common::fs::path_text(file), e.joined());
    out.warning = fmt::format("report skips result record {}", reason);
    common::TestResult record;
    record.name = "record";
    record.status = TestStatus::Failed;
    record.message = std::move(reason);
    out.rows.push_back(adapter_row(project, package, phase, record));
    return out;
  }
  out.rows.reserve(response.tests.size());
  for (const auto& test : response.tests) {
    out.rows.push_back(adapter_row(project, package, phase, test));
  }
  return out;
}

}  // namespace

void SavedRows::add(stdfs::path dir, std::string text, common::fs::FileIdentity identity) {
  reading_.post([this, dir = std::move(dir), text = std::move(text), identity] {
    Read read;
    read.identity = identity;
    try {
      const auto [project, package, phase] = record_names(dir);
      AdapterResponse response = record_of_text(text, project, package, phase);
      size_t size = 0;
      for (const common::TestResult& test : response.tests) {
        size += test.name.size() + (test.message ? test.message->size() : 0);
      }
      read.texts.reserve(size);
      read.tests.reserve(response.tests.size());
      for (const common::TestResult& test : response.tests) {
        Test& kept = read.tests.emplace_back();
        kept.name_at = read.texts.size();
        kept.name_size = test.name.size();
        read.texts += test.name;
        if (test.message) {
          kept.has_message = true;
          kept.message_at = read.texts.size();
          kept.message_size = test.message->size();
          read.texts += *test.message;
        }
        kept.status = test.status;
        kept.duration_ms = test.duration_ms;
      }
    } catch (const std::exception&) {
      return;  // read again from the file, which reports the error in its place
    }
    std::lock_guard<std::mutex> hold(lock_);
    by_dir_.insert_or_assign(dir.native(), std::move(read));
  });
}

std::optional<std::vector<AdapterRow>> SavedRows::take(const stdfs::path& dir) {
  reading_.drain();
  Read read;
  {
    std::lock_guard<std::mutex> hold(lock_);
    auto it = by_dir_.find(dir.native());
    if (it == by_dir_.end()) return std::nullopt;
    read = std::move(it->second);
    by_dir_.erase(it);
  }
  if (common::fs::identity(dir / "result.json") != read.identity) return std::nullopt;
  const auto [project, package, phase] = record_names(dir);
  std::vector<AdapterRow> rows;
  rows.reserve(read.tests.size());
  const std::string_view texts = read.texts;
  for (const Test& test : read.tests) {
    std::optional<std::string> message;
    if (test.has_message) message.emplace(texts.substr(test.message_at, test.message_size));
    rows.push_back(row_of(project, package, phase,
                          std::string(texts.substr(test.name_at, test.name_size)), test.status,
                          test.duration_ms, message));
  }
  return rows;
}

std::vector<stdfs::path> record_dirs(const stdfs::path& reports) {
  std::vector<stdfs::path> out;
  const stdfs::path adapters = reports / "adapters";
  for (const std::string& project_dir : subdirectories(adapters)) {
    for (const std::string& package_dir : subdirectories(adapters / project_dir)) {
      for (const std::string& phase_dir : subdirectories(adapters / project_dir / package_dir)) {
        stdfs::path dir = adapters / project_dir / package_dir / phase_dir;
        if (has_entry(dir / "result.json") && has_entry(dir / "request.json")) out.push_back(dir);
      }
    }
  }
  return out;
}

AdapterRow adapter_row(const std::string& project, const std::string& package,
                       const std::string& phase, const common::TestResult& test) {
  return row_of(project, package, phase, test.name, test.status, test.duration_ms, test.message);
}

void read_rows_each(
    const stdfs::path& reports, std::vector<std::string>* warnings,
    const std::function<void(size_t count)>& start,
    const std::function<void(size_t place, std::vector<AdapterRow>&& rows)>& take,
    SavedRows* saved) {
  // The records are read on all cores, with the warnings kept in path order; the first
  // unexpected error, in that order, ends the call.
  struct Read {
    std::optional<std::string> warning;
    std::exception_ptr error;
  };
  const std::vector<stdfs::path> dirs = record_dirs(reports);
  start(dirs.size());
  std::vector<Read> reads(dirs.size());
  common::parallel::in_parallel(dirs.size(), [&dirs, &reads, &take, saved](size_t i) {
    const stdfs::path& dir = dirs[i];
    Read& read = reads[i];
    try {
      if (saved) {
        if (std::optional<std::vector<AdapterRow>> rows = saved->take(dir)) {
          take(i, std::move(*rows));
          return;
        }
      }
      RecordRows found = record_rows(dir);
      read.warning = std::move(found.warning);
      take(i, std::move(found.rows));
    } catch (...) {
      read.error = std::current_exception();
    }
  });
  for (const Read& read : reads) {
    if (read.error) std::rethrow_exception(read.error);
  }
  for (Read& read : reads) {
    if (read.warning && warnings) warnings->push_back(std::move(*read.warning));
  }
}

std::vector<nlohmann::json> read_rows(const stdfs::path& reports,
                                      std::vector<std::string>* warnings) {
  std::vector<std::vector<nlohmann::json>> records;
  read_rows_each(
      reports, warnings, [&records](size_t count) { records.resize(count); },
      [&records](size_t place, std::vector<AdapterRow>&& rows) {
        records[place].reserve(rows.size());
        for (const AdapterRow& row : rows) records[place].push_back(row_json(row));
      });
  size_t total = 0;
  for (const auto& record : records) total += record.size();
  std::vector<nlohmann::json> rows;
  rows.reserve(total);
  for (auto& record : records) {
    for (auto& row : record) rows.push_back(std::move(row));
  }
  return rows;
}

AdapterResponse saved_record_response(const std::string& text, const std::string& project,
                                      const std::string& package, const std::string& phase) {
  return record_of_text(text, project, package, phase);
}

}  // namespace tolvex::adapters
