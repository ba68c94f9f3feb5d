/*
 * Builds and names the directory of one test run. The run identifier is taken from the wall clock
 * and turned into a UTC date by subtracting whole years, then whole months, from the day count
 * since 1970. create makes the "reports" and "coverage" subdirectories, export_env hands both
 * paths to child processes through the environment, and update_latest_symlink repoints a "latest"
 * link beside the runs base.
 */
#include "tool/run_dir.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <system_error>

#include "common/env.hpp"
#include "common/error.hpp"
#include "common/fs.hpp"

namespace tolvex {

namespace {

// Gregorian rule: 2000 and 2024 are leap years, 2100 is not.
bool is_leap(uint64_t year) { return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0); }

void create_with_context(const stdfs::path& dir) {
  common::with_context(fmt::format("create {}", common::fs::path_text(dir)),
                       [&] { common::fs::create_dirs(dir); });
}

}  // namespace

std::string run_id_at(uint64_t secs, uint32_t nanos) {
  uint64_t days = secs / 86400;
  uint64_t year = 1970;
  // Whole years come off the day count until fewer days than the current year remain; secs
  // 951782400 is 11016 days, and thirty years (10957 days) leave day 59 of 2000.
  while (days >= (is_leap(year) ? 366u : 365u)) {
    days -= is_leap(year) ? 366 : 365;
    ++year;
  }
  const uint64_t lengths[12] = {31, is_leap(year) ? 29u : 28u, 31, 30, 31, 30,
                                31, 31, 30, 31, 30, 31};
  unsigned month = 0;
  // Stopping at December keeps the index inside the table, since the year loop already left fewer
  // days than the year holds. For day 59 of 2000, January's 31 leave 28, which is below February's
  // 29, giving 29 February.
  while (month < 11 && days >= lengths[month]) {
    days -= lengths[month];
    ++month;
  }
  uint64_t rest = secs % 86400;
  // The mask keeps the low 24 bits of nanos, exactly six hex digits; 0x10000ff prints "0000ff".
  return fmt::format("{:04}{:02}{:02}-{:02}{:02}{:02}-{:06x}", year, month + 1, days + 1,
                     rest / 3600, (rest % 3600) / 60, rest % 60, nanos & 0xffffffu);
}

std::string new_run_id() {
  using namespace std::chrono;
  auto since = system_clock::now().time_since_epoch();
  // A clock before the epoch would give negative counts, which the unsigned casts below cannot
  // hold.
  if (since.count() < 0) return run_id_at(0, 0);
  auto secs = duration_cast<seconds>(since);
  auto nanos = duration_cast<nanoseconds>(since - secs);
  return run_id_at(static_cast<uint64_t>(secs.count()), static_cast<uint32_t>(nanos.count()));
}

stdfs::path runs_base_dir(const stdfs::path& root, const stdfs::path& runs_base) {
  return runs_base.is_absolute() ? runs_base : root / runs_base;
}

RunDir RunDir::create(const stdfs::path& root, const stdfs::path& runs_base) {
  RunDir run;
  run.id = new_run_id();
  run.dir = runs_base_dir(root, runs_base) / run.id;
  run.reports = run.dir / "reports";
  run.coverage = run.dir / "coverage";
  create_with_context(run.reports);
  create_with_context(run.coverage);
  return run;
}

void RunDir::export_env() const {
  common::env::set("TOLVEX_TEST_RUN_DIR", common::fs::path_text(dir));
  common::env::set("TOLVEX_TEST_REPORT_DIR", common::fs::path_text(reports));
}

stdfs::path RunDir::targets_dir(std::string_view name) const { return dir / "targets" / name; }

void RunDir::update_latest_symlink(const stdfs::path& root, const stdfs::path& runs_base) const {
  stdfs::path base = runs_base_dir(root, runs_base);
  // "runs/" names the same directory as "runs": its parent is the link directory too.
  if (!base.has_filename() && base.has_parent_path()) base = base.parent_path();
  // For "target/tolvex-test/runs" the link directory is "target/tolvex-test", so the link is
  // "target/tolvex-test/latest".
  stdfs::path link_dir = base.has_parent_path() ? base.parent_path() : base;
  create_with_context(link_dir);
  stdfs::path link = link_dir / "latest";
  // unlink, not remove: a directory in the way must stay and make the link step fail.
  (void)::unlink(link.c_str());
  std::error_code ec;
  // The error_code form lets a failure be rethrown as common::Error with the link and target
  // named.
  stdfs::create_symlink(dir, link, ec);
  if (ec) {
    throw common::Error(common::os_error_text(ec))
        .context(fmt::format("symlink {} -> {}", common::fs::path_text(link),
                             common::fs::path_text(dir)));
  }
}

}  // namespace tolvex
