#include "tool/runner.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <spdlog/spdlog.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <exception>
#include <iterator>
#include <future>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <system_error>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "common/env.hpp"
#include "common/error.hpp"
#include "common/fs.hpp"
#include "common/lines.hpp"
#include "common/parallel.hpp"
#include "common/unicode.hpp"
#include "core/config_queries.hpp"
#include "core/scope.hpp"
#include "core/workspace.hpp"
#include "tool/adapters/adapters.hpp"
#include "tool/adapters/builtins.hpp"
#include "tool/adapters/cargo.hpp"
#include "tool/adapters/interrupt.hpp"
#include "tool/adapters/invoke.hpp"
#include "tool/adapters/lcov.hpp"
#include "tool/adapters/process.hpp"
#include "tool/auth_preflight.hpp"
#include "tool/coverage_ignore.hpp"
#include "tool/report/adapter_view.hpp"
#include "tool/report/line_marks.hpp"
#include "tool/report/report.hpp"
#include "tool/test_kind.hpp"

namespace tolvex {

namespace {

using PackageKey = std::pair<std::string, std::string>;

std::string_view trim(std::string_view text) { return common::trim_unicode(text); }

// Splits text into lines at "\n", dropping a "\r" before it; no empty piece after a final
// line end.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    std::string_view line =
        end == std::string_view::npos ? text.substr(start) : text.substr(start, end - start);
    if (end != std::string_view::npos && !line.empty() && line.back() == '\r') {
      line.remove_suffix(1);
    }
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return lines;
}

// Whether `path` equals `base` or lies below it, compared by whole path components.
bool lies_under(const stdfs::path& path, const stdfs::path& base) {
  auto p = path.begin();
  for (auto b = base.begin(); b != base.end(); ++b, ++p) {
    if (b->empty()) continue;  // a trailing separator of the base
    if (p == path.end() || *p != *b) return false;
  }
  return true;
}

// The root as a canonical path, so sources reached through its own links still count as
// under it; the root as given when it cannot be resolved.
stdfs::path canonical_or_self(const stdfs::path& root) {
  std::error_code ec;
  stdfs::path canonical = stdfs::canonical(root, ec);
  return ec ? root : canonical;
}

const core::ExternalRunner* runner_for(const core::VemTarConfig& config,
                                       const core::PackageConfig& package, TestKind kind,
                                       std::string_view package_key, std::string_view project_key) {
  auto get = [](const std::optional<core::ExternalRunner>& r) { return r ? &*r : nullptr; };
  switch (kind) {
    case TestKind::Unit:
      return get(package.unit);
    case TestKind::Integration:
      return get(package.integration);
    case TestKind::Functional:
      return core::functional_runner(config, package_key, project_key);
    case TestKind::Ui:
      return core::ui_runner(config, package_key, project_key);
    case TestKind::Visual:
      return get(package.visual);
  }
  return nullptr;
}

std::string adapter_name(const core::ExternalRunner* runner, const core::PackageConfig& package,
                         TestKind kind) {
  if (runner && runner->adapter) return *runner->adapter;
  if (package.adapter) return *package.adapter;
  switch (kind) {
    case TestKind::Unit:
    case TestKind::Integration:
      return package.runtime == core::PackageRuntime::Node ? "vitest" : "cargo";
    case TestKind::Functional:
      return "command";
    case TestKind::Ui:
    case TestKind::Visual:
      return "playwright";
  }
  return "command";
}

// The test arguments of a package that may run in one cargo step with other packages of its
// phase: one that the built-in cargo adapter runs on the host, with no scope to boot and no
// discovered test to skip; nothing for any other.
std::optional<std::vector<std::string>> shared_cargo_args(
    const core::VemTarConfig& config, const ProjectGroup& group, const WorkspaceMember& member,
    TestKind kind, const PreflightPlan& preflight, const PhaseLoopSettings& settings) {
  if (!has_kind(core::package_kinds(config, member.name, group.id), kind)) return std::nullopt;
  if (config.adapters.count("cargo")) return std::nullopt;
  const core::PackageConfig& package = config.projects.at(group.id).packages.at(member.name);
  const core::ExternalRunner* runner = runner_for(config, package, kind, member.name, group.id);
  if (adapter_name(runner, package, kind) != "cargo") return std::nullopt;
  if (package.execution.value_or(config.defaults.execution) != common::ExecutionMode::Local) {
    return std::nullopt;
  }
  if (runner && runner->scope && core::needs_docker(*runner->scope)) return std::nullopt;
  if (member.manifest.native().find_first_of("\t\n") != std::string::npos) return std::nullopt;
  if (kind == TestKind::Integration) {
    for (const DiscoveredTest& test : preflight.discovered) {
      if (test.package == member.name &&
          std::find(preflight.docker_scopes.begin(), preflight.docker_scopes.end(), test.scope) !=
              preflight.docker_scopes.end()) {
        return std::nullopt;
      }
    }
    for (const SkippedTest& test : preflight.skipped) {
      if (test.package == member.name) return std::nullopt;
    }
  }
  std::vector<std::string> args;
  if (runner) args = runner->args;
  args.insert(args.end(), settings.cargo_test_args.begin(), settings.cargo_test_args.end());
  return args;
}

common::AdapterResponse failure_response(const common::Error& error) {
  common::AdapterResponse response;
  response.success = false;
  response.diagnostics.push_back(error.joined());
  return response;
}

// Adds the tests skipped before the run to a package's response as skipped results; under
// `strict` each one fails it.
void add_skipped_results(common::AdapterResponse& response,
                         const std::vector<SkippedTest>& skipped, bool strict) {
  for (const SkippedTest& test : skipped) {
    common::TestResult result;
    result.name = test.id;
    result.status = common::TestStatus::Skipped;
    result.message = test.reason;
    response.tests.push_back(std::move(result));
    if (strict) {
      response.success = false;
      response.diagnostics.push_back(
          fmt::format("required test {} skipped: {}", test.id, test.reason));
    }
  }
}

// A coverage file the adapter listed (validation confined it to the output directory, links
// resolved): read only when it is a regular file, without waiting on a FIFO put in its place.
std::string read_coverage_file(const stdfs::path& file) {
  std::error_code ec;
  stdfs::path real = stdfs::canonical(file, ec);
  if (ec) throw common::Error(common::os_error_text(ec));
  return common::fs::read_regular(real);
}

bool cancelled() { return adapters::CANCELLED.load(std::memory_order_acquire); }

// A directory of one import's sources, resolved once: its canonical path (none when it does
// not resolve) and, for one under the canonical root, its path relative to the root ("" for the
// root itself) and a descriptor to look its files up by name, -1 when none is open.
struct ResolvedDir {
  std::optional<stdfs::path> canonical;
  bool under_root = false;
  std::string relative;
  int fd = -1;
};

// The directories of one import's sources, by their path as the sources write it. Only a few
// descriptors are kept open at once; the directories after them are looked into by path.
struct ResolvedDirs {
  static constexpr size_t kOpenMax = 64;
  std::unordered_map<std::string, ResolvedDir, common::TextHash, std::equal_to<>> by_parent;
  size_t open = 0;

  ResolvedDirs() = default;
  ResolvedDirs(const ResolvedDirs&) = delete;
  ResolvedDirs& operator=(const ResolvedDirs&) = delete;
  ~ResolvedDirs() {
    for (auto& [parent, dir] : by_parent) {
      if (dir.fd >= 0) ::close(dir.fd);
    }
  }
};

const ResolvedDir& resolved_dir(std::string_view parent, const stdfs::path& canonical_root,
                                ResolvedDirs& dirs) {
  if (auto known = dirs.by_parent.find(parent); known != dirs.by_parent.end()) {
    return known->second;
  }
  ResolvedDir& dir = dirs.by_parent[std::string(parent)];
  std::error_code ec;
  stdfs::path canonical = stdfs::canonical(stdfs::path(parent), ec);
  if (ec) return dir;
  if (lies_under(canonical, canonical_root)) {
    dir.under_root = true;
    stdfs::path relative = canonical.lexically_relative(canonical_root);
    if (relative != ".") dir.relative = relative.native();
    if (dirs.open < ResolvedDirs::kOpenMax) {
      dir.fd = ::open(canonical.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
      if (dir.fd >= 0) ++dirs.open;
    }
  }
  dir.canonical = std::move(canonical);
  return dir;
}

// The resolved directory of a source that names a plain component in it (`name`, its file
// name), found once for both ways below; none for other names ("", ".", "..", no parent).
const ResolvedDir* source_dir(const stdfs::path& source, const stdfs::path& name,
                              const stdfs::path& canonical_root, ResolvedDirs& dirs) {
  if (!source.has_parent_path() || name.empty() || name == "." || name == "..") return nullptr;
  return &resolved_dir(source.parent_path().native(), canonical_root, dirs);
}

// `stdfs::canonical` of a source: a file that is no symbolic link, in a directory that
// resolves, is that directory's resolved path joined with the file name; everything else
// (links, missing files, odd names) is left to `stdfs::canonical` and its error.
stdfs::path resolve_source(const stdfs::path& source, const stdfs::path& name,
                           const ResolvedDir* dir, std::error_code& ec) {
  if (!dir || !dir->canonical) return stdfs::canonical(source, ec);
  stdfs::path resolved = *dir->canonical / name;
  struct stat st{};
  if (::lstat(resolved.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) {
    return stdfs::canonical(source, ec);
  }
  ec.clear();
  return resolved;
}

// The path relative to the canonical root that `resolve_source` gives a source that is no
// symbolic link, in a directory under the root: looked up by name in the open directory,
// without walking the path again or making it. Nothing for every other source.
std::optional<std::string> relative_in_root_dir(const std::string& name, const ResolvedDir* dir) {
  if (!dir || !dir->under_root || dir->fd < 0) return std::nullopt;
  struct stat st{};
  if (::fstatat(dir->fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISLNK(st.st_mode)) {
    return std::nullopt;
  }
  return dir->relative.empty() ? name : dir->relative + "/" + name;
}

// Whether `text` is one or more components joined by single "/", none of them "." or "..",
// and holds no NUL: `stdfs::path` then splits it exactly at its separators.
bool plain_components(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return false;
  for (size_t at = 0;;) {
    const size_t end = text.find('/', at);
    std::string_view part = text.substr(at, end == std::string_view::npos ? end : end - at);
    if (part.empty() || part == "." || part == "..") return false;
    if (end == std::string_view::npos) return true;
    at = end + 1;
  }
}

// The root and working directory of an import as plain absolute texts, to place most sources
// by their text alone: building a `stdfs::path` of each source and of its parts costs more
// than looking the file up.
struct PlainBase {
  std::optional<std::string> root;
  std::optional<std::string> cwd;

  static std::optional<std::string> plain(const stdfs::path& path) {
    const std::string& text = path.native();
    if (!text.starts_with('/') || !plain_components(std::string_view(text).substr(1))) {
      return std::nullopt;
    }
    return text;
  }

  explicit PlainBase(const common::AdapterRequest& request)
      : root(plain(request.root)), cwd(plain(request.cwd)) {}

  // `adapters::builtins::source_path` of `path` when both are plain, else nothing; with the
  // answer of `lies_under` it and the root.
  std::optional<std::string> source(std::string_view path, bool& under_root) const {
    if (!root || path.starts_with("/workspace/")) return std::nullopt;
    std::string out;
    if (path.starts_with('/')) {
      if (!plain_components(path.substr(1))) return std::nullopt;
      out = path;
    } else {
      if (!cwd || !plain_components(path)) return std::nullopt;
      out.reserve(cwd->size() + 1 + path.size());
      out.append(*cwd).append(1, '/').append(path);
    }
    under_root = out.size() == root->size()
                     ? out == *root
                     : out.size() > root->size() && out.starts_with(*root) &&
                           out[root->size()] == '/';
    return out;
  }
};

}  // namespace

bool is_run_variable(std::string_view key) {
  return key == "TOLVEX_TEST_RUN_ID" || key == "TOLVEX_TEST_RUN_DIR" ||
         key == "TOLVEX_TEST_REPORT_DIR" || key == "TOLVEX_TEST_COMPOSE_PROJECT";
}

EnvText parse_env_text(std::string_view text) {
  EnvText out;
  std::vector<std::string>& warnings = out.warnings;
  for (std::string_view raw : split_lines(text)) {
    std::string_view line = trim(raw);
    if (line.empty() || line.front() == '#') continue;
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string key(trim(line.substr(0, eq)));
    std::string value(trim(line.substr(eq + 1)));
    if (key.empty()) continue;
    if (key.find('\0') != std::string::npos || value.find('\0') != std::string::npos) continue;
    if (is_run_variable(key) || key == "TOLVEX_TEST_PHASE") {
      // The run's own names steer its directories and which Compose project teardown removes;
      // the phase is the loop's, and each request carries the phase it runs.
      warnings.push_back(fmt::format(".env.test may not set {}; line skipped", key));
      continue;
    }
    out.values.emplace_back(std::move(key), std::move(value));
  }
  return out;
}

std::vector<std::string> apply_env_text(std::string_view text) {
  EnvText parsed = parse_env_text(text);
  for (const auto& [key, value] : parsed.values) common::env::set(key, value);
  return std::move(parsed.warnings);
}

namespace {

// The ".env.test" that applies to a project, if any.
std::optional<stdfs::path> env_file_of(const stdfs::path& root, std::string_view project) {
  stdfs::path file = root / ".env.test";
  if (common::fs::is_file(file)) return file;
  file = root / stdfs::path(std::string(project)) / ".env.test";
  if (common::fs::is_file(file)) return file;
  return std::nullopt;
}

}  // namespace

std::vector<std::string> apply_env_file(const stdfs::path& root, std::string_view project) {
  std::optional<stdfs::path> found = env_file_of(root, project);
  if (!found) return {};
  const stdfs::path& file = *found;
  std::string text;
  try {
    text = common::fs::read_utf8(file);
  } catch (const std::exception&) {
    return {};  // an unreadable settings file is passed over
  }
  std::vector<std::string> warnings = apply_env_text(text);
  for (std::string& warning : warnings) {
    warning = fmt::format("{}: {}", common::fs::path_text(file), warning);
  }
  return warnings;
}

std::vector<std::string> summed_warnings(std::vector<std::string> warnings,
                                         std::string_view what) {
  if (warnings.size() <= MAX_WARNINGS_OF_A_KIND) return warnings;
  const size_t more = warnings.size() - MAX_WARNINGS_OF_A_KIND;
  warnings.resize(MAX_WARNINGS_OF_A_KIND);
  warnings.push_back(fmt::format("{} more {}", more, what));
  return warnings;
}

bool has_url_password(std::string_view value) {
  for (size_t at = value.find("://"); at != std::string_view::npos;
       at = value.find("://", at + 3)) {
    // The authority runs to the first "/", "?" or "#"; a password is what follows the ":"
    // of its user part, before the last "@".
    std::string_view rest = value.substr(at + 3);
    std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    size_t user_end = authority.rfind('@');
    if (user_end == std::string_view::npos) continue;
    if (authority.substr(0, user_end).find(':') != std::string_view::npos) return true;
  }
  return false;
}

FailureSummary failure_summary(const common::AdapterResponse& response, bool strict,
                               const stdfs::path& log) {
  auto first_with = [&](common::TestStatus status) -> std::optional<FailureSummary> {
    size_t count = 0;
    const common::TestResult* first = nullptr;
    for (const common::TestResult& test : response.tests) {
      if (test.status != status) continue;
      if (!first) first = &test;
      ++count;
    }
    if (!first) return std::nullopt;
    std::string counted =
        fmt::format("{} of {} tests {}", count, response.tests.size(),
                    status == common::TestStatus::Failed ? "failed" : "skipped under --strict");
    // An adapter that counted the same tests goes on to say how its runner ended and which
    // log to read: that rest is kept. Some say "all M tests failed" when none passed.
    std::vector<std::string> forms = {counted};
    if (status == common::TestStatus::Failed && count == response.tests.size()) {
      forms.push_back(fmt::format("all {} tests failed", count));
    }
    FailureSummary out;
    std::string rest;
    for (size_t i = 0; i < response.diagnostics.size() && !out.cause; ++i) {
      for (const std::string& form : forms) {
        if (!response.diagnostics[i].starts_with(form + ";")) continue;
        rest = response.diagnostics[i].substr(form.size());
        out.cause = i;
        break;
      }
    }
    out.line = fmt::format("{} (first: {}){}", counted, first->name, rest);
    return out;
  };
  if (auto failed = first_with(common::TestStatus::Failed)) return *failed;
  if (strict) {
    if (auto skipped = first_with(common::TestStatus::Skipped)) return *skipped;
  }
  for (size_t i = 0; i < response.diagnostics.size(); ++i) {
    const std::string& diagnostic = response.diagnostics[i];
    if (!diagnostic.empty() && !adapters::process::is_leftover_warning(diagnostic)) {
      return {diagnostic, i};
    }
  }
  return {fmt::format("the adapter reported a failure without a cause; see {}",
                      common::fs::path_text(log)),
          std::nullopt};
}

std::map<std::string, std::string> request_env() {
  std::map<std::string, std::string> out;
  for (auto& [name, value] : common::env::all()) {
    if (name.rfind("TOLVEX_TEST_", 0) != 0) continue;
    // request.json is kept with the report: nothing that looks like a credential goes in.
    bool secret = has_url_password(value);
    for (std::string_view word :
         {"AUTH", "TOKEN", "SECRET", "PASSWORD", "PASSWD", "CREDENTIAL", "PRIVATE", "KEY"}) {
      secret = secret || name.find(word) != std::string::npos;
    }
    if (secret) continue;
    if (!common::fs::is_valid_utf8(name) || !common::fs::is_valid_utf8(value)) continue;
    out.emplace(name, value);
  }
  return out;
}

namespace {

using SourceFates = decltype(CoverageRead::fates);

SourceFate fate_of(const common::AdapterRequest& request, const PlainBase& base,
                   const stdfs::path& canonical_root, std::string_view path, ResolvedDirs& dirs) {
  SourceFate fate;
  stdfs::path source;
  std::string file;
  const ResolvedDir* dir = nullptr;
  bool under_root = false;
  std::optional<std::string> plain = base.source(path, under_root);
  if (plain) {
    if (!under_root) return fate;
    // Its last component is its file name; what comes before it (or "/"), its parent.
    const size_t slash = plain->rfind('/');
    file = plain->substr(slash + 1);
    dir = &resolved_dir(std::string_view(*plain).substr(0, std::max<size_t>(slash, 1)),
                        canonical_root, dirs);
  } else {
    source = adapters::builtins::source_path(request, path);
    if (!lies_under(source, request.root)) return fate;
    file = source.filename().native();
    dir = source_dir(source, file, canonical_root, dirs);
  }
  // A source in a directory under the root, as most are, takes its line from the directory.
  if (std::optional<std::string> relative = relative_in_root_dir(file, dir)) {
    fate.kept = true;
    fate.line = "SF:" + common::fs::utf8_lossy(*relative) + "\n";
    return fate;
  }
  if (plain) source = std::move(*plain);
  const stdfs::path name = std::move(file);
  std::error_code ec;
  stdfs::path canonical = resolve_source(source, name, dir, ec);
  if (ec) {
    // A source gone by now (generated, removed by a later step) loses its own record only;
    // the package keeps the rest of its coverage.
    fate.warning = fmt::format("coverage source {} dropped: {}", common::fs::path_text(source),
                               common::os_error_text(ec));
    return fate;
  }
  if (!lies_under(canonical, canonical_root)) {
    fate.outside = common::fs::path_text(canonical);
    return fate;
  }
  fate.kept = true;
  fate.line = "SF:" + common::fs::path_text(canonical.lexically_relative(canonical_root)) + "\n";
  return fate;
}

// One pass of the import over coverage text: the kept lines go straight to the strict reader,
// as it would read them joined into one text, each followed by "\n", with every source
// rewritten relative to the root. Its first error is held, to be raised only after the checks
// that come before reading: every file read, some line measured, the joined text UTF-8.
// Every source the texts name is looked up in `fates`, resolved when the texts were read.
struct ImportPass {
  const common::AdapterRequest& request;
  const stdfs::path& canonical_root;
  const SourceFates& fates;
  std::vector<std::string> warnings;
  bool measured = false;
  bool valid_utf8 = true;
  adapters::lcov::Records records;
  adapters::lcov::LineReader reader{records};
  std::exception_ptr read_error;

  ImportPass(const common::AdapterRequest& r, const stdfs::path& root, const SourceFates& f)
      : request(r), canonical_root(root), fates(f) {}

  void take(std::string_view line) {
    if (read_error) return;
    try {
      reader.take(line);
    } catch (const std::exception&) {
      read_error = std::current_exception();
    }
  }

  // The lines of one file's text; `content_utf8` when the text is known to be valid.
  void text(std::string_view content, bool content_utf8) {
    bool keep = true;
    size_t at = 0;
    while (at < content.size()) {
      // A plain "DA:" line of a kept record (ASCII, so valid) goes to the reader on its short
      // way; a line it fails on is taken again below, and then passed over after the error.
      if (keep && !read_error) {
        try {
          if (std::optional<size_t> next = reader.take_plain_line_data(content, at)) {
            measured = true;
            at = *next;
            continue;
          }
        } catch (const std::exception&) {
          read_error = std::current_exception();
        }
      }
      std::string_view line = common::next_line(content, at);
      if (line.rfind("SF:", 0) == 0) {
        keep = source(line.substr(3));
        continue;
      }
      if (!keep) continue;
      if (line.rfind("DA:", 0) == 0) measured = true;
      if (!content_utf8) valid_utf8 = valid_utf8 && common::fs::is_valid_utf8(line);
      // Followed by "\n", a carriage return at the end belongs to the line end.
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      take(line);
    }
  }

  // A source record's path: whether the record is kept, its "SF:" line taken when it is.
  bool source(std::string_view path) {
    auto found = fates.find(path);
    if (found == fates.end()) throw std::out_of_range("coverage source not resolved");
    const SourceFate& fate = found->second;
    if (!fate.kept) {
      if (!fate.warning.empty()) warnings.push_back(fate.warning);
      if (!fate.outside.empty()) {
        spdlog::debug("excluding coverage outside selected workspace source={}", fate.outside);
      }
      return false;
    }
    valid_utf8 = valid_utf8 && common::fs::is_valid_utf8(fate.line);
    common::for_each_line(fate.line, [&](std::string_view l) { take(l); });
    return true;
  }
};

// Imports one large, valid text in parts on several threads, each part with its own reader,
// and adds their records to `pass` in order. Done only when it gives what one reader gives:
// every part read without an error and left no record open, and `pass` has none open either.
// Otherwise nothing changes and false says to read the text in one piece.
bool import_in_parts(ImportPass& pass, std::string_view content) {
  if (pass.read_error || pass.reader.open()) return false;
  std::vector<std::string_view> texts = adapters::lcov::source_parts(content);
  if (texts.size() <= 1) return false;
  std::vector<std::unique_ptr<ImportPass>> parts;
  for (size_t i = 0; i < texts.size(); ++i) {
    parts.push_back(std::make_unique<ImportPass>(pass.request, pass.canonical_root, pass.fates));
  }
  common::parallel::in_parallel(parts.size(), [&](size_t i) { parts[i]->text(texts[i], true); });
  for (const auto& part : parts) {
    if (part->read_error || part->reader.open()) return false;
  }
  adapters::lcov::Records merged;
  try {
    for (auto& part : parts) adapters::lcov::add(merged, std::move(part->records));
  } catch (const std::exception&) {
    return false;  // a counter beyond 64 bits: the reader in one piece says where
  }
  if (pass.records.empty()) {
    pass.records = std::move(merged);
  } else {
    try {
      adapters::lcov::add(pass.records, std::move(merged));
    } catch (const std::exception&) {
      // The reader would have failed on the same sum, with the same error, and gone on
      // checking the lines after it.
      pass.read_error = std::current_exception();
    }
  }
  for (auto& part : parts) {
    pass.warnings.insert(pass.warnings.end(), std::make_move_iterator(part->warnings.begin()),
                         std::make_move_iterator(part->warnings.end()));
    pass.measured = pass.measured || part->measured;
    pass.valid_utf8 = pass.valid_utf8 && part->valid_utf8;
  }
  return true;
}

}  // namespace

namespace {

// The path of every "SF:" line of `text`, in order, as `common::for_each_line` gives the lines:
// a line starts the text or follows a line feed. A large text is searched on all cores, in the
// parts the LCOV reader splits it into, each of which starts a line.
std::vector<std::string_view> source_paths(std::string_view text) {
  std::vector<std::string_view> parts = adapters::lcov::source_parts(text);
  std::vector<std::vector<std::string_view>> found(parts.size());
  common::parallel::in_parallel(parts.size(), [&](size_t i) {
    std::string_view part = parts[i];
    auto take = [&](size_t at) { found[i].push_back(common::next_line(part, at).substr(3)); };
    if (part.starts_with("SF:")) take(0);
    // An "S" is rare in LCOV text but for the "SF:" lines: memchr skips to each one, where a
    // search for the whole "\nSF:" or for every line end stops far more often.
    for (size_t from = 1; from < part.size();) {
      const void* hit = std::memchr(part.data() + from, 'S', part.size() - from);
      if (!hit) break;
      const size_t at = static_cast<size_t>(static_cast<const char*>(hit) - part.data());
      from = at + 1;
      if (part[at - 1] == '\n' && part.compare(at, 3, "SF:") == 0) take(at);
    }
  });
  std::vector<std::string_view> out;
  for (auto& share : found) out.insert(out.end(), share.begin(), share.end());
  return out;
}

}  // namespace

CoverageRead::CoverageRead(const CoverageRead& other)
    : canonical_root(other.canonical_root),
      texts(other.texts),
      identities(other.identities),
      fates(other.fates) {
  named.reserve(other.named.size());
  for (const auto* entry : other.named) named.push_back(&*fates.find(entry->first));
}

CoverageRead& CoverageRead::operator=(const CoverageRead& other) {
  if (this != &other) *this = CoverageRead(other);
  return *this;
}

CoverageRead read_coverage_for_import(const common::AdapterRequest& request,
                                      const std::vector<stdfs::path>& coverage,
                                      adapters::CoverageTexts* texts) {
  CoverageRead read;
  read_coverage_for_import(request, coverage, texts, read);
  return read;
}

void read_coverage_for_import(const common::AdapterRequest& request,
                              const std::vector<stdfs::path>& coverage,
                              adapters::CoverageTexts* texts, CoverageRead& read) {
  read.canonical_root = canonical_or_self(request.root);
  // A file that validation read is taken as it read it, not read a second time.
  for (const stdfs::path& file : coverage) {
    if (texts) {
      if (auto known = texts->find(file); known != texts->end()) {
        read.texts.push_back({std::move(known->second.text), true, false});
        read.identities.push_back(known->second.identity);
        texts->erase(known);
        continue;
      }
    }
    read.texts.push_back(
        {common::with_context(fmt::format("read {}", common::fs::path_text(file)),
                              [&] { return read_coverage_file(file); }),
         false, false});
    // Text that validation did not read may read otherwise for the phases page than for the
    // import: the page reads such a file itself.
    read.identities.push_back(std::nullopt);
  }
  // Every source is resolved now, while the files are as the adapter left them, each once
  // and on all cores.
  std::vector<std::string_view> paths;
  std::unordered_set<std::string_view> met;
  for (const CoverageRead::Text& text : read.texts) {
    for (std::string_view path : source_paths(text.text)) {
      if (met.insert(path).second) paths.push_back(path);
    }
  }
  const size_t shares = std::min(paths.size(), common::parallel::worker_count());
  std::vector<SourceFate> fates(paths.size());
  const PlainBase base(request);
  common::parallel::in_parallel(shares, [&](size_t share) {
    ResolvedDirs dirs;
    for (size_t i = share; i < paths.size(); i += shares) {
      fates[i] = fate_of(request, base, read.canonical_root, paths[i], dirs);
    }
  });
  read.fates.reserve(paths.size());
  read.named.reserve(paths.size());
  for (size_t i = 0; i < paths.size(); ++i) {
    read.named.push_back(&*read.fates.emplace(std::string(paths[i]), std::move(fates[i])).first);
  }
}

// What the phases page's own reading of an import's files gives, taken from the import's
// records: every source the files name, in byte order, with the marks of its record when the
// import kept it. On text that validation checked, the page and the strict reader read the
// same line records with the same numbers: each lies in a source record, none at line zero.
// The page keeps one source per path as the files write it, so every kept source needs a
// record of its own.
std::optional<report::adapter_view::ImportedCoverage> imported_for_page(
    const common::AdapterRequest& request, const CoverageRead& read,
    const adapters::lcov::Records& records) {
  report::adapter_view::ImportedCoverage out;
  for (const std::optional<common::fs::FileIdentity>& identity : read.identities) {
    if (!identity) return std::nullopt;
    out.files.push_back(*identity);
  }
  // The files mostly name their sources in byte order already.
  std::vector<const std::pair<const std::string, SourceFate>*> fates = read.named;
  auto by_path = [](const auto* a, const auto* b) { return a->first < b->first; };
  if (!std::is_sorted(fates.begin(), fates.end(), by_path)) {
    std::sort(fates.begin(), fates.end(), by_path);
  }
  // Each source is looked up and marked on its own, on all cores: this runs on the loop's
  // finishing thread, once for every source of every run.
  out.sources.resize(fates.size());
  std::vector<const adapters::lcov::Record*> found(fates.size(), nullptr);
  std::atomic<bool> unmatched{false};
  common::parallel::in_parallel(fates.size(), [&](size_t i) {
    const auto& [path, fate] = *fates[i];
    report::adapter_view::ImportedSource& source = out.sources[i];
    source.path = path;
    if (!fate.kept) {
      source.host = adapters::builtins::source_path_text(request, path);
      source.outside = !fate.outside.empty();
      return;
    }
    // The reader keys the record by the kept line's path without the carriage returns at its
    // end.
    std::string_view key = fate.line;
    const bool one_line = key.starts_with("SF:") && key.ends_with('\n') &&
                          key.substr(3, key.size() - 4).find('\n') == std::string_view::npos;
    if (!one_line) {
      unmatched = true;
      return;
    }
    key = key.substr(3, key.size() - 4);
    while (!key.empty() && key.back() == '\r') key.remove_suffix(1);
    auto record = records.find(key);
    if (record == records.end()) {
      unmatched = true;
      return;
    }
    found[i] = &record->second;
    source.marks = report::line_marks::marks_of(record->second.lines);
  });
  if (unmatched.load()) return std::nullopt;
  // Every record is named by exactly one kept source.
  std::erase(found, nullptr);
  std::sort(found.begin(), found.end());
  if (std::adjacent_find(found.begin(), found.end()) != found.end() ||
      found.size() != records.size()) {
    return std::nullopt;
  }
  return out;
}

ImportedText import_text(const common::AdapterRequest& request, const CoverageRead& read,
                         const stdfs::path& target) {
  ImportPass pass(request, read.canonical_root, read.fates);
  for (const CoverageRead::Text& text : read.texts) {
    // Lines of valid text are valid; of other text, each kept line is checked.
    const bool content_utf8 = text.valid_utf8 || common::fs::is_valid_utf8(text.text);
    if (content_utf8 && import_in_parts(pass, text.text)) continue;
    pass.text(text.text, content_utf8);
  }
  if (!pass.measured) throw common::Error("no measured source lines inside selected workspace");
  common::with_context(fmt::format("read coverage {}", common::fs::path_text(target)), [&] {
    if (!pass.valid_utf8) throw common::Error("stream did not contain valid UTF-8");
  });
  if (pass.read_error) std::rethrow_exception(pass.read_error);
  pass.reader.finish(target);
  // The records are written once; the file is never read back.
  ImportedText out;
  out.text = adapters::lcov::write(pass.records, &out.reads_back);
  out.records = std::move(pass.records);
  out.warnings = summed_warnings(std::move(pass.warnings), "coverage sources dropped");
  return out;
}

void write_import(const stdfs::path& target, std::string_view text) {
  common::with_context(fmt::format("write {}", common::fs::path_text(target)), [&] {
    if (target.has_parent_path()) common::fs::create_dirs(target.parent_path());
    common::fs::write_file_replaced(target, text);
  });
}

std::vector<std::string> import_coverage(
    const common::AdapterRequest& request, CoverageRead read, const stdfs::path& target,
    std::string* written, std::optional<adapters::lcov::Records>* held,
    std::optional<report::adapter_view::ImportedCoverage>* page) {
  ImportedText made = import_text(request, read, target);
  write_import(target, made.text);
  if (page) *page = imported_for_page(request, read, made.records);
  if (held) {
    held->reset();
    if (made.reads_back) *held = std::move(made.records);
  }
  if (written) *written = std::move(made.text);
  return std::move(made.warnings);
}

std::vector<std::string> normalize_coverage(const common::AdapterRequest& request,
                                            const std::vector<stdfs::path>& coverage,
                                            const stdfs::path& target, std::string* written,
                                            std::optional<adapters::lcov::Records>* held,
                                            adapters::CoverageTexts* texts) {
  return import_coverage(request, read_coverage_for_import(request, coverage, texts), target,
                         written, held);
}

RunOutcome run_projects(const std::vector<ProjectGroup>& groups, const PhaseLoopSettings& settings,
                        const RunDir& run_dir, const core::VemTarConfig& config,
                        PreflightPlan preflight, RunLcov* lcov) {
  const stdfs::path& root = settings.root;
  std::map<PackageKey, bool> passed;
  std::map<PackageKey, std::vector<stdfs::path>> package_lcovs;
  RunOutcome outcome;
  std::optional<stdfs::path> run_merged;
  if (settings.coverage) run_merged = run_merged_lcov_file(run_dir);

  auto selected = [&settings](TestKind kind) {
    const std::string phase(to_string(kind));
    return settings.kinds.empty() ||
           std::find(settings.kinds.begin(), settings.kinds.end(), phase) != settings.kinds.end();
  };
  // Whether no later phase of the loop runs a package of these kinds.
  auto last_phase_of = [&selected](const std::vector<std::string>& kinds, TestKind kind) {
    auto later = std::find(kAllTestKinds.begin(), kAllTestKinds.end(), kind);
    return std::none_of(later + 1, kAllTestKinds.end(),
                        [&](TestKind next) { return selected(next) && has_kind(kinds, next); });
  };

  // What follows an adapter run goes on beside the next runs, in two steps on a thread each,
  // in run order: `finishing` checks and lays out its coverage and hands the file to
  // `writing`; `saving` waits for the file, then takes it in, saves the result and tells the
  // user. The progress lines go through both, so that the output keeps its order. Whatever
  // else prints, or ends the phase, waits for them first; the coverage's files are read
  // before the next run can touch them. A large import's file takes as long to write as the
  // next adapter takes to run: written on threads of their own, the files of consecutive runs
  // go out side by side. Declared so that each step is done before the one it hands on to.
  common::parallel::JobPool writing(2);
  common::parallel::SerialWorker saving;
  common::parallel::SerialWorker finishing;
  auto finish_all = [&finishing, &saving] {
    finishing.wait();
    saving.wait();
  };
  common::WarningGate gate([&finishing, &saving] {
    finishing.drain();
    saving.drain();
  });
  auto print_later = [&finishing, &saving](std::FILE* stream, std::string text) {
    finishing.post([&saving, stream, text = std::move(text)]() mutable {
      saving.post([stream, text = std::move(text)] {
        fmt::print(stream, "{}", text);
        std::fflush(stream);
      });
    });
  };
  // The import's file written on the writing threads; its future gives the write's error.
  auto write_later = [&writing](stdfs::path target, std::shared_ptr<const ImportedText> made) {
    auto done = std::make_shared<std::promise<void>>();
    std::shared_future<void> written = done->get_future().share();
    writing.post([done, target = std::move(target), made = std::move(made)] {
      try {
        write_import(target, made->text);
        done->set_value();
      } catch (...) {
        done->set_exception(std::current_exception());
      }
    });
    return written;
  };

  // A refused line of a settings file is read again in every phase; it is told once.
  std::set<std::string> env_warnings_told;
  for (TestKind kind : kAllTestKinds) {
    const std::string phase(to_string(kind));
    if (!selected(kind)) continue;
    common::env::set("TOLVEX_TEST_PHASE", phase);
    std::set<std::string> booted;
    bool auth_done = false;

    // The cargo packages of the phase that may share one step: those with the same test
    // arguments and settings file. The step keeps its files in the targets directory of the
    // first one's project.
    struct CargoShared {
      std::vector<std::string> packages;
      stdfs::path dir;
    };
    using CargoSharedKey = std::pair<std::string, std::vector<std::string>>;
    std::map<CargoSharedKey, CargoShared> cargo_shared;
    auto cargo_shared_key = [&](const ProjectGroup& group, const WorkspaceMember& member) {
      std::optional<CargoSharedKey> key;
      if (auto args = shared_cargo_args(config, group, member, kind, preflight, settings)) {
        std::optional<stdfs::path> env_file = env_file_of(root, group.id);
        key.emplace(env_file ? common::fs::path_text(*env_file) : "", std::move(*args));
      }
      return key;
    };
    for (const ProjectGroup& group : groups) {
      for (const WorkspaceMember& member : group.members) {
        if (auto key = cargo_shared_key(group, member)) {
          CargoShared& shared = cargo_shared[*key];
          if (shared.packages.empty()) shared.dir = run_dir.targets_dir(group.id) / "cargo";
          shared.packages.push_back(
              fmt::format("{}\t{}", member.name, common::fs::path_text(root / member.manifest)));
        }
      }
    }

    for (const ProjectGroup& group : groups) {
      for (const std::string& warning : apply_env_file(root, group.id)) {
        if (settings.quiet || !env_warnings_told.insert(warning).second) continue;
        print_later(stderr, fmt::format("warning: {}\n", warning));
      }
      for (const WorkspaceMember& member : group.members) {
        if (cancelled()) break;

        std::vector<std::string> kinds = core::package_kinds(config, member.name, group.id);
        for (const std::string& k : kinds) {
          if (!parse_test_kind(k)) throw common::error("unknown test kind {}", k);
        }
        if (!has_kind(kinds, kind)) continue;
        const core::PackageConfig& package = config.projects.at(group.id).packages.at(member.name);

        const core::ExternalRunner* runner =
            runner_for(config, package, kind, member.name, group.id);
        const std::string adapter = adapter_name(runner, package, kind);
        const bool cargo = adapter == "cargo";

        common::AdapterRequest request;
        request.project = group.id;
        request.package = member.name;
        request.phase = phase;
        request.root = root;
        request.manifest = root / member.manifest;
        if (runner && runner->cwd) {
          request.cwd = root / *runner->cwd;
        } else {
          request.cwd = request.manifest.has_parent_path() ? request.manifest.parent_path() : root;
        }
        request.output = adapters::output_dir(run_dir.reports, group.id, member.name, phase);
        request.execution = package.execution.value_or(config.defaults.execution);
        request.coverage = settings.coverage;
        request.strict = config.defaults.strict;
        request.options = package.options;
        if (runner) {
          for (auto& [key, value] : runner->options) request.options[key] = value;
          if (!runner->command.empty()) request.options["command"] = runner->command;
          request.args = runner->args;
        }
        if (cargo) {
          request.args.insert(request.args.end(), settings.cargo_test_args.begin(),
                              settings.cargo_test_args.end());
        }

        // Scopes: the discovered tests' Docker scopes (cargo, integration), then the
        // runner's own scope when it has services.
        std::vector<std::string> scopes;
        if (kind == TestKind::Integration && cargo) {
          for (const DiscoveredTest& test : preflight.discovered) {
            if (test.package != member.name) continue;
            if (std::find(preflight.docker_scopes.begin(), preflight.docker_scopes.end(),
                          test.scope) != preflight.docker_scopes.end()) {
              scopes.push_back(test.scope);
            }
          }
        }
        if (runner && runner->scope && core::needs_docker(*runner->scope)) {
          scopes.push_back(*runner->scope);
        }
        // Booting and the auth preflight print as they go.
        if (!scopes.empty() || (kind == TestKind::Integration && !auth_done && !booted.empty())) {
          finish_all();
        }
        std::optional<common::Error> held;
        for (const std::string& scope : scopes) {
          if (booted.count(scope)) continue;
          try {
            core::boot_scope(scope);
            booted.insert(scope);
          } catch (const std::exception&) {
            held = common::current_error();
            break;
          }
        }
        if (!scopes.empty()) outcome.scopes_booted = true;

        if (kind == TestKind::Integration && !held && !auth_done && !booted.empty()) {
          try {
            run_auth_preflight(root, config, preflight, settings.quiet);
            auth_done = true;
          } catch (const std::exception&) {
            held = common::current_error();
          }
        }

        std::vector<SkippedTest> skipped;
        if (kind == TestKind::Integration && cargo) {
          for (const SkippedTest& test : preflight.skipped) {
            if (test.package != member.name) continue;
            skipped.push_back(test);
            request.args.push_back("--skip");
            request.args.push_back(test.id);
          }
        }

        request.env = request_env();
        request.env.erase(std::string(adapters::builtins::kCargoBatchEnv));
        request.env.erase(std::string(adapters::builtins::kCargoBatchDirEnv));
        if (cargo) {
          auto key = cargo_shared_key(group, member);
          auto shared = key ? cargo_shared.find(*key) : cargo_shared.end();
          if (shared != cargo_shared.end() && shared->second.packages.size() > 1) {
            request.env[std::string(adapters::builtins::kCargoBatchEnv)] =
                fmt::format("{}", fmt::join(shared->second.packages, "\n"));
            request.env[std::string(adapters::builtins::kCargoBatchDirEnv)] =
                common::fs::path_text(shared->second.dir);
          }
        }

        if (!settings.quiet) {
          print_later(stdout,
                      fmt::format("==> {}/{}/{} ({})\n", group.id, member.name, phase, adapter));
        }
        // A run that could not be saved ends the loop.
        if (finishing.failed() || saving.failed()) finish_all();

        common::AdapterResponse response;
        adapters::CoverageTexts coverage_texts;
        if (held) {
          response = failure_response(*held);
        } else {
          auto configured = config.adapters.find(adapter);
          const common::AdapterConfig* adapter_config =
              configured == config.adapters.end() ? nullptr : &configured->second;
          try {
            response = adapters::invoke(adapter, adapter_config, request, &coverage_texts);
          } catch (const std::exception&) {
            response = failure_response(common::current_error());
          }
        }

        add_skipped_results(response, skipped, request.strict);

        CoveragePaths paths = CoveragePaths::make(run_dir.dir, run_dir.coverage, group.id);
        paths.ensure_dirs();

        // A failed read keeps the texts it took, for their check below.
        std::optional<CoverageRead> read;
        std::exception_ptr read_failed;
        if (!response.coverage.empty()) {
          read.emplace();
          try {
            read_coverage_for_import(request, response.coverage, &coverage_texts, *read);
          } catch (const std::exception&) {
            read_failed = std::current_exception();
          }
        }
        const bool merge_package = lcov && last_phase_of(kinds, kind);
        finishing.post([&, kind, request = std::move(request), response = std::move(response),
                        paths = std::move(paths), read = std::move(read), read_failed,
                        skipped = std::move(skipped), merge_package]() mutable {
          // The LCOV check that validation left to the loop, made here while the next adapter
          // runs: a text that fails it rejects the response, as validation would have.
          if (read) {
            try {
              for (CoverageRead::Text& text : read->texts) {
                if (!text.from_validation) continue;
                adapters::check_lcov(text.text);
                text.valid_utf8 = true;
              }
            } catch (const std::exception&) {
              response = failure_response(common::current_error());
              add_skipped_results(response, skipped, request.strict);
              read.reset();
              read_failed = nullptr;
            }
          }
          // The import's file is laid out here and written on the writing threads; its error,
          // or the import's, is taken in by the saving step as the import's.
          std::exception_ptr import_failed = read_failed;
          std::shared_ptr<ImportedText> made;
          std::shared_future<void> written;
          std::optional<report::adapter_view::ImportedCoverage> page_made;
          stdfs::path target = paths.kind_lcov_file(request.package, kind);
          if (!response.coverage.empty() && !import_failed) {
            try {
              made = std::make_shared<ImportedText>(import_text(request, *read, target));
              if (settings.saved) page_made = imported_for_page(request, *read, made->records);
              written = write_later(target, made);
            } catch (...) {
              import_failed = std::current_exception();
            }
          }
          read.reset();
          saving.post([&, kind, request = std::move(request), response = std::move(response),
                       paths = std::move(paths), target = std::move(target), import_failed,
                       made = std::move(made), written = std::move(written),
                       page_made = std::move(page_made), merge_package]() mutable {
            const PackageKey key{request.project, request.package};
            // The records of this phase's file when they are the last input of the package's
            // merge, which then takes them instead of reading the file back.
            std::shared_ptr<const adapters::lcov::Records> last_records;
            // What the phases page shows of this run's coverage, when the import gives that.
            std::optional<report::adapter_view::ImportedCoverage> page;
            if (!response.coverage.empty()) {
              try {
                if (import_failed) std::rethrow_exception(import_failed);
                written.get();
                for (std::string& warning : made->warnings) {
                  response.diagnostics.push_back(std::move(warning));
                }
                page = std::move(page_made);
                std::string text = std::move(made->text);
                std::optional<adapters::lcov::Records> records;
                if (lcov && made->reads_back) records = std::move(made->records);
                made.reset();
                std::shared_ptr<const adapters::lcov::Records> shared;
                if (merge_package && records) {
                  shared = std::make_shared<const adapters::lcov::Records>(std::move(*records));
                  records.reset();
                }
                if (lcov) {
                  hold_imported(*lcov, run_dir, settings.coverage, kind, target, std::move(text),
                                std::move(records), shared);
                }
                package_lcovs[key].push_back(target);
                if (kind == TestKind::Unit) outcome.unit_lcovs.push_back(target);
                if (kind == TestKind::Integration) outcome.integration_lcovs.push_back(target);
                last_records = std::move(shared);
              } catch (const std::exception&) {
                // The cause of the failure comes before the adapter's warnings.
                response.diagnostics.insert(
                    response.diagnostics.begin(),
                    fmt::format("coverage import failed: {}", common::current_error().joined()));
                response.success = false;
              }
            }

            // A package whose last phase has run is merged while the others run.
            if (merge_package) {
              auto lcovs = package_lcovs.find(key);
              if (lcovs != package_lcovs.end() && !lcovs->second.empty()) {
                start_package_merge(*lcov, {lcovs->second, paths.package_lcov_file(key.second)},
                                    true, run_merged, std::move(last_records));
              }
            }

            // Said before the record is saved, which adds a failing "runner" test to a failed
            // response without one.
            FailureSummary failure;
            if (!response.success) {
              failure =
                  failure_summary(response, request.strict, request.output / "adapter.stderr");
            }
            const size_t diagnostics_said = response.diagnostics.size();
            response = adapters::save(request, std::move(response), run_dir.reports,
                                      settings.saved_rows);
            if (settings.saved) settings.saved(response, std::move(page));

            auto [entry, inserted] = passed.try_emplace(key, true);
            entry->second = entry->second && response.success;

            if (!settings.quiet) {
              // A failed package gets one line that says what failed. Its other diagnostics,
              // and all of a passing package's, are the adapter's warnings (a repeated test
              // name, coverage that was not written, processes left running): the user sees
              // each one.
              if (!response.success) {
                fmt::print(stderr, "  failed: {}\n", common::strip_terminal_controls(failure.line));
              }
              for (size_t i = 0; i < std::min(diagnostics_said, response.diagnostics.size());
                   ++i) {
                if (!response.success && failure.cause == i) continue;
                fmt::print(stderr, "  warning: {}\n",
                           common::strip_terminal_controls(response.diagnostics[i]));
              }
            }
          });
        });
      }
    }

    // The tear-down prints and must follow every line of the phase; a phase that booted
    // nothing lets its last runs finish beside the next phase's first.
    if (!core::pending_compose_files().empty()) finish_all();
    core::teardown_scopes();
    if (cancelled()) break;
  }
  finish_all();

  CoverageIgnore ignore = CoverageIgnore::load(root, config);
  std::vector<LcovMergeJob> merges;
  for (const auto& [key, ok] : passed) {
    auto lcovs = package_lcovs.find(key);
    if (lcovs == package_lcovs.end() || lcovs->second.empty()) continue;
    CoveragePaths paths = CoveragePaths::make(run_dir.dir, run_dir.coverage, key.first);
    merges.push_back({lcovs->second, paths.package_lcov_file(key.second)});
  }
  if (lcov) {
    merge_run_lcovs(*lcov, merges, true, run_merged);
  } else {
    for (const LcovMergeJob& merge : merges) adapters::lcov::merge(merge.inputs, merge.output);
  }
  for (const LcovMergeJob& merge : merges) outcome.merged_lcovs.push_back(merge.output);
  for (const auto& [key, ok] : passed) {
    CoveragePaths paths = CoveragePaths::make(run_dir.dir, run_dir.coverage, key.first);
    report::ProjectRunResult result;
    result.project = key.first;
    result.package = key.second;
    result.passed = ok;
    result.coverage =
        lcov ? report::package_coverage_from_paths(lcov->cache, paths, key.second, ignore)
             : report::package_coverage_from_paths(paths, key.second, ignore);
    outcome.results.push_back(std::move(result));
  }

  outcome.failed = cancelled() ||
                   std::any_of(outcome.results.begin(), outcome.results.end(),
                               [](const report::ProjectRunResult& r) { return !r.passed; }) ||
                   (outcome.results.empty() && config.defaults.strict);
  return outcome;
}

}  // namespace tolvex
