#include "tool/phase_pipeline.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <future>
#include <memory>
#include <utility>

#include "common/error.hpp"
#include "common/parallel.hpp"
#include "common/unicode.hpp"
#include "tool/adapters/adapters.hpp"
#include "tool/adapters/lcov.hpp"
#include "tool/report/adapter_view.hpp"

namespace tolvex {

namespace {

using report::adapter_view::ImportedCoverage;

// The records of an import parsed for the run's cache, on a writing thread beside the write.
struct ParsedImport {
  std::unique_ptr<ParsedLcov> parsed;
  std::shared_future<void> done;
};

// An adapter run's import as the finishing step lays it out: the file's text, being written
// on the writing threads (whose future gives the write's error), or the error of the read or
// the import; the records parsed for the cache, when it takes them; and what the phases page
// shows of it, when the import gives that.
struct LaidOutImport {
  stdfs::path target;
  std::exception_ptr failed;
  std::shared_ptr<ImportedText> made;
  std::shared_future<void> written;
  std::shared_ptr<ParsedImport> cached;
  std::optional<ImportedCoverage> page;
};

// The LCOV check that validation left to the loop, made while the next adapter runs: a text
// that fails it rejects the response, as validation would have.
void check_validated_lcov(AdapterRun& run) {
  if (!run.read) return;
  try {
    for (CoverageRead::Text& text : run.read->texts) {
      if (!text.from_validation) continue;
      adapters::check_lcov(text.text);
      text.valid_utf8 = true;
    }
  } catch (const std::exception&) {
    run.response = failure_response(common::current_error());
    add_skipped_results(run.response, run.skipped, run.request.strict);
    run.read.reset();
    run.read_failed = nullptr;
  }
}

// Runs `job` on the writing threads; the future gives its error.
std::shared_future<void> on_writing_threads(PhasePipeline& pipeline, std::function<void()> job) {
  auto done = std::make_shared<std::promise<void>>();
  std::shared_future<void> finished = done->get_future().share();
  pipeline.writing.post([done, job = std::move(job)] {
    try {
      job();
      done->set_value();
    } catch (...) {
      done->set_exception(std::current_exception());
    }
  });
  return finished;
}

// The import's file written on the writing threads, and beside it, for a cache that takes
// the records (they read back as written), the records parsed as the cache holds them: on the
// cache's one thread, in order, parsing every run's records would fall behind the loop.
void write_later(PhasePipeline& pipeline, LaidOutImport& import, bool with_lines) {
  std::shared_ptr<const ImportedText> made = import.made;
  import.written = on_writing_threads(pipeline, [target = import.target, made] {
    write_import(target, made->records);
  });
  if (!pipeline.lcov || !made->reads_back) return;
  auto cached = std::make_shared<ParsedImport>();
  // The job keeps its own hold on what it fills, for an import dropped before it is taken.
  cached->done = on_writing_threads(pipeline, [cached, made, with_lines] {
    cached->parsed = std::make_unique<ParsedLcov>(made->records, with_lines);
  });
  import.cached = std::move(cached);
}

// Keeps the memory of the read's first text, once its import is done with it, for the next read.
void keep_spare(PhasePipeline& pipeline, CoverageRead& read) {
  if (read.texts.empty() || !read.texts.front().text.empty()) return;
  std::string& text = read.texts.front().text;
  if (text.capacity() <= std::string().capacity()) return;
  std::lock_guard<std::mutex> hold(pipeline.spare_lock);
  if (text.capacity() > pipeline.spare.capacity()) pipeline.spare = std::move(text);
}

// Lays the import's file out and has it written; its error, or the read's, is taken in by the
// saving step as the import's. The run's read is let go.
LaidOutImport lay_out_import(PhasePipeline& pipeline, AdapterRun& run) {
  LaidOutImport import;
  import.failed = run.read_failed;
  import.target = run.paths.kind_lcov_file(run.request.package, run.kind);
  if (!run.response.coverage.empty() && !import.failed) {
    try {
      import.made =
          std::make_shared<ImportedText>(import_text(run.request, *run.read, import.target));
      if (pipeline.settings.saved) {
        import.page = imported_for_page(run.request, *run.read, import.made->records);
      }
      write_later(pipeline, import, run.kind == TestKind::Unit);
    } catch (...) {
      import.failed = std::current_exception();
    }
    keep_spare(pipeline, *run.read);
  }
  run.read.reset();
  return import;
}

// Takes the written import in: its warnings join the response, its file the package's and the
// phase's lists and the cache; `page` receives what the phases page shows of the coverage.
void take_import(PhasePipeline& pipeline, AdapterRun& run, LaidOutImport& import,
                 std::optional<ImportedCoverage>& page) {
  if (run.response.coverage.empty()) return;
  RunLcov* lcov = pipeline.lcov;
  try {
    if (import.failed) std::rethrow_exception(import.failed);
    import.written.get();
    for (std::string& warning : import.made->warnings) {
      run.response.diagnostics.push_back(std::move(warning));
    }
    page = std::move(import.page);
    // Records that do not read back as written leave the file to be read when asked for.
    if (import.cached) {
      import.cached->done.get();
      hold_imported(*lcov, import.target, std::move(import.cached->parsed));
      import.cached.reset();
    }
    import.made.reset();
    pipeline.saved.package_lcovs[{run.request.project, run.request.package}].push_back(
        import.target);
    SavedRuns& saved = pipeline.saved;
    if (run.kind == TestKind::Unit || run.kind == TestKind::Integration) {
      const bool unit = run.kind == TestKind::Unit;
      std::vector<stdfs::path>& files = unit ? saved.unit_lcovs : saved.integration_lcovs;
      files.push_back(import.target);
      if (lcov) {
        add_phase_file(*lcov, unit ? saved.unit_parts : saved.integration_parts, files,
                       run_kind_lcov_file(pipeline.run_dir, run.kind));
      }
    }
  } catch (const std::exception&) {
    // The cause of the failure comes before the adapter's warnings.
    run.response.diagnostics.insert(
        run.response.diagnostics.begin(),
        fmt::format("coverage import failed: {}", common::current_error().joined()));
    run.response.success = false;
  }
}

// A package whose last phase has run is merged while the others run.
void start_merge(PhasePipeline& pipeline, const AdapterRun& run) {
  if (!run.merge_package) return;
  const PackageKey key{run.request.project, run.request.package};
  auto lcovs = pipeline.saved.package_lcovs.find(key);
  if (lcovs == pipeline.saved.package_lcovs.end() || lcovs->second.empty()) return;
  start_package_merge(*pipeline.lcov, {lcovs->second, run.paths.package_lcov_file(key.second)},
                      true);
}

// A run's record as saved, with what its "failed:" line says and how many of its
// diagnostics the adapter gave.
struct SavedRecord {
  common::AdapterResponse response;
  FailureSummary failure;
  size_t diagnostics_said = 0;
};

// Saves the run's result record.
SavedRecord save_record(PhasePipeline& pipeline, AdapterRun& run) {
  SavedRecord saved;
  // Said before the record is saved, which adds a failing "runner" test to a failed response
  // without one.
  if (!run.response.success) {
    saved.failure =
        failure_summary(run.response, run.request.strict, run.request.output / "adapter.stderr");
  }
  saved.diagnostics_said = run.response.diagnostics.size();
  saved.response = adapters::save(run.request, std::move(run.response), pipeline.run_dir.reports,
                                  pipeline.settings.saved_rows);
  return saved;
}

// Counts the saved package's pass and tells the user.
void tell_saved(PhasePipeline& pipeline, const AdapterRun& run, SavedRecord& saved,
                std::optional<ImportedCoverage> page) {
  const PhaseLoopSettings& settings = pipeline.settings;
  const common::AdapterResponse& response = saved.response;
  if (settings.saved) settings.saved(response, std::move(page));

  auto [entry, inserted] =
      pipeline.saved.passed.try_emplace({run.request.project, run.request.package}, true);
  entry->second = entry->second && response.success;

  if (settings.quiet) return;
  // A failed package gets one line that says what failed. Its other diagnostics, and all of a
  // passing package's, are the adapter's warnings (a repeated test name, coverage that was not
  // written, processes left running): the user sees each one.
  const FailureSummary& failure = saved.failure;
  if (!response.success) {
    fmt::print(stderr, "  failed: {}\n", common::strip_terminal_controls(failure.line));
  }
  for (size_t i = 0; i < std::min(saved.diagnostics_said, response.diagnostics.size()); ++i) {
    if (!response.success && failure.cause == i) continue;
    fmt::print(stderr, "  warning: {}\n", common::strip_terminal_controls(response.diagnostics[i]));
  }
}

// Takes the runs' imports in and saves their records, the files of several runs at once, then
// tells of each in order; a record that could not be saved ends the job there, as if the runs
// after it had not come.
void save_and_tell_all(PhasePipeline& pipeline, std::vector<AdapterRun>& runs,
                       std::vector<LaidOutImport>& imports) {
  std::vector<std::optional<ImportedCoverage>> pages(runs.size());
  for (size_t i = 0; i < runs.size(); ++i) {
    take_import(pipeline, runs[i], imports[i], pages[i]);
    start_merge(pipeline, runs[i]);
  }
  std::vector<SavedRecord> saved(runs.size());
  std::vector<std::exception_ptr> failed(runs.size());
  common::parallel::in_parallel(runs.size(), [&](size_t i) {
    try {
      saved[i] = save_record(pipeline, runs[i]);
    } catch (...) {
      failed[i] = std::current_exception();
    }
  });
  for (size_t i = 0; i < runs.size(); ++i) {
    if (failed[i]) std::rethrow_exception(failed[i]);
    tell_saved(pipeline, runs[i], saved[i], std::move(pages[i]));
  }
}

}  // namespace

common::AdapterResponse failure_response(const common::Error& error) {
  common::AdapterResponse response;
  response.success = false;
  response.diagnostics.push_back(error.joined());
  return response;
}

void add_skipped_results(common::AdapterResponse& response, const std::vector<SkippedTest>& skipped,
                         bool strict) {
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

PhasePipeline::PhasePipeline(const PhaseLoopSettings& settings, const RunDir& run_dir,
                             RunLcov* lcov)
    : settings(settings), run_dir(run_dir), lcov(lcov), writing(2) {}

void finish_and_save(PhasePipeline& pipeline, AdapterRun run, bool loop_over) {
  std::vector<AdapterRun> runs;
  runs.push_back(std::move(run));
  finish_and_save_all(pipeline, std::move(runs), loop_over);
}

void finish_and_save_all(PhasePipeline& pipeline, std::vector<AdapterRun> runs, bool loop_over) {
  // Once no adapter is left to run beside them, runs without coverage are done on this thread
  // when nothing is queued before them: the loop would only wait for the steps' threads.
  const bool here = loop_over && std::none_of(runs.begin(), runs.end(), [](const AdapterRun& run) {
                      return !run.response.coverage.empty();
                    });
  auto hand = [here](common::parallel::SerialWorker& step, std::function<void()> job) {
    here ? step.run_or_post(std::move(job)) : step.post(std::move(job));
  };
  hand(pipeline.finishing, [&pipeline, hand, runs = std::move(runs)]() mutable {
    std::vector<LaidOutImport> imports;
    for (AdapterRun& run : runs) {
      check_validated_lcov(run);
      imports.push_back(lay_out_import(pipeline, run));
    }
    hand(pipeline.saving,
         [&pipeline, runs = std::move(runs), imports = std::move(imports)]() mutable {
           save_and_tell_all(pipeline, runs, imports);
         });
  });
}

void merge_kind_later(PhasePipeline& pipeline, TestKind kind) {
  if (!pipeline.lcov || !pipeline.settings.coverage) return;
  if (kind != TestKind::Unit && kind != TestKind::Integration) return;
  pipeline.finishing.post([&pipeline, kind] {
    pipeline.saving.post([&pipeline, kind] {
      const SavedRuns& saved = pipeline.saved;
      const bool unit = kind == TestKind::Unit;
      const std::vector<stdfs::path>& files = unit ? saved.unit_lcovs : saved.integration_lcovs;
      if (files.empty()) return;
      start_phase_merge(*pipeline.lcov, unit ? saved.unit_parts : saved.integration_parts, files,
                        run_kind_lcov_file(pipeline.run_dir, kind));
    });
  });
}

std::string spare_text(PhasePipeline& pipeline) {
  std::lock_guard<std::mutex> hold(pipeline.spare_lock);
  return std::exchange(pipeline.spare, std::string());
}

void print_later(PhasePipeline& pipeline, std::FILE* stream, std::string text) {
  pipeline.finishing.post([&pipeline, stream, text = std::move(text)]() mutable {
    pipeline.saving.post([stream, text = std::move(text)] {
      fmt::print(stream, "{}", text);
      std::fflush(stream);
    });
  });
}

void finish_all(PhasePipeline& pipeline) {
  pipeline.finishing.wait();
  pipeline.saving.wait();
}

void drain(PhasePipeline& pipeline) {
  pipeline.finishing.drain();
  pipeline.saving.drain();
}

bool pipeline_failed(PhasePipeline& pipeline) {
  return pipeline.finishing.failed() || pipeline.saving.failed();
}

}  // namespace tolvex
