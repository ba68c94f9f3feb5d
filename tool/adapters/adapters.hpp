#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/adapter.hpp"
#include "common/fs.hpp"
#include "common/parallel.hpp"
#include "tool/cli.hpp"

namespace tolvex::adapters {

namespace stdfs = std::filesystem;

/// The `adapter` subcommand: acts as the named built-in adapter for one operation, with
/// JSON on standard input and standard output. Returns 0 when the operation completed.
int cli(const AdapterCli& args);

/// The answer of the `adapter` subcommand as compact JSON text without a final newline.
/// `read_input` gives standard input whole and is called only by the operations that read
/// it. Fails with "unknown adapter {}" (before the operation is looked at), "unsupported
/// adapter operation", "discovery root missing", "unsupported adapter protocol" or the
/// readers' errors; an error of the built-in adapter becomes a failed response instead.
std::string answer(const AdapterCli& args, const std::function<std::string()>& read_input);

/// The response of a saved result record's text, which must name `project`, `package` and
/// `phase`, as the report reads it back.
common::AdapterResponse saved_record_response(const std::string& text, const std::string& project,
                                              const std::string& package, const std::string& phase);

/// The most of one test's message (or one diagnostic) that a built-in adapter's answer
/// carries, the most of all messages together, and what each message keeps once that is
/// spent: the answer stays far below the largest one read, so that one test printing without
/// end cannot lose the results of the others.
inline constexpr size_t MAX_MESSAGE_BYTES = size_t{1} << 20;
inline constexpr size_t MAX_MESSAGES_BYTES = size_t{16} << 20;
inline constexpr size_t MIN_MESSAGE_BYTES = size_t{4} << 10;

/// Cuts every message and diagnostic of `response` that is over its share (above) at a
/// character's start, ending it with the line "[… cut: {} of {} bytes shown]".
void cut_long_texts(common::AdapterResponse& response);

/// Adds to `found`, depth first, the paths relative to `root` of the files named by
/// `manifests` at or below `dir`: a directory's own manifests first, then its subdirectories
/// in the order the system lists them. Directories named with a leading "." or "dist",
/// "build", "target", "node_modules", symbolic links, and anything below depth 6 are not
/// entered. The first listing error ends the search.
void discover(const stdfs::path& root, const stdfs::path& dir,
              const std::vector<std::string>& manifests, int depth,
              std::vector<std::string>& found);

/// A coverage file's text as validation read it, and the file's identity while it did
/// (`common::fs::identity_across`).
struct CoverageText {
  std::string text;
  std::optional<common::fs::FileIdentity> identity;
};

/// A response's coverage files by path, as validation read them, and the memory of an earlier
/// text that validation reads the first of them into (`common::fs::read_regular_into`).
struct CoverageTexts {
  std::map<stdfs::path, CoverageText> files;
  std::string spare;
};

/// Checks a response against the request it answers and rewrites its paths to host paths.
/// Errors reject it ("adapter protocol version mismatch", "empty or duplicate adapter test
/// name", "test source escapes workspace", the artifact and LCOV errors); failed tests,
/// skipped tests under `strict`, and the strict findings "required phase produced zero
/// tests" and "required coverage artifact missing" only set `success` to false. `texts`, when
/// given, receives each coverage file's text as it was read, by its host path, so that the
/// import reads each file once, and so that the phases page can take what the import found
/// while the file stays as it was. Their LCOV check (`check_lcov`) is then the caller's, to
/// make while the next adapter runs: the caller checks them in the order of the response's
/// files and rejects the response with the first error, as this would have. Any other error of
/// a file comes after the check of the files before it, as it would without `texts`.
void validate(const common::AdapterRequest& request, common::AdapterResponse& response,
              CoverageTexts* texts = nullptr);

/// Fails with "artifact escapes adapter output directory" unless `artifact`, with symbolic
/// links resolved, lies at or below `output`, and with "artifact is not a file" unless it is
/// a regular file; a path that cannot be resolved gives the system's error.
void confined(const stdfs::path& output, const stdfs::path& artifact);

/// Checks one coverage file's text: UTF-8 first ("stream did not contain valid UTF-8"), then
/// LCOV: every record opened by "SF:" and closed by "end_of_record", "DA:" lines inside
/// records with a line number from 1 and a hit count, and at least one source and one line
/// record in the file. Both checks of a large text are made in one pass over its parts.
void check_lcov(std::string_view text);

/// A project, package or phase as one directory name. Names are kept as they are except
/// that "/" (a scoped package "@org/pkg"), NUL and "%" are percent-encoded and "." and ".."
/// become "%2E" and "%2E%2E", so no name can climb out of or jump beside the directory it
/// is joined to. An empty name fails with "empty {what} name cannot name a directory".
std::string dir_name(std::string_view name, std::string_view what);

/// The adapter output directory of a package and phase: the reports directory joined with
/// "adapters" and the `dir_name` of the project, the package and the phase.
stdfs::path output_dir(const stdfs::path& reports, std::string_view project,
                       std::string_view package, std::string_view phase);

class SavedRows;

/// Saves the result record of a package and phase as "result.json" in its output directory
/// (pretty, sorted keys, no final newline) and returns the response as saved: a failed
/// response without a failed test gets the test "runner" carrying its diagnostics. Writes
/// the request as "request.json" beside it, so that readers of saved records recognise the
/// record. Both go through a temporary file renamed over the name: a link or FIFO that the
/// adapter left there is replaced, never followed. With `rows`, the record's rows are read
/// there from the text written, for `read_rows_each` to take while the file stays as written.
common::AdapterResponse save(const common::AdapterRequest& request,
                             common::AdapterResponse response, const stdfs::path& reports,
                             SavedRows* rows = nullptr);

/// The project, package or phase name that `dir_name` turned into `dir`.
std::string name_of_dir(std::string_view dir);

/// The directories "adapters/{project}/{package}/{phase}" below `reports` that hold a saved
/// record ("result.json" and "request.json" entries), sorted. Only real directories at that
/// depth count: links are not followed, and pairs found deeper (inside a build folder) are
/// not records of the tool.
std::vector<stdfs::path> record_dirs(const stdfs::path& reports);

/// The report row of one adapter test, as `read_rows` gives it in JSON: named by project,
/// package and phase, or, in the integration phase, by the tolvex-test name after the last
/// "::" of the test's name when it reads as one.
struct AdapterRow {
  std::string project;
  std::string suite;
  std::string test;
  std::string full_name;
  std::string scope = "none";
  /// "ok", "FAIL" or "skipped".
  std::string status;
  std::optional<std::string> reason;
  uint64_t elapsed_ms = 0;
  std::string target_project;
  std::string target_service;
  bool operator==(const AdapterRow&) const = default;
};

/// The row of `test`, of an adapter run of `package` of `project` in `phase`.
AdapterRow adapter_row(const std::string& project, const std::string& package,
                       const std::string& phase, const common::TestResult& test);

/// The report rows of the saved result records, in path order and test order. Records are
/// read only where `save` writes them, "adapters/{project}/{package}/{phase}/result.json"
/// below `reports` with a "request.json" beside it (real directories, no links); files found
/// deeper (inside a build folder) are not records. A record that cannot be read, is no
/// regular file, does not parse or names another package than its directory gives one failed
/// row "record" whose reason names the file, and one warning in `warnings` when given.
std::vector<nlohmann::json> read_rows(const stdfs::path& reports,
                                      std::vector<std::string>* warnings = nullptr);

/// The rows of the records that `save` wrote in a run, read from the texts it wrote on a
/// thread of their own while the run goes on, so that the report does not read and parse
/// them again. Each is kept with the identity its file had once written: `read_rows_each`
/// takes a record's rows from here only while its file is still that file.
class SavedRows {
 public:
  /// Reads the rows of the record whose text `save` wrote into `dir`, as its file then was.
  void add(stdfs::path dir, std::string text, common::fs::FileIdentity identity);
  /// The rows of the record in `dir` when its "result.json" is still the file `add` was given,
  /// read as `read_rows_each` reads that file; none otherwise, or once taken. Waits for the
  /// reads added before.
  std::optional<std::vector<AdapterRow>> take(const stdfs::path& dir);

 private:
  /// What a row is made of besides the record's names; its texts lie in the record's `texts`.
  struct Test {
    size_t name_at = 0;
    size_t name_size = 0;
    size_t message_at = 0;
    size_t message_size = 0;
    bool has_message = false;
    common::TestStatus status = common::TestStatus::Passed;
    uint64_t duration_ms = 0;
  };
  /// A record's tests in two blocks, rather than in a piece of memory for each name, so that
  /// what is kept until the report does not pin the pages that the parse used.
  struct Read {
    common::fs::FileIdentity identity;
    std::string texts;
    std::vector<Test> tests;
  };
  std::mutex lock_;
  std::map<std::string, Read> by_dir_;
  /// Last, so that its reads end before the rows they add to go.
  common::parallel::SerialWorker reading_;
};

/// `read_rows` a record at a time, each row as it stands before it is made JSON: the records
/// are read on all cores, and each record's rows go to `take` on the thread that read it, with
/// the record's place in path order (below the count given to `start` first), so that the
/// rows of all records are never held at once. Warnings and errors as `read_rows`; `take` runs
/// for every record before an error ends the call, and never for the same place twice. The
/// rows of a record that `saved` holds unchanged are made from what it holds, not read again.
void read_rows_each(const stdfs::path& reports, std::vector<std::string>* warnings,
                    const std::function<void(size_t count)>& start,
                    const std::function<void(size_t place, std::vector<AdapterRow>&& rows)>& take,
                    SavedRows* saved = nullptr);

}  // namespace tolvex::adapters
