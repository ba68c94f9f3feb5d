#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "common/adapter.hpp"

namespace tolvex::adapters {

namespace stdfs = std::filesystem;

/// The tests of a cargo test run, read from its standard output: every line
/// "test NAME ... OUTCOME" whose outcome is "ok", "FAILED" or begins with "ignored", in line
/// order. The name is split off at the last " ... " and kept as written (an empty one too, for
/// the response validation to refuse). Summary lines and benchmark figures are left out.
/// Output that a running test printed (--nocapture) may push the outcome onto a later line
/// of its own; the test keeps its place and takes that outcome, or, failing that, the one the
/// binary's summary and "failures:" list give it. A failed test's message is its
/// "---- NAME stdout ----" section (panic text and location), an ignored test's its reason.
/// Never fails; durations are 0.
std::vector<common::TestResult> rust_tests(std::string_view output);

/// `rust_tests` together with the test binary each test came from: `binaries[i]` counts
/// the "running N tests" lines before test `i` (0 for the first binary).
struct RustTestRun {
  std::vector<common::TestResult> tests;
  std::vector<size_t> binaries;
  /// The number of "running N tests" lines: binaries that ran, with or without tests.
  size_t binary_count = 0;
};
RustTestRun rust_test_run(std::string_view output);

/// The test targets of a cargo test run in the order it ran their binaries, read from the
/// status lines cargo writes to standard error: "Running unittests src/lib.rs
/// (target/debug/deps/alpha-0123456789abcdef)" gives "alpha", "Doc-tests alpha" gives
/// "alpha (doc)". Each target's binary prints one "running N tests" block, so the n-th
/// target names the n-th block of `rust_test_run`.
std::vector<std::string> cargo_test_targets(std::string_view log);

/// One test binary of a cargo test run, as its status line names it: the target
/// (`cargo_test_targets`), the binary's file name ("alpha-0123456789abcdef"), or for
/// documentation tests the crate's name ("alpha") and no file.
struct CargoTestBinary {
  std::string target;
  std::string file;
  std::string doc_crate;
};

/// The test binaries of a cargo test run in the order it ran them (`cargo_test_targets`).
std::vector<CargoTestBinary> cargo_test_binaries(std::string_view log);

/// The tests of one JUnit XML report (root "testsuite" or "testsuites", elements matched by
/// local name, document type declarations refused): one record per "testcase" named
/// "{classname}::{name}", then one failed record per "failure"/"error" that is a direct child
/// of a "testsuite". Checks each suite's declared "failures" and "errors" against the elements
/// below it, so that a report which lost its failure details is not read as passing. The
/// first problem is the error; no partial list is returned.
std::vector<common::TestResult> junit(std::string_view xml);

/// `junit`, also giving for each record the name joined with the real class: the "name" of
/// the nearest enclosing "testsuite" in front of the test case's "name" (build tools name the
/// suite after the test class even where "classname" holds a display name), so that repeated
/// names can be told apart. `qualified` gets one entry per record; suite-level records and
/// test cases outside a named suite get an empty entry.
std::vector<common::TestResult> junit(std::string_view xml, std::vector<std::string>& qualified);

/// `junit` for the report of `ctest --output-junit`, which says more in its own attributes
/// than in the elements: a test case with status "disabled" is skipped (message: its output,
/// "Disabled"); one with status "notrun" is skipped with its reason and output, unless CTest
/// could not find its program, which fails it; a failure without text of its own takes the
/// test's captured output ("system-out") as its message ("failed without output" when it
/// printed nothing).
std::vector<common::TestResult> ctest_junit(std::string_view xml);

/// The tests of a Playwright JSON report: one record per test of every spec, suites walked
/// depth first with a suite's specs before its nested suites, named
/// "{file}:{line}:{title} [{project}]", followed by one failed "Playwright setup" record per
/// entry of the root's "errors". A flaky test (failed, then passed on a retry) stays failed,
/// with the message "flaky: passed on retry {n}; first failure: {first attempt's error}". A test's
/// source is its spec's file joined onto the report's "config.rootDir" (where Playwright's file
/// names start). Names and messages come without terminal controls. Fails with "Playwright tests
/// missing" or "Playwright results missing" for a spec or test without its array, or the JSON
/// reader's message.
std::vector<common::TestResult> playwright(std::string_view text);

/// Appends the records of `value`'s specs to `out`, then those of its nested suites in order
/// (the walk over a Playwright report's suites; nesting depth is not limited by the stack).
/// Relative spec files are joined onto `root_dir` when it is a string.
void visit(const nlohmann::json& value, const nlohmann::json& root_dir,
           std::vector<common::TestResult>& out);
/// `visit` without a root directory: sources are the spec files as written.
void visit(const nlohmann::json& value, std::vector<common::TestResult>& out);

/// The tests of a Vitest JSON report, in file and test order: named by "fullName" (else
/// "title"), messages from "failureMessages", sources from the file result's "name"; names
/// and messages come without terminal controls. A file result that carries a message of its
/// own (a test file that failed to load, a hook of the file that failed) adds one failed
/// record after its tests, named by the file (relative to `base` when it lies below it) and
/// carrying that message. Fails with "Vitest testResults missing", "Vitest assertionResults
/// missing", "Vitest test name missing" or the JSON reader's message.
std::vector<common::TestResult> vitest(std::string_view text, const stdfs::path& base = {});

/// Converts one JaCoCo XML report into LCOV text ("SF:", "DA:{line},{0|1}", "end_of_record"),
/// resolving each reported source file to exactly one existing file below the given source
/// roots (in order), so that coverage always points at a real file of the repository. A public
/// document type declaration is cut out before parsing; an internal subset is refused. The
/// first problem is the error.
std::string jacoco(std::string_view xml, const std::vector<stdfs::path>& source_roots);

/// `jacoco`, leaving out each source file that does not resolve to exactly one file below the
/// roots (a generated source, say) instead of failing: its relative path is appended to
/// `unresolved` and the rest of the report converts as before.
std::string jacoco(std::string_view xml, const std::vector<stdfs::path>& source_roots,
                   std::vector<std::string>& unresolved);

/// Every file at or below `path` whose extension (without the dot) is exactly `extension`,
/// sorted by path component by component. Symbolic links below the start are skipped, and so
/// are named pipes, sockets and devices (never opened, so none can block the search); a start
/// path that cannot be reached gives an empty list. Any other file-system failure is the
/// error, carrying only the system's message.
std::vector<stdfs::path> files(const stdfs::path& path, std::string_view extension);

}  // namespace tolvex::adapters
