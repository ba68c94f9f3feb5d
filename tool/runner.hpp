#pragma once

#include <filesystem>
#include <functional>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/adapter.hpp"
#include "core/config.hpp"
#include "tool/adapters/adapters.hpp"
#include "tool/coverage.hpp"
#include "tool/discover.hpp"
#include "tool/preflight.hpp"
#include "tool/report/adapter_view.hpp"
#include "tool/report/report.hpp"
#include "tool/run_dir.hpp"
#include "tool/run_lcov.hpp"

namespace tolvex {

namespace stdfs = std::filesystem;

/// What the phase loop of one configuration root gives back to the run.
struct RunOutcome {
  /// One entry per package whose response was saved at least once, ordered by project key
  /// and then package key.
  std::vector<report::ProjectRunResult> results;
  /// The per-package merged LCOV files, in the order of `results`, only for packages that
  /// imported coverage at least once.
  std::vector<stdfs::path> merged_lcovs;
  /// The per-package LCOV files written in the unit phase, in the order they were written.
  std::vector<stdfs::path> unit_lcovs;
  /// The same for the integration phase.
  std::vector<stdfs::path> integration_lcovs;
  /// The LCOV files written in all phases: more than the unit and integration ones when
  /// another phase imported coverage.
  size_t imported_lcovs = 0;
  /// Cancelled, some package failed, or nothing ran under `strict`.
  bool failed = false;
  /// Some package needed a Docker Compose scope (booted, already up or failed to boot), so
  /// the run tears scopes down once more at its end.
  bool scopes_booted = false;

  bool operator==(const RunOutcome&) const = default;
};

/// The settings of one root's phase loop that come from the command line and the run.
struct PhaseLoopSettings {
  /// The configuration root; requests carry it as their `root`.
  stdfs::path root;
  /// The command line's trailing test arguments, given to the cargo adapter only.
  std::vector<std::string> cargo_test_args;
  /// The command line's `kinds`: when not empty, only the phases named exactly run.
  std::vector<std::string> kinds;
  /// The run's coverage switch, handed to every adapter.
  bool coverage = false;
  /// Suppresses the progress and failure lines.
  bool quiet = false;
  /// When set, called with each adapter run's response once it is saved, as saved, and with
  /// what its import found of its coverage for the phases page, when it found that
  /// (`import_coverage`).
  std::function<void(const common::AdapterResponse&,
                     std::optional<report::adapter_view::ImportedCoverage>)>
      saved;
  /// When set, each saved result record's rows are read into it for the report.
  adapters::SavedRows* saved_rows = nullptr;
  /// When set, called once no test of the loop runs any longer, while the last runs' coverage
  /// is still to be imported and merged: right after the last adapter run ends when no scope
  /// is up, else once every phase has run and its scopes are down. Not called once the loop
  /// is cancelled.
  std::function<void()> tests_over;
  /// When set, called once every run of the loop is saved, before the packages' merges are
  /// waited for. Not called once the loop is cancelled.
  std::function<void()> runs_saved;
};

/// Runs the phases unit, integration, functional, ui and visual (those `kinds` selects) over
/// the selected groups' packages: applies ".env.test", boots the scopes a package needs, runs
/// the auth preflight once a scope is up in the integration phase, has the adapter run,
/// imports its coverage, saves the result and tears the phase's scopes down. Stops starting
/// packages once `adapters::CANCELLED` is set. Afterwards merges each package's LCOV files.
/// An adapter run's coverage is read and its sources resolved before the next run starts; the
/// rest of its import, saving its result and its output lines go on beside the next run, in
/// run order, so the output and the files are those of running each step in turn.
/// `preflight` is the loop's own copy of the plan's preflight plan. Test failures are results;
/// errors ("unknown test kind {}", creating coverage directories, saving results, teardown,
/// the final merges) end the call.
/// With `lcov`, every LCOV file the loop writes is handed to its cache, so that the reports
/// never read them back, and each package's merge starts on a thread of its own once its last
/// phase is saved.
RunOutcome run_projects(const std::vector<ProjectGroup>& groups, const PhaseLoopSettings& settings,
                        const RunDir& run_dir, const core::VemTarConfig& config,
                        PreflightPlan preflight, RunLcov* lcov = nullptr);

/// What a ".env.test" text sets, in order, and the warnings of the lines it refuses.
struct EnvText {
  std::vector<std::pair<std::string, std::string>> values;
  std::vector<std::string> warnings;
};

/// Reads a ".env.test" text as `apply_env_text` applies it.
EnvText parse_env_text(std::string_view text);

/// Applies a ".env.test" file's text to the process environment: trimmed "KEY=VALUE" lines,
/// split at the first "=", key and value trimmed, quotes kept; blank lines, "#" comments, lines
/// without "=" or with an empty key, and keys or values holding NUL are passed over. The run's
/// own variables (`TOLVEX_TEST_RUN_ID`, `TOLVEX_TEST_RUN_DIR`, `TOLVEX_TEST_REPORT_DIR`,
/// `TOLVEX_TEST_COMPOSE_PROJECT`) and the loop's `TOLVEX_TEST_PHASE` are never set: each such
/// line gives one warning instead.
std::vector<std::string> apply_env_text(std::string_view text);

/// What a failed package's "failed:" line says of its response, and which diagnostic it
/// took that from (the others are the adapter's warnings).
struct FailureSummary {
  std::string line;
  std::optional<size_t> cause;
};

/// "N of M tests failed (first: NAME)" when tests failed, followed by the rest of the
/// adapter's own diagnostic of that count (how its runner ended, the log to read); under
/// `strict`, the same of skipped tests; otherwise the adapter's cause, which adapters put
/// first among their diagnostics (a runner's own error and exit status). Never an empty text:
/// `log` names where to look when the adapter gave no cause at all.
FailureSummary failure_summary(const common::AdapterResponse& response, bool strict,
                               const stdfs::path& log);

/// Applies the ".env.test" of a project: the root's own when it is a file, else the one in
/// the directory named after the project key under the root. A file that cannot be read or
/// is not UTF-8 is passed over without a message. Returns the warnings of `apply_env_text`,
/// each prefixed with the file's path.
std::vector<std::string> apply_env_file(const stdfs::path& root, std::string_view project);

/// How many warnings of one kind a package's diagnostics list one by one.
inline constexpr size_t MAX_WARNINGS_OF_A_KIND = 5;

/// `warnings` (all of one kind) with those after the first `MAX_WARNINGS_OF_A_KIND` summed
/// up in one last line "{} more {what}", so that thousands of them stay readable.
std::vector<std::string> summed_warnings(std::vector<std::string> warnings, std::string_view what);

/// Whether `value` holds a URL with a password in its user part ("postgres://u:pw@h/db").
bool has_url_password(std::string_view value);

/// The environment handed to adapters: every process variable whose name begins with
/// "TOLVEX_TEST_" and contains none of "AUTH", "TOKEN", "SECRET", "PASSWORD", "PASSWD",
/// "CREDENTIAL", "PRIVATE" and "KEY" (case-sensitive), by name. Variables whose name or value
/// is not UTF-8, and values holding a URL with a password, are left out: request.json is kept
/// with the report. The adapter still inherits them from the tool's environment.
std::map<std::string, std::string> request_env();

/// What the import makes of one "SF:" path: the line it takes in its place when the record is
/// kept; otherwise the warning it gives (none for a source outside the root) and, for a source
/// that resolves outside the workspace, the resolved path it logs.
struct SourceFate {
  bool kept = false;
  std::string line;
  std::string warning;
  std::string outside;
};

/// An adapter run's coverage files as its import reads them: their texts and what becomes of
/// every source they name, found at once, so that the rest of the import looks at the files
/// of neither the repository nor the adapter.
struct CoverageRead {
  struct Text {
    std::string text;
    /// Validation read it, and left its LCOV check to its caller (`adapters::validate`).
    bool from_validation = false;
    /// Known to be valid UTF-8, as the LCOV check finds it.
    bool valid_utf8 = false;
  };
  stdfs::path canonical_root;
  /// Each file's text.
  std::vector<Text> texts;
  /// Each file's identity while its text was read (`common::fs::identity_across`).
  std::vector<std::optional<common::fs::FileIdentity>> identities;
  /// Per "SF:" path as the texts write it.
  std::unordered_map<std::string, SourceFate, common::TextHash, std::equal_to<>> fates;
  /// The entries of `fates` in the order the texts first name their paths. They move with
  /// the map; a copy points into its own map.
  std::vector<const std::pair<const std::string, SourceFate>*> named;
  /// Before `fates` is made (`import_text` makes it, off the loop), each source in the order
  /// the texts first name it: where its path lies in `texts`, and its fate in `found_fates`,
  /// or, for a plain file as its directory's entries showed it, the directory in
  /// `unsettled_dirs` (its path relative to the root) that its kept line is made from.
  struct Unsettled {
    size_t text = 0;
    size_t at = 0;
    size_t size = 0;
    size_t fate = SIZE_MAX;
    size_t dir = SIZE_MAX;
  };
  std::vector<Unsettled> unsettled;
  std::vector<std::string> unsettled_dirs;
  std::vector<SourceFate> found_fates;

  CoverageRead() = default;
  CoverageRead(CoverageRead&&) = default;
  CoverageRead& operator=(CoverageRead&&) = default;
  CoverageRead(const CoverageRead& other);
  CoverageRead& operator=(const CoverageRead& other);
};

/// What the imports of one phase loop know of the directories their sources lie in, from one
/// import to the next: a directory under the root, named by its canonical path, with its
/// entries that are no symbolic link. An import takes a directory's entries from here only
/// while the directory and each one between it and the root is still the one listed (by
/// device and inode, no link in its place) and the directory's status change time, which
/// every entry made, removed or renamed in it moves, is still the one it had. A directory
/// changed shortly before it was listed is not kept: a change made afterwards within the same
/// tick of the file system's clock would leave that time as it was.
///
/// Where the system tells of changes to directories (inotify on Linux, local file systems
/// only), a directory whose every step from the root was watched before it was listed is
/// known to hold as long as no notice has named it or a step above it, and no mount has
/// come or gone: an import then takes it without asking for the status of each step.
struct SourceDirs {
  struct Listed;
  struct Notices;
  SourceDirs();
  ~SourceDirs();
  SourceDirs(const SourceDirs&) = delete;
  SourceDirs& operator=(const SourceDirs&) = delete;

  std::mutex lock;
  std::unordered_map<std::string, std::shared_ptr<const Listed>, common::TextHash, std::equal_to<>>
      by_path;
  /// Under `lock`.
  std::unique_ptr<Notices> notices;
};

/// The first half of an import of an adapter's coverage files: reads the files (taking those in
/// `texts`, from validation, instead of reading them again) and resolves their sources, with
/// what `dirs`, when given, knows of their directories; fails with a file's read error.
CoverageRead read_coverage_for_import(const common::AdapterRequest& request,
                                      const std::vector<stdfs::path>& coverage,
                                      adapters::CoverageTexts* texts,
                                      SourceDirs* dirs = nullptr);
/// The same into `read`, which keeps the texts taken so far when it fails.
void read_coverage_for_import(const common::AdapterRequest& request,
                              const std::vector<stdfs::path>& coverage,
                              adapters::CoverageTexts* texts, CoverageRead& read,
                              SourceDirs* dirs = nullptr);

/// What `import_coverage` makes of the files before it writes its own: the records the file
/// is written from, the warnings, and whether its text reads back to the records.
struct ImportedText {
  std::vector<std::string> warnings;
  adapters::lcov::Records records;
  bool reads_back = false;
};

/// The part of `import_coverage` before its file is written, with the same errors. Each text
/// of `read` is emptied once its records are taken; the first keeps its memory, unless it is
/// large, for another read (`adapters::CoverageTexts::spare`).
ImportedText import_text(const common::AdapterRequest& request, CoverageRead& read,
                         const stdfs::path& target);

/// Writes the text of an import's records to `target` in pieces (the text is never held
/// whole), with "write {}" over its error.
void write_import(const stdfs::path& target, const adapters::lcov::Records& records);

/// What the phases page shows of an import's files (see `import_coverage`), or none.
std::optional<report::adapter_view::ImportedCoverage> imported_for_page(
    const common::AdapterRequest& request, const CoverageRead& read,
    const adapters::lcov::Records& records);

/// The second half: imports the files `read` holds into `target` (one file per package and
/// phase): keeps the records of sources under the request's root with their paths made
/// canonical and relative to it, drops the others, and normalises them with the strict LCOV
/// reader and writer; the file is written once, and nothing is written when any step fails;
/// `written`, when given, receives the text written, and `records`, when given, the records the
/// file holds (left empty in the rare case that the text would not read back to them). A record
/// whose source cannot be made canonical (removed, generated and gone) is dropped with the
/// warning "coverage source {} dropped: {}", returned. `page`, when given, receives what the
/// phases page shows of the files, by the page's own reading of them, when the import's records
/// give exactly that: every file's identity held while it was read, and every kept source has a
/// record of its own (two paths of one file are summed in one record, where the page shows each
/// apart); otherwise it is left empty. Errors: "no measured source lines inside selected
/// workspace", "read coverage {}" over "stream did not contain valid UTF-8", the strict reader's
/// errors and "write {}".
std::vector<std::string> import_coverage(
    const common::AdapterRequest& request, CoverageRead read, const stdfs::path& target,
    std::string* written, std::optional<adapters::lcov::Records>* records,
    std::optional<report::adapter_view::ImportedCoverage>* page = nullptr);

}  // namespace tolvex
