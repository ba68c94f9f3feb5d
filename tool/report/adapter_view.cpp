#include "tool/report/adapter_view.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <system_error>

#include "common/adapter.hpp"
#include "common/error.hpp"
#include "common/fs.hpp"
#include "common/number.hpp"
#include "common/report_shell.hpp"
#include "common/unicode.hpp"
#include "tool/adapters/adapters.hpp"
#include "tool/adapters/builtins.hpp"
#include "tool/adapters/formats.hpp"

namespace tolvex::report::adapter_view {

namespace {

using LineCounts = std::map<uint64_t, uint64_t>;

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

std::string read_utf8_text(const stdfs::path& p) {
  return common::with_context(fmt::format("read {}", p.string()),
                              [&] { return common::fs::read_utf8(p); });
}

void add_coverage(std::map<std::string, LineCounts>& sources, std::string_view lcov) {
  std::optional<std::string> current;
  for (std::string_view line : split_source_lines(lcov)) {
    if (line.size() <= 2) continue;
    if (line.starts_with("SF:")) {
      current = std::string(line.substr(3));
    } else if (line.starts_with("DA:") && current) {
      std::string_view rest = line.substr(3);
      size_t comma = rest.find(',');
      if (comma == std::string_view::npos) throw common::Error("LCOV hits");
      std::string_view hits = rest.substr(comma + 1);
      hits = hits.substr(0, hits.find(','));
      uint64_t number = common::parse_u64(rest.substr(0, comma));
      uint64_t count = common::parse_u64(hits);
      uint64_t& entry = sources[*current][number];
      if (entry > UINT64_MAX - count) throw common::Error("coverage counter overflow");
      entry += count;
    }
  }
}

/// Records that one item of the run is left out of the page, naming its file and why, from
/// inside the handler of the error that left it out.
void skip(std::vector<std::string>& warnings, std::string_view what, const stdfs::path& file) {
  warnings.push_back(fmt::format("report skips {} {}: {}", what, common::fs::path_text(file),
                                 common::current_error().joined()));
}

/// A text from the run as the page shows it: terminal controls removed, then escaped.
std::string shown(std::string_view text) { return escape(common::strip_terminal_controls(text)); }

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

/// The covered file of one coverage source, or nothing for a source outside the root (left
/// out silently) or one that cannot be read (left out with a warning naming it).
std::optional<CoveredFile> covered_file(const SourceRoot& root, const stdfs::path& host,
                                        std::vector<std::string>& warnings) {
  if (root.real.empty()) return std::nullopt;  // no root given: no source is read
  stdfs::path lexical = host.lexically_normal();
  bool inside = below(lexical, root.given) || below(lexical, root.real);
  if (!inside) return std::nullopt;
  std::error_code ec;
  stdfs::path real = stdfs::canonical(host, ec);
  if (ec) {
    warnings.push_back(fmt::format("report skips covered source {}: {}",
                                   common::fs::path_text(host), common::os_error_text(ec)));
    return std::nullopt;
  }
  std::optional<stdfs::path> rest = below(real, root.real);
  if (!rest) return std::nullopt;
  CoveredFile covered;
  covered.path = common::fs::utf8_lossy(rest->generic_string());
  try {
    covered.text = common::fs::read_utf8(real);
  } catch (const std::exception&) {
    skip(warnings, "covered source", real);
    return std::nullopt;
  }
  return covered;
}

PhaseSection load_section(const stdfs::path& reports, const SourceRoot& root,
                          const stdfs::path& dir, const common::AdapterRequest& request,
                          const common::AdapterResponse& response,
                          std::vector<std::string>& warnings) {
  PhaseSection section;
  section.phase = request.phase;
  std::string& html = section.html;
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
    html += fmt::format("<li><strong>{}</strong> {} ({} ms)", common::status_name(test.status),
                        shown(test.name), test.duration_ms);
    if (test.message) html += fmt::format("<pre>{}</pre>", shown(*test.message));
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

  std::map<std::string, LineCounts> sources;
  for (const stdfs::path& file : response.coverage) {
    // A file is taken whole or not at all.
    std::map<std::string, LineCounts> with_file = sources;
    try {
      add_coverage(with_file, read_text(file));
    } catch (const std::exception&) {
      skip(warnings, "coverage file", file);
      continue;
    }
    sources = std::move(with_file);
  }

  for (auto& [source, lines] : sources) {
    stdfs::path host = adapters::builtins::source_path(request, source);
    std::optional<CoveredFile> covered = covered_file(root, host, warnings);
    if (!covered) continue;
    covered->lines = std::move(lines);
    covered->failed = !response.success;
    section.files.push_back(std::move(*covered));
  }
  return section;
}

std::string line_classes(SnippetState state, bool failed) {
  switch (state) {
    case SnippetState::Covered:
      return "ctx covered";
    case SnippetState::Uncovered:
      return failed ? "ctx uncovered fail-line" : "ctx uncovered";
    default:
      return "ctx";
  }
}

std::string anchor_id(const JumpIndex& index, const std::string& phase, const std::string& path,
                      uint64_t line) {
  const Def* def = index.first_at(phase, path, line);
  return def ? def->id : "";
}

}  // namespace

std::string escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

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

std::vector<SnippetRow> snippet_lines(std::string_view text, const LineCounts& lines) {
  std::vector<std::string_view> source = split_source_lines(text);
  uint64_t n = source.size();
  std::vector<SnippetRow> rows;
  if (n == 0 || lines.empty()) return rows;
  std::vector<uint64_t> measured;
  for (const auto& [k, count] : lines) {
    if (k >= 1 && k <= n) measured.push_back(k);
  }
  if (measured.empty()) return rows;
  std::vector<std::pair<uint64_t, uint64_t>> windows;
  size_t i = 0;
  while (i < measured.size()) {
    size_t j = i;
    while (j + 1 < measured.size() && measured[j + 1] == measured[j] + 1) ++j;
    uint64_t start = measured[i] > 3 ? measured[i] - 3 : 1;
    uint64_t end = std::min(n, measured[j] + 3);
    if (!windows.empty() && start <= windows.back().second + 1) {
      windows.back().second = std::max(windows.back().second, end);
    } else {
      windows.emplace_back(start, end);
    }
    i = j + 1;
  }
  for (size_t w = 0; w < windows.size(); ++w) {
    if (w > 0) rows.push_back({"…", 0, SnippetState::Gap});
    for (uint64_t k = windows[w].first; k <= windows[w].second; ++k) {
      auto it = lines.find(k);
      SnippetState state = it == lines.end()  ? SnippetState::Unmeasured
                           : it->second > 0   ? SnippetState::Covered
                                              : SnippetState::Uncovered;
      rows.push_back({std::string(source[k - 1]), k, state});
    }
  }
  return rows;
}

std::vector<PhaseSection> load_phase_sections(const stdfs::path& reports, const stdfs::path& root,
                                              std::vector<std::string>& warnings) {
  SourceRoot source_root;
  if (!root.empty()) source_root = {root.lexically_normal(), canonical_or_error(root)};
  std::vector<PhaseSection> sections;
  for (const stdfs::path& dir : adapters::record_dirs(reports)) {
    stdfs::path result = dir / "result.json";
    stdfs::path request_path = dir / "request.json";
    common::AdapterRequest request;
    common::AdapterResponse response;
    try {
      request = common::request_from_json_text(read_text(request_path));
    } catch (const std::exception&) {
      skip(warnings, "adapter request", request_path);
      continue;
    }
    try {
      nlohmann::json record = nlohmann::json::parse(read_text(result));
      nlohmann::json inner =
          record.is_object() && record.contains("result") ? record["result"] : nlohmann::json();
      response = common::response_from_json(inner);
    } catch (const std::exception&) {
      skip(warnings, "adapter result", result);
      continue;
    }
    sections.push_back(load_section(reports, source_root, dir, request, response, warnings));
  }
  return sections;
}

JumpIndex write(const stdfs::path& reports, const stdfs::path& root,
                std::vector<std::string>& warnings) {
  std::vector<PhaseSection> sections = load_phase_sections(reports, root, warnings);
  JumpIndex index;
  std::vector<std::vector<std::vector<SnippetRow>>> rows(sections.size());
  for (size_t s = 0; s < sections.size(); ++s) {
    for (const CoveredFile& file : sections[s].files) {
      rows[s].push_back(snippet_lines(file.text, file.lines));
      std::set<uint64_t> shown;
      for (const SnippetRow& row : rows[s].back()) {
        if (row.state != SnippetState::Gap) shown.insert(row.line);
      }
      record_rendered_definitions(index, sections[s].phase, file.path, file.text, shown);
    }
  }

  std::string body(INTRO);
  for (size_t s = 0; s < sections.size(); ++s) {
    const PhaseSection& section = sections[s];
    body += section.html;
    for (size_t f = 0; f < section.files.size(); ++f) {
      const CoveredFile& file = section.files[f];
      uint64_t hit = 0;
      for (const auto& [line, count] : file.lines) hit += count > 0 ? 1 : 0;
      std::string block;
      if (!rows[s][f].empty()) {
        HighlightLang lang = highlight_lang_for_path(file.path);
        block += "<div class=\"diff\">";
        block += common::diff_row_html("column-labels", "old", "new", "±", "code");
        for (const SnippetRow& row : rows[s][f]) {
          if (row.state == SnippetState::Gap) {
            block += common::diff_row_html("ellipsis", "", "", "", "…");
            continue;
          }
          std::string number = std::to_string(row.line);
          block += common::diff_row_with_id(
              anchor_id(index, section.phase, file.path, row.line),
              line_classes(row.state, file.failed), number, number, "",
              highlight_linked(lang, row.text, index, section.phase, file.path, row.line));
        }
        block += "</div>";
      }
      body += fmt::format("<details><summary>{}: {}/{} covered lines</summary>{}</details>",
                          shown(file.path), hit, file.lines.size(), block);
    }
    body += "</section>";
  }

  std::string page = common::render_combined_report_document("tolvex-test test phases", "", body);
  common::fs::write_file_atomic(reports / "phases.html", page);
  return index;
}

}  // namespace tolvex::report::adapter_view
