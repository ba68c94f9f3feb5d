#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace tolvex {

namespace stdfs = std::filesystem;

/// The directory of one test run under the runs base, named by its run identifier. The phase
/// loop, the coverage and the reports place their files in it.
struct RunDir {
  /// "YYYYMMDD-HHMMSS-xxxxxx": the UTC time of creation and six hex digits.
  std::string id;
  /// The runs base joined with `id`.
  stdfs::path dir;
  /// `dir` joined with "reports": adapter outputs, integration records, report pages.
  stdfs::path reports;
  /// `dir` joined with "coverage": one directory per project and "merged.lcov".
  stdfs::path coverage;

  /// A new run directory under the runs base of `root` (`runs_base` itself when absolute),
  /// named from the wall clock, with "reports" and "coverage" created with their parents.
  /// An existing directory is reused. Errors: "create {}" naming the directory.
  static RunDir create(const stdfs::path& root, const stdfs::path& runs_base);

  /// Sets `TOLVEX_TEST_RUN_DIR` to `dir` and `TOLVEX_TEST_REPORT_DIR` to `reports` in the
  /// process environment, as text with invalid UTF-8 replaced by U+FFFD.
  void export_env() const;

  /// The targets directory of one project: `dir`, "targets", then `name`. Creates nothing.
  stdfs::path targets_dir(std::string_view name) const;

  /// Points the "latest" link in the parent of the runs base (the base itself when it has no
  /// parent) at `dir`, replacing an older link. Errors: "create {}" for the link directory,
  /// "symlink {} -> {}" when the link cannot be made (a directory named "latest" in the way).
  void update_latest_symlink(const stdfs::path& root, const stdfs::path& runs_base) const;

  bool operator==(const RunDir&) const = default;
};

/// The runs base of a root: `runs_base` when it is absolute, else `root` joined with it.
stdfs::path runs_base_dir(const stdfs::path& root, const stdfs::path& runs_base);

/// The run identifier for `secs` whole seconds and `nanos` nanoseconds after the Unix epoch:
/// the UTC date and time by the Gregorian calendar, then the low 24 bits of `nanos` as six
/// lower-case hex digits, e.g. "20240229-235959-0000ff".
std::string run_id_at(uint64_t secs, uint32_t nanos);

/// The run identifier for the current wall-clock time (a clock before the epoch counts as the
/// epoch itself).
std::string new_run_id();

}  // namespace tolvex
