#include "tool/report/html.hpp"

#include <cmath>

#include <fmt/format.h>

#include "common/env.hpp"
#include "common/error.hpp"
#include "common/fs.hpp"
#include "common/report_shell.hpp"
#include "common/subprocess.hpp"
#include "common/unicode.hpp"
#include "tool/report/adapter_view.hpp"

namespace tolvex::report {

namespace {

std::string fold_summary(std::string_view title, std::string_view stats) {
  return fmt::format(
      "<summary class=\"fold-summary\"><span class=\"fold-title\">{}</span>"
      "<span class=\"fold-stats\">{}</span></summary>",
      title, stats);
}

std::string whole_pct(double pct) {
  if (std::isnan(pct)) return "-";
  // fmt rounds the exact binary value to nearest, ties to even.
  return fmt::format("{:.0f}%", pct);
}

}  // namespace

void write_html_pages(const stdfs::path& html_path,
                      const std::function<std::string(const JumpIndex&)>& render_index) {
  stdfs::path dir = html_path.parent_path();
  common::with_context(fmt::format("create {}", dir.string()),
                       [&] { common::fs::create_dirs(dir); });
  JumpIndex index = adapter_view::write(dir);
  std::string page = render_index(index);
  common::with_context(fmt::format("write {}", html_path.string()),
                       [&] { common::fs::write_file_atomic(html_path, page); });
}

bool ci_env_set(const std::string& name) {
  std::optional<std::string> value = common::env::get(name);
  if (!value || !common::fs::is_valid_utf8(*value) || value->empty()) return false;
  return *value != "0" && !common::equals_ignore_ascii_case(*value, "false");
}

bool should_open_report(bool no_open, const core::Defaults& defaults) {
  for (const char* name : {"CI", "GITHUB_ACTIONS", "GITLAB_CI", "BUILD_ID"}) {
    if (ci_env_set(name)) return false;
  }
  if (no_open) return false;
  std::optional<std::string> off = common::env::get("TOLVEX_TEST_NO_OPEN");
  if (off && common::fs::is_valid_utf8(*off) &&
      (*off == "1" || common::equals_ignore_ascii_case(*off, "true"))) {
    return false;
  }
  return defaults.open_report;
}

void open_html_report(const stdfs::path& html_path) {
  std::error_code ec;
  (void)stdfs::status(html_path, ec);
  if (ec) throw common::error("html report not found at {}", html_path.string());
  int status = common::with_context(fmt::format("open {}", html_path.string()), [&] {
    return common::subprocess::run_inherit({"xdg-open", html_path.string()}, std::nullopt);
  });
  if (status != 0) throw common::error("open {} failed", html_path.string());
}

std::string span_accent(std::string_view text, std::string_view css_class) {
  return fmt::format("<span class=\"{}\">{}</span>", css_class, common::html_escape(text));
}

std::string count_token(uint64_t count, std::string_view label, std::string_view css_class) {
  std::string text = fmt::format("{} {}", count, label);
  return count == 0 ? text : span_accent(text, css_class);
}

std::string diff_coverage_stats_html(double covered_pct, double uncovered_pct) {
  return fmt::format("{} covered / {} uncovered", span_accent(whole_pct(covered_pct), "covered"),
                     span_accent(whole_pct(uncovered_pct), "uncovered"));
}

std::string render_diff_line_row(const DiffLine& line, std::string_view path,
                                 const JumpIndex& index) {
  std::string classes;
  std::string_view mark;
  switch (line.kind) {
    case DiffLineKind::Context:
      classes = "ctx";
      break;
    case DiffLineKind::Added:
      classes = "add";
      mark = "++";
      break;
    case DiffLineKind::Removed:
      classes = "del";
      mark = "--";
      break;
  }
  switch (line.mark) {
    case CoverageMark::Covered:
      classes += " covered";
      break;
    case CoverageMark::Uncovered:
      classes += " uncovered";
      break;
    case CoverageMark::FailLine:
      classes += " uncovered fail-line";
      break;
    case CoverageMark::Unmeasured:
      break;
  }
  std::string old_no = line.old_line ? std::to_string(*line.old_line) : "";
  std::string new_no = line.new_line ? std::to_string(*line.new_line) : "";
  std::string code = highlight_linked(highlight_lang_for_path(path), line.text, index,
                                      std::nullopt, path, line.new_line.value_or(0));
  return common::diff_row_html(classes, old_no, new_no, mark, code);
}

std::string render_changes_section(const std::vector<ProjectDiffSection>& sections,
                                   const std::map<std::string, std::string>& project_cells,
                                   const JumpIndex& index) {
  if (sections.empty()) {
    return "<section><h2>changes</h2><p class=\"muted\">no changed files</p></section>";
  }
  std::string out = "<section id=\"changes\"><h2>changes</h2>";
  for (const ProjectDiffSection& project : sections) {
    std::string status = project.all_passed ? span_accent("ok", "ok") : span_accent("FAIL", "fail");
    auto cell = project_cells.find(project.project);
    std::string coverage = cell != project_cells.end()
                               ? cell->second
                               : diff_coverage_stats_html(project.covered_pct, project.uncovered_pct);
    std::string name = common::html_escape(project.project);
    out += fmt::format(
        "<details class=\"project\" id=\"project-{}\"{}>{}", name, " open",
        fold_summary(name, fmt::format("{} files · {} · {}", project.file_count, coverage, status)));
    if (project.modules.empty()) out += "<p class=\"muted\">no changed files</p>";
    for (const ModuleDiffSection& module : project.modules) {
      out += fmt::format(
          "<details class=\"module\"{}>{}", " open",
          fold_summary(common::html_escape(module.module),
                       fmt::format("{} files · {}", module.file_count,
                                   diff_coverage_stats_html(module.covered_pct,
                                                            module.uncovered_pct))));
      for (const FileDiffSection& file : module.files) {
        std::string fails =
            file.fail_lines == 0
                ? std::string()
                : fmt::format(" · {}", span_accent(fmt::format("{} fail", file.fail_lines), "fail"));
        std::string stats = fmt::format("+{} -{} · {}{}", file.added, file.removed,
                                        diff_coverage_stats_html(file.covered_pct,
                                                                 file.uncovered_pct),
                                        fails);
        out += fmt::format("<details class=\"file\"{}>{}", "",
                           fold_summary(common::html_escape(file.path), stats));
        if (!file.hunks.empty()) {
          out += "<div class=\"diff\">";
          out += common::diff_row_html("column-labels", "old", "new", "±", "code");
          for (size_t h = 0; h < file.hunks.size(); ++h) {
            if (h > 0) out += common::diff_row_html("ellipsis", "", "", "", "…");
            for (const DiffLine& line : file.hunks[h].lines) {
              out += render_diff_line_row(line, file.path, index);
            }
          }
          out += "</div>";
        } else if (file.unparsed) {
          out += "<p class=\"muted\">binary or unparsed diff</p>";
        }
        out += "</details>";
      }
      out += "</details>";
    }
    out += "</details>";
  }
  out += "</section>";
  return out;
}

}  // namespace tolvex::report
