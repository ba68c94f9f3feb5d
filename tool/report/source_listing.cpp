#include "tool/report/source_listing.hpp"

#include <fmt/format.h>

#include <set>

namespace tolvex::report::source_listing {

void set_text(SourceFile& file, std::string text) {
  file.text = std::move(text);
  file.lines = split_source_lines(file.text);
  file.shown.assign(file.lines.size(), 0);
}

std::vector<LineDefinitions> mark_shown(SourceFile& file, std::string_view phase,
                                        const std::vector<line_marks::Window>& windows) {
  if (windows.empty()) return {};
  auto recorded = file.recorded.find(phase);
  if (recorded == file.recorded.end()) {
    file.phases.emplace_back(phase);
    recorded =
        file.recorded.emplace(std::string(phase), std::vector<char>(file.lines.size(), 0)).first;
  }
  std::set<uint64_t> fresh;
  for (const line_marks::Window& window : windows) {
    for (uint64_t line = window.first; line < window.first + window.states.size(); ++line) {
      file.shown[line - 1] = 1;
      if (!recorded->second[line - 1]) {
        recorded->second[line - 1] = 1;
        fresh.insert(line);
      }
    }
  }
  if (fresh.empty()) return {};
  return definitions_on_lines(file.path, file.lines, fresh);
}

void show(SourceFile& file, std::string_view phase, const std::vector<line_marks::Window>& windows,
          JumpIndex& index) {
  record_definitions(index, phase, file.path, mark_shown(file, phase, windows));
}

std::string render(const SourceFile& file, std::string_view label, const JumpIndex& index) {
  if (file.phases.empty()) return "";
  HighlightLang lang = highlight_lang_for_path(file.path);
  const std::string& phase = file.phases.front();
  std::string out = fmt::format(
      "<details class=\"source\" id=\"{}\"><summary>{}</summary><pre class=\"diff source\">",
      file.id, label);
  bool after_gap = true;
  bool any = false;
  for (uint64_t line = 1; line <= file.lines.size(); ++line) {
    if (!file.shown[line - 1]) {
      after_gap = true;
      continue;
    }
    if (after_gap && any) out += "<span class=\"gap\"><b>…</b></span>\n";
    after_gap = false;
    any = true;
    std::string ids;
    std::string first_id;
    for (const std::string& p : file.phases) {
      const Def* def = index.first_at(p, file.path, line);
      if (!def) continue;
      if (first_id.empty() && p == phase) {
        first_id = def->id;
      } else {
        ids += fmt::format("<i id=\"{}\"></i>", def->id);
      }
    }
    out += first_id.empty() ? "<span>" : fmt::format("<span id=\"{}\">", first_id);
    out += fmt::format("<b>{}</b>", line);
    out += ids;
    out += highlight_linked(lang, file.lines[line - 1], index, phase, file.path, line);
    out += "</span>\n";
  }
  out += "</pre></details>";
  return out;
}

}  // namespace tolvex::report::source_listing
