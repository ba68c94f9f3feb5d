#include "tool/adapters/node.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <system_error>

#include "common/env.hpp"
#include "common/error.hpp"
#include "common/fs.hpp"
#include "common/unicode.hpp"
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

// The npm package of each runner and its command-line script.
std::string_view runner_package(bool vitest) { return vitest ? "vitest" : "@playwright/test"; }

stdfs::path runner_script(bool vitest, const stdfs::path& cwd) {
  std::string_view package = runner_package(vitest);
  std::optional<stdfs::path> dir = node_runtime::resolve_package(cwd, package);
  return (dir ? *dir : cwd / "node_modules" / package) / (vitest ? "vitest.mjs" : "cli.js");
}

bool has_prefix(const std::vector<std::string>& args, std::string_view prefix) {
  return std::any_of(args.begin(), args.end(),
                     [&](const std::string& a) { return a.starts_with(prefix); });
}

// The command-line settings that send Vitest's JSON report and LCOV coverage into the output
// directory, for what the package's configuration does not already send there. The reporters
// the user chose (on the command line, else in the configuration, else Vitest's own default)
// keep running beside the JSON one, since a reporter given on the command line replaces them.
void add_vitest_outputs(const common::AdapterRequest& work,
                        const node_runtime::VitestConfig& config, std::vector<std::string>& args) {
  if (!config.sends_report) {
    if (!has_prefix(args, "--reporter")) {
      std::vector<std::string> reporters = config.reporters;
      if (reporters.empty()) {
        reporters.push_back("default");
        if (common::env::get("GITHUB_ACTIONS") == "true") reporters.push_back("github-actions");
      }
      for (const std::string& r : reporters) {
        if (r != "json") args.push_back("--reporter=" + r);
      }
    }
    args.push_back("--reporter=json");
    args.push_back("--outputFile.json=" + common::fs::path_text(work.output / "results.json"));
  }
  if (work.coverage && !config.sends_coverage) {
    args.push_back("--coverage.reporter=lcov");
    args.push_back("--coverage.reportsDirectory=" +
                   common::fs::path_text(work.output / "coverage"));
  }
}

// The coverage package that the configuration's provider needs, when it is one of Vitest's
// own and Node finds it neither from the package nor from Vitest's installation.
std::optional<std::string> missing_coverage_provider(const common::AdapterRequest& work,
                                                     const node_runtime::VitestConfig& config,
                                                     const stdfs::path& script) {
  const std::string& provider = config.coverage_provider;
  if (provider != "v8" && provider != "istanbul") return std::nullopt;
  std::string package = "@vitest/coverage-" + provider;
  if (node_runtime::resolve_package(work.cwd, package) ||
      node_runtime::resolve_package(script.parent_path(), package)) {
    return std::nullopt;
  }
  return package;
}

// "{manager} {add} -D {package}@{Vitest's version}" for the lock file nearest above the package.
std::string install_command(const stdfs::path& cwd, const std::string& package,
                            const stdfs::path& vitest_dir) {
  std::string manager = "npm install";
  for (stdfs::path dir = cwd.lexically_normal();; dir = dir.parent_path()) {
    if (common::fs::is_file(dir / "pnpm-lock.yaml")) {
      manager = "pnpm add";
      break;
    }
    if (common::fs::is_file(dir / "yarn.lock")) {
      manager = "yarn add";
      break;
    }
    if (common::fs::is_file(dir / "package-lock.json") || !dir.has_relative_path()) break;
  }
  std::string version;
  try {
    nlohmann::json manifest =
        nlohmann::json::parse(common::fs::read_utf8(vitest_dir / "package.json"));
    if (manifest.contains("version") && manifest["version"].is_string()) {
      version = "@" + manifest["version"].get<std::string>();
    }
  } catch (const std::exception&) {
  }
  return fmt::format("{} -D {}{}", manager, package, version);
}

// The last lines the runner wrote to its error log, without colours and blank lines: what it
// said when it stopped before writing its report.
std::string runner_said(const stdfs::path& log) {
  constexpr size_t kLines = 20;
  constexpr off_t kTail = 64 * 1024;  // a runner's last words, not a whole suite's output
  std::string text;
  try {
    int fd = common::fs::open_regular(log);
    struct stat st{};
    off_t start = ::fstat(fd, &st) == 0 && st.st_size > kTail ? st.st_size - kTail : 0;
    char buf[65536];
    ssize_t n = 0;
    if (::lseek(fd, start, SEEK_SET) == start) {
      while ((n = ::read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    // A line cut by the start of the tail is left out.
    if (start > 0) text.erase(0, std::min(text.size(), text.find('\n') + 1));
  } catch (const common::Error&) {
    return {};
  }
  text = common::strip_terminal_controls(common::fs::utf8_lossy(text));
  std::vector<std::string_view> lines;
  std::string_view rest = text;
  while (!rest.empty()) {
    size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
    if (!line.empty()) lines.push_back(line);
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  std::string out;
  for (size_t i = lines.size() > kLines ? lines.size() - kLines : 0; i < lines.size(); ++i) {
    if (!out.empty()) out += '\n';
    out += lines[i];
  }
  return out;
}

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

// The node that runs the tool: "node" in the container, the working one found on the host
// (with the package's tools on `PATH`). Error: "Node.js is required".
std::string node_program(common::AdapterRequest& work) {
  if (work.execution != common::ExecutionMode::Local) return "node";
  work.env.insert_or_assign("PATH", node_runtime::augmented_path(work.cwd));
  std::optional<stdfs::path> found = node_runtime::resolve_node_binary();
  if (!found) throw common::Error("Node.js is required");
  return common::fs::path_text(*found);
}

// The runner's script as Node finds it from the package, or the error that says to install it.
stdfs::path installed_script(bool vitest, const stdfs::path& cwd) {
  stdfs::path script = runner_script(vitest, cwd);
  if (common::fs::is_file(script)) return script;
  throw common::error(
      "{} is not installed for {}: no node_modules/{} in it or a directory above it; "
      "install the package's dependencies (npm install)",
      runner_package(vitest), common::fs::path_text(cwd), runner_package(vitest));
}

// Without the coverage provider the configuration asks for, Vitest stops before any test:
// the tests run without coverage instead, and the warning returned names what to install.
std::optional<std::string> drop_coverage_without_provider(common::AdapterRequest& work,
                                                          const node_runtime::VitestConfig& config,
                                                          const stdfs::path& script) {
  if (!work.coverage) return std::nullopt;
  std::optional<std::string> provider = missing_coverage_provider(work, config, script);
  if (!provider) return std::nullopt;
  work.coverage = false;
  return fmt::format(
      "Vitest's coverage provider {} is not installed, so the tests ran without coverage; add "
      "it with `{}`",
      *provider, install_command(work.cwd, *provider, script.parent_path()));
}

void set_report_env(bool vitest, common::AdapterRequest& work) {
  std::string report = common::fs::path_text(work.output / "results.json");
  if (!vitest) {
    work.env.insert_or_assign("PLAYWRIGHT_JSON_OUTPUT_FILE", report);
    return;
  }
  work.env.insert_or_assign("VITEST_JSON_REPORT", report);
  if (work.coverage) {
    work.env.insert_or_assign("VITEST_COVERAGE_DIR",
                              common::fs::path_text(work.output / "coverage"));
  }
}

// The tool's JSON report. When it is missing, the error carries what the tool said on its
// error output and, for a configuration that takes the report's path without a JSON
// reporter, what to add.
std::string read_report(const std::string& name, const common::AdapterRequest& work,
                        const node_runtime::VitestConfig& config, int status) {
  try {
    return common::fs::read_utf8(work.output / "results.json");
  } catch (const std::exception& e) {
    common::Error missing = common::to_error(e);
    if (name == "vitest" && config.sends_report && !config.has_json_reporter) {
      missing.context(
          fmt::format("{} names VITEST_JSON_REPORT but no \"json\" reporter: add it, as in "
                      "reporters: [\"default\", \"json\"], outputFile: {{ json: "
                      "process.env.VITEST_JSON_REPORT }}",
                      common::fs::path_text(config.file->filename())));
    }
    std::string said = runner_said(work.output / "tests.stderr");
    if (!said.empty()) {
      missing.context(fmt::format("{} exited with status {}:\n{}", name, status, said));
    }
    throw missing.context("runner did not write its JSON report");
  }
}

}  // namespace

std::vector<std::string> node_args(const std::string& name, const common::AdapterRequest& work) {
  return node_args(name, work, node_runtime::read_vitest_config(work.cwd, work.args));
}

std::vector<std::string> node_args(const std::string& name, const common::AdapterRequest& work,
                                   const node_runtime::VitestConfig& config) {
  bool vitest = name == "vitest";
  std::vector<std::string> args = vitest ? node_runtime::vitest_run_args(work.args)
                                         : node_runtime::playwright_run_args(work.args);
  if (args.empty()) args.push_back(vitest ? "run" : "test");
  if (!vitest) {
    args.insert(args.end(), {"--reporter=json", "--output",
                             common::fs::path_text(work.output / "attachments")});
  }
  if (vitest && work.coverage && std::find(args.begin(), args.end(), "--coverage") == args.end()) {
    // Vitest's parser takes a later "--coverage" for the whole setting and drops the
    // "--coverage.*" options before it, so it goes in front of them.
    auto first = std::find_if(args.begin(), args.end(),
                              [](const std::string& a) { return a.starts_with("--coverage."); });
    args.insert(first, "--coverage");
  }
  if (vitest) add_vitest_outputs(work, config, args);
  // Vitest writes no coverage when a test fails unless asked to; the report is wanted most
  // then. A setting of the user's own on the command line stays.
  if (vitest && work.coverage && !has_prefix(args, "--coverage.reportOnFailure")) {
    args.push_back("--coverage.reportOnFailure");
  }
  if (!work.coverage) std::erase(args, "--coverage");
  args.insert(args.begin(), common::fs::path_text(runner_script(vitest, work.cwd)));
  return args;
}

common::AdapterResponse node(const std::string& name, common::AdapterRequest work) {
  bool vitest = name == "vitest";
  std::string program = node_program(work);
  stdfs::path script = installed_script(vitest, work.cwd);
  node_runtime::VitestConfig config;
  std::optional<std::string> provider_warning;
  if (vitest) {
    config = node_runtime::read_vitest_config(work.cwd, work.args);
    provider_warning = drop_coverage_without_provider(work, config, script);
  }
  set_report_env(vitest, work);
  std::vector<std::string> args = vitest ? node_args(name, work, config) : node_args(name, work);
  // Coverage the configuration switches on stays off when its provider is missing.
  if (provider_warning) args.push_back("--coverage.enabled=false");
  int status = process::run_status(work, program, args, "tests");

  std::string text = read_report(name, work, config, status);
  common::AdapterResponse response;
  response.protocol = common::PROTOCOL_VERSION;
  response.success = status == 0;
  response.tests = vitest ? adapters::vitest(text, work.cwd) : adapters::playwright(text);
  response.diagnostics = unique_names(work, response.tests, vitest);
  if (status != 0 && std::none_of(response.tests.begin(), response.tests.end(), [](const auto& t) {
        return t.status == common::TestStatus::Failed;
      })) {
    // The runner failed without a failing test (a threshold, an error of its own): its exit
    // is the cause, said first.
    response.diagnostics.insert(
        response.diagnostics.begin(),
        fmt::format("{} exited with status {}; see {}", name, status,
                    common::fs::path_text(work.output / "tests.stderr")));
  }
  if (provider_warning) response.diagnostics.push_back(*provider_warning);
  if (!vitest) import_attachments(work, response.tests);
  response.coverage = files(work.output / "coverage", "info");
  if (vitest && work.coverage && response.coverage.empty()) {
    // Only a configuration that takes the coverage directory itself can be missing a setting.
    response.diagnostics.push_back(
        config.sends_coverage
            ? "Vitest wrote no LCOV coverage; add to its coverage configuration: "
              "reporter: [\"lcov\"], reportsDirectory: process.env.VITEST_COVERAGE_DIR"
            : "Vitest wrote no LCOV coverage");
  }
  return response;
}

}  // namespace tolvex::adapters::builtins
