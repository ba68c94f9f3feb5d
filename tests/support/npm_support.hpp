#pragma once

// Real npm packages for tests: the fixture packages under tests/fixtures/npm, each with its
// committed package-lock.json, installed with `npm ci` once per build tree and lock file and
// then shared by every test that asks for them.

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

#include "tests/support/test_support.hpp"

namespace tolvex::testing {

/// The environment every npm and node step of the tests gets: no browser download by
/// Playwright (the tests launch Debian's /usr/bin/chromium), no audit or funding requests.
inline std::map<std::string, std::string> npm_env() {
  return {{"PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD", "1"},
          {"npm_config_audit", "false"},
          {"npm_config_fund", "false"},
          {"npm_config_update_notifier", "false"}};
}

/// The directory of the fixture package `name` in the source tree.
inline std::filesystem::path npm_fixture_source(const std::string& name) {
  return source_dir() / "tests" / "fixtures" / "npm" / name;
}

namespace npm_detail {

inline std::string read_all(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) throw std::runtime_error("read " + p.string());
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// FNV-1a: a stable name for one lock file's content.
inline uint64_t fnv1a(const std::string& text) {
  uint64_t h = 1469598103934665603ull;
  for (unsigned char c : text) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

// Copies the package's own files (everything but node_modules) from `from` into `to`.
inline void copy_sources(const std::filesystem::path& from, const std::filesystem::path& to) {
  namespace stdfs = std::filesystem;
  stdfs::create_directories(to);
  for (const auto& entry : stdfs::directory_iterator(from)) {
    if (entry.path().filename() == "node_modules") continue;
    stdfs::copy(entry.path(), to / entry.path().filename(),
                stdfs::copy_options::recursive | stdfs::copy_options::overwrite_existing);
  }
}

// Holds an exclusive lock on a file for as long as it lives (tests run as parallel processes).
struct FileLock {
  explicit FileLock(const std::filesystem::path& p) {
    fd = ::open(p.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0 || ::flock(fd, LOCK_EX) != 0) throw std::runtime_error("lock " + p.string());
  }
  ~FileLock() { ::close(fd); }
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  int fd = -1;
};

}  // namespace npm_detail

/// The fixture package `name` installed with `npm ci` (cache ~/.npm) into
/// "{build tree}/npm-fixtures/{name}-{hash of its package-lock.json}". The first caller in the
/// build tree installs it; every later one, in this process or another, reuses it. A failed
/// install throws with npm's output.
inline std::filesystem::path installed_npm_fixture(const std::string& name) {
  namespace stdfs = std::filesystem;
  stdfs::path source = npm_fixture_source(name);
  std::string lock = npm_detail::read_all(source / "package-lock.json");
  stdfs::path base = stdfs::path(TOLVEX_BIN_DIR) / "npm-fixtures";
  stdfs::create_directories(base);
  stdfs::path dir = base / fmt::format("{}-{:016x}", name, npm_detail::fnv1a(lock));
  npm_detail::FileLock guard(base / ".lock");
  if (stdfs::exists(dir / ".installed")) return dir;
  stdfs::remove_all(dir);
  npm_detail::copy_sources(source, dir);
  RunOptions opts;
  opts.cwd = dir;
  opts.set_env = npm_env();
  Ran ran = run_program({"npm", "ci", "--no-audit", "--no-fund"}, opts);
  if (ran.status != 0) {
    throw std::runtime_error(fmt::format("npm ci in {} failed ({}):\n{}\n{}", dir.string(),
                                         ran.status, ran.out, ran.err));
  }
  std::ofstream(dir / ".installed") << "ok\n";
  return dir;
}

/// A fresh copy of the fixture package `name` at `dest`: its sources copied from the source
/// tree (so a test may change them), its "node_modules" a tree of hard links into the shared
/// installation (new files written there stay in the copy), or a plain copy where links
/// cannot be made across file systems. Returns `dest`.
inline std::filesystem::path npm_package(const std::string& name,
                                         const std::filesystem::path& dest) {
  std::filesystem::path installed = installed_npm_fixture(name);
  npm_detail::copy_sources(npm_fixture_source(name), dest);
  std::string from = (installed / "node_modules").string();
  std::string to = (dest / "node_modules").string();
  if (run_program({"cp", "-al", from, to}).status != 0) {
    std::filesystem::remove_all(to);
    Ran ran = run_program({"cp", "-a", from, to});
    if (ran.status != 0) throw std::runtime_error("copy node_modules: " + ran.err);
  }
  return dest;
}

}  // namespace tolvex::testing
