/*
 * Finds, before anything runs, the marked Rust integration tests and the node unit tests of the
 * selected members, and checks whether their scopes can get Docker. build_preflight_plan walks
 * each integration member's tests directory with walk_rs_files and scans each text with
 * scan_marked_tests. That scan splits the text with split_lines and reads scope and auth with
 * parse_string_attr. Docker is probed once all tests are found, and only if one needs it.
 */
#include "tool/preflight.hpp"

#include <dirent.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <utility>

#include "common/cancel.hpp"
#include "common/error.hpp"
#include "common/fs.hpp"
#include "common/unicode.hpp"
#include "core/config_queries.hpp"
#include "core/naming.hpp"
#include "core/scope.hpp"
#include "core/workspace.hpp"
#include "tool/node_discover.hpp"
#include "tool/test_kind.hpp"

namespace tolvex {

namespace {

// Reads every entry of a directory and closes its handle before entering any of them, so only one
// handle is open at a time; cancellation is checked at each directory.
void walk(const stdfs::path& dir, common::fs::VisitedDirs& visited, std::vector<stdfs::path>& out) {
  common::cancel::throw_if_requested();
  struct stat st{};
  if (::stat(dir.c_str(), &st) != 0) throw common::Error(common::os_error_text(errno));
  // A directory reached again, by another path or a link, returns here; this ends link loops.
  if (!common::fs::first_entry(visited, dir)) return;
  DIR* handle = ::opendir(dir.c_str());
  if (!handle) throw common::Error(common::os_error_text(errno));
  std::vector<stdfs::path> entries;
  // readdir returns null both at the end and on error, so errno is cleared before each call and
  // only a nonzero value after the loop means a failed read.
  errno = 0;
  while (dirent* entry = ::readdir(handle)) {
    std::string_view name = entry->d_name;
    if (name != "." && name != "..") entries.push_back(dir / entry->d_name);
    errno = 0;
  }
  int read_errno = errno;
  ::closedir(handle);
  if (read_errno != 0) throw common::Error(common::os_error_text(read_errno));
  for (const auto& entry : entries) {
    // Directories are tested first, so a directory named like "x.rs" is entered, not listed.
    if (common::fs::is_dir(entry)) {
      walk(entry, visited, out);
    } else if (entry.extension() == ".rs") {
      out.push_back(entry);
    }
  }
}

// One '\r' before each '\n' is dropped, so CRLF text gives the same lines; a final newline adds no
// empty line, so "a\n\nb\n" gives "a", "", "b".
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    std::string_view line = text.substr(start, end == std::string_view::npos ? end : end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return lines;
}

}  // namespace

std::vector<stdfs::path> walk_rs_files(const stdfs::path& dir) {
  std::vector<stdfs::path> out;
  // Checked before walk, whose stat would throw: a missing path or a plain file gives no files.
  if (!common::fs::is_dir(dir)) return out;
  common::fs::VisitedDirs visited;
  walk(dir, visited, out);
  return out;
}

std::optional<std::string> parse_string_attr(std::string_view attr, std::string_view key) {
  // rfind makes the last match win and also matches inside a longer key, so "myscope" is read for
  // "scope"; the value ends at the first quote, with no escapes.
  std::string needle = fmt::format("{} = \"", key);
  size_t at = attr.rfind(needle);
  if (at == std::string_view::npos) return std::nullopt;
  size_t start = at + needle.size();
  size_t end = attr.find('"', start);
  if (end == std::string_view::npos) return std::nullopt;
  return std::string(attr.substr(start, end - start));
}

std::vector<MarkedTest> scan_marked_tests(std::string_view source) {
  std::vector<std::string_view> lines = split_lines(source);
  std::vector<MarkedTest> tests;
  size_t i = 0;
  while (i < lines.size()) {
    std::string_view first = common::trim_unicode(lines[i]);
    // A prefix test, so "#[tolvex_tests_extra" counts as well.
    if (!first.starts_with("#[tolvex_test")) {
      ++i;
      continue;
    }
    std::string attr(first);
    size_t last = i;
    // The function search starts after the last joined line; an unclosed attribute joins to the
    // end and finds nothing.
    while (attr.find(']') == std::string::npos && last + 1 < lines.size()) {
      ++last;
      attr += ' ';
      attr += common::trim_unicode(lines[last]);
    }
    size_t k = last + 1;
    for (; k < lines.size(); ++k) {
      std::string_view line = common::trim_unicode(lines[k]);
      // "pub async fn" and plain fn lines do not match and are passed over; without "(" the name
      // runs to the line's end.
      if (line.starts_with("async fn ")) {
        std::string_view rest = line.substr(9);
        rest = rest.substr(0, rest.find('('));
        tests.push_back(MarkedTest{std::string(common::trim_unicode(rest)),
                                   parse_string_attr(attr, "scope"),
                                   parse_string_attr(attr, "auth"), static_cast<uint64_t>(k + 1)});
        break;
      }
      // Another attribute ends the search; comments and blank lines do not.
      if (line.size() >= 2 && line.starts_with("#[")) break;
    }
    // Resumes after the line that ended the search, so an attribute that ended it is never read as
    // a marker itself.
    i = k + 1;
  }
  return tests;
}

PreflightPlan build_preflight_plan(const stdfs::path& root, const std::vector<ProjectGroup>& groups,
                                   const core::VemTarConfig& config, bool quiet) {
  PreflightPlan plan;
  for (const auto& group : groups) {
    for (const auto& member : group.members) {
      std::vector<std::string> kinds = core::package_kinds(config, member.name, member.project);
      if (has_kind(kinds, TestKind::Integration)) {
        stdfs::path manifest_dir = member.manifest.parent_path();
        stdfs::path tests_dir =
            manifest_dir.empty() ? root / "tests" : root / manifest_dir / "tests";
        for (const auto& file : walk_rs_files(tests_dir)) {
          std::string text = common::fs::read_utf8(file);
          for (auto& marked : scan_marked_tests(text)) {
            core::TestId name;
            try {
              // A name parse_test_name rejects drops the test silently.
              name = core::parse_test_name(marked.name);
            } catch (const common::Error&) {
              continue;
            }
            DiscoveredTest test;
            test.package = member.name;
            test.id = marked.name;
            test.requested_scope = marked.scope;
            test.auth = marked.auth;
            test.scope = core::effective_scope(config, marked.scope);
            test.project = name.project;
            test.suite = name.suite;
            test.test = name.test;
            test.file = strip_root(file, root);
            test.line = marked.line;
            plan.discovered.push_back(std::move(test));
          }
        }
      }
      if (core::package_runtime(config, member.name, member.project) ==
              core::PackageRuntime::Node &&
          has_kind(kinds, TestKind::Unit)) {
        for (auto& test : discover_package_node_tests(root, member, group.id)) {
          plan.discovered.push_back(std::move(test));
        }
      }
    }
  }

  // Without a Docker scope the probe is skipped and docker_available keeps its default.
  bool any_docker = std::any_of(plan.discovered.begin(), plan.discovered.end(),
                                [](const auto& t) { return core::needs_docker(t.scope); });
  if (!any_docker) return plan;
  if (core::docker_available()) {
    for (const auto& test : plan.discovered) {
      if (core::needs_docker(test.scope) &&
          std::find(plan.docker_scopes.begin(), plan.docker_scopes.end(), test.scope) ==
              plan.docker_scopes.end()) {
        plan.docker_scopes.push_back(test.scope);
      }
    }
    return plan;
  }
  // The Docker tests stay in discovered; skipped and skipped_ids name them in the same order.
  plan.docker_available = false;
  if (!quiet) common::warn("Docker not available; skipping scoped integration test(s):");
  for (const auto& test : plan.discovered) {
    if (!core::needs_docker(test.scope)) continue;
    if (!quiet) fmt::print(stderr, "  - {} (scope={})\n", test.id, test.scope);
    plan.skipped_ids.push_back(test.id);
    plan.skipped.push_back(SkippedTest{test.package, test.id, test.scope, test.project, test.suite,
                                       test.test, "no docker"});
  }
  return plan;
}

}  // namespace tolvex
