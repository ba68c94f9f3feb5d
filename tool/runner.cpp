#include "tool/runner.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <spdlog/spdlog.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef __linux__
#include <linux/magic.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/vfs.h>
#endif

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <exception>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <system_error>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "common/env.hpp"
#include "common/error.hpp"
#include "common/fs.hpp"
#include "common/lines.hpp"
#include "common/parallel.hpp"
#include "common/unicode.hpp"
#include "core/config_queries.hpp"
#include "core/scope.hpp"
#include "core/workspace.hpp"
#include "tool/adapters/adapters.hpp"
#include "tool/adapters/builtins.hpp"
#include "tool/adapters/cargo.hpp"
#include "tool/adapters/interrupt.hpp"
#include "tool/adapters/invoke.hpp"
#include "tool/adapters/lcov.hpp"
#include "tool/adapters/process.hpp"
#include "tool/auth_preflight.hpp"
#include "tool/coverage_ignore.hpp"
#include "tool/phase_pipeline.hpp"
#include "tool/report/adapter_view.hpp"
#include "tool/report/line_marks.hpp"
#include "tool/report/report.hpp"
#include "tool/test_kind.hpp"

namespace tolvex {

namespace {

std::string_view trim(std::string_view text) { return common::trim_unicode(text); }

// Splits text into lines at "\n", dropping a "\r" before it; no empty piece after a final
// line end.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    std::string_view line =
        end == std::string_view::npos ? text.substr(start) : text.substr(start, end - start);
    if (end != std::string_view::npos && !line.empty() && line.back() == '\r') {
      line.remove_suffix(1);
    }
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return lines;
}

// Whether `path` equals `base` or lies below it, compared by whole path components.
bool lies_under(const stdfs::path& path, const stdfs::path& base) {
  auto p = path.begin();
  for (auto b = base.begin(); b != base.end(); ++b, ++p) {
    if (b->empty()) continue;  // a trailing separator of the base
    if (p == path.end() || *p != *b) return false;
  }
  return true;
}

// The root as a canonical path, so sources reached through its own links still count as
// under it; the root as given when it cannot be resolved.
stdfs::path canonical_or_self(const stdfs::path& root) {
  std::error_code ec;
  stdfs::path canonical = stdfs::canonical(root, ec);
  return ec ? root : canonical;
}

const core::ExternalRunner* runner_for(const core::VemTarConfig& config,
                                       const core::PackageConfig& package, TestKind kind,
                                       std::string_view package_key, std::string_view project_key) {
  auto get = [](const std::optional<core::ExternalRunner>& r) { return r ? &*r : nullptr; };
  switch (kind) {
    case TestKind::Unit:
      return get(package.unit);
    case TestKind::Integration:
      return get(package.integration);
    case TestKind::Functional:
      return core::functional_runner(config, package_key, project_key);
    case TestKind::Ui:
      return core::ui_runner(config, package_key, project_key);
    case TestKind::Visual:
      return get(package.visual);
  }
  return nullptr;
}

std::string adapter_name(const core::ExternalRunner* runner, const core::PackageConfig& package,
                         TestKind kind) {
  if (runner && runner->adapter) return *runner->adapter;
  if (package.adapter) return *package.adapter;
  switch (kind) {
    case TestKind::Unit:
    case TestKind::Integration:
      return package.runtime == core::PackageRuntime::Node ? "vitest" : "cargo";
    case TestKind::Functional:
      return "command";
    case TestKind::Ui:
    case TestKind::Visual:
      return "playwright";
  }
  return "command";
}

// The test arguments of a package that may run in one cargo step with other packages of its
// phase: one that the built-in cargo adapter runs on the host, with no scope to boot and no
// discovered test to skip; nothing for any other.
std::optional<std::vector<std::string>> shared_cargo_args(
    const core::VemTarConfig& config, const ProjectGroup& group, const WorkspaceMember& member,
    TestKind kind, const PreflightPlan& preflight, const PhaseLoopSettings& settings) {
  if (!has_kind(core::package_kinds(config, member.name, group.id), kind)) return std::nullopt;
  if (config.adapters.count("cargo")) return std::nullopt;
  const core::PackageConfig& package = config.projects.at(group.id).packages.at(member.name);
  const core::ExternalRunner* runner = runner_for(config, package, kind, member.name, group.id);
  if (adapter_name(runner, package, kind) != "cargo") return std::nullopt;
  if (package.execution.value_or(config.defaults.execution) != common::ExecutionMode::Local) {
    return std::nullopt;
  }
  if (runner && runner->scope && core::needs_docker(*runner->scope)) return std::nullopt;
  if (member.manifest.native().find_first_of("\t\n") != std::string::npos) return std::nullopt;
  if (kind == TestKind::Integration) {
    for (const DiscoveredTest& test : preflight.discovered) {
      if (test.package == member.name &&
          std::find(preflight.docker_scopes.begin(), preflight.docker_scopes.end(), test.scope) !=
              preflight.docker_scopes.end()) {
        return std::nullopt;
      }
    }
    for (const SkippedTest& test : preflight.skipped) {
      if (test.package == member.name) return std::nullopt;
    }
  }
  std::vector<std::string> args;
  if (runner) args = runner->args;
  args.insert(args.end(), settings.cargo_test_args.begin(), settings.cargo_test_args.end());
  return args;
}

// A coverage file the adapter listed (validation confined it to the output directory, links
// resolved): read only when it is a regular file, without waiting on a FIFO put in its place.
std::string read_coverage_file(const stdfs::path& file) {
  std::error_code ec;
  stdfs::path real = stdfs::canonical(file, ec);
  if (ec) throw common::Error(common::os_error_text(ec));
  return common::fs::read_regular(real);
}

bool cancelled() { return adapters::CANCELLED.load(std::memory_order_acquire); }

// A directory of one import's sources, resolved once: its canonical path (none when it does
// not resolve, or when it is known from an earlier import: then it is the listed path) and,
// for one under the canonical root, its path relative to the root ("" for the root itself) and
// either its entries as the run's directories know them or a descriptor to look its files up
// by name (-1 when none is open).
struct ResolvedDir {
  std::optional<stdfs::path> canonical;
  bool under_root = false;
  std::string relative;
  std::shared_ptr<const SourceDirs::Listed> listed;
  int fd = -1;
};

// The directories of one import's sources, in the order first met. Only a few descriptors
// are kept open at once; the directories after them are looked into by path.
struct ResolvedDirs {
  static constexpr size_t kOpenMax = 256;
  std::vector<ResolvedDir> dirs;
  std::atomic<size_t> open{0};

  explicit ResolvedDirs(size_t count) : dirs(count) {}
  ResolvedDirs(const ResolvedDirs&) = delete;
  ResolvedDirs& operator=(const ResolvedDirs&) = delete;
  ~ResolvedDirs() {
    for (ResolvedDir& dir : dirs) {
      if (dir.fd >= 0) ::close(dir.fd);
    }
  }
};

}  // namespace

namespace {

// Names held sorted in one block and looked up by halving: the few hundred entries of a
// directory then lie in a few cache lines, where a set's lie an allocation apart each, and
// each import looks up every one of its sources.
class NameTable {
 public:
  NameTable() = default;
  explicit NameTable(std::vector<std::string> names) {
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    starts_.reserve(names.size() + 1);
    starts_.push_back(0);
    for (const std::string& name : names) {
      bytes_ += name;
      starts_.push_back(bytes_.size());
    }
  }

  bool contains(std::string_view name) const {
    size_t low = 0;
    size_t high = starts_.empty() ? 0 : starts_.size() - 1;
    while (low < high) {
      const size_t mid = low + (high - low) / 2;
      const std::string_view at =
          std::string_view(bytes_).substr(starts_[mid], starts_[mid + 1] - starts_[mid]);
      if (at < name) {
        low = mid + 1;
      } else if (name < at) {
        high = mid;
      } else {
        return true;
      }
    }
    return false;
  }

 private:
  std::string bytes_;
  std::vector<size_t> starts_;
};

}  // namespace

// A directory as it was listed: its path relative to the canonical root, the device and inode
// of the root and of each directory below it down to this one (by their paths), its status
// change time then, and the names of its entries that are no symbolic link.
struct SourceDirs::Listed {
  struct Step {
    std::string path;
    uint64_t dev = 0;
    uint64_t ino = 0;
  };
  std::string relative;
  std::vector<Step> chain;
  int64_t ctime_ns = 0;
  NameTable plain;
  /// Every step of `chain` was watched (`SourceDirs::Notices`) before the directory was listed.
  bool noticed = false;
};

// The change notices of the run's listed directories: a watch on each directory of a listing's
// chain, by its path, and the mount table, whose file polls as changed once a mount comes or
// goes (a mount over a directory gives no notice): the mounts at the root, below it or above
// it are kept, and once they are others, every listing and watch is dropped. Once a notice is
// lost (the queue overflowed), nothing is trusted any more and every listing is checked by
// status.
struct SourceDirs::Notices {
  int fd = -1;
  int mounts = -1;
  bool trusted = false;
  std::unordered_map<int, std::string> path_of;
  std::unordered_map<std::string, int, common::TextHash, std::equal_to<>> watch_of;
  /// The identifiers and places of the mounts that bear on the root, once read.
  std::optional<std::vector<std::pair<std::string, std::string>>> root_mounts;

  Notices() {
#ifdef __linux__
    fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    mounts = ::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
    trusted = fd >= 0 && mounts >= 0;
#endif
  }
  Notices(const Notices&) = delete;
  Notices& operator=(const Notices&) = delete;
  ~Notices() {
    if (fd >= 0) ::close(fd);
    if (mounts >= 0) ::close(mounts);
  }
};

SourceDirs::SourceDirs() : notices(std::make_unique<Notices>()) {}
SourceDirs::~SourceDirs() = default;

namespace {

int64_t ctime_ns(const struct stat& st) {
  return int64_t{st.st_ctim.tv_sec} * 1'000'000'000 + st.st_ctim.tv_nsec;
}

// How long before its listing a directory must have last changed for its listing to be kept:
// well above the tick of a file system's clock, and some skew of a file server's.
constexpr int64_t kSettledNs = 1'000'000'000;

// The status of each path asked for in one import, by path, each looked up once, as `lstat`
// gives it: a path below the root from the root's descriptor, so that only its part below the
// root is walked.
struct StatMemo {
  explicit StatMemo(const std::string& root_path)
      : root(root_path),
        below(root_path == "/" ? root_path : root_path + "/"),
        root_fd(::open(root_path.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)) {}
  StatMemo(const StatMemo&) = delete;
  StatMemo& operator=(const StatMemo&) = delete;
  ~StatMemo() {
    if (root_fd >= 0) ::close(root_fd);
  }

  const std::string root;
  const std::string below;
  const int root_fd;
  std::unordered_map<std::string, std::optional<struct stat>> seen;
};

const std::optional<struct stat>& lstat_once(const std::string& path, StatMemo& memo) {
  auto [at, made] = memo.seen.try_emplace(path);
  if (made) {
    struct stat st {};
    int status = -1;
    if (memo.root_fd >= 0 && path == memo.root) {
      status = ::fstat(memo.root_fd, &st);
    } else if (memo.root_fd >= 0 && path.starts_with(memo.below)) {
      status = ::fstatat(memo.root_fd, path.c_str() + memo.below.size(), &st, AT_SYMLINK_NOFOLLOW);
    } else {
      status = ::lstat(path.c_str(), &st);
    }
    if (status == 0) at->second = st;
  }
  return at->second;
}

// The root and each directory below it down to `dir`, a canonical path below the canonical
// root (or the root), with their identities now; none when one of them is no directory.
std::optional<std::vector<SourceDirs::Listed::Step>> chain_of(const std::string& dir,
                                                              const std::string& root,
                                                              StatMemo& memo) {
  std::vector<SourceDirs::Listed::Step> chain;
  for (size_t end = root.size();; end = dir.find('/', end + 1)) {
    std::string path = dir.substr(0, end);
    const std::optional<struct stat>& st = lstat_once(path, memo);
    if (!st || !S_ISDIR(st->st_mode)) return std::nullopt;
    chain.push_back({std::move(path), static_cast<uint64_t>(st->st_dev),
                     static_cast<uint64_t>(st->st_ino)});
    if (end >= dir.size()) return chain;
  }
}

// Whether what `listed` knows of its directory still holds: without a status call while its
// notices are trusted (no notice has dropped it from the run's directories since).
bool still_holds(const SourceDirs::Listed& listed, const std::string& root, StatMemo& memo,
                 bool notices_trusted) {
  if (listed.chain.empty() || listed.chain.front().path != root) return false;
  if (listed.noticed && notices_trusted) return true;
  for (const SourceDirs::Listed::Step& step : listed.chain) {
    const std::optional<struct stat>& st = lstat_once(step.path, memo);
    if (!st || !S_ISDIR(st->st_mode) || static_cast<uint64_t>(st->st_dev) != step.dev ||
        static_cast<uint64_t>(st->st_ino) != step.ino) {
      return false;
    }
  }
  return ctime_ns(*lstat_once(listed.chain.back().path, memo)) == listed.ctime_ns;
}

// Whether `path` is `root` or lies below it by its text.
bool text_under(std::string_view path, std::string_view root) {
  if (!path.starts_with(root)) return false;
  return path.size() == root.size() || root == "/" || path[root.size()] == '/';
}

#ifdef __linux__
// The notices a watched directory gives: its entries made, removed or moved, its own status
// changed (as its status change time would show), and the directory itself removed or moved.
constexpr uint32_t kWatchedChanges = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                                     IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF;
constexpr uint32_t kEntryChanges = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO;

// File systems whose every change passes through this system, so that a watch sees it; a
// network or user-space file system may be changed from elsewhere.
bool notices_every_change(const std::string& dir) {
  struct statfs fs {};
  if (::statfs(dir.c_str(), &fs) != 0) return false;
  switch (static_cast<unsigned long>(fs.f_type)) {
    case EXT4_SUPER_MAGIC:
    case XFS_SUPER_MAGIC:
    case BTRFS_SUPER_MAGIC:
    case TMPFS_MAGIC:
    case OVERLAYFS_SUPER_MAGIC:
    case F2FS_SUPER_MAGIC:
      return true;
    default:
      return false;
  }
}
#endif

// Watches the directory at `dir` by its path; false when it cannot be watched, or its path
// leads to a directory watched by another path.
bool watch_dir(SourceDirs::Notices& notices, const std::string& dir) {
#ifdef __linux__
  if (!notices.trusted) return false;
  if (notices.watch_of.count(dir)) return true;
  if (!notices_every_change(dir)) return false;
  const int wd =
      ::inotify_add_watch(notices.fd, dir.c_str(), kWatchedChanges | IN_ONLYDIR | IN_DONT_FOLLOW);
  if (wd < 0 || !notices.path_of.try_emplace(wd, dir).second) return false;
  notices.watch_of.emplace(dir, wd);
  return true;
#else
  (void)notices;
  (void)dir;
  return false;
#endif
}

// Watches the root and each directory below it down to `dir`, as `chain_of` walks them.
bool watch_chain(SourceDirs::Notices& notices, const std::string& dir, const std::string& root) {
  if (!text_under(dir, root)) return false;
  for (size_t end = root.size();; end = dir.find('/', end + 1)) {
    if (!watch_dir(notices, dir.substr(0, end))) return false;
    if (end >= dir.size()) return true;
  }
}

// Drops the listings of `dir` and of every directory below it, and the watches by those
// paths, which may lead to other directories now.
void forget_below(SourceDirs& known, const std::string& dir) {
  std::erase_if(known.by_path, [&](const auto& entry) { return text_under(entry.first, dir); });
  SourceDirs::Notices& notices = *known.notices;
  for (auto it = notices.watch_of.begin(); it != notices.watch_of.end();) {
    if (!text_under(it->first, dir)) {
      ++it;
      continue;
    }
#ifdef __linux__
    ::inotify_rm_watch(notices.fd, it->second);
#endif
    notices.path_of.erase(it->second);
    it = notices.watch_of.erase(it);
  }
}

#ifdef __linux__
// Takes in one notice: a directory whose entries changed is dropped, with what lies below the
// entry; one whose own status changed is dropped alone; one removed or moved, with all below.
// A change of an entry's own status (a file touched) leaves the directory as it was.
void take_notice(SourceDirs& known, const inotify_event& event) {
  SourceDirs::Notices& notices = *known.notices;
  auto watched = notices.path_of.find(event.wd);
  if (watched == notices.path_of.end()) return;
  const std::string dir = watched->second;
  if (event.len > 0) {
    if (!(event.mask & kEntryChanges)) return;
    known.by_path.erase(dir);
    forget_below(known, (dir == "/" ? "/" : dir + "/") + event.name);
  } else if (event.mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT | IN_IGNORED)) {
    forget_below(known, dir);
  } else {
    known.by_path.erase(dir);
  }
}
#endif

#ifdef __linux__
// The mount table's field as written, its blanks, tabs, line feeds and backslashes escaped in
// octal.
std::string unescaped_mount_field(std::string_view field) {
  std::string out;
  for (size_t at = 0; at < field.size(); ++at) {
    if (field[at] == '\\' && field.size() - at >= 4) {
      const std::string_view code = field.substr(at + 1, 3);
      if (std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '7'; })) {
        out += static_cast<char>((code[0] - '0') * 64 + (code[1] - '0') * 8 + (code[2] - '0'));
        at += 3;
        continue;
      }
    }
    out += field[at];
  }
  return out;
}

// The identifier and place of every mount at `root`, below it or above it, in table order;
// none when the table cannot be read.
std::optional<std::vector<std::pair<std::string, std::string>>> mounts_bearing_on(
    const std::string& root) {
  const int fd = ::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string table;
  char piece[16384];
  ssize_t got = 0;
  while ((got = ::read(fd, piece, sizeof piece)) > 0 || (got < 0 && errno == EINTR)) {
    if (got > 0) table.append(piece, static_cast<size_t>(got));
  }
  ::close(fd);
  if (got < 0) return std::nullopt;
  std::vector<std::pair<std::string, std::string>> out;
  common::for_each_line(table, [&](std::string_view line) {
    // Mount id, parent id, device, root within the file system, mount point, ...
    std::array<std::string_view, 5> fields;
    size_t at = 0;
    for (std::string_view& field : fields) {
      const size_t end = std::min(line.find(' ', at), line.size());
      field = line.substr(std::min(at, line.size()), end - std::min(at, line.size()));
      at = end + 1;
    }
    std::string point = unescaped_mount_field(fields[4]);
    if (text_under(point, root) || text_under(root, point)) {
      out.emplace_back(std::string(fields[0]), std::move(point));
    }
  });
  return out;
}
#endif

// Takes in the notices given since the last import, under `known.lock`: the mounts that bear
// on `root` first. A lost notice or a failed read leaves every listing to be checked by status.
void take_notices(SourceDirs& known, const std::string& root) {
#ifdef __linux__
  SourceDirs::Notices& notices = *known.notices;
  if (!notices.trusted) return;
  pollfd mounts{notices.mounts, POLLPRI, 0};
  const int polled = ::poll(&mounts, 1, 0);
  if (polled < 0) {
    notices.trusted = false;
    return;
  }
  if (polled > 0 || !notices.root_mounts) {
    auto now = mounts_bearing_on(root);
    if (!now) {
      notices.trusted = false;
      return;
    }
    if (notices.root_mounts && *now != *notices.root_mounts) forget_below(known, "/");
    notices.root_mounts = std::move(now);
  }
  alignas(inotify_event) char buffer[16384];
  while (true) {
    const ssize_t got = ::read(notices.fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && errno == EAGAIN) return;
    if (got <= 0) {
      notices.trusted = false;
      return;
    }
    for (ssize_t at = 0; at < got;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      if (event->mask & IN_Q_OVERFLOW) {
        notices.trusted = false;
        return;
      }
      take_notice(known, *event);
    }
  }
#else
  (void)known;
  (void)root;
#endif
}

// Lists `dir`, a canonical path under the canonical root, for the run's directories: none
// when it changed shortly before or while it was listed, or it is not the directory its path
// names.
std::shared_ptr<const SourceDirs::Listed> list_dir(const std::string& dir, const std::string& root,
                                                   std::string relative, StatMemo& memo,
                                                   SourceDirs& known) {
  timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  const int64_t listed_at = int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
  // Watched first: a change made before the watches is in the listing, one made after them
  // gives a notice.
  bool noticed = false;
  {
    std::lock_guard<std::mutex> hold(known.lock);
    noticed = watch_chain(*known.notices, dir, root);
  }
  std::optional<std::vector<SourceDirs::Listed::Step>> chain = chain_of(dir, root, memo);
  if (!chain) return nullptr;
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  DIR* stream = ::fdopendir(fd);
  if (!stream) {
    ::close(fd);
    return nullptr;
  }
  auto out = std::make_shared<SourceDirs::Listed>();
  struct stat before {};
  bool ok = ::fstat(fd, &before) == 0 &&
            static_cast<uint64_t>(before.st_dev) == chain->back().dev &&
            static_cast<uint64_t>(before.st_ino) == chain->back().ino &&
            ctime_ns(before) < listed_at - kSettledNs;
  std::vector<std::string> plain;
  while (ok) {
    errno = 0;
    const dirent* entry = ::readdir(stream);
    if (!entry) {
      ok = errno == 0;
      break;
    }
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    bool link = entry->d_type == DT_LNK;
    if (entry->d_type == DT_UNKNOWN) {
      struct stat st {};
      link = ::fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISLNK(st.st_mode);
    }
    if (!link) plain.emplace_back(name);
  }
  struct stat after {};
  ok = ok && ::fstat(fd, &after) == 0 && ctime_ns(after) == ctime_ns(before);
  ::closedir(stream);
  if (!ok) return nullptr;
  out->plain = NameTable(std::move(plain));
  out->relative = std::move(relative);
  out->chain = std::move(*chain);
  out->ctime_ns = ctime_ns(before);
  out->noticed = noticed;
  return out;
}

// What the run's directories know of `parent`, when it still holds.
std::shared_ptr<const SourceDirs::Listed> known_dir(std::string_view parent,
                                                    const std::string& root, SourceDirs* known,
                                                    StatMemo& memo) {
  if (!known) return nullptr;
  std::shared_ptr<const SourceDirs::Listed> listed;
  bool trusted = false;
  {
    std::lock_guard<std::mutex> hold(known->lock);
    auto found = known->by_path.find(parent);
    if (found == known->by_path.end()) return nullptr;
    listed = found->second;
    trusted = known->notices->trusted;
  }
  return still_holds(*listed, root, memo, trusted) ? listed : nullptr;
}

void resolve_dir(ResolvedDir& dir, std::string_view parent, const stdfs::path& canonical_root,
                 ResolvedDirs& dirs, SourceDirs* known, StatMemo& memo) {
  const std::string& root = canonical_root.native();
  // A known directory's canonical path is its text, made a path only for a source that needs
  // it (`resolve_source`).
  if (std::shared_ptr<const SourceDirs::Listed> listed = known_dir(parent, root, known, memo)) {
    dir.under_root = true;
    dir.relative = listed->relative;
    dir.listed = std::move(listed);
    return;
  }
  std::error_code ec;
  stdfs::path canonical = stdfs::canonical(stdfs::path(std::string(parent)), ec);
  if (ec) return;
  if (lies_under(canonical, canonical_root)) {
    dir.under_root = true;
    stdfs::path relative = canonical.lexically_relative(canonical_root);
    if (relative != ".") dir.relative = relative.native();
    // A directory reached by its own canonical path is listed for the imports after this one.
    if (known && canonical.native() == parent && text_under(parent, root)) {
      dir.listed = list_dir(canonical.native(), root, dir.relative, memo, *known);
      if (dir.listed) {
        std::lock_guard<std::mutex> hold(known->lock);
        known->by_path.insert_or_assign(canonical.native(), dir.listed);
      }
    }
    if (!dir.listed && dirs.open.fetch_add(1) < ResolvedDirs::kOpenMax) {
      dir.fd = ::open(canonical.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    }
  }
  dir.canonical = std::move(canonical);
}

// `stdfs::canonical` of a source: a file that is no symbolic link, in a directory that
// resolves, is that directory's resolved path joined with the file name; everything else
// (links, missing files, odd names) is left to `stdfs::canonical` and its error.
stdfs::path resolve_source(const stdfs::path& source, const stdfs::path& name,
                           const ResolvedDir* dir, std::error_code& ec) {
  if (!dir || !(dir->canonical || dir->listed)) return stdfs::canonical(source, ec);
  stdfs::path resolved =
      (dir->canonical ? *dir->canonical : stdfs::path(dir->listed->chain.back().path)) / name;
  struct stat st {};
  if (::lstat(resolved.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) {
    return stdfs::canonical(source, ec);
  }
  ec.clear();
  return resolved;
}

// The path relative to the canonical root that `resolve_source` gives a source that is no
// symbolic link, in a directory under the root: looked up by name in the directory's entries
// or its open descriptor, without walking the path again or making it. Nothing for every
// other source.
std::optional<std::string> relative_in_root_dir(const std::string& name, const ResolvedDir* dir) {
  if (!dir || !dir->under_root) return std::nullopt;
  if (dir->listed) {
    if (!dir->listed->plain.contains(name)) return std::nullopt;
  } else {
    struct stat st {};
    if (dir->fd < 0 || ::fstatat(dir->fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        S_ISLNK(st.st_mode)) {
      return std::nullopt;
    }
  }
  return dir->relative.empty() ? name : dir->relative + "/" + name;
}

// Whether `text` is one or more components joined by single "/", none of them "." or "..",
// and holds no NUL: `stdfs::path` then splits it exactly at its separators.
bool plain_components(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return false;
  for (size_t at = 0;;) {
    const size_t end = text.find('/', at);
    std::string_view part = text.substr(at, end == std::string_view::npos ? end : end - at);
    if (part.empty() || part == "." || part == "..") return false;
    if (end == std::string_view::npos) return true;
    at = end + 1;
  }
}

// The root and working directory of an import as plain absolute texts, to place most sources
// by their text alone: building a `stdfs::path` of each source and of its parts costs more
// than looking the file up.
struct PlainBase {
  std::optional<std::string> root;
  std::optional<std::string> cwd;

  static std::optional<std::string> plain(const stdfs::path& path) {
    const std::string& text = path.native();
    if (!text.starts_with('/') || !plain_components(std::string_view(text).substr(1))) {
      return std::nullopt;
    }
    return text;
  }

  explicit PlainBase(const common::AdapterRequest& request)
      : root(plain(request.root)), cwd(plain(request.cwd)) {}

  // `adapters::builtins::source_path` of `path` when both are plain, else nothing; with the
  // answer of `lies_under` it and the root.
  std::optional<std::string> source(std::string_view path, bool& under_root) const {
    if (!root || path.starts_with("/workspace/")) return std::nullopt;
    std::string out;
    if (path.starts_with('/')) {
      if (!plain_components(path.substr(1))) return std::nullopt;
      out = path;
    } else {
      if (!cwd || !plain_components(path)) return std::nullopt;
      out.reserve(cwd->size() + 1 + path.size());
      out.append(*cwd).append(1, '/').append(path);
    }
    under_root = out.size() == root->size() ? out == *root
                                            : out.size() > root->size() && out.starts_with(*root) &&
                                                  out[root->size()] == '/';
    return out;
  }
};

}  // namespace

bool is_run_variable(std::string_view key) {
  return key == "TOLVEX_TEST_RUN_ID" || key == "TOLVEX_TEST_RUN_DIR" ||
         key == "TOLVEX_TEST_REPORT_DIR" || key == "TOLVEX_TEST_COMPOSE_PROJECT";
}

EnvText parse_env_text(std::string_view text) {
  EnvText out;
  std::vector<std::string>& warnings = out.warnings;
  for (std::string_view raw : split_lines(text)) {
    std::string_view line = trim(raw);
    if (line.empty() || line.front() == '#') continue;
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string key(trim(line.substr(0, eq)));
    std::string value(trim(line.substr(eq + 1)));
    if (key.empty()) continue;
    if (key.find('\0') != std::string::npos || value.find('\0') != std::string::npos) continue;
    if (is_run_variable(key) || key == "TOLVEX_TEST_PHASE") {
      // The run's own names steer its directories and which Compose project teardown removes;
      // the phase is the loop's, and each request carries the phase it runs.
      warnings.push_back(fmt::format(".env.test may not set {}; line skipped", key));
      continue;
    }
    out.values.emplace_back(std::move(key), std::move(value));
  }
  return out;
}

std::vector<std::string> apply_env_text(std::string_view text) {
  EnvText parsed = parse_env_text(text);
  for (const auto& [key, value] : parsed.values) common::env::set(key, value);
  return std::move(parsed.warnings);
}

namespace {

// The ".env.test" that applies to a project, if any.
std::optional<stdfs::path> env_file_of(const stdfs::path& root, std::string_view project) {
  stdfs::path file = root / ".env.test";
  if (common::fs::is_file(file)) return file;
  file = root / stdfs::path(std::string(project)) / ".env.test";
  if (common::fs::is_file(file)) return file;
  return std::nullopt;
}

}  // namespace

std::vector<std::string> apply_env_file(const stdfs::path& root, std::string_view project) {
  std::optional<stdfs::path> found = env_file_of(root, project);
  if (!found) return {};
  const stdfs::path& file = *found;
  std::string text;
  try {
    text = common::fs::read_utf8(file);
  } catch (const std::exception&) {
    return {};  // an unreadable settings file is passed over
  }
  std::vector<std::string> warnings = apply_env_text(text);
  for (std::string& warning : warnings) {
    warning = fmt::format("{}: {}", common::fs::path_text(file), warning);
  }
  return warnings;
}

std::vector<std::string> summed_warnings(std::vector<std::string> warnings, std::string_view what) {
  if (warnings.size() <= MAX_WARNINGS_OF_A_KIND) return warnings;
  const size_t more = warnings.size() - MAX_WARNINGS_OF_A_KIND;
  warnings.resize(MAX_WARNINGS_OF_A_KIND);
  warnings.push_back(fmt::format("{} more {}", more, what));
  return warnings;
}

bool has_url_password(std::string_view value) {
  for (size_t at = value.find("://"); at != std::string_view::npos;
       at = value.find("://", at + 3)) {
    // The authority runs to the first "/", "?" or "#"; a password is what follows the ":"
    // of its user part, before the last "@".
    std::string_view rest = value.substr(at + 3);
    std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    size_t user_end = authority.rfind('@');
    if (user_end == std::string_view::npos) continue;
    if (authority.substr(0, user_end).find(':') != std::string_view::npos) return true;
  }
  return false;
}

FailureSummary failure_summary(const common::AdapterResponse& response, bool strict,
                               const stdfs::path& log) {
  auto first_with = [&](common::TestStatus status) -> std::optional<FailureSummary> {
    size_t count = 0;
    const common::TestResult* first = nullptr;
    for (const common::TestResult& test : response.tests) {
      if (test.status != status) continue;
      if (!first) first = &test;
      ++count;
    }
    if (!first) return std::nullopt;
    std::string counted =
        fmt::format("{} of {} tests {}", count, response.tests.size(),
                    status == common::TestStatus::Failed ? "failed" : "skipped under --strict");
    // An adapter that counted the same tests goes on to say how its runner ended and which
    // log to read: that rest is kept. Some say "all M tests failed" when none passed.
    std::vector<std::string> forms = {counted};
    if (status == common::TestStatus::Failed && count == response.tests.size()) {
      forms.push_back(fmt::format("all {} tests failed", count));
    }
    FailureSummary out;
    std::string rest;
    for (size_t i = 0; i < response.diagnostics.size() && !out.cause; ++i) {
      for (const std::string& form : forms) {
        if (!response.diagnostics[i].starts_with(form + ";")) continue;
        rest = response.diagnostics[i].substr(form.size());
        out.cause = i;
        break;
      }
    }
    out.line = fmt::format("{} (first: {}){}", counted, first->name, rest);
    return out;
  };
  if (auto failed = first_with(common::TestStatus::Failed)) return *failed;
  if (strict) {
    if (auto skipped = first_with(common::TestStatus::Skipped)) return *skipped;
  }
  for (size_t i = 0; i < response.diagnostics.size(); ++i) {
    const std::string& diagnostic = response.diagnostics[i];
    if (!diagnostic.empty() && !adapters::process::is_leftover_warning(diagnostic)) {
      return {diagnostic, i};
    }
  }
  return {fmt::format("the adapter reported a failure without a cause; see {}",
                      common::fs::path_text(log)),
          std::nullopt};
}

std::map<std::string, std::string> request_env() {
  std::map<std::string, std::string> out;
  for (auto& [name, value] : common::env::all()) {
    if (name.rfind("TOLVEX_TEST_", 0) != 0) continue;
    // request.json is kept with the report: nothing that looks like a credential goes in.
    bool secret = has_url_password(value);
    for (std::string_view word :
         {"AUTH", "TOKEN", "SECRET", "PASSWORD", "PASSWD", "CREDENTIAL", "PRIVATE", "KEY"}) {
      secret = secret || name.find(word) != std::string::npos;
    }
    if (secret) continue;
    if (!common::fs::is_valid_utf8(name) || !common::fs::is_valid_utf8(value)) continue;
    out.emplace(name, value);
  }
  return out;
}

namespace {

using SourceFates = decltype(CoverageRead::fates);

// Where one "SF:" path of an import points: under the root or not, and for one under it, the
// source (as its text when it is plain, which is cheaper than a path), its file name and its
// directory's text (none for a name without one).
struct PlacedSource {
  bool under_root = false;
  std::optional<std::string> plain;
  stdfs::path source;
  std::string file;
  std::optional<std::string> parent;
};

PlacedSource place_source(const common::AdapterRequest& request, const PlainBase& base,
                          std::string_view path) {
  PlacedSource placed;
  bool under_root = false;
  placed.plain = base.source(path, under_root);
  if (placed.plain) {
    if (!under_root) return placed;
    // Its last component is its file name; what comes before it (or "/"), its parent.
    const size_t slash = placed.plain->rfind('/');
    placed.file = placed.plain->substr(slash + 1);
    placed.parent = placed.plain->substr(0, std::max<size_t>(slash, 1));
  } else {
    placed.source = adapters::builtins::source_path(request, path);
    if (!lies_under(placed.source, request.root)) return placed;
    placed.file = placed.source.filename().native();
    const std::string& name = placed.file;
    if (placed.source.has_parent_path() && !name.empty() && name != "." && name != "..") {
      placed.parent = placed.source.parent_path().native();
    }
  }
  placed.under_root = true;
  return placed;
}

SourceFate fate_of(PlacedSource& placed, const ResolvedDir* dir,
                   const stdfs::path& canonical_root) {
  SourceFate fate;
  if (!placed.under_root) return fate;
  // A source in a directory under the root, as most are, takes its line from the directory.
  if (std::optional<std::string> relative = relative_in_root_dir(placed.file, dir)) {
    fate.kept = true;
    fate.line = "SF:" + common::fs::utf8_lossy(*relative) + "\n";
    return fate;
  }
  stdfs::path source = placed.plain ? stdfs::path(std::move(*placed.plain)) : placed.source;
  const stdfs::path name = std::move(placed.file);
  std::error_code ec;
  stdfs::path canonical = resolve_source(source, name, dir, ec);
  if (ec) {
    // A source gone by now (generated, removed by a later step) loses its own record only;
    // the package keeps the rest of its coverage.
    fate.warning = fmt::format("coverage source {} dropped: {}", common::fs::path_text(source),
                               common::os_error_text(ec));
    return fate;
  }
  if (!lies_under(canonical, canonical_root)) {
    fate.outside = common::fs::path_text(canonical);
    return fate;
  }
  fate.kept = true;
  fate.line = "SF:" + common::fs::path_text(canonical.lexically_relative(canonical_root)) + "\n";
  return fate;
}

// One pass of the import over coverage text: the kept lines go straight to the strict reader,
// as it would read them joined into one text, each followed by "\n", with every source
// rewritten relative to the root. Its first error is held, to be raised only after the checks
// that come before reading: every file read, some line measured, the joined text UTF-8.
// Every source the texts name is looked up in `fates`, resolved when the texts were read.
struct ImportPass {
  const common::AdapterRequest& request;
  const stdfs::path& canonical_root;
  const SourceFates& fates;
  std::vector<std::string> warnings;
  bool measured = false;
  bool valid_utf8 = true;
  adapters::lcov::Records records;
  adapters::lcov::LineReader reader{records};
  std::exception_ptr read_error;

  ImportPass(const common::AdapterRequest& r, const stdfs::path& root, const SourceFates& f)
      : request(r), canonical_root(root), fates(f) {}

  void take(std::string_view line) {
    if (read_error) return;
    try {
      reader.take(line);
    } catch (const std::exception&) {
      read_error = std::current_exception();
    }
  }

  // The lines of one file's text; `content_utf8` when the text is known to be valid.
  void text(std::string_view content, bool content_utf8) {
    bool keep = true;
    size_t at = 0;
    while (at < content.size()) {
      // A plain "DA:" line of a kept record (ASCII, so valid) goes to the reader on its short
      // way; a line it fails on is taken again below, and then passed over after the error.
      if (keep && !read_error) {
        try {
          if (std::optional<size_t> next = reader.take_plain_line_data(content, at)) {
            measured = true;
            at = *next;
            continue;
          }
        } catch (const std::exception&) {
          read_error = std::current_exception();
        }
      }
      std::string_view line = common::next_line(content, at);
      if (line.rfind("SF:", 0) == 0) {
        keep = source(line.substr(3));
        continue;
      }
      if (!keep) continue;
      if (line.rfind("DA:", 0) == 0) measured = true;
      if (!content_utf8) valid_utf8 = valid_utf8 && common::fs::is_valid_utf8(line);
      // Followed by "\n", a carriage return at the end belongs to the line end.
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      take(line);
    }
  }

  // A source record's path: whether the record is kept, its "SF:" line taken when it is.
  bool source(std::string_view path) {
    auto found = fates.find(path);
    if (found == fates.end()) throw std::out_of_range("coverage source not resolved");
    const SourceFate& fate = found->second;
    if (!fate.kept) {
      if (!fate.warning.empty()) warnings.push_back(fate.warning);
      if (!fate.outside.empty()) {
        spdlog::debug("excluding coverage outside selected workspace source={}", fate.outside);
      }
      return false;
    }
    valid_utf8 = valid_utf8 && common::fs::is_valid_utf8(fate.line);
    common::for_each_line(fate.line, [&](std::string_view l) { take(l); });
    return true;
  }
};

// Bytes of text in one part of a large import: parts are read on all cores, and each part's
// text is handed back soon after it is read.
constexpr size_t kImportPartBytes = size_t{1} << 20;

// The most memory of an import's text kept for the next one's read instead of handed back.
constexpr size_t kSpareTextBytes = size_t{8} << 20;

// Hands the whole pages inside `text` back to the system, which reads them as zeros from then
// on: done only with text that is dropped unread afterwards.
void release_pages(std::string_view text) {
  const auto page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto at = reinterpret_cast<uintptr_t>(text.data());
  const uintptr_t begin = (at + page - 1) & ~(page - 1);
  const uintptr_t end = (at + text.size()) & ~(page - 1);
  if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_DONTNEED);
}

// The parts of a text being read, handed back in order as far as every part up to them has
// read cleanly: a part that did not is read again, with what follows it, by one reader.
// Without `release`, the parts are only counted: the text's memory is kept for another read.
class ReleasedParts {
 public:
  ReleasedParts(const std::vector<std::string_view>& texts, bool release)
      : texts_(texts), release_(release), state_(texts.size(), kPending) {}

  void done(size_t i, bool clean) {
    if (!release_) return;
    std::lock_guard<std::mutex> hold(lock_);
    state_[i] = clean ? kClean : kFailed;
    while (next_ < state_.size() && state_[next_] == kClean) release_pages(texts_[next_++]);
  }

 private:
  static constexpr char kPending = 0, kClean = 1, kFailed = 2;
  const std::vector<std::string_view>& texts_;
  const bool release_;
  std::mutex lock_;
  std::vector<char> state_;
  size_t next_ = 0;
};

// Takes a part's warnings and what it found of the text into `pass`.
void take_findings(ImportPass& pass, ImportPass& part) {
  pass.warnings.insert(pass.warnings.end(), std::make_move_iterator(part.warnings.begin()),
                       std::make_move_iterator(part.warnings.end()));
  pass.measured = pass.measured || part.measured;
  pass.valid_utf8 = pass.valid_utf8 && part.valid_utf8;
}

// Imports one large, valid text in parts on several threads, each part with its own reader,
// and adds their records to `pass` in order, as one reader reading the text would. The text of
// the parts read is handed back as they are done, so that a large text is not held whole beside
// its records: the caller drops it afterwards. Gives how much of the text was taken: all of it,
// or the parts before the first one that did not read cleanly (a malformed line, a record left
// open at its end), whose text and what follows are left to one reader, which then fails as it
// would on the whole text; none when `pass` does not stand where a part can start.
size_t import_in_parts(ImportPass& pass, std::string_view content, bool release) {
  if (pass.read_error || pass.reader.open()) return 0;
  std::vector<std::string_view> texts = adapters::lcov::source_parts(content, kImportPartBytes);
  if (texts.size() <= 1) return 0;
  std::vector<std::unique_ptr<ImportPass>> parts(texts.size());
  ReleasedParts released(texts, release);
  common::parallel::in_parallel(parts.size(), [&](size_t i) {
    parts[i] = std::make_unique<ImportPass>(pass.request, pass.canonical_root, pass.fates);
    parts[i]->text(texts[i], true);
    released.done(i, !parts[i]->read_error && !parts[i]->reader.open());
  });
  size_t clean = 0;
  while (clean < parts.size() && !parts[clean]->read_error && !parts[clean]->reader.open()) {
    ++clean;
  }
  for (size_t i = 0; i < clean; ++i) {
    try {
      adapters::lcov::add(pass.records, std::move(parts[i]->records));
    } catch (const std::exception&) {
      // One reader would have failed on the same sum, in this part, with the same error; past
      // its first error a reader only looks for measured lines, valid text and dropped sources,
      // which every part has done for its own text.
      pass.read_error = std::current_exception();
      for (auto& part : parts) take_findings(pass, *part);
      return content.size();
    }
    take_findings(pass, *parts[i]);
  }
  if (clean == parts.size()) return content.size();
  return static_cast<size_t>(texts[clean].data() - content.data());
}

}  // namespace

namespace {

// The path of every "SF:" line of `text`, in order, as `common::for_each_line` gives the lines:
// a line starts the text or follows a line feed. A large text is searched on all cores, in the
// parts the LCOV reader splits it into, each of which starts a line.
std::vector<std::string_view> source_paths(std::string_view text) {
  std::vector<std::string_view> parts = adapters::lcov::source_parts(text);
  std::vector<std::vector<std::string_view>> found(parts.size());
  common::parallel::in_parallel(parts.size(), [&](size_t i) {
    std::string_view part = parts[i];
    auto take = [&](size_t at) { found[i].push_back(common::next_line(part, at).substr(3)); };
    if (part.starts_with("SF:")) take(0);
    // An "S" is rare in LCOV text but for the "SF:" lines: memchr skips to each one, where a
    // search for the whole "\nSF:" or for every line end stops far more often.
    for (size_t from = 1; from < part.size();) {
      const void* hit = std::memchr(part.data() + from, 'S', part.size() - from);
      if (!hit) break;
      const size_t at = static_cast<size_t>(static_cast<const char*>(hit) - part.data());
      from = at + 1;
      if (part[at - 1] == '\n' && part.compare(at, 3, "SF:") == 0) take(at);
    }
  });
  std::vector<std::string_view> out;
  for (auto& share : found) out.insert(out.end(), share.begin(), share.end());
  return out;
}

// A source path of an import as its text, and where that lies in the import's texts.
struct NamedPath {
  std::string_view path;
  size_t text = 0;
};

// The parent and file name of a path that `PlainBase::source` takes as it is (absolute, plain),
// when it lies under the root; none otherwise.
std::optional<std::pair<std::string_view, std::string_view>> plain_in_root(
    const PlainBase& base, std::string_view path) {
  if (!base.root || !path.starts_with('/') || path.starts_with("/workspace/") ||
      !plain_components(path.substr(1)) || !text_under(path, *base.root)) {
    return std::nullopt;
  }
  const size_t slash = path.rfind('/');
  return std::pair{path.substr(0, std::max<size_t>(slash, 1)), path.substr(slash + 1)};
}

// What becomes of each of `paths`, as far as the file system tells it now: each source's
// directory is resolved once (with what `known` holds of it); a source that its directory's
// entries show to be a plain file is left unsettled, its line to be made by `settle_sources`,
// and every other source's fate is found now.
void observe_sources(const common::AdapterRequest& request, const std::vector<NamedPath>& paths,
                     CoverageRead& read, SourceDirs* known) {
  const PlainBase base(request);
  const stdfs::path& canonical_root = read.canonical_root;
  constexpr size_t kNoDir = SIZE_MAX;
  std::vector<size_t> dir_of(paths.size(), kNoDir);
  std::vector<std::string_view> names(paths.size());
  // Only the sources that are not plain paths under the root are placed as paths.
  std::vector<std::unique_ptr<PlacedSource>> placed(paths.size());
  std::vector<std::string_view> parents;
  std::unordered_map<std::string_view, size_t> index;
  for (size_t i = 0; i < paths.size(); ++i) {
    std::string_view parent;
    if (auto plain = plain_in_root(base, paths[i].path)) {
      std::tie(parent, names[i]) = *plain;
    } else {
      placed[i] = std::make_unique<PlacedSource>(place_source(request, base, paths[i].path));
      if (!placed[i]->parent) continue;
      parent = *placed[i]->parent;
      names[i] = placed[i]->file;
    }
    auto [at, made] = index.try_emplace(parent, parents.size());
    if (made) parents.push_back(parent);
    dir_of[i] = at->second;
  }
  if (known) {
    std::lock_guard<std::mutex> hold(known->lock);
    take_notices(*known, canonical_root.native());
  }
  ResolvedDirs dirs(parents.size());
  StatMemo memo(canonical_root.native());
  read.unsettled_dirs.resize(parents.size());
  for (size_t k = 0; k < parents.size(); ++k) {
    resolve_dir(dirs.dirs[k], parents[k], canonical_root, dirs, known, memo);
    if (dirs.dirs[k].listed) read.unsettled_dirs[k] = dirs.dirs[k].relative;
  }
  read.unsettled.resize(paths.size());
  for (size_t i = 0; i < paths.size(); ++i) {
    CoverageRead::Unsettled& source = read.unsettled[i];
    const std::string& text = read.texts[paths[i].text].text;
    source.text = paths[i].text;
    source.at = static_cast<size_t>(paths[i].path.data() - text.data());
    source.size = paths[i].path.size();
    const ResolvedDir* dir = dir_of[i] == kNoDir ? nullptr : &dirs.dirs[dir_of[i]];
    if (dir && dir->listed && dir->listed->plain.contains(names[i])) {
      source.dir = dir_of[i];
      continue;
    }
    if (!placed[i]) {
      placed[i] = std::make_unique<PlacedSource>(place_source(request, base, paths[i].path));
    }
    source.fate = read.found_fates.size();
    read.found_fates.push_back(fate_of(*placed[i], dir, canonical_root));
  }
}

// Makes the fates of the sources `observe_sources` left, in the order first named.
void settle_sources(CoverageRead& read) {
  if (read.unsettled.empty()) return;
  auto path_of = [&](const CoverageRead::Unsettled& source) {
    return std::string_view(read.texts[source.text].text).substr(source.at, source.size);
  };
  std::vector<SourceFate> fates(read.unsettled.size());
  common::parallel::in_parallel(read.unsettled.size(), [&](size_t i) {
    const CoverageRead::Unsettled& source = read.unsettled[i];
    if (source.dir == SIZE_MAX) {
      fates[i] = std::move(read.found_fates[source.fate]);
      return;
    }
    const std::string_view path = path_of(source);
    const std::string_view name = path.substr(path.rfind('/') + 1);
    const std::string& dir = read.unsettled_dirs[source.dir];
    fates[i].kept = true;
    fates[i].line = dir.empty() ? fmt::format("SF:{}\n", common::fs::utf8_lossy(name))
                                : fmt::format("SF:{}/{}\n", common::fs::utf8_lossy(dir),
                                              common::fs::utf8_lossy(name));
  });
  read.fates.reserve(read.unsettled.size());
  read.named.reserve(read.unsettled.size());
  for (size_t i = 0; i < read.unsettled.size(); ++i) {
    read.named.push_back(
        &*read.fates.emplace(std::string(path_of(read.unsettled[i])), std::move(fates[i])).first);
  }
  read.unsettled.clear();
  read.unsettled_dirs.clear();
  read.found_fates.clear();
}

}  // namespace

CoverageRead::CoverageRead(const CoverageRead& other)
    : canonical_root(other.canonical_root),
      texts(other.texts),
      identities(other.identities),
      fates(other.fates),
      unsettled(other.unsettled),
      unsettled_dirs(other.unsettled_dirs),
      found_fates(other.found_fates) {
  named.reserve(other.named.size());
  for (const auto* entry : other.named) named.push_back(&*fates.find(entry->first));
}

CoverageRead& CoverageRead::operator=(const CoverageRead& other) {
  if (this != &other) *this = CoverageRead(other);
  return *this;
}

CoverageRead read_coverage_for_import(const common::AdapterRequest& request,
                                      const std::vector<stdfs::path>& coverage,
                                      adapters::CoverageTexts* texts, SourceDirs* dirs) {
  CoverageRead read;
  read_coverage_for_import(request, coverage, texts, read, dirs);
  return read;
}

void read_coverage_for_import(const common::AdapterRequest& request,
                              const std::vector<stdfs::path>& coverage,
                              adapters::CoverageTexts* texts, CoverageRead& read,
                              SourceDirs* dirs) {
  read.canonical_root = canonical_or_self(request.root);
  // A file that validation read is taken as it read it, not read a second time.
  for (const stdfs::path& file : coverage) {
    if (texts) {
      if (auto known = texts->files.find(file); known != texts->files.end()) {
        read.texts.push_back({std::move(known->second.text), true, false});
        read.identities.push_back(known->second.identity);
        texts->files.erase(known);
        continue;
      }
    }
    read.texts.push_back({common::with_context(fmt::format("read {}", common::fs::path_text(file)),
                                               [&] { return read_coverage_file(file); }),
                          false, false});
    // Text that validation did not read may read otherwise for the phases page than for the
    // import: the page reads such a file itself.
    read.identities.push_back(std::nullopt);
  }
  // Every source is judged now, while the files are as the adapter left them, each once; only
  // the lines of those its directory shows to be plain files are left to be made later.
  std::vector<NamedPath> paths;
  std::unordered_set<std::string_view> met;
  for (size_t t = 0; t < read.texts.size(); ++t) {
    for (std::string_view path : source_paths(read.texts[t].text)) {
      if (met.insert(path).second) paths.push_back({path, t});
    }
  }
  observe_sources(request, paths, read, dirs);
}

// What the phases page's own reading of an import's files gives, taken from the import's
// records: every source the files name, in byte order, with the marks of its record when the
// import kept it. On text that validation checked, the page and the strict reader read the
// same line records with the same numbers: each lies in a source record, none at line zero.
// The page keeps one source per path as the files write it, so every kept source needs a
// record of its own.
std::optional<report::adapter_view::ImportedCoverage> imported_for_page(
    const common::AdapterRequest& request, const CoverageRead& read,
    const adapters::lcov::Records& records) {
  report::adapter_view::ImportedCoverage out;
  for (const std::optional<common::fs::FileIdentity>& identity : read.identities) {
    if (!identity) return std::nullopt;
    out.files.push_back(*identity);
  }
  // The files mostly name their sources in byte order already.
  std::vector<const std::pair<const std::string, SourceFate>*> fates = read.named;
  auto by_path = [](const auto* a, const auto* b) { return a->first < b->first; };
  if (!std::is_sorted(fates.begin(), fates.end(), by_path)) {
    std::sort(fates.begin(), fates.end(), by_path);
  }
  // Each source is looked up and marked on its own, on all cores: this runs on the loop's
  // finishing thread, once for every source of every run.
  out.sources.resize(fates.size());
  std::vector<const adapters::lcov::Record*> found(fates.size(), nullptr);
  std::atomic<bool> unmatched{false};
  common::parallel::in_parallel(fates.size(), [&](size_t i) {
    const auto& [path, fate] = *fates[i];
    report::adapter_view::ImportedSource& source = out.sources[i];
    source.path = path;
    if (!fate.kept) {
      source.host = adapters::builtins::source_path_text(request, path);
      source.outside = !fate.outside.empty();
      return;
    }
    // The reader keys the record by the kept line's path without the carriage returns at its
    // end.
    std::string_view key = fate.line;
    const bool one_line = key.starts_with("SF:") && key.ends_with('\n') &&
                          key.substr(3, key.size() - 4).find('\n') == std::string_view::npos;
    if (!one_line) {
      unmatched = true;
      return;
    }
    key = key.substr(3, key.size() - 4);
    while (!key.empty() && key.back() == '\r') key.remove_suffix(1);
    auto record = records.find(key);
    if (record == records.end()) {
      unmatched = true;
      return;
    }
    found[i] = &record->second;
    const adapters::lcov::LineCounts& lines = record->second.lines;
    source.marks = report::line_marks::marks_of({lines.begin(), lines.end()});
  });
  if (unmatched.load()) return std::nullopt;
  // Every record is named by exactly one kept source.
  std::erase(found, nullptr);
  std::sort(found.begin(), found.end());
  if (std::adjacent_find(found.begin(), found.end()) != found.end() ||
      found.size() != records.size()) {
    return std::nullopt;
  }
  return out;
}

ImportedText import_text(const common::AdapterRequest& request, CoverageRead& read,
                         const stdfs::path& target) {
  settle_sources(read);
  ImportPass pass(request, read.canonical_root, read.fates);
  for (CoverageRead::Text& text : read.texts) {
    // The first text's memory, when it is not large, is kept whole for the next import's read.
    const bool spare = &text == &read.texts.front() && text.text.capacity() <= kSpareTextBytes;
    // Lines of valid text are valid; of other text, each kept line is checked.
    const bool content_utf8 = text.valid_utf8 || common::fs::is_valid_utf8(text.text);
    const size_t taken = content_utf8 ? import_in_parts(pass, text.text, !spare) : 0;
    if (taken < text.text.size()) {
      pass.text(std::string_view(text.text).substr(taken), content_utf8);
    }
    // Its records are taken: the text is let go before the next file's, so that one file's
    // text at a time is held beside the records.
    if (spare) {
      text.text.clear();
    } else {
      std::string().swap(text.text);
    }
  }
  if (!pass.measured) throw common::Error("no measured source lines inside selected workspace");
  common::with_context(fmt::format("read coverage {}", common::fs::path_text(target)), [&] {
    if (!pass.valid_utf8) throw common::Error("stream did not contain valid UTF-8");
  });
  if (pass.read_error) std::rethrow_exception(pass.read_error);
  pass.reader.finish(target);
  // The records are written once; the file is never read back.
  ImportedText out;
  out.reads_back = adapters::lcov::reads_back(pass.records);
  out.records = std::move(pass.records);
  out.warnings = summed_warnings(std::move(pass.warnings), "coverage sources dropped");
  return out;
}

void write_import(const stdfs::path& target, const adapters::lcov::Records& records) {
  common::with_context(fmt::format("write {}", common::fs::path_text(target)), [&] {
    if (target.has_parent_path()) common::fs::create_dirs(target.parent_path());
    common::fs::ReplacedFile file(target);
    adapters::lcov::write_to(records, file);
    file.commit();
  });
}

std::vector<std::string> import_coverage(
    const common::AdapterRequest& request, CoverageRead read, const stdfs::path& target,
    std::string* written, std::optional<adapters::lcov::Records>* held,
    std::optional<report::adapter_view::ImportedCoverage>* page) {
  ImportedText made = import_text(request, read, target);
  write_import(target, made.records);
  if (page) *page = imported_for_page(request, read, made.records);
  if (written) *written = adapters::lcov::write(made.records);
  if (held) {
    held->reset();
    if (made.reads_back) *held = std::move(made.records);
  }
  return std::move(made.warnings);
}

namespace {

// What every stage of one root's phase loop reads.
struct LoopInputs {
  const std::vector<ProjectGroup>& groups;
  const PhaseLoopSettings& settings;
  const RunDir& run_dir;
  const core::VemTarConfig& config;
  PreflightPlan& preflight;
  RunLcov* lcov = nullptr;
  // What the imports know of their sources' directories, from one import to the next.
  SourceDirs* source_dirs = nullptr;
};

// The cargo packages of a phase that may share one step: those with the same settings file
// and test arguments. One adapter run answers them all, when the first of them is reached; the
// step keeps its files in the targets directory of the first one's project.
struct CargoShared {
  std::vector<std::pair<const ProjectGroup*, const WorkspaceMember*>> members;
  stdfs::path dir;
  bool ran = false;
};
using CargoSharedKey = std::pair<std::string, std::vector<std::string>>;

// What one phase carries from package to package.
struct PhaseState {
  TestKind kind = TestKind::Unit;
  std::string phase;
  std::set<std::string> booted;
  bool auth_done = false;
  std::map<CargoSharedKey, CargoShared> cargo_shared;
};

// What the loop carries from phase to phase.
struct LoopState {
  // A refused line of a settings file is read again in every phase; it is told once.
  std::set<std::string> env_warnings_told;
  bool scopes_booted = false;
  // `PhaseLoopSettings::tests_over` was called.
  bool tests_over = false;
};

// A package's run as planned before its scopes boot: its runner, its adapter and its request.
struct PackagePlan {
  const core::ExternalRunner* runner = nullptr;
  std::string adapter;
  bool cargo = false;
  common::AdapterRequest request;
};

bool selected(const PhaseLoopSettings& settings, TestKind kind) {
  const std::string phase(to_string(kind));
  return settings.kinds.empty() ||
         std::find(settings.kinds.begin(), settings.kinds.end(), phase) != settings.kinds.end();
}

// Whether no later phase of the loop runs a package of these kinds.
bool last_phase_of(const PhaseLoopSettings& settings, const std::vector<std::string>& kinds,
                   TestKind kind) {
  auto later = std::find(kAllTestKinds.begin(), kAllTestKinds.end(), kind);
  return std::none_of(later + 1, kAllTestKinds.end(), [&](TestKind next) {
    return selected(settings, next) && has_kind(kinds, next);
  });
}

std::optional<CargoSharedKey> cargo_shared_key(const LoopInputs& in, TestKind kind,
                                               const ProjectGroup& group,
                                               const WorkspaceMember& member) {
  std::optional<CargoSharedKey> key;
  if (auto args = shared_cargo_args(in.config, group, member, kind, in.preflight, in.settings)) {
    std::optional<stdfs::path> env_file = env_file_of(in.settings.root, group.id);
    key.emplace(env_file ? common::fs::path_text(*env_file) : "", std::move(*args));
  }
  return key;
}

std::map<CargoSharedKey, CargoShared> group_cargo_steps(const LoopInputs& in, TestKind kind) {
  std::map<CargoSharedKey, CargoShared> cargo_shared;
  for (const ProjectGroup& group : in.groups) {
    for (const WorkspaceMember& member : group.members) {
      if (auto key = cargo_shared_key(in, kind, group, member)) {
        CargoShared& shared = cargo_shared[*key];
        if (shared.members.empty()) shared.dir = in.run_dir.targets_dir(group.id) / "cargo";
        shared.members.emplace_back(&group, &member);
      }
    }
  }
  return cargo_shared;
}

// The shared cargo step a package belongs to, when it shares one with another package.
CargoShared* shared_step_of(const LoopInputs& in, PhaseState& state, const ProjectGroup& group,
                            const WorkspaceMember& member) {
  auto key = cargo_shared_key(in, state.kind, group, member);
  auto shared = key ? state.cargo_shared.find(*key) : state.cargo_shared.end();
  if (shared == state.cargo_shared.end() || shared->second.members.size() < 2) return nullptr;
  return &shared->second;
}

void apply_project_env(const LoopInputs& in, const ProjectGroup& group, LoopState& loop,
                       PhasePipeline& pipeline) {
  for (const std::string& warning : apply_env_file(in.settings.root, group.id)) {
    if (in.settings.quiet || !loop.env_warnings_told.insert(warning).second) continue;
    print_later(pipeline, stderr, fmt::format("warning: {}\n", warning));
  }
}

// The package's kinds; an unknown one ends the loop.
std::vector<std::string> checked_kinds(const LoopInputs& in, const ProjectGroup& group,
                                       const WorkspaceMember& member) {
  std::vector<std::string> kinds = core::package_kinds(in.config, member.name, group.id);
  for (const std::string& k : kinds) {
    if (!parse_test_kind(k)) throw common::error("unknown test kind {}", k);
  }
  return kinds;
}

PackagePlan plan_package(const LoopInputs& in, const PhaseState& state, const ProjectGroup& group,
                         const WorkspaceMember& member) {
  const stdfs::path& root = in.settings.root;
  const core::PackageConfig& package = in.config.projects.at(group.id).packages.at(member.name);
  PackagePlan plan;
  plan.runner = runner_for(in.config, package, state.kind, member.name, group.id);
  plan.adapter = adapter_name(plan.runner, package, state.kind);
  plan.cargo = plan.adapter == "cargo";
  const core::ExternalRunner* runner = plan.runner;

  common::AdapterRequest& request = plan.request;
  request.project = group.id;
  request.package = member.name;
  request.phase = state.phase;
  request.root = root;
  request.manifest = root / member.manifest;
  if (runner && runner->cwd) {
    request.cwd = root / *runner->cwd;
  } else {
    request.cwd = request.manifest.has_parent_path() ? request.manifest.parent_path() : root;
  }
  request.output = adapters::output_dir(in.run_dir.reports, group.id, member.name, state.phase);
  request.execution = package.execution.value_or(in.config.defaults.execution);
  request.coverage = in.settings.coverage;
  request.strict = in.config.defaults.strict;
  request.options = package.options;
  if (runner) {
    for (auto& [key, value] : runner->options) request.options[key] = value;
    if (!runner->command.empty()) request.options["command"] = runner->command;
    request.args = runner->args;
  }
  if (plan.cargo) {
    request.args.insert(request.args.end(), in.settings.cargo_test_args.begin(),
                        in.settings.cargo_test_args.end());
  }
  return plan;
}

// The discovered tests' Docker scopes (cargo, integration), then the runner's own scope when
// it has services.
std::vector<std::string> package_scopes(const LoopInputs& in, const PhaseState& state,
                                        const PackagePlan& plan, const WorkspaceMember& member) {
  std::vector<std::string> scopes;
  if (state.kind == TestKind::Integration && plan.cargo) {
    for (const DiscoveredTest& test : in.preflight.discovered) {
      if (test.package != member.name) continue;
      if (std::find(in.preflight.docker_scopes.begin(), in.preflight.docker_scopes.end(),
                    test.scope) != in.preflight.docker_scopes.end()) {
        scopes.push_back(test.scope);
      }
    }
  }
  if (plan.runner && plan.runner->scope && core::needs_docker(*plan.runner->scope)) {
    scopes.push_back(*plan.runner->scope);
  }
  return scopes;
}

// Boots the scopes not yet up, then runs the auth preflight once a scope is up in the
// integration phase; both print as they go. Gives the error that fails the package instead of
// its run.
std::optional<common::Error> boot_scopes(const LoopInputs& in, PhaseState& state, LoopState& loop,
                                         PhasePipeline& pipeline,
                                         const std::vector<std::string>& scopes) {
  const bool integration = state.kind == TestKind::Integration;
  if (!scopes.empty() || (integration && !state.auth_done && !state.booted.empty())) {
    finish_all(pipeline);
  }
  std::optional<common::Error> held;
  for (const std::string& scope : scopes) {
    if (state.booted.count(scope)) continue;
    try {
      core::boot_scope(scope);
      state.booted.insert(scope);
    } catch (const std::exception&) {
      held = common::current_error();
      break;
    }
  }
  if (!scopes.empty()) loop.scopes_booted = true;

  if (integration && !held && !state.auth_done && !state.booted.empty()) {
    try {
      run_auth_preflight(in.settings.root, in.config, in.preflight, in.settings.quiet);
      state.auth_done = true;
    } catch (const std::exception&) {
      held = common::current_error();
    }
  }
  return held;
}

// The tests the preflight skips in the package's cargo integration run, each passed on to
// cargo as "--skip".
std::vector<SkippedTest> skip_tests(const LoopInputs& in, const PhaseState& state,
                                    PackagePlan& plan, const WorkspaceMember& member) {
  std::vector<SkippedTest> skipped;
  if (state.kind != TestKind::Integration || !plan.cargo) return skipped;
  for (const SkippedTest& test : in.preflight.skipped) {
    if (test.package != member.name) continue;
    skipped.push_back(test);
    plan.request.args.push_back("--skip");
    plan.request.args.push_back(test.id);
  }
  return skipped;
}

// The request's environment: the run's variables, and none of the shared cargo step's, which
// only its own adapter run is given.
void set_request_env(PackagePlan& plan) {
  std::map<std::string, std::string>& env = plan.request.env;
  env = request_env();
  env.erase(std::string(adapters::builtins::kCargoBatchEnv));
  env.erase(std::string(adapters::builtins::kCargoBatchDirEnv));
}

// The run of a package whose adapter answered (or failed with `error`), with its coverage
// read before the next run can touch it.
AdapterRun take_answer(const LoopInputs& in, const PhaseState& state, PackagePlan plan,
                       std::vector<SkippedTest> skipped, common::AdapterResponse response,
                       adapters::CoverageTexts& coverage_texts) {
  AdapterRun run;
  run.kind = state.kind;
  run.response = std::move(response);
  add_skipped_results(run.response, skipped, plan.request.strict);

  run.paths = CoveragePaths::make(in.run_dir.dir, in.run_dir.coverage, plan.request.project);
  run.paths.ensure_dirs();
  // A failed read keeps the texts it took, for their check.
  if (!run.response.coverage.empty()) {
    run.read.emplace();
    try {
      read_coverage_for_import(plan.request, run.response.coverage, &coverage_texts, *run.read,
                               in.source_dirs);
    } catch (const std::exception&) {
      run.read_failed = std::current_exception();
    }
  }
  run.request = std::move(plan.request);
  run.skipped = std::move(skipped);
  return run;
}

// The adapter's answer to the package's request, or the held error (or the adapter's own) as
// a failed response.
common::AdapterResponse adapter_answer(const LoopInputs& in, const PackagePlan& plan,
                                       const std::optional<common::Error>& held,
                                       adapters::CoverageTexts& coverage_texts) {
  if (held) return failure_response(*held);
  auto configured = in.config.adapters.find(plan.adapter);
  const common::AdapterConfig* adapter_config =
      configured == in.config.adapters.end() ? nullptr : &configured->second;
  try {
    return adapters::invoke(plan.adapter, adapter_config, plan.request, &coverage_texts);
  } catch (const std::exception&) {
    return failure_response(common::current_error());
  }
}

// Whether a package of the loop still runs after `member` of `group` in this phase: a later
// package of the phase (a shared cargo step once, before it ran), or a package of a later
// phase. A package whose kinds cannot be read counts as running.
bool runs_follow(const LoopInputs& in, PhaseState& state, const ProjectGroup& group,
                 const WorkspaceMember& member) {
  auto runs_in = [&](const ProjectGroup& g, const WorkspaceMember& m, TestKind kind) {
    std::vector<std::string> kinds = core::package_kinds(in.config, m.name, g.id);
    bool unknown = std::any_of(kinds.begin(), kinds.end(),
                               [](const std::string& k) { return !parse_test_kind(k); });
    return unknown || has_kind(kinds, kind);
  };
  bool after = false;
  for (const ProjectGroup& g : in.groups) {
    for (const WorkspaceMember& m : g.members) {
      if (!after) {
        after = &g == &group && &m == &member;
        continue;
      }
      CargoShared* shared = shared_step_of(in, state, g, m);
      if (shared ? !shared->ran : runs_in(g, m, state.kind)) return true;
    }
  }
  auto later = std::find(kAllTestKinds.begin(), kAllTestKinds.end(), state.kind);
  return std::any_of(later + 1, kAllTestKinds.end(), [&](TestKind kind) {
    if (!selected(in.settings, kind)) return false;
    return std::any_of(in.groups.begin(), in.groups.end(), [&](const ProjectGroup& g) {
      return std::any_of(g.members.begin(), g.members.end(),
                         [&](const WorkspaceMember& m) { return runs_in(g, m, kind); });
    });
  });
}

// Tells the settings' `tests_over`, once.
void tell_tests_over(const LoopInputs& in, LoopState& loop) {
  if (loop.tests_over || !in.settings.tests_over) return;
  loop.tests_over = true;
  in.settings.tests_over();
}

// Once the adapter of `member` has ended: when nothing runs after it and no scope is up, the
// loop's tests are over before its coverage is read.
void tell_tests_over_after(const LoopInputs& in, PhaseState& state, LoopState& loop,
                           const ProjectGroup& group, const WorkspaceMember& member) {
  if (loop.tests_over || !in.settings.tests_over || cancelled()) return;
  if (!core::pending_compose_files().empty() || runs_follow(in, state, group, member)) return;
  tell_tests_over(in, loop);
}

void tell_start(const LoopInputs& in, const PhaseState& state, PhasePipeline& pipeline,
                const PackagePlan& plan) {
  if (in.settings.quiet) return;
  print_later(pipeline, stdout,
              fmt::format("==> {}/{}/{} ({})\n", plan.request.project, plan.request.package,
                          state.phase, plan.adapter));
}

void run_package(const LoopInputs& in, PhaseState& state, LoopState& loop, PhasePipeline& pipeline,
                 const ProjectGroup& group, const WorkspaceMember& member) {
  std::vector<std::string> kinds = checked_kinds(in, group, member);
  if (!has_kind(kinds, state.kind)) return;
  PackagePlan plan = plan_package(in, state, group, member);
  std::vector<std::string> scopes = package_scopes(in, state, plan, member);
  std::optional<common::Error> held = boot_scopes(in, state, loop, pipeline, scopes);
  std::vector<SkippedTest> skipped = skip_tests(in, state, plan, member);
  set_request_env(plan);
  tell_start(in, state, pipeline, plan);
  // A run that could not be saved ends the loop.
  if (pipeline_failed(pipeline)) finish_all(pipeline);
  adapters::CoverageTexts coverage_texts;
  coverage_texts.spare = spare_text(pipeline);
  common::AdapterResponse response = adapter_answer(in, plan, held, coverage_texts);
  tell_tests_over_after(in, state, loop, group, member);
  AdapterRun run = take_answer(in, state, std::move(plan), std::move(skipped), std::move(response),
                               coverage_texts);
  run.merge_package = in.lcov && last_phase_of(in.settings, kinds, state.kind);
  finish_and_save(pipeline, std::move(run), loop.tests_over);
}

// The packages of one shared cargo step, through one adapter run: each is planned and told as
// `run_package` does (they have no scope to boot and no test to skip), the first one's request
// names the others for the adapter, and each answer is handed on in turn.
void run_shared_cargo_step(const LoopInputs& in, PhaseState& state, LoopState& loop,
                           PhasePipeline& pipeline, CargoShared& shared) {
  shared.ran = true;
  std::vector<PackagePlan> plans;
  std::vector<bool> merge_package;
  for (const auto& [group, member] : shared.members) {
    std::vector<std::string> kinds = checked_kinds(in, *group, *member);
    PackagePlan plan = plan_package(in, state, *group, *member);
    set_request_env(plan);
    tell_start(in, state, pipeline, plan);
    merge_package.push_back(in.lcov && last_phase_of(in.settings, kinds, state.kind));
    plans.push_back(std::move(plan));
  }
  std::vector<std::string> others;
  for (size_t i = 1; i < plans.size(); ++i) {
    others.push_back(common::fs::path_text(plans[i].request.output));
  }
  std::map<std::string, std::string>& env = plans.front().request.env;
  env[std::string(adapters::builtins::kCargoBatchEnv)] = fmt::format("{}", fmt::join(others, "\n"));
  env[std::string(adapters::builtins::kCargoBatchDirEnv)] = common::fs::path_text(shared.dir);

  if (pipeline_failed(pipeline)) finish_all(pipeline);
  std::vector<common::AdapterRequest> requests;
  for (const PackagePlan& plan : plans) requests.push_back(plan.request);
  std::vector<adapters::InvokeAnswer> answers = adapters::invoke_each("cargo", requests);
  // The step was reached at its first member; the others are passed over once it ran.
  const auto& [group, member] = shared.members.front();
  tell_tests_over_after(in, state, loop, *group, *member);
  std::vector<AdapterRun> runs;
  for (size_t i = 0; i < plans.size(); ++i) {
    adapters::InvokeAnswer& answer = answers[i];
    common::AdapterResponse response;
    if (answer.response) {
      response = std::move(*answer.response);
    } else {
      try {
        std::rethrow_exception(answer.error);
      } catch (const std::exception&) {
        response = failure_response(common::current_error());
      }
    }
    AdapterRun run =
        take_answer(in, state, std::move(plans[i]), {}, std::move(response), answer.texts);
    run.merge_package = merge_package[i];
    runs.push_back(std::move(run));
  }
  // Runs with coverage go on one by one, so that each import is taken in while the next is
  // laid out; the others' records are saved in one turn.
  const bool any_coverage = std::any_of(runs.begin(), runs.end(), [](const AdapterRun& run) {
    return !run.response.coverage.empty();
  });
  if (!any_coverage) {
    finish_and_save_all(pipeline, std::move(runs), loop.tests_over);
  } else {
    for (AdapterRun& run : runs) finish_and_save(pipeline, std::move(run), false);
  }
}

void run_phase(const LoopInputs& in, TestKind kind, LoopState& loop, PhasePipeline& pipeline) {
  PhaseState state;
  state.kind = kind;
  state.phase = to_string(kind);
  common::env::set("TOLVEX_TEST_PHASE", state.phase);
  state.cargo_shared = group_cargo_steps(in, kind);
  for (const ProjectGroup& group : in.groups) {
    apply_project_env(in, group, loop, pipeline);
    for (const WorkspaceMember& member : group.members) {
      if (cancelled()) break;
      if (CargoShared* shared = shared_step_of(in, state, group, member)) {
        if (!shared->ran) run_shared_cargo_step(in, state, loop, pipeline, *shared);
        continue;
      }
      run_package(in, state, loop, pipeline, group, member);
    }
  }
  if (!cancelled()) merge_kind_later(pipeline, kind);
  // The tear-down prints and must follow every line of the phase; a phase that booted nothing
  // lets its last runs finish beside the next phase's first.
  if (!core::pending_compose_files().empty()) finish_all(pipeline);
  core::teardown_scopes();
}

// Merges each package's LCOV files, then sums each package's result and coverage.
void merge_and_sum(const LoopInputs& in, const PhasePipeline& pipeline, RunOutcome& outcome) {
  const RunDir& run_dir = in.run_dir;
  const SavedRuns& saved = pipeline.saved;
  CoverageIgnore ignore = CoverageIgnore::load(in.settings.root, in.config);
  std::vector<LcovMergeJob> merges;
  for (const auto& [key, ok] : saved.passed) {
    auto lcovs = saved.package_lcovs.find(key);
    if (lcovs == saved.package_lcovs.end() || lcovs->second.empty()) continue;
    CoveragePaths paths = CoveragePaths::make(run_dir.dir, run_dir.coverage, key.first);
    merges.push_back({lcovs->second, paths.package_lcov_file(key.second)});
  }
  if (in.lcov) {
    merge_run_lcovs(*in.lcov, merges, true);
  } else {
    for (const LcovMergeJob& merge : merges) adapters::lcov::merge(merge.inputs, merge.output);
  }
  for (const LcovMergeJob& merge : merges) outcome.merged_lcovs.push_back(merge.output);
  for (const auto& [key, ok] : saved.passed) {
    CoveragePaths paths = CoveragePaths::make(run_dir.dir, run_dir.coverage, key.first);
    report::ProjectRunResult result;
    result.project = key.first;
    result.package = key.second;
    result.passed = ok;
    result.coverage =
        in.lcov ? report::package_coverage_from_paths(in.lcov->cache, paths, key.second, ignore)
                : report::package_coverage_from_paths(paths, key.second, ignore);
    outcome.results.push_back(std::move(result));
  }
}

}  // namespace

RunOutcome run_projects(const std::vector<ProjectGroup>& groups, const PhaseLoopSettings& settings,
                        const RunDir& run_dir, const core::VemTarConfig& config,
                        PreflightPlan preflight, RunLcov* lcov) {
  // The reports' stages spread their work once the adapters are done.
  common::parallel::warm_up(true);
  SourceDirs source_dirs;
  const LoopInputs in{groups, settings, run_dir, config, preflight, lcov, &source_dirs};
  LoopState loop;
  RunOutcome outcome;
  {
    PhasePipeline pipeline(settings, run_dir, lcov);
    common::WarningGate gate([&pipeline] { drain(pipeline); });
    for (TestKind kind : kAllTestKinds) {
      if (!selected(settings, kind)) continue;
      run_phase(in, kind, loop, pipeline);
      if (cancelled()) break;
    }
    if (!cancelled()) tell_tests_over(in, loop);
    finish_all(pipeline);
    if (settings.runs_saved && !cancelled()) settings.runs_saved();
    merge_and_sum(in, pipeline, outcome);
    for (const auto& [key, files] : pipeline.saved.package_lcovs) {
      outcome.imported_lcovs += files.size();
    }
    outcome.unit_lcovs = std::move(pipeline.saved.unit_lcovs);
    outcome.integration_lcovs = std::move(pipeline.saved.integration_lcovs);
  }
  outcome.scopes_booted = loop.scopes_booted;
  outcome.failed = cancelled() ||
                   std::any_of(outcome.results.begin(), outcome.results.end(),
                               [](const report::ProjectRunResult& r) { return !r.passed; }) ||
                   (outcome.results.empty() && config.defaults.strict);
  return outcome;
}

}  // namespace tolvex
