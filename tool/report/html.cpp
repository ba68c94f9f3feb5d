#include "tool/report/html.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <future>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <utility>

#include "common/cancel.hpp"
#include "common/env.hpp"
#include "common/error.hpp"
#include "common/fs.hpp"
#include "common/parallel.hpp"
#include "common/report_shell.hpp"
#include "common/subprocess.hpp"
#include "common/unicode.hpp"
#include "tool/report/adapter_view.hpp"
#include "tool/report/coverage_cell.hpp"
#include "tool/report/page_file.hpp"
#include "tool/report/theme.hpp"

namespace tolvex::report {

namespace {

// The markup of a folding summary around its title and its stats.
constexpr std::string_view kFoldTitle =
    "<summary class=\"fold-summary\"><span class=\"fold-title\">";
constexpr std::string_view kFoldStats = "</span><span class=\"fold-stats\">";
constexpr std::string_view kFoldEnd = "</span></summary>";
/// The opening of a deferred block of test cases: markup kept as pieces
/// (`common::MarkupPieces`) that the page's script puts together and parses when the cases
/// come near the view.
constexpr std::string_view kDeferredCases = "<script type=\"application/json\" class=\"deferred\">";
/// The opening of a deferred block of changed files: pairs of piece lists, a file's element up
/// to its end and the rows it shows once opened.
constexpr std::string_view kDeferredFiles =
    "<script type=\"application/json\" class=\"deferred\" data-files>";
constexpr std::string_view kDeferredEnd = "</script>";
/// The test cases of a suite in one deferred block.
constexpr size_t kCasesPerBlock = 100;
/// The changed files of a module in one deferred block, and the diff rows they hold at most
/// (a block holds at least one file).
constexpr size_t kFilesPerBlock = 100;
constexpr size_t kRowsPerBlock = 4000;

std::string fold_summary(std::string_view title, std::string_view stats) {
  std::string out;
  out.reserve(kFoldTitle.size() + title.size() + kFoldStats.size() + stats.size() +
              kFoldEnd.size());
  out += kFoldTitle;
  out += title;
  out += kFoldStats;
  out += stats;
  out += kFoldEnd;
  return out;
}

/// A path from the repository as the page shows it: a file name may hold terminal controls.
std::string shown_path(std::string_view path) {
  return common::html_escape(common::strip_terminal_controls(path));
}

/// The text of a page as it is made: literal text, and pieces made by a function each (a test
/// case, a changed file). The pieces are made a batch at a time, each run of consecutive
/// pieces into one text on a thread of its own, and the texts are handed on in page order by
/// another thread while the next batch is made. With a sink, the text is handed on a piece of
/// about a megabyte at a time, so a large page is never held whole; without one it is kept
/// whole.
struct PageOut {
  std::string text;
  const PageSink* sink = nullptr;

  /// Literal text, after every piece added so far.
  void add(std::string_view literal) { pending_ += literal; }
  /// A piece made by appending to the text it is given, after everything added so far. It
  /// reads nothing that changes while the page is made. `weight` is about its size, in test
  /// cases of a kilobyte or so: a batch holds that many, so a changed file of a few hundred
  /// lines goes in a batch with far fewer pieces than a test case does.
  void add(std::function<void(std::string&)> make, size_t weight = 1) {
    settle_pending();
    parts_.push_back({std::string(), std::move(make), std::max<size_t>(weight, 1)});
    weight_ += parts_.back().weight;
    if (weight_ >= kBatch) make_parts();
  }
  /// Makes and hands on what is left.
  void finish() {
    settle_pending();
    make_parts();
    hand_over_later(finish_batch());
    handing_.wait();
  }

 private:
  /// The weight of a batch: a couple of megabytes of text.
  static constexpr size_t kBatch = 2048;
  /// The weight of parts made into one text: a test case is some hundred bytes, and texts this
  /// long go to the file without being copied again.
  static constexpr size_t kRun = 128;
  struct Part {
    std::string literal;
    std::function<void(std::string&)> make;
    size_t weight = 1;
  };
  /// A batch of parts, where each of its runs begins, and the texts made of the runs.
  struct Batch {
    std::vector<Part> parts;
    std::vector<size_t> runs;
    std::vector<std::string> made;
  };
  std::string pending_;
  std::vector<Part> parts_;
  size_t weight_ = 0;
  /// The batch being made on other threads while the one before is handed on; `maker_` after
  /// it, so that a page left on an error waits for its making before the batch goes. Each
  /// batch is made, and handed on, by the same thread as the one before, so that the memory
  /// of one batch's texts is taken again by the next instead of by a new thread each time.
  Batch making_;
  common::parallel::SerialWorker maker_;
  /// Hands the batches on, one at a time and in order; last, so that a page left on an error
  /// is done with what it handed on before the rest goes.
  common::parallel::SerialWorker handing_;

  void settle_pending() {
    if (pending_.empty()) return;
    parts_.push_back({std::move(pending_), nullptr});
    pending_.clear();
  }
  // The batch being made, once it is made; the error of a part that could not be made.
  Batch finish_batch() {
    maker_.wait();
    return std::exchange(making_, Batch{});
  }
  // Starts making the parts added so far, and hands on the batch made before them meanwhile.
  void make_parts() {
    Batch before = finish_batch();
    making_.parts = std::exchange(parts_, {});
    weight_ = 0;
    making_.runs.clear();
    size_t run_weight = kRun;
    for (size_t i = 0; i < making_.parts.size(); ++i) {
      if (run_weight >= kRun) {
        making_.runs.push_back(i);
        run_weight = 0;
      }
      run_weight += making_.parts[i].weight;
    }
    making_.made.resize(making_.runs.size());
    maker_.post([this] {
      common::parallel::in_parallel(making_.made.size(), [this](size_t run) {
        std::string& out = making_.made[run];
        const size_t end =
            run + 1 < making_.runs.size() ? making_.runs[run + 1] : making_.parts.size();
        for (size_t i = making_.runs[run]; i < end; ++i) {
          const Part& part = making_.parts[i];
          if (part.make) {
            part.make(out);
          } else {
            out += part.literal;
          }
        }
      });
    });
    hand_over_later(std::move(before));
  }
  // The batch is handed on, and then freed, on the handing thread once the one before is
  // handed on: a page is never held much ahead of a slow sink. A sink that failed ends the
  // page here, as it would have on this thread.
  void hand_over_later(Batch&& batch) {
    handing_.wait();
    handing_.post([this, held = std::move(batch)]() mutable {
      const Batch batch = std::move(held);
      hand_over(batch);
    });
  }
  // Each text goes to the sink as it is, which gathers short ones for the file.
  void hand_over(const Batch& batch) {
    for (const std::string& piece : batch.made) {
      if (sink) {
        (*sink)(piece);
      } else {
        text += piece;
      }
    }
  }
};

std::string whole_pct(double pct) {
  if (std::isnan(pct)) return "-";
  // fmt rounds the exact binary value to nearest, ties to even.
  return fmt::format("{:.0f}%", pct);
}

}  // namespace

namespace {

/// The phases page of the index page `html_path`, in its temp file.
void prepare_phases(adapter_view::PreparedPage& prepared, const stdfs::path& html_path,
                    const stdfs::path& root, std::vector<std::string>& warnings,
                    adapter_view::CoverageAhead* ahead = nullptr) {
  stdfs::path dir = html_path.parent_path();
  common::with_context(fmt::format("create {}", dir.string()),
                       [&] { common::fs::create_dirs(dir); });
  adapter_view::prepare(prepared, dir, root, warnings, ahead);
}

/// The index page's temp file, opened where it is made and put in place by `commit`. Only the
/// file's own failures name it; an error of the page's making passes unchanged.
struct IndexFile {
  std::string context;
  page_file::PageFile file;
  PageSink sink = [this](std::string_view text) {
    common::with_context(context, [&] { page_file::append(file, text); });
  };

  explicit IndexFile(const stdfs::path& html_path)
      : context(fmt::format("write {}", html_path.string())) {
    common::with_context(context, [&] { page_file::open(file, html_path); });
  }
  IndexFile(const IndexFile&) = delete;
  IndexFile& operator=(const IndexFile&) = delete;
  void commit() {
    common::with_context(context, [&] { page_file::commit(file); });
  }
};

/// Puts the phases page in place, then writes the index page after it.
void write_index_page(adapter_view::PreparedPage& phases, const stdfs::path& html_path,
                      const std::function<void(const JumpIndex&, const PageSink&)>& write_index) {
  page_file::commit(phases.page);
  IndexFile page(html_path);
  write_index(phases.index, page.sink);
  page.commit();
}

}  // namespace

std::vector<std::string> write_html_pages(
    const stdfs::path& html_path, const stdfs::path& root,
    const std::function<void(const JumpIndex&, const PageSink&)>& write_index) {
  std::vector<std::string> warnings;
  adapter_view::PreparedPage phases;
  prepare_phases(phases, html_path, root, warnings);
  write_index_page(phases, html_path, write_index);
  return warnings;
}

struct PhasesPage::Made {
  stdfs::path html_path;
  stdfs::path root;
  std::unique_ptr<adapter_view::CoverageAhead> ahead;
  adapter_view::PreparedPage page;
  std::vector<std::string> warnings;
  std::exception_ptr error;
  /// Set once the page (or its error) is ready.
  std::promise<void> ready;
  std::future<void> done = ready.get_future();
};

PhasesPage::PhasesPage() = default;

PhasesPage::~PhasesPage() {
  if (thread_.joinable()) thread_.join();
}

void PhasesPage::start(const stdfs::path& html_path, const stdfs::path& root) {
  if (thread_.joinable()) thread_.join();
  made_ = std::make_unique<Made>();
  made_->html_path = html_path;
  made_->root = root;
  made_->ahead = std::move(ahead_);
  thread_ = common::parallel::Background([made = made_.get()] {
    try {
      prepare_phases(made->page, made->html_path, made->root, made->warnings, made->ahead.get());
    } catch (...) {
      made->error = std::current_exception();
    }
    // What was read ahead is done with once the page is made.
    made->ahead.reset();
    made->ready.set_value();
  });
}

void PhasesPage::wait() const {
  if (made_) made_->done.wait();
}

void PhasesPage::read_ahead() { ahead_ = std::make_unique<adapter_view::CoverageAhead>(); }

void PhasesPage::run_saved(const common::AdapterResponse& response,
                           std::optional<adapter_view::ImportedCoverage> imported) {
  if (ahead_) ahead_->add(response.coverage, std::move(imported));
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

namespace {

/// One diff line's row written to `out`.
template <class Out>
void write_diff_line_row(Out& out, const DiffHunk& hunk, const DiffLine& line,
                         std::string_view path, HighlightLang lang, const JumpIndex& index) {
  std::string_view classes;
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
  std::string both(classes);
  switch (line.mark) {
    case CoverageMark::Covered:
      both += " covered";
      break;
    case CoverageMark::Uncovered:
      both += " uncovered";
      break;
    case CoverageMark::FailLine:
      both += " uncovered fail-line";
      break;
    case CoverageMark::Unmeasured:
      break;
  }
  char old_digits[12];
  char new_digits[12];
  std::string_view old_no;
  std::string_view new_no;
  if (line.old_line) {
    old_no = std::string_view(
        old_digits,
        std::to_chars(old_digits, old_digits + sizeof old_digits, *line.old_line).ptr - old_digits);
  }
  if (line.new_line) {
    new_no = std::string_view(
        new_digits,
        std::to_chars(new_digits, new_digits + sizeof new_digits, *line.new_line).ptr - new_digits);
  }
  std::string code = highlight_linked(lang, hunk.text_of(line), index, std::nullopt, path,
                                      line.new_line.value_or(0));
  common::write_diff_row(out, "", both, old_no, new_no, mark, code);
}

/// One changed file's element up to its end, written to `out`.
template <class Out>
void write_file_head(Out& out, const FileDiffSection& file) {
  common::cancel::throw_if_requested();
  std::string fails =
      file.fail_lines == 0
          ? std::string()
          : fmt::format(" · {}", span_accent(fmt::format("{} fail", file.fail_lines), "fail"));
  std::string stats;
  std::string title = shown_path(file.path);
  switch (file.change) {
    case common::ChangeKind::Deleted:
      // Nothing of a deleted file is left to cover.
      stats = fmt::format("deleted · -{}", file.removed);
      break;
    case common::ChangeKind::Renamed:
    case common::ChangeKind::Copied: {
      const bool renamed = file.change == common::ChangeKind::Renamed;
      title += fmt::format(" <span class=\"muted\">({} {})</span>",
                           renamed ? "renamed from" : "copied from", shown_path(file.old_path));
      stats = renamed ? "renamed · " : "copied · ";
      break;
    }
    default:
      break;
  }
  if (file.change != common::ChangeKind::Deleted) {
    stats += fmt::format("+{} -{} · {}{}", file.added, file.removed,
                         diff_coverage_stats_html(file.covered_pct, file.uncovered_pct), fails);
  }
  out.fixed("<details class=\"file\">");
  out.fixed(kFoldTitle);
  out.text(title);
  out.fixed(kFoldStats);
  out.fixed(stats);
  out.fixed(kFoldEnd);
  if (file.hunks.empty() && file.unparsed) {
    out.fixed("<p class=\"muted\">binary or unparsed diff</p>");
  }
}

/// The rows of a changed file with hunks, written to `out`: the page makes them when the
/// reader opens the file, so a branch of thousands of changed files never builds every row of
/// every diff before it shows.
template <class Out>
void write_file_rows(Out& out, const FileDiffSection& file, const JumpIndex& index) {
  if (file.hunks.empty()) return;
  const HighlightLang lang = highlight_lang_for_path(file.path);
  out.fixed("<div class=\"diff\">");
  common::write_diff_row(out, "", "column-labels", "old", "new", "±", "code");
  for (size_t h = 0; h < file.hunks.size(); ++h) {
    if (h > 0) common::write_diff_row(out, "", "ellipsis", "", "", "", "…");
    const DiffHunk& hunk = file.hunks[h];
    for (const DiffLine& line : hunk.lines) {
      write_diff_line_row(out, hunk, line, file.path, lang, index);
    }
  }
  out.fixed("</div>");
}

size_t row_count(const FileDiffSection& file) {
  size_t rows = 0;
  for (const DiffHunk& hunk : file.hunks) rows += hunk.lines.size();
  return rows;
}

/// The deferred block of `files`: per file, its element up to its end and its rows.
void files_block(std::string& out, std::span<const FileDiffSection> files, const JumpIndex& index) {
  common::MarkupPieces pieces;
  for (const FileDiffSection& file : files) {
    write_file_head(pieces, file);
    pieces.end_list();
    write_file_rows(pieces, file, index);
    pieces.end_list();
  }
  out += kDeferredFiles;
  out += pieces.take();
  out += kDeferredEnd;
}

void changes_section(PageOut& page, const std::vector<ProjectDiffSection>& sections,
                     const std::map<std::string, std::string>& project_cells,
                     const JumpIndex& index) {
  if (sections.empty()) {
    page.add("<section><h2>changes</h2><p class=\"muted\">no changed files</p></section>");
    return;
  }
  page.add("<section id=\"changes\"><h2>changes</h2>");
  for (const ProjectDiffSection& project : sections) {
    std::string status = project.all_passed ? span_accent("ok", "ok") : span_accent("FAIL", "fail");
    auto cell = project_cells.find(project.project);
    std::string coverage =
        cell != project_cells.end()
            ? cell->second
            : diff_coverage_stats_html(project.covered_pct, project.uncovered_pct);
    std::string name = common::html_escape(project.project);
    page.add(fmt::format("<details class=\"project\" id=\"project-{}\"{}>{}", name, " open",
                         fold_summary(name, fmt::format("{} files · {} · {}", project.file_count,
                                                        coverage, status))));
    if (project.modules.empty()) page.add("<p class=\"muted\">no changed files</p>");
    for (const ModuleDiffSection& module : project.modules) {
      page.add(fmt::format(
          "<details class=\"module\"{}>{}", " open",
          fold_summary(
              shown_path(module.module),
              fmt::format("{} files · {}", module.file_count,
                          diff_coverage_stats_html(module.covered_pct, module.uncovered_pct)))));
      // The files stand in deferred blocks, which the page brings in as the module's end nears
      // the view. A diff row is a few hundred bytes: four of them weigh about a test case.
      const std::vector<FileDiffSection>& files = module.files;
      for (size_t first = 0; first < files.size();) {
        size_t end = first;
        size_t rows = 0;
        while (end < files.size() && end - first < kFilesPerBlock &&
               (end == first || rows + row_count(files[end]) <= kRowsPerBlock)) {
          rows += row_count(files[end]);
          ++end;
        }
        std::span<const FileDiffSection> block(files.data() + first, end - first);
        page.add([block, &index](std::string& out) { files_block(out, block, index); },
                 block.size() + rows / 4);
        first = end;
      }
      page.add("</details>");
    }
    page.add("</details>");
  }
  page.add("</section>");
}


constexpr std::string_view kToolName = "tolvex-test";

std::string status_span(std::string_view status) {
  return span_accent(status, status_accent(status));
}

/// A project or suite name, coloured fail or skip after its statistics.
std::string stats_label(std::string_view name, const TimingStats& stats) {
  if (stats.fail != 0) return span_accent(name, Tone::Fail);
  if (stats.skip != 0) return span_accent(name, Tone::Skip);
  return common::html_escape(name);
}

/// The tone of a phase summary in the header: neutral when absent or without lines.
Tone summary_tone(const std::optional<CoverageSummary>& summary) {
  if (!summary || summary->lines_found == 0) return Tone::Neutral;
  return coverage_tone(line_percent(*summary));
}

std::string header_status(const ReportSnapshot& s) {
  std::string out = s.ok ? span_accent(fmt::format("{} OK", kToolName), Tone::Ok)
                         : span_accent(fmt::format("{} FAIL", kToolName), Tone::Fail);
  out += " | pkg " + common::html_escape(fmt::format("{}/{}", s.packages_passed, s.packages_total));
  if (s.packages_failed != 0) {
    out += " " + span_accent(fmt::format("pkg-fail:{}", s.packages_failed), Tone::Fail);
  }
  out += fmt::format(" | tests run:{}", s.tests_run);
  out += s.tests_skipped != 0
             ? " " + span_accent(fmt::format("skip:{}", s.tests_skipped), Tone::Skip)
             : std::string(" skip:0");
  out += s.tests_failed != 0 ? " " + span_accent(fmt::format("fail:{}", s.tests_failed), Tone::Fail)
                             : std::string(" fail:0");
  out += " ok:" + pass_rate_text(s.tests_run, s.tests_failed);
  if (s.coverage_enabled) {
    double all = line_percent(s.coverage.merged);
    out += " | all:" + span_accent(percent_text(all), coverage_tone(all));
    out += " unit:" + span_accent(status_pct_opt(s.coverage.unit), summary_tone(s.coverage.unit));
    out += " it:" + span_accent(status_pct_opt(s.coverage.integration),
                                summary_tone(s.coverage.integration));
    out += " | diff:";
    out += s.changed_coverage.merged.lines_found != 0 ? lines_cell_html(s.changed_coverage.merged)
                                                      : std::string("-");
  } else {
    out += " | cov:-";
  }
  return out;
}

std::string coverage_row(std::string_view first, std::string_view second,
                         const PackageCoverage& coverage, std::string_view status) {
  return fmt::format(
      "<tr><td>{}</td><td>{}</td><td class=\"num cell-detail\">{}</td>"
      "<td class=\"num cell-detail\">{}</td><td class=\"num cell-detail\">{}</td>"
      "<td class=\"num cell-detail\">{}</td><td class=\"num cell-detail\">{}</td>"
      "<td>{}</td></tr>",
      first, second, lines_cell_html(coverage.unit), fn_cell_html(coverage.unit),
      lines_cell_html(coverage.integration), fn_cell_html(coverage.integration),
      lines_cell_html(coverage.merged), status);
}

std::string projects_section(const ReportSnapshot& s) {
  std::string table =
      "<table><thead><tr><th>project</th><th>package</th><th class=\"num cell-detail\">unit</th>"
      "<th class=\"num cell-detail\">unit_fn</th><th class=\"num cell-detail\">it</th>"
      "<th class=\"num cell-detail\">it_fn</th><th class=\"num cell-detail\">merged</th>"
      "<th>status</th></tr></thead><tbody>";
  for (const ProjectReport& p : s.projects) {
    table += coverage_row(common::html_escape(p.project), common::html_escape(p.package),
                          p.changed_coverage, status_span(p.passed ? "ok" : "FAIL"));
  }
  if (s.coverage_enabled) {
    table +=
        coverage_row("ALL", "(changed)", s.changed_coverage, status_span(s.ok ? "ok" : "FAIL"));
  }
  table += "</tbody></table>";
  return fmt::format(
      "<section id=\"projects_summary\"><h2>projects</h2>"
      "<div class=\"table-wrap table-scroll\">{}</div></section>"
      "<p><a href=\"phases.html\">Test phases, screenshots, logs and source coverage</a></p>",
      table);
}

template <class Out>
void write_test_case(Out& out, const TestCaseView& c, uint64_t order, bool flat,
                     const JumpIndex& index);

void tests_section(PageOut& page, const TestsReport& tests, const JumpIndex& index) {
  if (tests.projects.empty()) {
    page.add(
        "<section id=\"tests\"><h2>tests</h2><p class=\"muted\">no integration tests "
        "recorded</p></section>");
    return;
  }
  std::string out = "<section id=\"tests\" data-view=\"grouped\"><h2>tests</h2>";
  out +=
      "<div class=\"test-toolbar\"><button type=\"button\" id=\"test-view-toggle\" "
      "aria-label=\"toggle grouped and flat test views\">grouped</button>"
      "<input type=\"search\" id=\"test-filter\" placeholder=\"filter text or tag\">"
      "<select id=\"test-tag\"><option value=\"\">all tags</option>";
  for (const std::string& tag : tests.tags) {
    std::string escaped = common::html_escape(tag);
    out += fmt::format("<option value=\"{}\">{}</option>", escaped, escaped);
  }
  out +=
      "</select><select id=\"test-status\"><option value=\"all\">all</option>"
      "<option value=\"fail\">failures</option><option value=\"skip\">skipped</option>"
      "</select><select id=\"test-sort\"><option value=\"default\">default order</option>"
      "<option value=\"fast\">fastest first</option><option value=\"slow\">slowest first"
      "</option></select></div>";
  out += "<div id=\"test-list-grouped\" class=\"test-view\">";
  page.add(out);
  for (const ProjectTestView& project : tests.projects) {
    page.add(fmt::format(
        "<details class=\"test-project\" data-project=\"{}\"{}>{}",
        common::html_escape(project.name), " open",
        fold_summary(stats_label(project.name, project.stats), timing_stats_html(project.stats))));
    for (const SuiteTestView& suite : project.suites) {
      page.add(fmt::format(
          "<details class=\"test-suite\" data-suite=\"{}\"{}>{}", common::html_escape(suite.name),
          " open",
          fold_summary(stats_label(suite.name, suite.stats), timing_stats_html(suite.stats))));
      // The cases stand in deferred blocks of a hundred, which the page brings in as the
      // suite's end nears the view: a run of many thousand tests loads as fast as a few.
      for (size_t first = 0; first < suite.cases.size(); first += kCasesPerBlock) {
        const size_t end = std::min(suite.cases.size(), first + kCasesPerBlock);
        page.add(
            [&suite, first, end, &index](std::string& out) {
              common::MarkupPieces pieces;
              for (size_t i = first; i < end; ++i) {
                write_test_case(pieces, suite.cases[i], i, false, index);
              }
              out += kDeferredCases;
              out += pieces.take();
              out += kDeferredEnd;
            },
            end - first);
      }
      page.add("</details>");
    }
    page.add("</details>");
  }
  // The flat list is made by the page from the grouped cases when the reader first switches to
  // it: listing every case twice would double the page.
  page.add("</div><div id=\"test-list-flat\" class=\"test-view\"></div></section>");
}

/// One tag as a member of the tags' JSON array of strings: a tag may hold blanks, so no
/// separator character could split the attribute back into its tags.
void append_tag_json(std::string& out, const std::string& tag) {
  // Printable ASCII without quote or backslash is written as the JSON writer would write it;
  // anything else (escapes, invalid UTF-8 to replace) is left to the writer.
  const bool plain = std::all_of(
      tag.begin(), tag.end(), [](char c) { return c >= ' ' && c <= '~' && c != '"' && c != '\\'; });
  if (!plain) {
    out += nlohmann::json(tag).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    return;
  }
  out += '"';
  out += tag;
  out += '"';
}

/// The word the tests script filters on: "ok", "skip" or "fail".
std::string_view outcome_word(Outcome outcome) {
  switch (outcome) {
    case Outcome::Passed:
      return "ok";
    case Outcome::Skipped:
      return "skip";
    case Outcome::Failed:
      break;
  }
  return "fail";
}

std::string joined(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

}  // namespace

std::string status_pct_opt(const std::optional<CoverageSummary>& summary) {
  if (!summary) return "-";
  return percent_text(line_percent(*summary));
}

std::string timing_stats_html(const TimingStats& stats) {
  std::string out = fmt::format("{} run · {} ok · {} · {}", stats.run, stats.ok,
                                count_token(stats.fail, "fail", html_class(Tone::Fail)),
                                count_token(stats.skip, "skip", html_class(Tone::Skip)));
  if (stats.run != 0) {
    out += fmt::format(" · {}ms total · {}ms avg · {}ms fastest · {}ms slowest", stats.total_ms,
                       stats.avg_ms, stats.fastest_ms, stats.slowest_ms);
  }
  return out;
}

namespace {

void append_scope_target(std::string& out, const TestCaseView& test_case) {
  out += " <span class=\"test-meta\">· scope ";
  common::append_html_escape(out, test_case.scope);
  out += " · target ";
  common::append_html_escape(out, test_case.target);
  out += "</span>";
}

/// A number as a case's own text.
template <class Out>
void number_text(Out& out, uint64_t value) {
  char digits[20];
  out.text(
      std::string_view(digits, std::to_chars(digits, digits + sizeof digits, value).ptr - digits));
}

/// The detail parts of a case (reason, request, source snippet), or nothing.
std::string test_case_detail(const TestCaseView& c, Outcome outcome, const JumpIndex& index) {
  const bool failed = outcome == Outcome::Failed;
  std::string detail;
  if ((failed || outcome == Outcome::Skipped) && c.reason) {
    detail += "<div class=\"test-reason\">" + span_accent("reason", Tone::Neutral) + ": " +
              common::html_escape(*c.reason) + "</div>";
  }
  if (failed && (!c.method.empty() || !c.url.empty())) {
    detail += "<div class=\"test-meta\">" +
              common::html_escape(fmt::format("{} {}", c.method, c.url)) + " · HTTP " +
              common::html_escape(c.http) + "</div>";
  }
  if (!c.snippet.empty()) {
    std::vector<std::string> texts;
    for (const auto& line : c.snippet) texts.push_back(line.text);
    HighlightLang lang = guess_highlight_lang(joined(texts, "\n"));
    detail += fmt::format("<div class=\"test-snippet diff{}\">", failed ? " fail" : "");
    for (const SnippetLine& line : c.snippet) {
      std::string classes = "ctx";
      if (line.highlight) classes += failed ? " highlight fail-line" : " highlight";
      std::string number = std::to_string(line.line);
      detail += common::diff_row_html(
          classes, number, number, "",
          highlight_linked(lang, line.text, index, std::nullopt, "", line.line));
    }
    detail += "</div>";
  }
  return detail;
}

/// A test case written to `out` (`common::WholeMarkup` or `common::MarkupPieces`): its name,
/// duration, order and details are its own texts, the rest recurs from case to case.
template <class Out>
void write_test_case(Out& out, const TestCaseView& c, uint64_t order, bool flat,
                     const JumpIndex& index) {
  const Outcome outcome = status_outcome(c.status);
  const bool failed = outcome == Outcome::Failed;
  std::string held;
  auto escaped = [&held](std::string_view text) -> std::string_view {
    held.clear();
    common::append_html_escape(held, text);
    return held;
  };
  out.fixed(flat ? "<details class=\"test-case test-case-flat\" data-status=\""
                 : "<details class=\"test-case\" data-status=\"");
  out.fixed(escaped(c.status));
  out.fixed("\" data-outcome=\"");
  out.fixed(outcome_word(outcome));
  out.fixed("\" data-ms=\"");
  number_text(out, c.elapsed_ms);
  out.fixed("\" data-order=\"");
  number_text(out, order);
  out.fixed("\" data-tags=\"[");
  for (size_t i = 0; i < c.tags.size(); ++i) {
    std::string tag = i > 0 ? "," : "";
    append_tag_json(tag, c.tags[i]);
    out.fixed_apart(escaped(tag));
  }
  out.fixed("]\" data-label=\"");
  out.text(escaped(c.test));
  out.fixed(" ");
  out.fixed(escaped(c.suite));
  out.fixed(" ");
  out.fixed(escaped(c.project));
  out.fixed("\">");
  out.fixed(kFoldTitle);
  if (flat) {
    out.fixed("<span class=\"test-path\">");
    out.fixed(escaped(c.project));
    out.fixed(" &gt; ");
    out.fixed(escaped(c.suite));
    out.fixed(" &gt;</span> ");
  }
  out.text(escaped(c.test));
  held.clear();
  append_scope_target(held, c);
  out.fixed(held);
  out.fixed(kFoldStats);
  if (failed) {
    out.fixed(
        "<span class=\"why\"><button type=\"button\" class=\"flag bang\" aria-label=\"failed\">!"
        "</button><button type=\"button\" class=\"flag ask\" aria-expanded=\"false\" "
        "aria-label=\"why this failed\">?</button><span class=\"why-pop\" role=\"tooltip\">");
    out.fixed(escaped(c.reason.value_or("test failed")));
    out.fixed("</span></span> ");
  }
  out.fixed(status_span(c.status));
  out.fixed(" · ");
  number_text(out, c.elapsed_ms);
  out.fixed("ms");
  out.fixed(kFoldEnd);
  std::string detail = test_case_detail(c, outcome, index);
  if (!detail.empty()) {
    out.fixed("<div class=\"test-detail\">");
    out.text(detail);
    out.fixed("</div>");
  }
  out.fixed("</details>");
}

}  // namespace

std::string test_case_scope_target_html(const TestCaseView& test_case) {
  std::string out;
  append_scope_target(out, test_case);
  return out;
}

std::string render_test_case(const TestCaseView& c, uint64_t order, bool flat,
                             const JumpIndex& index) {
  std::string out;
  out.reserve(640);
  common::WholeMarkup whole{out};
  write_test_case(whole, c, order, flat, index);
  return out;
}

namespace {

/// The index page: the header, the projects, the tests, the changes and the end.
void report_page(PageOut& page, const ReportSnapshot& snapshot, const JumpIndex& index) {
  const common::DocumentFrame frame = common::report_document_frame(
      fmt::format("{} report", kToolName), header_status(snapshot), common::changes_script());
  page.add(frame.head);
  page.add(projects_section(snapshot));
  tests_section(page, snapshot.tests, index);
  std::map<std::string, CoverageSummary> sums;
  for (const ProjectReport& p : snapshot.projects) {
    if (p.changed_coverage.merged.lines_found == 0) continue;
    sums[p.project] += p.changed_coverage.merged;
  }
  std::map<std::string, std::string> cells;
  for (const auto& [project, sum] : sums) cells[project] = lines_cell_html(sum);
  changes_section(page, snapshot.diff_sections, cells, index);
  page.add(frame.tail);
  page.finish();
}

}  // namespace

std::string render_report(const ReportSnapshot& snapshot, const JumpIndex& index) {
  PageOut page;
  report_page(page, snapshot, index);
  return std::move(page.text);
}

void write_report(const ReportSnapshot& snapshot, const JumpIndex& index, const PageSink& sink) {
  PageOut page;
  page.sink = &sink;
  report_page(page, snapshot, index);
}

std::vector<std::string> write_html_report(const ReportSnapshot& snapshot, PhasesPage& phases) {
  std::unique_ptr<PhasesPage::Made> made = std::move(phases.made_);
  if (!made || made->html_path != snapshot.html_path || made->root != snapshot.root) {
    if (phases.thread_.joinable()) phases.thread_.join();
    return write_html_report(snapshot);
  }
  // The page, its jump index and its thread are done with on a thread of their own while the
  // caller goes on, whichever way this ends; dropping `phases` waits for it.
  struct Dispose {
    PhasesPage& phases;
    std::unique_ptr<PhasesPage::Made>& made;
    ~Dispose() {
      struct Left {
        common::parallel::Background page_thread;
        std::unique_ptr<PhasesPage::Made> made;
        void finish() {
          if (page_thread.joinable()) page_thread.join();
          made.reset();
        }
      };
      auto left = std::make_unique<Left>(Left{std::move(phases.thread_), std::move(made)});
      try {
        phases.thread_ = common::parallel::Background([left = left.get()] {
          left->finish();
          delete left;
        });
        left.release();
      } catch (...) {
        left->finish();  // no thread to spare: done with here
      }
    }
  } dispose{phases, made};
  // In a run the page is made before the snapshot, so it is ready here.
  made->done.wait();
  if (made->error) std::rethrow_exception(made->error);
  write_index_page(made->page, snapshot.html_path,
                   [&snapshot](const JumpIndex& index, const PageSink& sink) {
                     write_report(snapshot, index, sink);
                   });
  return std::move(made->warnings);
}

std::vector<std::string> write_html_report(const ReportSnapshot& snapshot) {
  return write_html_pages(snapshot.html_path, snapshot.root,
                          [&snapshot](const JumpIndex& index, const PageSink& sink) {
                            write_report(snapshot, index, sink);
                          });
}

}  // namespace tolvex::report
