#include "tool/adapters/node.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <system_error>

#include "common/error.hpp"
#include "common/fs.hpp"
#include "tool/adapters/builtins.hpp"
#include "tool/adapters/formats.hpp"
#include "tool/adapters/process.hpp"
#include "tool/adapters/test_names.hpp"
#include "tool/node_runtime.hpp"

namespace tolvex::adapters::builtins {

namespace {

namespace stdfs = std::filesystem;

stdfs::path canonical_path(const stdfs::path& p) {
  std::error_code ec;
  stdfs::path out = stdfs::canonical(p, ec);
  if (ec) throw common::Error(common::os_error_text(ec));
  return out;
}

/// True when `path` is `dir` or lies below it, compared component by component.
bool inside(const stdfs::path& path, const stdfs::path& dir) {
  auto p = path.begin();
  for (auto d = dir.begin(); d != dir.end(); ++d, ++p) {
    if (d->empty()) continue;  // the empty last component of a path ending in "/"
    if (p == path.end() || *p != *d) return false;
  }
  return true;
}

void import_attachments(const common::AdapterRequest& work,
                        std::vector<common::TestResult>& tests) {
  for (size_t t = 0; t < tests.size(); ++t) {
    auto& attachments = tests[t].attachments;
    for (size_t a = 0; a < attachments.size(); ++a) {
      common::Attachment& attachment = attachments[a];
      stdfs::path file = canonical_path(source_path(work, attachment.path.string()));
      if (inside(file, canonical_path(work.output))) continue;
      if (!inside(file, canonical_path(work.root))) {
        throw common::Error("Playwright attachment escapes workspace");
      }
      stdfs::path dir = work.output / "imported-attachments";
      common::fs::create_dirs(dir);
      if (!file.has_filename()) throw common::Error("attachment filename");
      stdfs::path copy =
          dir / fmt::format("{}-{}-{}", t, a, common::fs::path_text(file.filename()));
      std::error_code ec;
      stdfs::copy_file(file, copy, stdfs::copy_options::overwrite_existing, ec);
      if (ec) throw common::Error(common::os_error_text(ec));
      attachment.path = copy;
    }
  }
}

constexpr const char* kVitestReportHint =
    "add the JSON reporter and its output file to the Vitest configuration: "
    "reporters: [\"default\", \"json\"], "
    "outputFile: { json: process.env.VITEST_JSON_REPORT }";

/// Gives every test a name of its own (loop-made tests repeat a title; one full name can
/// stand in two files) and returns one warning per repeated name. A repeated Vitest name
/// takes its file, relative to the package, in front: "{file} > {full name}". Playwright's
/// names already hold the file, so repeats there are only numbered.
std::vector<std::string> unique_names(const common::AdapterRequest& work,
                                      std::vector<common::TestResult>& tests, bool vitest) {
  std::vector<std::string> qualified(tests.size());
  if (vitest) {
    for (size_t i = 0; i < tests.size(); ++i) {
      if (!tests[i].source) continue;
      stdfs::path file = source_path(work, tests[i].source->native());
      stdfs::path relative = file.lexically_relative(work.cwd);
      if (!relative.empty() && *relative.begin() != "..") file = relative;
      qualified[i] = fmt::format("{} > {}", common::fs::path_text(file), tests[i].name);
    }
  }
  return make_names_unique(tests, qualified, vitest ? "file" : "position");
}

}  // namespace

std::vector<std::string> node_args(const std::string& name, const common::AdapterRequest& work) {
  bool vitest = name == "vitest";
  std::vector<std::string> args = vitest ? node_runtime::vitest_run_args(work.args)
                                         : node_runtime::playwright_run_args(work.args);
  if (args.empty()) args.push_back(vitest ? "run" : "test");
  if (!vitest) {
    args.insert(args.end(), {"--reporter=json", "--output",
                             common::fs::path_text(work.output / "attachments")});
  }
  if (vitest && work.coverage) {
    if (std::find(args.begin(), args.end(), "--coverage") == args.end()) {
      args.push_back("--coverage");
    }
    // Vitest writes no coverage when a test fails unless asked to; the report is wanted most
    // then. A setting of the user's own on the command line stays.
    bool asked = std::any_of(args.begin(), args.end(), [](const std::string& a) {
      return a.starts_with("--coverage.reportOnFailure");
    });
    if (!asked) args.push_back("--coverage.reportOnFailure");
  }
  if (!work.coverage) std::erase(args, "--coverage");
  stdfs::path script = work.cwd / (vitest ? "node_modules/vitest/vitest.mjs"
                                          : "node_modules/@playwright/test/cli.js");
  args.insert(args.begin(), common::fs::path_text(script));
  return args;
}

common::AdapterResponse node(const std::string& name, common::AdapterRequest work) {
  bool vitest = name == "vitest";
  stdfs::path report = work.output / "results.json";
  std::string report_text = common::fs::path_text(report);
  if (vitest) {
    work.env.insert_or_assign("VITEST_JSON_REPORT", report_text);
    if (work.coverage) {
      work.env.insert_or_assign("VITEST_COVERAGE_DIR",
                                common::fs::path_text(work.output / "coverage"));
    }
  } else {
    work.env.insert_or_assign("PLAYWRIGHT_JSON_OUTPUT_FILE", report_text);
  }
  std::vector<std::string> args = node_args(name, work);
  std::string program = "node";
  if (work.execution == common::ExecutionMode::Local) {
    work.env.insert_or_assign("PATH", node_runtime::augmented_path(work.cwd));
    std::optional<stdfs::path> found = node_runtime::resolve_node_binary();
    if (!found) throw common::Error("Node.js is required");
    program = common::fs::path_text(*found);
  }
  bool ok = process::run(work, program, args, "tests");

  std::string text;
  try {
    text = common::fs::read_utf8(report);
  } catch (const std::exception& e) {
    common::Error missing = common::to_error(e);
    // Vitest writes the report only when its configuration says so.
    if (vitest) missing.context(kVitestReportHint);
    throw missing.context("runner did not write its JSON report");
  }
  common::AdapterResponse response;
  response.protocol = common::PROTOCOL_VERSION;
  response.success = ok;
  response.tests = vitest ? adapters::vitest(text) : adapters::playwright(text);
  response.diagnostics = unique_names(work, response.tests, vitest);
  if (!vitest) import_attachments(work, response.tests);
  response.coverage = files(work.output / "coverage", "info");
  if (vitest && work.coverage && response.coverage.empty()) {
    response.diagnostics.push_back(
        "Vitest wrote no LCOV coverage; add to its coverage configuration: "
        "reporter: [\"lcov\"], reportsDirectory: process.env.VITEST_COVERAGE_DIR");
  }
  return response;
}

}  // namespace tolvex::adapters::builtins
