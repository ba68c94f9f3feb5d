/*
 * Reads each changed file's unified diff into hunks of numbered lines, marks each new-side line
 * from the file's line coverage map, and sums these into file percentages. Files are then grouped
 * into modules by path prefix, and modules into projects; each level's percentage is the plain
 * mean of the level below, with NaN meaning "nothing measured". build_diff_sections drives the
 * work per project. It gathers inputs from DiffSources in batches on the calling thread, then
 * builds the file sections of each batch on worker threads.
 */
#include "tool/report/diff_view.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <set>

#include "common/error.hpp"
#include "common/number.hpp"
#include "common/parallel.hpp"
#include "common/unicode.hpp"
#include "tool/git_diff.hpp"
#include "tool/report/highlight.hpp"

namespace tolvex::report {

namespace {

// Stands for "no measured lines" in every percentage; mean_of_numbers skips it, so such files do
// not pull an average down.
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

// Splits on runs of ASCII white space and never yields empty parts. For example "@@ -5,3 +7,4 @@"
// gives "@@", "-5,3", "+7,4" and "@@".
std::vector<std::string_view> split_blank(std::string_view text) {
  std::vector<std::string_view> parts;
  size_t at = 0;
  while (at < text.size()) {
    size_t start = text.find_first_not_of(" \t\r\n\f\v", at);
    if (start == std::string_view::npos) break;
    size_t end = text.find_first_of(" \t\r\n\f\v", start);
    if (end == std::string_view::npos) end = text.size();
    parts.push_back(text.substr(start, end - start));
    at = end;
  }
  return parts;
}

// Reads the start number before any comma, so "-5,3" gives 5. A missing field, a wrong sign or an
// unparsable number all fall back to 1.
uint32_t hunk_start(const std::vector<std::string_view>& parts, size_t index, char sign) {
  if (index >= parts.size() || !parts[index].starts_with(sign)) return 1;
  std::string_view number = parts[index].substr(1);
  number = number.substr(0, number.find(','));
  return common::try_parse_u32(number).value_or(1);
}

// The number of lines a header gives one side ("-5,3" gives 3, "-5" gives 1); none when the
// header does not say.
std::optional<uint32_t> hunk_count(const std::vector<std::string_view>& parts, size_t index,
                                   char sign) {
  if (index >= parts.size() || !parts[index].starts_with(sign)) return std::nullopt;
  size_t comma = parts[index].find(',');
  if (comma == std::string_view::npos) return 1;
  // A count after the comma that does not parse gives none, so "-5,x" leaves the side's remaining
  // count unknown.
  return common::try_parse_u32(parts[index].substr(comma + 1));
}

// A line absent from the map, or a file with no map at all, is Unmeasured. An unhit line becomes
// FailLine instead of Uncovered only when the package failed.
CoverageMark mark_for(const std::optional<LineMap>& line_map, uint32_t line, bool failed) {
  if (!line_map) return CoverageMark::Unmeasured;
  auto it = line_map->find(line);
  if (it == line_map->end()) return CoverageMark::Unmeasured;
  if (it->second) return CoverageMark::Covered;
  return failed ? CoverageMark::FailLine : CoverageMark::Uncovered;
}

// NaN entries are left out of both sum and count, so {80, NaN, 60} gives 70. An empty or all-NaN
// list gives NaN.
double mean_of_numbers(const std::vector<double>& values) {
  double sum = 0;
  size_t count = 0;
  for (double v : values) {
    if (!std::isnan(v)) {
      sum += v;
      ++count;
    }
  }
  return count == 0 ? NaN : sum / static_cast<double>(count);
}

}  // namespace

// All line texts of a hunk share one buffer; each DiffLine keeps only its offset and length in it,
// so texts must be added in order.
void add_line(DiffHunk& hunk, std::string_view text, DiffLine line) {
  line.text_at = static_cast<uint32_t>(hunk.text.size());
  line.text_size = static_cast<uint32_t>(text.size());
  hunk.text += text;
  hunk.lines.push_back(line);
}

namespace {

/// Makes room in `hunk` for the lines from `first` up to the next hunk's header, so that its
/// texts and lines take no more than they need.
void reserve_hunk(DiffHunk& hunk, const std::vector<std::string_view>& lines, size_t first) {
  size_t count = 0;
  size_t bytes = 0;
  for (size_t i = first; i < lines.size(); ++i) {
    // This is the same header test that parse_unified_diff uses, so the reservation ends where the
    // parser closes the hunk.
    if (lines[i].size() > 2 && lines[i].starts_with("@@ ")) break;
    ++count;
    bytes += lines[i].size();
  }
  hunk.lines.reserve(count);
  hunk.text.reserve(bytes);
}

}  // namespace

// Walks the diff once. Each "@@ " header closes the previous hunk and opens a new one, and every
// later line is numbered on the side or sides it belongs to. Removed lines are never measured;
// added and context lines take their mark from the line map by new line number.
std::vector<DiffHunk> parse_unified_diff(std::string_view diff,
                                         const std::optional<LineMap>& line_map,
                                         bool failed_package) {
  std::vector<DiffHunk> hunks;
  // The hunk being read, when `in_hunk`: a plain record rather than an optional one, which
  // GCC's flow analysis takes for uninitialised.
  DiffHunk open;
  bool in_hunk = false;
  // Running line numbers of the next old-side and new-side line, seeded from the header and
  // advanced per line.
  uint32_t old_no = 0;
  uint32_t new_no = 0;
  // Lines each side still expects according to the header; none when the header gives no usable
  // count.
  std::optional<uint32_t> old_left;
  std::optional<uint32_t> new_left;
  auto close = [&] {
    // A header followed by no usable lines produces no hunk. Resetting `open` afterwards leaves no
    // moved-from record to be reused.
    if (in_hunk && !open.lines.empty()) hunks.push_back(std::move(open));
    open = DiffHunk();
    in_hunk = false;
  };
  const std::vector<std::string_view> lines = split_source_lines(diff);
  for (size_t at = 0; at < lines.size(); ++at) {
    std::string_view line = lines[at];
    if (line.size() > 2 && line.starts_with("@@ ")) {
      close();
      // Reserves before the header is parsed, counting from the line after it.
      reserve_hunk(open, lines, at + 1);
      std::vector<std::string_view> parts = split_blank(line);
      // parts[0] is the "@@" marker, so the old range is field 1 and the new range field 2.
      old_no = hunk_start(parts, 1, '-');
      new_no = hunk_start(parts, 2, '+');
      old_left = hunk_count(parts, 1, '-');
      new_left = hunk_count(parts, 2, '+');
      open.header = std::string(line);
      in_hunk = true;
      continue;
    }
    if (!in_hunk || line.starts_with('\\')) continue;
    // A blank context line can come without its leading blank (git's
    // diff.suppressBlankEmpty, editors that strip trailing white space). It is context while
    // the header still expects lines on both sides.
    if (line.empty() && old_left && new_left && (*old_left == 0 || *new_left == 0)) continue;
    // Counts down without going below zero; an unknown count stays unknown.
    auto take = [](std::optional<uint32_t>& left) {
      if (left && *left > 0) --*left;
    };
    DiffLine out;
    // An empty line has no sign and is read as context.
    char sign = line.empty() ? ' ' : line[0];
    std::string_view text;
    if (!line.empty() && static_cast<unsigned char>(line[0]) < 0x80) text = line.substr(1);
    if (sign == '+') {
      out.kind = DiffLineKind::Added;
      // Takes the current number, then advances it; an added line moves only the new side forward.
      out.new_line = new_no++;
      take(new_left);
      out.mark = mark_for(line_map, *out.new_line, failed_package);
    } else if (sign == '-') {
      out.kind = DiffLineKind::Removed;
      out.old_line = old_no++;
      take(old_left);
      // A removed line no longer exists in the new file, so no coverage applies to it.
      out.mark = CoverageMark::Unmeasured;
    } else {
      out.kind = DiffLineKind::Context;
      out.old_line = old_no++;
      out.new_line = new_no++;
      take(old_left);
      take(new_left);
      out.mark = mark_for(line_map, *out.new_line, failed_package);
    }
    add_line(open, text, out);
  }
  // Flushes the last hunk, which no later header closes.
  close();
  return hunks;
}

// Builds one file's section: its hunks, its added, removed and failing counts, and its covered and
// uncovered percentages.
FileDiffSection build_file_diff_section(std::string path, std::string_view diff,
                                        const std::optional<LineMap>& line_map, bool failed_package,
                                        bool ignored, const common::PathChange& change) {
  FileDiffSection file;
  file.path = std::move(path);
  file.old_path = change.old_path;
  file.change = change.kind;
  // A deleted file's lines are all gone: nothing of it is measured.
  if (change.kind == common::ChangeKind::Deleted) ignored = true;
  // An ignored or deleted file is parsed without a map, so all its lines come out Unmeasured.
  file.hunks = parse_unified_diff(diff, ignored ? std::nullopt : line_map, failed_package);
  if (!file.hunks.empty()) {
    uint64_t covered = 0;
    uint64_t measured = 0;
    for (const DiffHunk& hunk : file.hunks) {
      for (const DiffLine& line : hunk.lines) {
        if (line.kind == DiffLineKind::Added) ++file.added;
        if (line.kind == DiffLineKind::Removed) ++file.removed;
        if (line.mark == CoverageMark::FailLine) ++file.fail_lines;
        if (line.mark == CoverageMark::Uncovered || line.mark == CoverageMark::FailLine) {
          file.has_uncovered = true;
        }
        if (line.mark != CoverageMark::Unmeasured) ++measured;
        if (line.mark == CoverageMark::Covered) ++covered;
      }
    }
    // The share is taken over the measured lines of the diff only. For example, 3 covered of 4
    // measured gives 75 covered and 25 uncovered.
    file.covered_pct =
        measured == 0 ? NaN : 100.0 * static_cast<double>(covered) / static_cast<double>(measured);
  } else if (line_map && !line_map->empty() && !ignored) {
    uint64_t covered = 0;
    for (const auto& [line, hit] : *line_map) {
      if (hit) {
        ++covered;
      } else {
        file.has_uncovered = true;
      }
    }
    file.covered_pct =
        100.0 * static_cast<double>(covered) / static_cast<double>(line_map->size());
  } else {
    file.covered_pct = NaN;
  }
  // NaN stays NaN on both sides; otherwise the two percentages always add up to 100.
  file.uncovered_pct = std::isnan(file.covered_pct) ? NaN : 100.0 - file.covered_pct;
  // A rename or copy without edits has a header and no hunks.
  file.unparsed = file.hunks.empty() && !common::trim_unicode(diff).empty() &&
                  file.old_path.empty() && change.kind != common::ChangeKind::Deleted;
  // Applied last, so an ignored file keeps its hunks and its added and removed counts but reports
  // no coverage at all.
  if (ignored) {
    file.covered_pct = NaN;
    file.uncovered_pct = NaN;
    file.fail_lines = 0;
    file.has_uncovered = false;
  }
  return file;
}

std::vector<ModuleDiffSection> group_file_sections(std::vector<FileDiffSection> files,
                                                   const std::vector<std::string>& prefixes) {
  // The stable sort by path leaves each module's files in path order. The std::map below then
  // emits modules in key order.
  std::stable_sort(files.begin(), files.end(),
                   [](const FileDiffSection& a, const FileDiffSection& b) { return a.path < b.path; });
  std::map<std::string, ModuleDiffSection> modules;
  for (FileDiffSection& file : files) {
    std::string key = module_path_for_file(file.path, prefixes);
    ModuleDiffSection& module = modules[key];
    module.module = key;
    module.files.push_back(std::move(file));
  }
  std::vector<ModuleDiffSection> out;
  for (auto& [key, module] : modules) {
    std::vector<double> covered;
    std::vector<double> uncovered;
    for (const FileDiffSection& file : module.files) {
      covered.push_back(file.covered_pct);
      uncovered.push_back(file.uncovered_pct);
      module.has_uncovered = module.has_uncovered || file.has_uncovered;
    }
    module.file_count = module.files.size();
    // Every file weighs the same regardless of size: files at 100 and 50 give 75. Files with NaN
    // are skipped.
    module.covered_pct = mean_of_numbers(covered);
    module.uncovered_pct = mean_of_numbers(uncovered);
    out.push_back(std::move(module));
  }
  return out;
}

// Merges the changed lists of each project's packages into one sorted set. A list is compared only
// with the one just before it from the same project.
ProjectFiles changed_files_of(const std::vector<DiffPackage>& packages) {
  ProjectFiles out;
  // The packages of a project often list the same files, all of its measured sources: a list
  // equal to the one before it in its project adds nothing.
  std::map<std::string_view, const std::vector<std::string>*> before;
  for (const DiffPackage& package : packages) {
    // The pointer stays valid because `packages` outlives the loop. The string_view key points
    // into the package's own project name.
    const std::vector<std::string>*& last = before[package.project];
    if (!last || *last != package.changed) {
      out[package.project].insert(package.changed.begin(), package.changed.end());
    }
    last = &package.changed;
  }
  return out;
}

std::vector<ProjectDiffSection> build_diff_sections(const std::vector<DiffPackage>& packages,
                                                    const CoverageIgnore& ignore,
                                                    const DiffSources& sources) {
  // Uses every file listed by the packages as the set of changed files.
  return build_diff_sections(packages, changed_files_of(packages), ignore, sources);
}

namespace {

// One project's packages and what its changed files are read against.
struct ProjectChanges {
  // Points at the key of build_diff_sections' grouping map, which outlives these changes.
  const std::string* project = nullptr;
  std::vector<const DiffPackage*> reports;
  // Points either into the files given by the caller or at an empty set shared by all projects
  // without listed files.
  const std::set<std::string>* changed = nullptr;
  std::vector<std::string> package_keys;
  std::vector<std::string> prefixes;
};

// What one changed file's section is made from, and the section once made.
struct FileInput {
  const std::string* path = nullptr;
  bool ignored = false;
  common::PathChange change;
  std::optional<LineMap> line_map;
  std::string diff;
  // Filled on a worker thread; left empty when the file has nothing to show.
  std::optional<FileDiffSection> section;
};

ProjectChanges project_changes(const std::string& project, std::vector<const DiffPackage*> reports,
                               const ProjectFiles& files, const DiffSources& sources) {
  static const std::set<std::string> none;
  ProjectChanges changes;
  changes.project = &project;
  changes.reports = std::move(reports);
  auto listed = files.find(project);
  changes.changed = listed == files.end() ? &none : &listed->second;
  for (const DiffPackage* report : changes.reports) changes.package_keys.push_back(report->package);
  std::optional<std::vector<std::string>> prefixes = sources.prefixes(project);
  // A project for which the sources give no prefixes stops the whole build with an error.
  if (!prefixes) throw common::error("unknown project {}", project);
  changes.prefixes = std::move(*prefixes);
  return changes;
}

// Asks for the inputs of the next batch of files, in path order (their errors and warnings
// come in that order).
std::vector<FileInput> ask_inputs(const ProjectChanges& changes,
                                  std::set<std::string>::const_iterator& next, size_t batch,
                                  const CoverageIgnore& ignore, const DiffSources& sources) {
  std::vector<FileInput> inputs;
  for (; next != changes.changed->end() && inputs.size() < batch; ++next) {
    FileInput& input = inputs.emplace_back();
    input.path = &*next;
    input.ignored = ignore.is_ignored(*next);
    // Without a change callback, each file keeps the default PathChange.
    if (sources.change) input.change = sources.change(*next);
    if (!input.ignored && input.change.kind != common::ChangeKind::Deleted) {
      // Ignored and deleted files never ask for a map, since it would go unused.
      input.line_map = sources.line_map(*changes.project, changes.package_keys, *next);
    }
    input.diff = sources.unified_diff(*changes.project, *next);
  }
  return inputs;
}

// Makes one file's section; none for a file with nothing to show.
void make_file_section(const ProjectChanges& changes, FileInput& input) {
  std::string module = module_path_for_file(*input.path, changes.prefixes);
  bool failed = false;
  for (const DiffPackage* report : changes.reports) {
    // The first report whose "project/package" equals the file's module path decides failure. A
    // file matching no report counts as passed.
    if (report->project + "/" + report->package == module) {
      failed = !report->passed;
      break;
    }
  }
  FileDiffSection file = build_file_diff_section(*input.path, input.diff, input.line_map, failed,
                                                 input.ignored, input.change);
  // A deletion or a rename is a change even without lines to show.
  bool nothing = file.hunks.empty() && file.added == 0 && file.removed == 0 && !file.unparsed &&
                 (!input.line_map || input.line_map->empty()) &&
                 input.change == common::PathChange{};
  if (!nothing) input.section = std::move(file);
  // Freed here, on all cores, rather than with the batch.
  input.line_map.reset();
  input.diff = std::string();
}

// The sections of a project's changed files, made on several threads a batch at a time.
std::vector<FileDiffSection> file_sections(const ProjectChanges& changes,
                                           const CoverageIgnore& ignore,
                                           const DiffSources& sources) {
  std::vector<FileDiffSection> files;
  // For example, 8 workers give batches of 512 files, which bounds how many diffs and maps are
  // held at once.
  const size_t batch = 64 * common::parallel::worker_count();
  for (auto next = changes.changed->begin(); next != changes.changed->end();) {
    std::vector<FileInput> inputs = ask_inputs(changes, next, batch, ignore, sources);
    common::parallel::in_parallel(inputs.size(),
                                  [&](size_t i) { make_file_section(changes, inputs[i]); });
    for (FileInput& input : inputs) {
      // Collected in input order, so sections keep their path order across batches.
      if (input.section) files.push_back(std::move(*input.section));
    }
  }
  return files;
}

ProjectDiffSection project_section(const ProjectChanges& changes,
                                   std::vector<FileDiffSection> files) {
  ProjectDiffSection section;
  section.project = *changes.project;
  // Any failing package marks the whole project as not passed, even one with no changed files.
  section.all_passed = std::all_of(changes.reports.begin(), changes.reports.end(),
                                   [](const DiffPackage* p) { return p->passed; });
  section.modules = group_file_sections(std::move(files), changes.prefixes);
  std::vector<double> covered;
  std::vector<double> uncovered;
  for (const ModuleDiffSection& module : section.modules) {
    section.file_count += module.file_count;
    covered.push_back(module.covered_pct);
    uncovered.push_back(module.uncovered_pct);
  }
  // A mean of module means: modules weigh equally, and NaN modules are skipped.
  section.covered_pct = mean_of_numbers(covered);
  section.uncovered_pct = mean_of_numbers(uncovered);
  return section;
}

}  // namespace

// Groups packages by project in name order, then builds each project's section. Projects yielding
// no file sections are left out of the result.
std::vector<ProjectDiffSection> build_diff_sections(const std::vector<DiffPackage>& packages,
                                                    const ProjectFiles& files,
                                                    const CoverageIgnore& ignore,
                                                    const DiffSources& sources) {
  std::map<std::string, std::vector<const DiffPackage*>> by_project;
  for (const DiffPackage& package : packages) by_project[package.project].push_back(&package);

  std::vector<ProjectDiffSection> sections;
  for (auto& [project, reports] : by_project) {
    ProjectChanges changes = project_changes(project, std::move(reports), files, sources);
    std::vector<FileDiffSection> made = file_sections(changes, ignore, sources);
    if (made.empty()) continue;
    sections.push_back(project_section(changes, std::move(made)));
  }
  return sections;
}

}  // namespace tolvex::report
