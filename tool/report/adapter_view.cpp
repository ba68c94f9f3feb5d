#include "tool/report/adapter_view.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <system_error>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "common/adapter.hpp"
#include "common/cancel.hpp"
#include "common/error.hpp"
#include "common/fs.hpp"
#include "common/json_text.hpp"
#include "common/line_steps.hpp"
#include "common/lines.hpp"
#include "common/number.hpp"
#include "common/parallel.hpp"
#include "common/report_shell.hpp"
#include "common/unicode.hpp"
#include "tool/adapters/adapters.hpp"
#include "tool/adapters/builtins.hpp"
#include "tool/adapters/formats.hpp"
#include "tool/adapters/lcov.hpp"
#include "tool/coverage.hpp"
#include "tool/report/line_marks.hpp"
#include "tool/report/page_file.hpp"
#include "tool/report/source_listing.hpp"

// Built in unchanged from the file beside this one (cmake/embed_asset.cmake).
namespace tolvex::report::embedded {
// Expands a run's list of covered files: one line per file, "{n} {covered}/{measured}", then
// for a file with shown lines its marks and, in a failed run, "!"; n numbers the file among
// the page's sources from 1, and LABELS holds their paths as the page shows them.
extern const std::string_view tool_report_adapter_view_js;
}  // namespace tolvex::report::embedded

namespace tolvex::report::adapter_view {

namespace {

using line_marks::LineHits;

constexpr std::string_view INTRO =
    "<p><a href=\"index.html\">Back to report</a></p><h1>Tests and coverage by phase</h1><p>"
    "Markers distinguish covered lines, uncovered lines, and lines with no coverage "
    "measurement. Each measured run is shown with the lines above and below it.</p>";

stdfs::path canonical_or_error(const stdfs::path& p) {
  std::error_code ec;
  stdfs::path out = stdfs::canonical(p, ec);
  if (ec) throw common::Error(common::os_error_text(ec));
  return out;
}

// The part of `path` below `base` when `base`'s components are a prefix of `path`'s.
std::optional<stdfs::path> below(const stdfs::path& path, const stdfs::path& base) {
  auto p = path.begin();
  for (auto b = base.begin(); b != base.end(); ++b, ++p) {
    if (b->empty() && std::next(b) == base.end()) break;  // a trailing separator
    if (p == path.end() || *p != *b) return std::nullopt;
  }
  stdfs::path rest;
  for (; p != path.end(); ++p) rest /= *p;
  return rest;
}

// A file of an adapter's output directory: only a regular file is read, never waiting on a
// FIFO or following a link left in its place.
std::string read_text(const stdfs::path& p) {
  return common::with_context(fmt::format("read {}", p.string()),
                              [&] { return common::fs::read_regular(p); });
}

// Adds the "DA:" lines of one LCOV text to `sources` (source path → hits, in file order; the
// caller normalises them).
void add_coverage(std::map<std::string, LineHits>& sources, std::string_view lcov) {
  LineHits* current = nullptr;
  size_t at = 0;
  while (at < lcov.size()) {
    // Most lines are plain "DA:" lines, whose two numbers are read here in one pass over them
    // as the general way below reads them.
    if (current) {
      if (std::optional<adapters::lcov::PlainLineData> data =
              adapters::lcov::plain_line_data(lcov, at)) {
        current->emplace_back(data->line, data->hits);
        at = data->next;
        continue;
      }
    }
    std::string_view line = common::next_line(lcov, at);
    if (line.size() <= 2) continue;
    if (line.starts_with("SF:")) {
      current = &sources[std::string(line.substr(3))];
    } else if (line.starts_with("DA:") && current) {
      std::string_view rest = line.substr(3);
      size_t comma = rest.find(',');
      if (comma == std::string_view::npos) throw common::Error("LCOV hits");
      std::string_view hits = rest.substr(comma + 1);
      hits = hits.substr(0, hits.find(','));
      uint64_t number = common::parse_u64(rest.substr(0, comma));
      uint64_t count = common::parse_u64(hits);
      current->emplace_back(number, count);
    }
  }
}

/// Records that one item of the run is left out of the page, naming its file and why, from
/// inside the handler of the error that left it out.
void skip(std::vector<std::string>& warnings, std::string_view what, const stdfs::path& file) {
  warnings.push_back(fmt::format("report skips {} {}: {}", what, common::fs::path_text(file),
                                 common::current_error().joined()));
}

/// A text from the run as the page shows it, terminal controls removed, then escaped,
/// appended to `out`. The page shows every test of every run, whose names are mostly
/// printable ASCII, which holds no terminal control.
void append_shown(std::string& out, std::string_view text) {
  if (std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x20 && c < 0x7F; })) {
    common::append_html_entities(out, text, true, true);
  } else {
    common::append_html_entities(out, common::strip_terminal_controls(text), true, true);
  }
}

/// `append_shown` of `text` alone.
std::string shown(std::string_view text) {
  std::string out;
  append_shown(out, text);
  return out;
}

/// The link to a file below the reports directory, or nothing (with a warning) for one that
/// is missing or lies outside it.
std::optional<std::string> link_or_skip(const stdfs::path& reports, const stdfs::path& file,
                                        std::string_view what, std::vector<std::string>& warnings) {
  try {
    return relative_link(reports, file);
  } catch (const std::exception&) {
    skip(warnings, what, file);
    return std::nullopt;
  }
}

/// Where the page may read covered sources: the configuration root the tool was given, as
/// written and canonical. The request's own root is not trusted for this: an adapter can
/// rewrite "request.json".
struct SourceRoot {
  stdfs::path given;
  /// Empty when no root was given.
  stdfs::path real;
};

/// What a source path named by the coverage came to: a file of `Sources::files`, a warning
/// to repeat each time it is named, or neither (outside the root: left out silently).
struct Resolved {
  std::optional<size_t> file;
  std::string warning;
};

/// The covered sources of one page: each host path resolved once. A file's text is not kept:
/// marking needs only the definitions on its lines, found when it is read, and the listings
/// read the files again.
struct Sources {
  SourceRoot root;
  std::unordered_map<std::string, Resolved> by_host;
  /// The page path of a file (a view of its `path`) → its index in `files`.
  std::unordered_map<std::string_view, size_t> by_path;
  /// A deque, so that the views of each file's path stay valid as files are added.
  std::deque<source_listing::SourceFile> files;
  /// Per file, its path below the root as the system names it, when that is not its page path
  /// (a name that is not valid UTF-8); empty otherwise.
  std::vector<std::string> native_paths;
};

/// What resolving a host path finds before anything shared is looked at, so that the sources
/// of a few runs are found and read on several threads at once.
struct Found {
  bool inside = false;
  std::error_code canonical_error;
  stdfs::path real;
  /// `real` below the root, when it is.
  std::optional<stdfs::path> rest;
  /// `rest` as the page shows it.
  std::string path;
  std::string text;
  /// The definitions on its lines, in a language whose definitions are recorded.
  FileDefinitions definitions;
  /// Why the file did not read, when it did not.
  std::optional<std::string> read_error;
};

/// Whether the page looks for a source at `host`: only below the root, as given or canonical;
/// every other source is left out without a word.
bool looks_below(const SourceRoot& root, const stdfs::path& host) {
  if (root.real.empty()) return false;  // no root given: no source is read
  stdfs::path lexical = host.lexically_normal();
  return below(lexical, root.given) || below(lexical, root.real);
}

Found find_source(const SourceRoot& root, const stdfs::path& host) {
  Found found;
  found.inside = looks_below(root, host);
  if (!found.inside) return found;
  found.real = stdfs::canonical(host, found.canonical_error);
  if (found.canonical_error) return found;
  found.rest = below(found.real, root.real);
  if (!found.rest) return found;
  found.path = common::fs::utf8_lossy(found.rest->generic_string());
  try {
    found.text = common::fs::read_utf8(found.real);
  } catch (const std::exception&) {
    found.read_error = common::current_error().joined();
    return found;
  }
  if (records_definitions(highlight_lang_for_path(found.path))) {
    found.definitions = file_definitions(found.path, found.text);
  }
  return found;
}

/// The file `found` names: one already read for the same page path, or a new one.
Resolved resolve_source(Sources& sources, const stdfs::path& host, Found found) {
  if (!found.inside) return {};
  if (found.canonical_error) {
    return {std::nullopt,
            fmt::format("report skips covered source {}: {}", common::fs::path_text(host),
                        common::os_error_text(found.canonical_error))};
  }
  if (!found.rest) return {};
  std::string& path = found.path;
  if (auto known = sources.by_path.find(path); known != sources.by_path.end()) {
    return {known->second, ""};
  }
  if (found.read_error) {
    return {std::nullopt, fmt::format("report skips covered source {}: {}",
                                      common::fs::path_text(found.real), *found.read_error)};
  }
  size_t index = sources.files.size();
  source_listing::SourceFile& file = sources.files.emplace_back();
  file.path = std::move(path);
  file.id = fmt::format("src-{}", index + 1);
  file.definitions = std::move(found.definitions);
  source_listing::set_text(file, std::move(found.text), false);
  sources.native_paths.emplace_back(found.rest->native() == file.path ? std::string()
                                                                      : found.rest->native());
  sources.by_path.emplace(file.path, index);
  return {index, ""};
}

/// Finds and reads the sources at `hosts`, none of them resolved yet, a stretch at a time on
/// several threads, and resolves them in order: one stretch's texts are held at a time.
void resolve_hosts(Sources& sources, const std::vector<std::string>& hosts) {
  constexpr size_t kStretch = 1024;
  for (size_t first = 0; first < hosts.size(); first += kStretch) {
    const size_t count = std::min(kStretch, hosts.size() - first);
    std::vector<Found> found(count);
    common::parallel::in_parallel(
        count, [&](size_t i) { found[i] = find_source(sources.root, hosts[first + i]); });
    for (size_t i = 0; i < count; ++i) {
      const std::string& host = hosts[first + i];
      sources.by_host.emplace(host, resolve_source(sources, host, std::move(found[i])));
    }
  }
}

/// The file of a coverage source, or nothing (with its warning, when it has one).
std::optional<size_t> covered_file(Sources& sources, const std::string& host,
                                   std::vector<std::string>& warnings,
                                   const Resolved* resolved = nullptr) {
  if (!resolved) {
    auto known = sources.by_host.find(host);
    if (known == sources.by_host.end()) {
      Resolved made = resolve_source(sources, host, find_source(sources.root, host));
      known = sources.by_host.emplace(host, std::move(made)).first;
    }
    resolved = &known->second;
  }
  if (!resolved->warning.empty()) warnings.push_back(resolved->warning);
  return resolved->file;
}

/// The text of file `index` as the page marked it: the one kept, or the file read again. None,
/// with `warning` set, when the file no longer reads or its text is no longer that one.
std::shared_ptr<const std::string> source_text(const Sources& sources, size_t index,
                                               std::string& warning) {
  const source_listing::SourceFile& file = sources.files[index];
  if (file.text) return file.text;
  const std::string& native = sources.native_paths[index];
  const stdfs::path path = sources.root.real / (native.empty() ? file.path : native);
  std::shared_ptr<const std::string> text;
  try {
    text = std::make_shared<const std::string>(common::fs::read_utf8(path));
  } catch (const std::exception&) {
    warning = fmt::format("report skips covered source {}: {}", common::fs::path_text(path),
                          common::current_error().joined());
    return nullptr;
  }
  if (source_listing::text_hash(*text) != file.text_hash) {
    warning = fmt::format("report skips covered source {}: changed while the report was written",
                          common::fs::path_text(path));
    return nullptr;
  }
  return text;
}

/// One covered file of a run: which source, and its hits summed over the run's coverage (as
/// counts, or as the marks the page needs of them).
struct LoadedFile {
  size_t source = 0;
  LineHits hits;
  line_marks::Marks marks;
};

/// One adapter run as loaded, before it is laid out.
struct LoadedSection {
  std::string phase;
  std::string html;
  bool failed = false;
  /// In byte order of the source path as the coverage names it.
  std::vector<LoadedFile> files;
};

/// The hits of every source of one coverage file, or an error that leaves the file out.
void add_coverage_file(std::map<std::string, LineHits>& sources, std::string_view lcov) {
  std::map<std::string, LineHits> parsed;
  add_coverage(parsed, lcov);
  for (auto& [source, hits] : parsed) {
    auto known = sources.find(source);
    if (known == sources.end()) continue;
    hits.insert(hits.end(), known->second.begin(), known->second.end());
  }
  for (auto& [source, hits] : parsed) line_marks::normalise(hits);  // may fail: nothing kept
  for (auto& [source, hits] : parsed) sources[source] = std::move(hits);
}

/// The hits of one source that a run's coverage names: as counts, or, once the counts are no
/// longer needed, as marks.
struct CoveredSource {
  /// The host path's text: a path object for each source of each run, and its list of parts,
  /// cost more to make and to free than the page's work on the source.
  std::string host;
  LineHits hits;
  line_marks::Marks marks;
  /// What the page resolved the host to, once it is known there (its entries stay in place).
  const Resolved* resolved = nullptr;
};

/// What one adapter run left, read and parsed without touching anything shared, so that
/// several runs can be read at once.
struct RunRecord {
  /// False when its request or result could not be read: the run is left out.
  bool readable = false;
  std::string phase;
  std::string html;
  bool failed = false;
  /// The host path of each coverage source and its hits, in byte order of the source path.
  std::vector<CoveredSource> covered;
  /// In the order the run's items were met.
  std::vector<std::string> warnings;
};

/// Whether the page would leave out, without a word, a source that the import left out: one
/// it does not look for, or one that resolved outside the root, at the host path the page
/// finds for it too.
bool left_out_here_too(const SourceRoot& root, const common::AdapterRequest& request,
                       const ImportedSource& source) {
  const stdfs::path host = adapters::builtins::source_path(request, source.path);
  return host.native() == source.host && (source.outside || !looks_below(root, host));
}

/// The coverage a run names, made ready ahead when that was kept and nothing changed since;
/// otherwise read here, each file taken whole or not at all.
void read_coverage(const SourceRoot& root, const common::AdapterRequest& request,
                   const common::AdapterResponse& response, CoverageAhead* ahead, RunRecord& run) {
  std::optional<CoverageAhead::Ready> ready;
  if (ahead) ready = ahead->take(response.coverage);
  if (ready && std::all_of(ready->left_out.begin(), ready->left_out.end(),
                           [&](const ImportedSource& source) {
                             return left_out_here_too(root, request, source);
                           })) {
    if (ready->imported) {
      spdlog::debug("phases page takes the coverage of {}/{}/{} from its import", request.project,
                    request.package, request.phase);
    }
    for (auto& [source, marks] : ready->covered) {
      run.covered.push_back(
          {adapters::builtins::source_path_text(request, source), {}, std::move(marks)});
    }
    return;
  }
  if (!response.coverage.empty()) {
    spdlog::debug("phases page reads the coverage files of {}/{}/{}", request.project,
                  request.package, request.phase);
  }
  std::map<std::string, LineHits> covered;
  for (const stdfs::path& file : response.coverage) {
    try {
      add_coverage_file(covered, read_text(file));
    } catch (const std::exception&) {
      skip(run.warnings, "coverage file", file);
    }
  }
  for (auto& [source, hits] : covered) {
    run.covered.push_back(
        {adapters::builtins::source_path_text(request, source), std::move(hits), {}});
  }
}

void read_section(const stdfs::path& reports, const stdfs::path& dir, const SourceRoot& root,
                  const common::AdapterRequest& request, const common::AdapterResponse& response,
                  CoverageAhead* ahead, RunRecord& run) {
  std::vector<std::string>& warnings = run.warnings;
  run.readable = true;
  run.phase = request.phase;
  run.failed = !response.success;
  std::string& html = run.html;
  html += fmt::format("<section><h2>{} / {} / {}</h2>", shown(request.project),
                      shown(request.package), shown(request.phase));

  std::error_code ec;
  stdfs::directory_iterator it(dir, ec);
  for (stdfs::directory_iterator end; !ec && it != end; it.increment(ec)) {
    const stdfs::path& entry = it->path();
    std::string ext = entry.extension().string();
    if (ext != ".log" && ext != ".stdout" && ext != ".stderr") continue;
    if (!common::fs::is_file(entry)) continue;
    if (auto link = link_or_skip(reports, entry, "log", warnings)) {
      html += fmt::format("<a href=\"{}\">{}</a> ", *link,
                          shown(common::fs::path_text(entry.filename())));
    }
  }
  if (ec) {
    warnings.push_back(fmt::format("report skips the logs of {}: {}", common::fs::path_text(dir),
                                   common::os_error_text(ec)));
  }

  for (const std::string& diagnostic : response.diagnostics) {
    html += fmt::format("<pre>{}</pre>", shown(diagnostic));
  }
  html += "<ul>";
  for (const common::TestResult& test : response.tests) {
    html += "<li><strong>";
    html += common::status_name(test.status);
    html += "</strong> ";
    append_shown(html, test.name);
    html += " (";
    html += fmt::format_int(test.duration_ms).c_str();
    html += " ms)";
    if (test.message) {
      html += "<pre>";
      append_shown(html, *test.message);
      html += "</pre>";
    }
    for (const common::Attachment& attachment : test.attachments) {
      auto link = link_or_skip(reports, attachment.path, "attachment", warnings);
      if (!link) continue;
      html += fmt::format("<p><a href=\"{}\">{}</a></p>", *link, shown(attachment.name));
      if (attachment.media_type == "image/png") {
        html += fmt::format("<img style=\"max-width:100%\" src=\"{}\" alt=\"{}\">", *link,
                            shown(attachment.name));
      }
    }
    html += "</li>";
  }
  html += "</ul>";
  read_coverage(root, request, response, ahead, run);
}

/// The hits of `run` as marks, which take a byte or two per line instead of sixteen.
void keep_marks(RunRecord& run) {
  for (CoveredSource& source : run.covered) {
    if (source.hits.empty() && source.marks.measured > 0) continue;  // read ahead as marks
    source.marks = line_marks::marks_of(source.hits);
    LineHits().swap(source.hits);
  }
}

/// The response of a result record as the tool saved it, read from its text; nothing for
/// any other text, which is left to the JSON tree's reading.
std::optional<common::AdapterResponse> read_directly(std::string_view text) {
  common::Value parsed;
  try {
    parsed = common::parse_json_text(text);
  } catch (const common::Error&) {
    return std::nullopt;
  }
  std::optional<common::RecordMembers> members = common::record_members(parsed);
  if (!members || !members->result) return std::nullopt;
  return common::response_read_directly(*members->result);
}

/// The run saved in `dir`; the coverage read ahead by `ahead` is taken from it, as marks.
RunRecord read_run(const stdfs::path& reports, const stdfs::path& dir, const SourceRoot& root,
                   CoverageAhead* ahead = nullptr) {
  RunRecord run;
  stdfs::path result = dir / "result.json";
  stdfs::path request_path = dir / "request.json";
  common::AdapterRequest request;
  common::AdapterResponse response;
  try {
    request = common::request_from_json_text(read_text(request_path));
  } catch (const std::exception&) {
    skip(run.warnings, "adapter request", request_path);
    return run;
  }
  try {
    std::string text = read_text(result);
    std::optional<common::AdapterResponse> direct = read_directly(text);
    if (direct) {
      response = std::move(*direct);
    } else {
      nlohmann::json record = nlohmann::json::parse(text);
      nlohmann::json inner =
          record.is_object() && record.contains("result") ? record["result"] : nlohmann::json();
      response = common::response_from_json(inner);
    }
  } catch (const std::exception&) {
    skip(run.warnings, "adapter result", result);
    return run;
  }
  read_section(reports, dir, root, request, response, ahead, run);
  return run;
}

/// The run with its sources resolved (once per page) and their warnings added after its own.
LoadedSection place_sources(Sources& sources, RunRecord&& run,
                            std::vector<std::string>& warnings) {
  warnings.insert(warnings.end(), std::make_move_iterator(run.warnings.begin()),
                  std::make_move_iterator(run.warnings.end()));
  LoadedSection section{std::move(run.phase), std::move(run.html), run.failed, {}};
  section.files.reserve(run.covered.size());
  for (CoveredSource& covered : run.covered) {
    std::optional<size_t> file = covered_file(sources, covered.host, warnings, covered.resolved);
    if (!file) continue;
    section.files.push_back({*file, std::move(covered.hits), std::move(covered.marks)});
  }
  return section;
}

using common::parallel::in_parallel;
using common::parallel::worker_count;

/// Loads every run below the reports directory in path order and hands each to `take` as
/// soon as it is loaded, its hits as counts or, with `marks`, as marks (taking what `ahead`
/// read). A few runs are read at once, the next few while these are handed on; only they are
/// held at a time.
void for_each_section(const stdfs::path& reports, Sources& sources,
                      std::vector<std::string>& warnings,
                      const std::function<void(LoadedSection&&)>& take, bool marks,
                      CoverageAhead* ahead = nullptr) {
  std::vector<stdfs::path> dirs = adapters::record_dirs(reports);
  const size_t batch = std::min<size_t>(worker_count(), 4);
  // Reads touch nothing that the hand-over does: only the files of their own runs. Each run
  // of a batch is read on a thread of its own, the same few threads for every batch, so that
  // the memory one batch's records took is taken again by the next instead of being spread
  // over every thread of the shared pool.
  std::vector<RunRecord> next;
  common::parallel::JobPool readers(batch);
  auto read_ahead = [&](size_t first) {
    next.assign(std::min(batch, dirs.size() - first), RunRecord{});
    for (size_t i = 0; i < next.size(); ++i) {
      readers.post([&, i, first] {
        next[i] = read_run(reports, dirs[first + i], sources.root, marks ? ahead : nullptr);
        if (marks) keep_marks(next[i]);
      });
    }
  };
  if (!dirs.empty()) read_ahead(0);
  for (size_t first = 0; first < dirs.size(); first += batch) {
    common::cancel::throw_if_requested();
    readers.wait();
    std::vector<RunRecord> runs = std::exchange(next, {});
    if (first + batch < dirs.size()) read_ahead(first + batch);
    // The sources these runs meet first are found and read a stretch at a time, in the order
    // they are met, which is the order the runs place them in.
    std::vector<std::string> hosts;
    std::set<std::string, std::less<>> met;
    for (RunRecord& run : runs) {
      for (CoveredSource& covered : run.covered) {
        const std::string& key = covered.host;
        if (auto known = sources.by_host.find(key); known != sources.by_host.end()) {
          covered.resolved = &known->second;
        } else if (met.insert(key).second) {
          hosts.push_back(key);
        }
      }
    }
    resolve_hosts(sources, hosts);
    for (RunRecord& run : runs) {
      bool readable = run.readable;
      LoadedSection section = place_sources(sources, std::move(run), warnings);
      if (readable) take(std::move(section));
    }
  }
}

Sources sources_below(const stdfs::path& root) {
  Sources sources;
  if (!root.empty()) sources.root = {root.lexically_normal(), canonical_or_error(root)};
  return sources;
}

/// The page's LABELS, every source's path as the page shows it, and the script that
/// expands a run's list of covered files with them (adapter_view.js).
std::string entries_script(const Sources& sources) {
  std::string out = "var LABELS = [";
  for (size_t i = 0; i < sources.files.size(); ++i) {
    if (i > 0) out += ",\n";
    out += common::js_string(shown(sources.files[i].path));
  }
  out += "];\n";
  out += embedded::tool_report_adapter_view_js;
  return out;
}

constexpr std::string_view SOURCES_INTRO =
    "<section class=\"sources\"><h2>Covered sources</h2><p>Each covered file once, with the "
    "lines the runs above show, as jump links and opened files call for it.</p>";

}  // namespace

struct CoverageAhead::State {
  std::mutex lock;
  /// Per list of coverage files, what was read of them last: empty while they are read, once
  /// taken, or when it was not kept.
  std::map<std::vector<stdfs::path>, std::shared_ptr<Read>> reads;
  uint64_t held_max = 0;
  std::atomic<uint64_t> held{0};
  /// The marks of one source without their hits: the steps between its measured lines. Every
  /// run of a large repository names the same thousands of sources, and its coverage measures
  /// the same lines of each, so each such shape is held once for all runs, with only one bit
  /// per line, whether it was hit, held per run.
  struct Shape {
    std::string path;
    /// The marks' bytes with every hit flag cleared.
    std::string steps;
    /// Its measured lines.
    uint64_t count = 0;
  };
  struct ShapeKey {
    std::string_view path;
    std::string_view steps;
  };
  struct ShapeHash {
    using is_transparent = void;
    size_t operator()(const ShapeKey& key) const {
      const std::hash<std::string_view> hash;
      return hash(key.path) * 31 + hash(key.steps);
    }
    size_t operator()(const Shape& shape) const {
      return (*this)(ShapeKey{shape.path, shape.steps});
    }
  };
  struct ShapeEqual {
    using is_transparent = void;
    static ShapeKey key(const Shape& shape) { return {shape.path, shape.steps}; }
    static ShapeKey key(const ShapeKey& key) { return key; }
    template <class A, class B>
    bool operator()(const A& a, const B& b) const {
      return key(a).path == key(b).path && key(a).steps == key(b).steps;
    }
  };
  /// Every shape that the reads hold, once; a shape stays where it is while others are added.
  std::mutex shapes_lock;
  std::unordered_set<Shape, ShapeHash, ShapeEqual> shapes;
  /// Last, so that its threads are done before the reads go.
  common::parallel::JobPool reading;

  /// Puts `read` in `slot` while what is held stays within the bound.
  void keep(Read& slot, Read&& read);
  /// The shape `steps` of the source `path` as held; a new one counts against the bound.
  const Shape* shape(std::string_view path, std::string&& steps, uint64_t count) {
    std::lock_guard<std::mutex> hold(shapes_lock);
    auto found = shapes.find(ShapeKey{path, steps});
    if (found == shapes.end()) {
      held.fetch_add(sizeof(Shape) + path.size() + steps.size());
      found = shapes.insert(Shape{std::string(path), std::move(steps), count}).first;
    }
    return &*found;
  }
};

/// What is ready of one run's coverage files: each file's state when it was read, the marks of
/// every source they name, and the sources their import left out. A run can name thousands of
/// sources, each with a path and a few hundred bytes of marks, and every run of the phase loop
/// is held until the page is written: so each source is held as its shared shape and the bits
/// of its hits, kept in one text per run.
struct CoverageAhead::Read {
  std::vector<common::fs::FileIdentity> files;
  bool imported = false;
  /// Per source, in byte order of its path: its shape, and where its hit bits end in `hits`.
  struct Source {
    const State::Shape* shape = nullptr;
    size_t hits_end = 0;
  };
  std::vector<Source> sources;
  /// Each source's hit bits, one per measured line in line order, from a byte of its own.
  std::string hits;
  std::vector<ImportedSource> left_out;

  /// Adds the source `path`; false, adding nothing, when the counts of `marks` are not those of
  /// its lines, which the page then reads for itself.
  bool add(State& state, std::string_view path, const line_marks::Marks& marks) {
    using common::line_steps::kFlagBit;
    std::string steps = marks.encoded;
    const size_t first = hits.size();
    uint64_t count = 0;
    uint64_t covered = 0;
    // Each line's hit flag moves from its step into the bits.
    common::line_steps::for_each_step_start(steps, [&](size_t i) {
      if (count % 8 == 0) hits.push_back(0);
      if (static_cast<uint8_t>(steps[i]) & kFlagBit) {
        steps[i] = static_cast<char>(static_cast<uint8_t>(steps[i]) & ~kFlagBit);
        hits.back() = static_cast<char>(hits.back() | (1 << (count % 8)));
        ++covered;
      }
      ++count;
    });
    if (count != marks.measured || covered != marks.covered) {
      hits.resize(first);
      return false;
    }
    sources.push_back({state.shape(path, std::move(steps), count), hits.size()});
    return true;
  }

  /// What the page takes of it.
  Ready ready() && {
    Ready out;
    out.imported = imported;
    out.left_out = std::move(left_out);
    out.covered.reserve(sources.size());
    size_t at = 0;
    for (const Source& source : sources) {
      using common::line_steps::kFlagBit;
      const State::Shape& shape = *source.shape;
      line_marks::Marks marks{shape.steps, shape.count, 0};
      std::string& bytes = marks.encoded;
      uint64_t line = 0;
      common::line_steps::for_each_step_start(bytes, [&](size_t i) {
        if ((static_cast<uint8_t>(hits[at + line / 8]) >> (line % 8)) & 1) {
          bytes[i] = static_cast<char>(static_cast<uint8_t>(bytes[i]) | kFlagBit);
          ++marks.covered;
        }
        ++line;
      });
      out.covered.emplace_back(shape.path, std::move(marks));
      at = source.hits_end;
    }
    return out;
  }

  /// The bytes it holds, as counted against the limit; the shapes it shares are counted once,
  /// as they are first held.
  uint64_t bytes() const {
    uint64_t out = sizeof *this + hits.size() + sources.size() * sizeof(Source) +
                   files.size() * sizeof(common::fs::FileIdentity);
    for (const ImportedSource& source : left_out) {
      out += source.path.size() + source.host.size() + sizeof source;
    }
    return out;
  }
};

void CoverageAhead::State::keep(Read& slot, Read&& read) {
  const uint64_t bytes = read.bytes();
  if (held.fetch_add(bytes) + bytes <= held_max) slot = std::move(read);
}

CoverageAhead::CoverageAhead(uint64_t held_bytes) : state_(std::make_unique<State>()) {
  state_->held_max = held_bytes;
}

CoverageAhead::~CoverageAhead() = default;

void CoverageAhead::add(const std::vector<stdfs::path>& coverage,
                        std::optional<ImportedCoverage> imported) {
  if (coverage.empty()) return;
  auto slot = std::make_shared<Read>();
  {
    std::lock_guard<std::mutex> hold(state_->lock);
    state_->reads[coverage] = slot;
  }
  if (imported && imported->files.size() == coverage.size()) {
    // Kept on the reading threads, not on the caller's, which goes on with the next run.
    state_->reading.post([state = state_.get(), slot, imported = std::move(*imported)]() mutable {
      try {
        Read read;
        read.files = std::move(imported.files);
        read.imported = true;
        for (ImportedSource& source : imported.sources) {
          if (source.marks) {
            if (!read.add(*state, source.path, *source.marks)) return;
          } else {
            read.left_out.push_back(std::move(source));
          }
        }
        state->keep(*slot, std::move(read));
      } catch (...) {
        // Left to the page, which reads the files itself.
      }
    });
    return;
  }
  state_->reading.post([state = state_.get(), coverage, slot] {
    // Files that cannot be read here, or change while they are, are left to the page, which
    // reads them itself and says why one is left out.
    try {
      Read read;
      std::map<std::string, LineHits> covered;
      for (const stdfs::path& file : coverage) {
        std::optional<common::fs::FileIdentity> identity =
            common::fs::identity_across(file, [&] { add_coverage_file(covered, read_text(file)); });
        if (!identity) return;
        read.files.push_back(*identity);
      }
      for (auto& [source, hits] : covered) {
        if (!read.add(*state, source, line_marks::marks_of(hits))) return;
        LineHits().swap(hits);
      }
      state->keep(*slot, std::move(read));
    } catch (...) {
    }
  });
}

void CoverageAhead::wait() { state_->reading.wait(); }

std::optional<CoverageAhead::Ready> CoverageAhead::take(const std::vector<stdfs::path>& coverage) {
  std::shared_ptr<Read> read;
  {
    std::lock_guard<std::mutex> hold(state_->lock);
    auto found = state_->reads.find(coverage);
    if (found == state_->reads.end()) return std::nullopt;
    read = std::move(found->second);
    state_->reads.erase(found);
  }
  if (read->files.size() != coverage.size()) return std::nullopt;
  for (size_t i = 0; i < coverage.size(); ++i) {
    if (common::fs::identity(coverage[i]) != read->files[i]) return std::nullopt;
  }
  return std::move(*read).ready();
}

std::string escape(std::string_view text) { return common::html_entities(text, true, true); }

std::string relative_link(const stdfs::path& reports, const stdfs::path& file) {
  stdfs::path real = canonical_or_error(file);
  stdfs::path base = canonical_or_error(reports);
  std::optional<stdfs::path> rest = below(real, base);
  if (!rest || rest->empty()) throw common::Error("report artifact outside reports");
  std::string text = common::fs::utf8_lossy(rest->generic_string());
  std::string out;
  for (unsigned char c : text) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                c == '-' || c == '.' || c == '/' || c == '_';
    if (keep) {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

std::vector<SnippetRow> snippet_lines(std::string_view text,
                                      const std::map<uint64_t, uint64_t>& lines) {
  std::vector<std::string_view> source = split_source_lines(text);
  LineHits hits(lines.begin(), lines.end());
  std::vector<SnippetRow> rows;
  for (const line_marks::Window& window : line_marks::windows(source.size(), hits)) {
    if (!rows.empty()) rows.push_back({"…", 0, SnippetState::Gap});
    for (size_t i = 0; i < window.states.size(); ++i) {
      uint64_t k = window.first + i;
      char state = window.states[i];
      rows.push_back({std::string(source[k - 1]), k,
                      state == 'c'   ? SnippetState::Covered
                      : state == 'u' ? SnippetState::Uncovered
                                     : SnippetState::Unmeasured});
    }
  }
  return rows;
}

std::vector<PhaseSection> load_phase_sections(const stdfs::path& reports, const stdfs::path& root,
                                              std::vector<std::string>& warnings) {
  Sources sources = sources_below(root);
  std::vector<PhaseSection> sections;
  const auto add = [&](LoadedSection&& loaded) {
    PhaseSection section{loaded.phase, std::move(loaded.html), {}};
    for (LoadedFile& file : loaded.files) {
      const source_listing::SourceFile& source = sources.files[file.source];
      std::string warning;
      std::shared_ptr<const std::string> text = source_text(sources, file.source, warning);
      if (!text) {
        warnings.push_back(std::move(warning));
        continue;
      }
      section.files.push_back({source.path, *text,
                               std::map<uint64_t, uint64_t>(file.hits.begin(), file.hits.end()),
                               loaded.failed});
    }
    sections.push_back(std::move(section));
  };
  for_each_section(reports, sources, warnings, add, false);
  return sections;
}

JumpIndex write(const stdfs::path& reports, const stdfs::path& root,
                std::vector<std::string>& warnings) {
  PreparedPage prepared;
  prepare(prepared, reports, root, warnings);
  page_file::commit(prepared.page);
  return std::move(prepared.index);
}

/// Stretches of a run's files marked at once: enough that the threads share a run evenly,
/// few enough that each makes one text of many entries.
constexpr size_t kStretches = 32;

namespace {

// What the phases page is written with: the sources its runs mark, the page, the jump index
// and the thread that records definitions into it.
struct PhasesWriting {
  Sources& sources;
  JumpIndex& index;
  page_file::PageFile& page;
  common::parallel::SerialWorker& recording;
  std::vector<std::string>& warnings;
  bool any_files = false;
};

// One stretch of a run's files, marked: its entries and the definitions its lines show, whose
// names are views of the sources' definitions.
struct Marked {
  std::string entries;
  std::vector<std::pair<size_t, std::vector<LineDefinitions>>> definitions;
};

// The definitions on the lines `fresh` of a source, in a language whose definitions are
// recorded, as found when it was read.
void find_definitions(const Sources& sources, size_t index, size_t i,
                      const std::set<uint64_t>& fresh, Marked& out) {
  const source_listing::SourceFile& source = sources.files[index];
  if (fresh.empty() || !records_definitions(highlight_lang_for_path(source.path))) return;
  std::vector<LineDefinitions> definitions = definitions_on(source.definitions, fresh);
  if (definitions.empty()) return;
  out.definitions.emplace_back(i, std::move(definitions));
}

void mark_file(Sources& sources, LoadedSection& loaded, size_t i, Marked& out) {
  LoadedFile& file = loaded.files[i];
  source_listing::SourceFile& source = sources.files[file.source];
  if (!line_marks::measures(file.marks, source.measured)) {
    source.measured = line_marks::measured_lines(file.marks);
    source.measured_spans = line_marks::spans(source.line_count, file.marks);
  }
  line_marks::Shown shown = line_marks::shown(file.marks, source.measured_spans);
  find_definitions(sources, file.source, i,
                   source_listing::mark_shown(source, loaded.phase, shown.spans), out);
  // The source's number is that of its id, "src-{n}".
  fmt::format_to(std::back_inserter(out.entries), "{} {}/{}", file.source + 1, file.marks.covered,
                 file.marks.measured);
  if (!shown.spans.empty()) {
    out.entries += ' ';
    out.entries += shown.attribute;
    if (loaded.failed) out.entries += " !";
  }
  out.entries += '\n';
  std::string().swap(file.marks.encoded);
}

// The files are marked a stretch at a time on several threads, each stretch's entries made
// into one text, and each file's marks are freed where it is marked. A file met twice in one
// run is marked in order, on one thread.
std::vector<Marked> mark_run_files(Sources& sources, LoadedSection& loaded) {
  bool repeated = false;
  std::vector<char> met(sources.files.size(), 0);
  for (const LoadedFile& file : loaded.files) {
    repeated = repeated || met[file.source];
    met[file.source] = 1;
  }
  const size_t count = loaded.files.size();
  const size_t stretches = repeated ? std::min<size_t>(count, 1) : std::min(count, kStretches);
  std::vector<Marked> marked(stretches);
  in_parallel(stretches, [&](size_t k) {
    for (size_t i = k * count / stretches; i < (k + 1) * count / stretches; ++i) {
      mark_file(sources, loaded, i, marked[k]);
    }
  });
  return marked;
}

// Writes the entries in order; only the definitions go to the index's thread, which can fall
// behind the runs: most runs show no line that an earlier run of their phase did not, and
// hand it nothing.
void write_entries(PhasesWriting& writing, const LoadedSection& loaded,
                   std::vector<Marked>& marked) {
  std::vector<std::pair<const std::string*, std::vector<LineDefinitions>>> found;
  for (Marked& stretch : marked) {
    page_file::append(writing.page, stretch.entries);
    for (auto& [i, definitions] : stretch.definitions) {
      found.emplace_back(&writing.sources.files[loaded.files[i].source].path,
                         std::move(definitions));
    }
  }
  if (!found.empty()) {
    writing.recording.post([&index = writing.index, phase = loaded.phase,
                            found = std::move(found)] {
      for (const auto& [path, definitions] : found) {
        record_definitions(index, phase, *path, definitions);
      }
    });
  }
}

// A run's section needs only its marks, so it is written as soon as it is loaded. Deferred
// blocks hold markup as raw text until the page needs it; every text from outside in them is
// escaped, so none can hold "</script" or "<!--" and end a block early. A run's list of files
// holds one line per file (see adapter_view.js).
void write_run_section(PhasesWriting& writing, LoadedSection&& loaded) {
  page_file::PageFile& page = writing.page;
  page_file::append(page, loaded.html);
  if (!loaded.files.empty()) {
    writing.any_files = true;
    page_file::append(page, fmt::format("<details class=\"covered-files\"><summary>{} covered "
                                        "files</summary><script type=\"text/html\" "
                                        "class=\"deferred\" data-entries>",
                                        loaded.files.size()));
  }
  std::vector<Marked> marked = mark_run_files(writing.sources, loaded);
  write_entries(writing, loaded, marked);
  if (!loaded.files.empty()) page_file::append(page, "</script></details>");
  page_file::append(page, "</section>");
}

// Every run's definitions are recorded by now, so the listings can link forward and backward.
// The index is complete and only read from here, so listings are rendered a batch at a time
// by several threads and written in order, each file read again for its own.
void write_listings(PhasesWriting& writing) {
  const Sources& sources = writing.sources;
  bool any = std::any_of(sources.files.begin(), sources.files.end(),
                         [](const auto& source) { return !source.phases.empty(); });
  if (!any) return;
  page_file::append(writing.page, SOURCES_INTRO);
  const size_t batch = 64 * worker_count();
  for (size_t first = 0; first < sources.files.size(); first += batch) {
    common::cancel::throw_if_requested();
    size_t count = std::min(batch, sources.files.size() - first);
    std::vector<std::string> listings(count);
    std::vector<std::string> warnings(count);
    in_parallel(count, [&](size_t i) {
      const source_listing::SourceFile& source = sources.files[first + i];
      if (source.phases.empty()) return;  // no run shows a line of it
      std::shared_ptr<const std::string> text = source_text(sources, first + i, warnings[i]);
      if (!text) return;
      listings[i] = source_listing::render(source, *text, shown(source.path), writing.index);
    });
    for (size_t i = 0; i < count; ++i) {
      page_file::append(writing.page, listings[i]);
      if (!warnings[i].empty()) writing.warnings.push_back(std::move(warnings[i]));
    }
  }
  page_file::append(writing.page, "</section>");
}

void write_scripts(PhasesWriting& writing) {
  if (!writing.any_files) return;
  page_file::PageFile& page = writing.page;
  page_file::append(page, "<script>\n");
  page_file::append(page, entries_script(writing.sources));
  page_file::append(page, source_listing::script());
  page_file::append(page, line_marks::script());
  page_file::append(page, common::coverage_views_script());
  page_file::append(page, "</script>");
}

}  // namespace

void prepare(PreparedPage& prepared, const stdfs::path& reports, const stdfs::path& root,
             std::vector<std::string>& warnings, CoverageAhead* ahead) {
  if (ahead) ahead->wait();
  Sources sources = sources_below(root);
  page_file::PageFile& page = prepared.page;
  page_file::open(page, reports / "phases.html");
  common::DocumentFrame frame = common::report_document_frame("tolvex-test test phases", "");
  page_file::append(page, frame.head);
  page_file::append(page, INTRO);

  // The definitions of each run's files go into the jump index in the runs' and the files'
  // order, on a thread of their own while the next runs are read and marked; nothing else
  // reads or changes the index until the listings. Declared after `sources`, whose definitions
  // the names handed to it point into, so that it is done with them first when the page fails.
  common::parallel::SerialWorker recording;
  PhasesWriting writing{sources, prepared.index, page, recording, warnings};
  for_each_section(
      reports, sources, warnings,
      [&](LoadedSection&& loaded) { write_run_section(writing, std::move(loaded)); }, true, ahead);
  recording.wait();
  // The index holds every definition by now; the listings need none of the sources' own.
  for (source_listing::SourceFile& file : sources.files) file.definitions = FileDefinitions();
  write_listings(writing);
  write_scripts(writing);
  page_file::append(page, frame.tail);
}

}  // namespace tolvex::report::adapter_view
