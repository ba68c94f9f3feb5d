#include "tool/report/model.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <future>
#include <map>
#include <memory>
#include <set>
#include <thread>
#include <tuple>
#include <unordered_map>

#include "common/cancel.hpp"
#include "common/error.hpp"
#include "common/fs.hpp"
#include "common/git_diff.hpp"
#include "common/order.hpp"
#include "common/parallel.hpp"
#include "common/unicode.hpp"
#include "core/config.hpp"
#include "core/config_queries.hpp"
#include "core/report.hpp"
#include "core/scope.hpp"
#include "tool/adapters/adapters.hpp"
#include "tool/coverage_ignore.hpp"
#include "tool/discover.hpp"
#include "tool/git_diff.hpp"
#include "tool/preflight.hpp"
#include "tool/report/terminal.hpp"
#include "tool/report/theme.hpp"
#include "tool/run_dir.hpp"
#include "tool/runner.hpp"
#include "tool/vitest_report.hpp"

namespace tolvex::report {

namespace {

const std::string* text_member(const nlohmann::json& row, const char* key) {
  auto it = row.find(key);
  if (it == row.end() || !it->is_string()) return nullptr;
  return it->get_ptr<const std::string*>();
}

std::string text_or_empty(const nlohmann::json& row, const char* key) {
  const std::string* text = text_member(row, key);
  return text ? *text : std::string();
}

/// A member that is a non-negative whole JSON number, as an unsigned value.
std::optional<uint64_t> unsigned_member(const nlohmann::json& row, const char* key) {
  auto it = row.find(key);
  if (it == row.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<uint64_t>();
  if (it->is_number_integer()) {
    int64_t value = it->get<int64_t>();
    if (value >= 0) return static_cast<uint64_t>(value);
  }
  return std::nullopt;
}

bool has_line(std::string_view lines, std::string_view value) {
  size_t start = 0;
  while (true) {
    size_t end = lines.find('\n', start);
    if (lines.substr(start, end == std::string_view::npos ? end : end - start) == value) {
      return true;
    }
    if (end == std::string_view::npos) return false;
    start = end + 1;
  }
}

void append_line(std::string& present, const std::string& value) {
  if (value.empty() || has_line(present, value)) return;
  if (!present.empty()) present += '\n';
  present += value;
}

}  // namespace

std::string generated_failure_reason(const nlohmann::json& row, uint64_t code) {
  std::string head = code == 0 ? std::string("HTTP ERR") : fmt::format("HTTP {}", code);
  if (const std::string* body = text_member(row, "response_body")) {
    std::string_view trimmed = common::trim_unicode(*body);
    if (!trimmed.empty()) {
      return fmt::format("{}: {}", head, trimmed.substr(0, scalar_prefix_bytes(trimmed, 500)));
    }
  }
  return head;
}

namespace {

/// The row with terminal controls removed from every text the reports show, and its tags
/// taken from the cleaned texts. `full_name` stays as written: it is the key, not shown.
IntegrationRow shown_clean(IntegrationRow row) {
  for (std::string* text : {&row.project, &row.suite, &row.test, &row.scope, &row.target,
                            &row.status, &row.http, &row.method, &row.url}) {
    *text = common::strip_terminal_controls(*text);
  }
  if (row.reason) {
    row.reason = common::strip_terminal_controls(*row.reason);
    if (row.reason->empty()) row.reason.reset();
  }
  row.tags = derive_tags(row.project, row.suite, row.scope, row.test);
  return row;
}

/// A row's names; a row without a full name of its own gets one made of the others, and one
/// whose full name is empty is never merged with another.
IntegrationRow named_row(const std::string& project, const std::string& suite,
                         const std::string& test, const std::string* full) {
  IntegrationRow out;
  out.project = project;
  out.suite = suite;
  out.test = test;
  if (full && !full->empty()) {
    out.full_name = *full;
  } else {
    out.full_name = fmt::format("{}_project_{}_suite_{}_test", project, suite, test);
    out.mergeable = !full;
  }
  return out;
}

std::string target_of(const std::string& project, const std::string& service) {
  return project.empty() ? std::string("-") : fmt::format("{}.{}", project, service);
}

/// The status and HTTP column of a row whose status is a text, and its reason when it has one.
void take_status_text(IntegrationRow& out, const std::string& status, std::string reason) {
  if (status == "skipped") {
    out.status = "skipped";
    out.http = reason;
  } else {
    out.status = status;
    out.http = status;
  }
  if (!reason.empty()) out.reason = std::move(reason);
}

std::optional<IntegrationRow> read_row(const nlohmann::json& row) {
  const std::string* project = text_member(row, "project");
  const std::string* suite = text_member(row, "suite");
  const std::string* test = text_member(row, "test");
  if (!project || !suite || !test) return std::nullopt;

  IntegrationRow out = named_row(*project, *suite, *test, text_member(row, "full_name"));
  out.scope = text_or_empty(row, "scope");
  out.elapsed_ms = unsigned_member(row, "elapsed_ms").value_or(0);
  out.method = text_or_empty(row, "method");
  out.url = text_or_empty(row, "url");
  out.target =
      target_of(text_or_empty(row, "target_project"), text_or_empty(row, "target_service"));

  std::string reason = text_or_empty(row, "reason");
  std::optional<std::string> given_reason;
  if (!reason.empty()) given_reason = reason;

  auto status = row.find("status");
  if (status != row.end() && status->is_string()) {
    take_status_text(out, status->get_ref<const std::string&>(), std::move(reason));
    return out;
  }

  uint64_t code = 0;
  if (status != row.end()) code = unsigned_member(row, "status").value_or(0);
  out.http = code == 0 ? std::string("ERR") : std::to_string(code);
  bool passed;
  auto passed_member = row.find("passed");
  if (passed_member != row.end() && passed_member->is_boolean()) {
    passed = passed_member->get<bool>();
  } else {
    passed = code >= 200 && code <= 299;
  }
  if (passed) {
    out.status = "ok";
  } else {
    out.status = "FAIL";
    out.reason = given_reason ? *given_reason : generated_failure_reason(row, code);
  }
  return out;
}

}  // namespace

std::optional<IntegrationRow> integration_row_from_json(const nlohmann::json& row) {
  if (!row.is_object()) return std::nullopt;
  std::optional<IntegrationRow> read = read_row(row);
  if (!read) return std::nullopt;
  return shown_clean(std::move(*read));
}

IntegrationRow integration_row_of(const adapters::AdapterRow& row) {
  IntegrationRow out = named_row(row.project, row.suite, row.test, &row.full_name);
  out.scope = row.scope;
  out.elapsed_ms = row.elapsed_ms;
  out.target = target_of(row.target_project, row.target_service);
  take_status_text(out, row.status, row.reason.value_or(std::string()));
  return shown_clean(std::move(out));
}

namespace {

/// Adds the report rows of `found[begin, end)` to `out` in order, freeing each JSON row once it
/// is read, on the thread that reads it.
void integration_rows_of(std::vector<nlohmann::json>& found, size_t begin, size_t end,
                         std::vector<IntegrationRow>& out) {
  out.reserve(out.size() + (end - begin));
  for (size_t i = begin; i < end; ++i) {
    if (auto read = integration_row_from_json(found[i])) out.push_back(std::move(*read));
    found[i] = nullptr;
  }
}

// Rows in byte order of their names, rows of one name in their own order: each row that may
// merge is merged into the first such row of its name, which keeps its place among them.
std::vector<IntegrationRow> merge_rows_in_name_order(std::vector<IntegrationRow> rows) {
  size_t kept = 0;
  // The kept row that rows of the current name merge into, when `merging`.
  size_t present = 0;
  bool merging = false;
  for (size_t i = 0; i < rows.size(); ++i) {
    IntegrationRow& row = rows[i];
    if (kept == 0 || rows[kept - 1].full_name != row.full_name) merging = false;
    if (row.mergeable && merging) {
      IntegrationRow& into = rows[present];
      into.elapsed_ms = row.elapsed_ms > UINT64_MAX - into.elapsed_ms
                            ? UINT64_MAX
                            : into.elapsed_ms + row.elapsed_ms;
      Outcome outcome = status_outcome(row.status);
      if (outcome == Outcome::Failed) {
        into.status = row.status;
        into.reason = row.reason;
      } else if (outcome == Outcome::Skipped && status_outcome(into.status) != Outcome::Failed) {
        into.status = "skipped";
        into.reason = row.reason;
      }
      append_line(into.method, row.method);
      append_line(into.url, row.url);
      continue;
    }
    if (kept != i) rows[kept] = std::move(row);
    if (rows[kept].mergeable) {
      present = kept;
      merging = true;
    }
    ++kept;
  }
  rows.erase(rows.begin() + static_cast<std::ptrdiff_t>(kept), rows.end());
  return rows;
}

}  // namespace

std::vector<IntegrationRow> merge_integration_rows(std::vector<IntegrationRow> rows) {
  std::vector<std::vector<IntegrationRow>> one;
  one.push_back(std::move(rows));
  return merge_integration_rows(std::move(one));
}

std::vector<IntegrationRow> merge_integration_rows(
    std::vector<std::vector<IntegrationRow>> pieces) {
  std::vector<IntegrationRow*> all;
  size_t count = 0;
  for (const auto& piece : pieces) count += piece.size();
  all.reserve(count);
  for (auto& piece : pieces) {
    for (IntegrationRow& row : piece) all.push_back(&row);
  }
  const std::vector<size_t> order = common::stable_order(
      all.size(), [&all](size_t a, size_t b) { return all[a]->full_name < all[b]->full_name; });
  std::vector<IntegrationRow> rows;
  rows.reserve(count);
  for (size_t from : order) rows.push_back(std::move(*all[from]));
  return merge_rows_in_name_order(std::move(rows));
}

namespace {

/// Adds a warning once: the same unreadable file can turn up for several changed files.
void warn_once(std::vector<std::string>& warnings, std::string text) {
  if (std::find(warnings.begin(), warnings.end(), text) == warnings.end()) {
    warnings.push_back(std::move(text));
  }
}

constexpr std::string_view kSkippedLcov = "report skips coverage file ";

/// The records of one LCOV file of a package, parsed once for the run; null for a missing file,
/// and null with a warning naming the file for one that cannot be read, so one bad file costs
/// only its own coverage.
const ParsedLcov* lcov_input(LcovCache& cache, const stdfs::path& path,
                             std::vector<std::string>& warnings) {
  std::error_code ec;
  if (!stdfs::exists(path, ec)) return nullptr;
  try {
    return cache.find(path);
  } catch (const std::exception&) {
    warn_once(warnings, fmt::format("{}{}: {}", kSkippedLcov, common::fs::path_text(path),
                                    common::current_error().joined()));
    return nullptr;
  }
}

void add_optional(std::optional<CoverageSummary>& sum, const std::optional<CoverageSummary>& one) {
  if (!one) return;
  if (!sum) sum = CoverageSummary{};
  *sum += *one;
}

const ProjectGroup* find_group(const std::vector<ProjectGroup>& groups, std::string_view id) {
  for (const auto& group : groups) {
    if (group.id == id) return &group;
  }
  return nullptr;
}

std::vector<std::string> group_prefixes(const core::VemTarConfig& config,
                                        const ProjectGroup& group) {
  std::vector<PrefixMember> members;
  for (const auto& member : group.members) members.push_back({member.name, member.manifest});
  return package_prefixes(config, group.id, members);
}

/// The projects whose changed files take in the measured sources of their coverage: the
/// targets of integration records written by another project's tests, and the projects of
/// the Docker scopes that the preflight found. A package's own rows name its own project and
/// never count: its changed files are what git lists.
std::set<std::string> targeted_projects(const std::vector<std::vector<IntegrationRow>>& records,
                                        const PreflightPlan& preflight,
                                        const core::VemTarConfig& config) {
  std::set<std::string> keys;
  for (const auto& piece : records) {
    // Rows mostly share a few targets: a key is made only when it is not the last one's.
    std::string_view last;
    for (const auto& row : piece) {
      if (row.target == "-") continue;
      std::string_view key = std::string_view(row.target).substr(0, row.target.find('.'));
      if (key.empty() || key == row.project || (!keys.empty() && key == last)) continue;
      last = *keys.emplace(key).first;
    }
  }
  for (const auto& scope : preflight.docker_scopes) {
    try {
      for (auto& key : core::resolve_projects(config, scope)) keys.insert(std::move(key));
    } catch (const std::exception&) {
      // A scope that does not resolve adds no project.
    }
  }
  return keys;
}

/// The three LCOV files of one package as the report reads them.
struct PackageInputs {
  const ParsedLcov* unit = nullptr;
  const ParsedLcov* integration = nullptr;
  const ParsedLcov* merged = nullptr;
};

/// Looks up the package's files in the cache, in the order their warnings are given.
PackageInputs package_inputs(const ProjectRunResult& result, const RunDir& run, LcovCache& cache,
                             std::vector<std::string>& warnings) {
  CoveragePaths paths = CoveragePaths::make(run, result.project);
  PackageInputs inputs;
  inputs.unit = lcov_input(cache, paths.kind_lcov_file(result.package, TestKind::Unit), warnings);
  inputs.integration =
      lcov_input(cache, paths.kind_lcov_file(result.package, TestKind::Integration), warnings);
  inputs.merged = lcov_input(cache, paths.package_lcov_file(result.package), warnings);
  return inputs;
}

/// The report of one package from its files looked up already. Reads and changes nothing
/// shared, so that the packages are reported at once.
ProjectReport package_report(const ProjectRunResult& result, const ProjectGroup& group,
                             std::vector<std::string> changed, bool targeted,
                             const PackageInputs& inputs, const core::VemTarConfig& config,
                             const CoverageIgnore& ignore, bool coverage_enabled,
                             const common::PathChanges& changes) {
  ProjectReport report;
  report.project = result.project;
  report.package = result.package;
  report.passed = result.passed;
  report.coverage = result.coverage;

  const ParsedLcov* unit = inputs.unit;
  const ParsedLcov* integration = inputs.integration;
  const ParsedLcov* merged = inputs.merged;

  // A deleted file has no coverage of its own: its path would only find another file's
  // records. It keeps a row without figures, so that the changes list it.
  std::vector<std::string> deleted;
  std::erase_if(changed, [&](const std::string& path) {
    auto change = changes.find(path);
    if (change == changes.end() || change->second.kind != common::ChangeKind::Deleted) {
      return false;
    }
    if (!ignore.is_ignored(path)) deleted.push_back(path);
    return true;
  });
  if (targeted) {
    changed = expand_changed_with_lcov_sources(std::move(changed), kept_records(merged, ignore),
                                               group_prefixes(config, group));
    std::erase_if(changed, [&](const std::string& path) {
      return std::binary_search(deleted.begin(), deleted.end(), path);
    });
  }
  ChangedLookups lookups(changed, ignore);
  if (!changed.empty()) {
    report.changed_coverage.unit = lookups.summary(unit);
    report.changed_coverage.integration = lookups.summary(integration);
    report.changed_coverage.merged = lookups.summary(merged);
  }
  if (coverage_enabled) {
    report.files = lookups.files(unit, integration, merged);
  } else {
    for (const auto& path : changed) {
      ChangedFileCoverage file;
      file.path = path;
      report.files.push_back(std::move(file));
    }
  }
  if (!deleted.empty()) {
    for (auto& path : deleted) {
      ChangedFileCoverage file;
      file.path = std::move(path);
      report.files.push_back(std::move(file));
    }
    std::stable_sort(
        report.files.begin(), report.files.end(),
        [](const ChangedFileCoverage& a, const ChangedFileCoverage& b) { return a.path < b.path; });
  }
  return report;
}

void print_git_warnings(const common::GitWarnings& warnings) {
  for (const auto& warning : warnings) fmt::print(stderr, "warning: {}\n", warning);
}

/// Project key, then changed path, to the file's unified diff against the project's base.
using BatchedDiffs = std::map<std::string, std::map<std::string, std::string>>;

/// Changed files below this many are split from the repository's diff in one part.
constexpr size_t kDiffPart = 64;

/// The lines of context around each change in the diff view.
constexpr uint32_t kDiffContext = 5;

/// The path each renamed or copied file came from.
std::map<std::string, std::string> old_paths_of(const common::PathChanges& changes) {
  std::map<std::string, std::string> out;
  for (const auto& [path, change] : changes) {
    if (!change.old_path.empty()) out.emplace(path, change.old_path);
  }
  return out;
}

/// What the diffs of a project's files ask of git before any file: the repository that holds
/// the project and the project's prefix in it, and the repository's listing and branch base,
/// shared by the projects of one repository (with one base).
struct ProjectGit {
  stdfs::path git_root;
  std::string prefix;
  std::string diff_base;
  std::shared_future<common::BranchDiff> branch;
  std::shared_future<common::IndexListing> listing;
};
/// By project key; a project whose repository could not be found is left out.
using ProjectGits = std::map<std::string, ProjectGit>;

/// Adds to `gits` the `ProjectGit` of each of `projects` that it lacks, the listings and bases
/// asked in the background; a repository's listing, and a base, that `gits` has asked for
/// already are shared. A branch diff is shared among gits by what the change listing `listed`
/// holds of its repository. The git processes are waited for on the snapshot's `background`
/// threads, not on the cores' pool.
void ask_project_gits(const stdfs::path& root, const core::VemTarConfig& config,
                      const std::set<std::string>& projects,
                      const common::RepositoryChanges& listed, ProjectGits& gits,
                      common::parallel::JobQueue& background) {
  const stdfs::path config_base = core::config_base(config);
  std::vector<std::pair<const std::string*, std::optional<ProjectGit>>> found;
  for (const std::string& project : projects) {
    if (!gits.count(project)) found.emplace_back(&project, std::nullopt);
  }
  std::vector<common::parallel::Ahead<void>> asking;
  asking.reserve(found.size());
  for (auto& [project, git] : found) {
    asking.emplace_back(background, [&, project = project, &git = git] {
      try {
        ProjectGit made;
        std::tie(made.git_root, made.prefix) =
            common::resolve_project_git_scope(config_base, project_root(root, config, *project));
        made.diff_base = core::diff_base_for_project(config, *project);
        git = std::move(made);
      } catch (const std::exception&) {
        // Left to the one-file form.
      }
    });
  }
  for (auto& job : asking) job.get();
  std::map<std::string, std::shared_future<common::IndexListing>> listings;
  std::map<std::pair<std::string, std::string>, std::shared_future<common::BranchDiff>> bases;
  for (const auto& [project, git] : gits) {
    std::string repository = common::fs::path_text(git.git_root);
    listings.try_emplace(repository, git.listing);
    bases.try_emplace({repository, git.diff_base}, git.branch);
  }
  for (auto& [project, git] : found) {
    if (!git) continue;
    std::string repository = common::fs::path_text(git->git_root);
    auto [listing, unlisted] = listings.try_emplace(repository);
    if (unlisted) {
      listing->second = common::parallel::shared_result<common::IndexListing>(
          background, [git_root = git->git_root] { return common::index_listing(git_root); });
    }
    git->listing = listing->second;
    auto [base, unasked] = bases.try_emplace({repository, git->diff_base});
    if (unasked) {
      std::optional<common::RepositoryListing> changes;
      if (auto found = listed.find({repository, git->diff_base}); found != listed.end()) {
        changes = found->second;
      }
      base->second = common::parallel::shared_result<common::BranchDiff>(
          background, [git_root = git->git_root, diff_base = git->diff_base,
                       changes = std::move(changes)]() mutable {
            return common::branch_diff(git_root, diff_base, kDiffContext, std::move(changes));
          });
    }
    git->branch = base->second;
    gits.emplace(*project, std::move(*git));
  }
}

/// The diffs of every project's changed files, asked of git for many files at once: a
/// project's files in up to one part per core, of at least `kDiffPart` paths each, all parts
/// at once, with the git answers of `gits`. A project missing there, or a part whose batch
/// fails, is left out; its files are then asked one at a time, which reports any error in its
/// place. The parts wait for git on the snapshot's `background` threads, not on the cores'
/// pool, which the line maps use meanwhile.
BatchedDiffs batched_diffs(const core::VemTarConfig& config,
                           const std::map<std::string, std::set<std::string>>& changed_by_project,
                           const ProjectGits& gits, const common::PathChanges& changes,
                           common::parallel::JobQueue& background) {
  const std::map<std::string, std::string> old_paths = old_paths_of(changes);
  struct Part {
    const std::string* project;
    const ProjectGit* git;
    std::vector<std::string> paths;
    std::optional<std::map<std::string, std::string>> found;
  };
  const stdfs::path config_base = core::config_base(config);
  std::vector<Part> parts;
  for (const auto& [project, changed] : changed_by_project) {
    auto git = gits.find(project);
    if (changed.empty() || git == gits.end()) continue;
    size_t count =
        std::clamp<size_t>(changed.size() / kDiffPart, 1, common::parallel::worker_count());
    size_t size = (changed.size() + count - 1) / count;
    auto it = changed.begin();
    for (size_t first = 0; first < changed.size(); first += size) {
      Part& part = parts.emplace_back();
      part.project = &project;
      part.git = &git->second;
      for (size_t k = first; k < std::min(first + size, changed.size()); ++k) {
        part.paths.push_back(*it++);
      }
    }
  }
  std::vector<common::parallel::Ahead<void>> asking;
  asking.reserve(parts.size());
  for (Part& part : parts) {
    asking.emplace_back(background, [&config_base, &part, &old_paths] {
      const ProjectGit& git = *part.git;
      try {
        part.found = common::git_unified_diffs_scoped(config_base, git.git_root, git.prefix,
                                                      part.paths, git.diff_base, kDiffContext,
                                                      git.branch, git.listing, old_paths);
      } catch (const std::exception&) {
        // Left to the one-file form.
      }
    });
  }
  for (auto& job : asking) job.get();
  BatchedDiffs out;
  for (Part& part : parts) {
    if (part.found) out[*part.project].merge(std::move(*part.found));
  }
  return out;
}

DiffSources diff_sources(const stdfs::path& root, const RunDir& run,
                         const std::vector<ProjectGroup>& groups, const core::VemTarConfig& config,
                         const CoverageIgnore& ignore, LcovCache& cache, BatchedDiffs batched,
                         const common::PathChanges& changes, std::vector<std::string>& warnings) {
  DiffSources sources;
  sources.line_map = [&run, &ignore, &cache, &warnings](const std::string& project,
                                                        const std::vector<std::string>& packages,
                                                        const std::string& path) {
    try {
      return merge_line_coverage_for_project_file(cache, run.coverage, project, packages, path,
                                                  ignore);
    } catch (const std::exception&) {
      // The file's diff still shows, without coverage marks. An LCOV file already reported
      // as skipped is not reported again for each changed file.
      std::string error = common::current_error().joined();
      bool known = std::any_of(warnings.begin(), warnings.end(), [&](const std::string& w) {
        if (!w.starts_with(kSkippedLcov)) return false;
        std::string_view file = std::string_view(w).substr(kSkippedLcov.size());
        return error.find(file.substr(0, file.find(": "))) != std::string::npos;
      });
      if (!known) {
        warn_once(warnings, fmt::format("report skips the line coverage of {}: {}", path, error));
      }
      return LineMap{};
    }
  };
  // A file that the batches leave out is asked on its own.
  auto diffs = std::make_shared<const BatchedDiffs>(std::move(batched));
  sources.unified_diff = [&root, &config, &changes, diffs](const std::string& project,
                                                           const std::string& path) {
    common::cancel::throw_if_requested();
    if (auto known = diffs->find(project); known != diffs->end()) {
      if (auto it = known->second.find(path); it != known->second.end()) return it->second;
    }
    stdfs::path base = core::config_base(config);
    auto [git_root, prefix] =
        common::resolve_project_git_scope(base, project_root(root, config, project));
    common::GitWarnings warnings;
    auto change = changes.find(path);
    std::string diff = common::git_unified_diff_scoped(
        base, git_root, prefix, path, core::diff_base_for_project(config, project), kDiffContext,
        warnings, change == changes.end() ? std::string_view() : change->second.old_path);
    print_git_warnings(warnings);
    return diff;
  };
  sources.change = [&changes](const std::string& path) {
    auto change = changes.find(path);
    return change == changes.end() ? common::PathChange{} : change->second;
  };
  sources.prefixes =
      [&groups, &config](const std::string& project) -> std::optional<std::vector<std::string>> {
    const ProjectGroup* group = find_group(groups, project);
    if (!group) return std::nullopt;
    return group_prefixes(config, *group);
  };
  return sources;
}

// What is asked of git beside the rows: the changed files, their changes, and what git is
// asked for the diffs of the projects that have some.
struct GitAsking {
  common::GitWarnings warnings;
  common::PathChanges path_changes;
  common::RepositoryChanges listed_changes;
};

// The projects' gits of the projects with changed files.
ProjectGits gits_of_changed(const stdfs::path& root, const core::VemTarConfig& config,
                            const common::ChangedFiles& changed,
                            const common::RepositoryChanges& listed_changes,
                            common::parallel::JobQueue& background) {
  std::set<std::string> projects;
  for (const auto& [project, files] : changed) {
    if (!files.empty()) projects.insert(project);
  }
  ProjectGits gits;
  ask_project_gits(root, config, projects, listed_changes, gits, background);
  return gits;
}

// Reads the rows of every source into the snapshot, the integration records, the unit test
// rows and the adapters' result rows; returns the projects the integration records target.
std::set<std::string> read_report_rows(const RunDir& run, const PreflightPlan& preflight,
                                       const core::VemTarConfig& config, ReportSnapshot& snapshot,
                                       adapters::SavedRows* saved_rows) {
  // A source of rows that cannot be read costs its own rows only, never the report. Its rows
  // come in pieces, each turned into report rows on the thread that has it, and are kept in
  // their order until they are merged.
  std::vector<std::vector<IntegrationRow>> rows;
  auto take = [&rows, &snapshot](std::string what, auto&& read_pieces) {
    std::vector<std::vector<IntegrationRow>> pieces;
    try {
      read_pieces(pieces);
    } catch (const std::exception&) {
      snapshot.warnings.push_back(
          fmt::format("report skips {}: {}", what, common::current_error().joined()));
      return;
    }
    for (auto& piece : pieces) rows.push_back(std::move(piece));
  };
  // All rows of a source read at once, then turned on all cores a piece at a time.
  auto all_at_once = [](auto&& read_all) {
    return [read_all](std::vector<std::vector<IntegrationRow>>& pieces) {
      std::vector<nlohmann::json> found = read_all();
      constexpr size_t kPiece = 1024;
      pieces.resize((found.size() + kPiece - 1) / kPiece);
      common::parallel::in_parallel(pieces.size(), [&](size_t p) {
        const size_t end = std::min(found.size(), (p + 1) * kPiece);
        integration_rows_of(found, p * kPiece, end, pieces[p]);
      });
    };
  };
  auto below_reports = [&run](std::string_view what, std::string_view dir) {
    return fmt::format("{} in {}", what, common::fs::path_text(run.reports / dir));
  };
  take(below_reports("integration records", "integration"),
       all_at_once([&] { return core::read_all_records(run.reports); }));
  std::set<std::string> targeted = targeted_projects(rows, preflight, config);
  take(below_reports("unit test rows", ""),
       all_at_once([&] { return read_unit_rows(run.reports); }));
  // The adapters' rows, the most of a large run, are turned into report rows a result record
  // at a time as the records are read, so that they are never all held twice.
  take(below_reports("adapter result rows", "adapters"),
       [&](std::vector<std::vector<IntegrationRow>>& pieces) {
         adapters::read_rows_each(
             run.reports, &snapshot.warnings, [&pieces](size_t count) { pieces.resize(count); },
             [&pieces](size_t place, std::vector<adapters::AdapterRow>&& found) {
               std::vector<IntegrationRow>& piece = pieces[place];
               piece.reserve(found.size());
               for (const adapters::AdapterRow& row : found) {
                 piece.push_back(integration_row_of(row));
               }
             },
             saved_rows);
       });
  snapshot.integration_rows = merge_integration_rows(std::move(rows));
  return targeted;
}

TestsReport tests_view(const ReportSnapshot& snapshot, const PreflightPlan& preflight,
                       const stdfs::path& root) {
  std::unordered_map<std::string, TestLocation> locations;
  for (const auto& test : preflight.discovered) locations[test.id] = {test.file, test.line};
  return build_tests_report(snapshot.integration_rows, locations, root);
}

// Each package's group and coverage inputs, in the results' order.
struct PackageLookups {
  std::vector<const ProjectGroup*> groups;
  std::vector<PackageInputs> inputs;
};

// The files are looked up in order, so that their warnings come in that order.
PackageLookups look_up_packages(const RunOutcome& outcome, const std::vector<ProjectGroup>& groups,
                                const RunDir& run, LcovCache& cache,
                                std::vector<std::string>& warnings) {
  PackageLookups found;
  for (const auto& result : outcome.results) {
    common::cancel::throw_if_requested();
    const ProjectGroup* group = find_group(groups, result.project);
    if (!group) throw common::error("unknown project {}", result.project);
    found.groups.push_back(group);
    found.inputs.push_back(package_inputs(result, run, cache, warnings));
  }
  return found;
}

// The diffs are of the projects with changed files and of those whose measured sources the
// report takes in.
std::set<std::string> diffed_projects(const RunOutcome& outcome,
                                      const common::ChangedFiles& changed,
                                      const std::set<std::string>& targeted,
                                      const PackageLookups& lookups) {
  std::set<std::string> diffed;
  for (size_t i = 0; i < outcome.results.size(); ++i) {
    const std::string& project = outcome.results[i].project;
    auto it = changed.find(project);
    const ParsedLcov* merged = lookups.inputs[i].merged;
    if ((it != changed.end() && !it->second.empty()) ||
        (targeted.count(project) && merged && !merged->records().empty())) {
      diffed.insert(project);
    }
  }
  return diffed;
}

// The packages are reported at once, on all cores.
void report_packages(const RunOutcome& outcome, const common::ChangedFiles& changed,
                     const std::set<std::string>& targeted, const PackageLookups& lookups,
                     const core::VemTarConfig& config, const CoverageIgnore& ignore,
                     bool coverage_enabled, const common::PathChanges& path_changes,
                     ReportSnapshot& snapshot) {
  snapshot.projects.resize(outcome.results.size());
  common::parallel::in_parallel(outcome.results.size(), [&](size_t i) {
    const ProjectRunResult& result = outcome.results[i];
    auto it = changed.find(result.project);
    std::vector<std::string> files = it == changed.end() ? std::vector<std::string>{} : it->second;
    snapshot.projects[i] = package_report(result, *lookups.groups[i], std::move(files),
                                          targeted.count(result.project) > 0, lookups.inputs[i],
                                          config, ignore, coverage_enabled, path_changes);
  });
  common::cancel::throw_if_requested();
}

void sum_changed_coverage(ReportSnapshot& snapshot) {
  for (const auto& project : snapshot.projects) {
    add_optional(snapshot.changed_coverage.unit, project.changed_coverage.unit);
    add_optional(snapshot.changed_coverage.integration, project.changed_coverage.integration);
    snapshot.changed_coverage.merged += project.changed_coverage.merged;
  }
}

std::vector<DiffPackage> diff_packages_of(const std::vector<ProjectReport>& projects) {
  std::vector<DiffPackage> diff_packages;
  diff_packages.reserve(projects.size());
  for (const auto& project : projects) {
    DiffPackage package{project.project, project.package, project.passed, {}};
    package.changed.reserve(project.files.size());
    for (const auto& file : project.files) package.changed.push_back(file.path);
    diff_packages.push_back(std::move(package));
  }
  return diff_packages;
}

// Makes the line coverage of each changed file over its project's files ahead of the diffs.
void prepare_changed_line_maps(LcovCache& cache, const RunDir& run,
                               const ProjectFiles& changed_by_project,
                               const std::vector<DiffPackage>& diff_packages,
                               const common::PathChanges& path_changes,
                               const CoverageIgnore& ignore) {
  for (const auto& [project, paths] : changed_by_project) {
    std::vector<std::string> packages;
    for (const DiffPackage& package : diff_packages) {
      if (package.project == project) packages.push_back(package.package);
    }
    std::vector<std::string> sources;
    for (const std::string& path : paths) {
      auto change = path_changes.find(path);
      bool deleted =
          change != path_changes.end() && change->second.kind == common::ChangeKind::Deleted;
      if (!deleted && !ignore.is_ignored(path)) sources.push_back(path);
    }
    if (!sources.empty())
      cache.prepare_project_line_maps(run.coverage, project, packages, sources, ignore);
  }
}

void count_packages_and_tests(ReportSnapshot& snapshot, const PreflightPlan& preflight) {
  snapshot.packages_total = snapshot.projects.size();
  for (const auto& project : snapshot.projects) snapshot.packages_passed += project.passed ? 1 : 0;
  snapshot.packages_failed = snapshot.packages_total - snapshot.packages_passed;

  for (const auto& row : snapshot.integration_rows) {
    Outcome outcome = status_outcome(row.status);
    if (outcome == Outcome::Skipped) {
      ++snapshot.tests_skipped;
    } else {
      ++snapshot.tests_run;
      if (outcome == Outcome::Failed) ++snapshot.tests_failed;
    }
  }
  if (snapshot.integration_rows.empty()) snapshot.tests_skipped = preflight.skipped.size();
}

}  // namespace

ReportSnapshot build_report_snapshot(const stdfs::path& root, const RunDir& run,
                                     const std::vector<ProjectGroup>& groups,
                                     const RunOutcome& outcome, const PreflightPlan& preflight,
                                     const PackageCoverage& coverage,
                                     const core::VemTarConfig& config, bool coverage_enabled) {
  LcovCache cache;
  return build_report_snapshot(root, run, groups, outcome, preflight, coverage, config,
                               coverage_enabled, cache);
}

// The changed files are asked of git, one call after another; and once they are known, what
// the diffs of their projects ask of git before any file. What waits for git or goes on beside
// the snapshot's rows runs on the threads of `background`. Of its jobs, at most three at once
// wait for jobs posted after them (the two askings of projects' gits and the batched diffs);
// the threads beyond those run the rest. The members go in reverse order: the jobs are waited
// for before the threads go.
struct ChangesAhead {
  common::parallel::JobPool background{common::parallel::worker_count() + 3};
  GitAsking git;
  std::optional<common::parallel::Ahead<common::ChangedFiles>> changed_files;
  std::shared_future<common::ChangedFiles> changed;
  std::optional<common::parallel::Ahead<ProjectGits>> changed_gits;
};

void EndChangesAhead::operator()(ChangesAhead* ahead) const { delete ahead; }

ChangesAskedAhead ask_changes_ahead(const stdfs::path& root,
                                    const std::vector<ProjectGroup>& groups,
                                    const core::VemTarConfig& config) {
  ChangesAskedAhead ahead(new ChangesAhead);
  GitAsking& git = ahead->git;
  ahead->changed_files.emplace(ahead->background, [&root, &groups, &config, &git] {
    return changed_files_by_project(root, groups, config, git.warnings, &git.path_changes,
                                    &git.listed_changes);
  });
  ahead->changed = ahead->changed_files->share();
  ahead->changed_gits.emplace(ahead->background, [&root, &config, &git, changed = ahead->changed,
                                                  &background = ahead->background] {
    return gits_of_changed(root, config, changed.get(), git.listed_changes, background);
  });
  return ahead;
}

ReportSnapshot build_report_snapshot(const stdfs::path& root, const RunDir& run,
                                     const std::vector<ProjectGroup>& groups,
                                     const RunOutcome& outcome, const PreflightPlan& preflight,
                                     const PackageCoverage& coverage,
                                     const core::VemTarConfig& config, bool coverage_enabled,
                                     LcovCache& cache, adapters::SavedRows* saved_rows,
                                     ChangesAhead* ahead) {
  ChangesAskedAhead own;
  if (ahead == nullptr) {
    own = ask_changes_ahead(root, groups, config);
    ahead = own.get();
  }
  common::parallel::JobPool& background = ahead->background;
  GitAsking& git = ahead->git;
  std::shared_future<common::ChangedFiles> asking_changed = ahead->changed;
  common::parallel::Ahead<ProjectGits>& asking_changed_gits = *ahead->changed_gits;
  CoverageIgnore ignore = CoverageIgnore::load(root, config);

  ReportSnapshot snapshot;
  const std::set<std::string> targeted =
      read_report_rows(run, preflight, config, snapshot, saved_rows);
  // The tests' view needs nothing but the rows, which nothing changes from here on: it is made
  // beside the packages' coverage and diffs.
  common::parallel::Ahead<TestsReport> tests_ahead(
      background, [&] { return tests_view(snapshot, preflight, root); });
  common::ChangedFiles changed = asking_changed.get();
  print_git_warnings(git.warnings);

  PackageLookups lookups = look_up_packages(outcome, groups, run, cache, snapshot.warnings);
  // What the projects to diff that have no changed files ask of git is asked beside the
  // packages' reports.
  std::set<std::string> diffed = diffed_projects(outcome, changed, targeted, lookups);
  common::parallel::Ahead<ProjectGits> asking_gits(background, [&] {
    ProjectGits gits = asking_changed_gits.get();
    ask_project_gits(root, config, diffed, git.listed_changes, gits, background);
    std::erase_if(gits, [&](const auto& found) { return !diffed.count(found.first); });
    return gits;
  });
  report_packages(outcome, changed, targeted, lookups, config, ignore, coverage_enabled,
                  git.path_changes, snapshot);

  snapshot.coverage = coverage;
  sum_changed_coverage(snapshot);

  std::vector<DiffPackage> diff_packages = diff_packages_of(snapshot.projects);
  const ProjectFiles changed_by_project = changed_files_of(diff_packages);
  // The diffs are asked of git while the line coverage of each changed file over its
  // project's files is made ahead.
  common::parallel::Ahead<BatchedDiffs> asking(background, [&] {
    return batched_diffs(config, changed_by_project, asking_gits.get(), git.path_changes,
                         background);
  });
  prepare_changed_line_maps(cache, run, changed_by_project, diff_packages, git.path_changes,
                            ignore);
  BatchedDiffs batched = asking.get();
  snapshot.diff_sections =
      build_diff_sections(diff_packages, changed_by_project, ignore,
                          diff_sources(root, run, groups, config, ignore, cache, std::move(batched),
                                       git.path_changes, snapshot.warnings));

  count_packages_and_tests(snapshot, preflight);
  snapshot.tests = tests_ahead.get();

  snapshot.run_id = run.id;
  snapshot.root = root;
  snapshot.html_path = run.reports / "index.html";
  snapshot.ok = !outcome.failed;
  snapshot.coverage_enabled = coverage_enabled;
  return snapshot;
}

std::string format_status_line(const ReportSnapshot& snapshot, size_t max_chars) {
  std::string row = format_status_row(snapshot);
  size_t chars = scalar_count(row);
  if (chars <= max_chars) return row;
  if (max_chars <= 3) return std::string("...").substr(0, max_chars);
  return std::string(row.substr(0, scalar_prefix_bytes(row, max_chars - 3))) + "...";
}

}  // namespace tolvex::report
