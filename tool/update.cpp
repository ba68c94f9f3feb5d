/*
 * Rebuilds the tool from source and swaps the new executables in. The source is a fresh shallow
 * Git clone or a local checkout used in place. `run_update` first checks that the needed programs
 * start, then picks the repository, branch and install root. It builds with three CMake steps
 * inside one temporary `WorkDir` and hands the staged binaries to `install_executables`. The work
 * directory is removed whether the update succeeds or throws.
 */
#include "tool/update.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <optional>
#include <system_error>

#include "common/env.hpp"
#include "common/error.hpp"
#include "common/fs.hpp"
#include "common/subprocess.hpp"
#include "common/unicode.hpp"

namespace tolvex {

namespace stdfs = std::filesystem;

namespace {

constexpr const char* kTool = "tolvex-test";

// A variable's value when it is set to valid text (the empty text included).
std::optional<std::string> env_text(const std::string& name) {
  auto value = common::env::get(name);
  // Text that is not valid UTF-8 counts as unset, so the caller falls back to its default.
  if (value && !common::fs::is_valid_utf8(*value)) return std::nullopt;
  return value;
}

void print(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  // Flushed at once because the steps that follow write straight to the inherited terminal.
  // Without the flush, buffered lines could appear after their output.
  std::fflush(stdout);
}

// Fails with `message` unless `program --version` starts and exits with status 0.
void require_tool(const std::string& program, const std::string& message) {
  bool works = false;
  // A program that cannot be started at all counts as missing, just like one that exits with a
  // non-zero status.
  try {
    works = common::subprocess::run_capture({program, "--version"}, std::nullopt).success();
  } catch (const common::Error&) {
  }
  if (!works) throw common::Error(message);
}

// Runs one step with the terminal inherited; a start error gets `context`, a non-zero exit
// fails the update.
void step(const std::vector<std::string>& argv, const std::string& context) {
  int status = common::with_context(
      context, [&] { return common::subprocess::run_inherit(argv, std::nullopt); });
  // The exit status is not part of the message; the step's own output on the terminal shows why it
  // failed.
  if (status != 0) throw common::error("{} update failed", kTool);
}

// The clone, the build tree and the staging prefix, removed on every way out.
struct WorkDir {
  // The directory is created when the object is constructed, so a `WorkDir` always owns an
  // existing directory.
  stdfs::path path = common::fs::make_temp_dir("tolvex-test-update");
  WorkDir() = default;
  // Copying is forbidden so that only one object ever removes the directory.
  WorkDir(const WorkDir&) = delete;
  WorkDir& operator=(const WorkDir&) = delete;
  ~WorkDir() {
    std::error_code ec;
    // Errors are swallowed so that the destructor never throws, even during unwinding.
    stdfs::remove_all(path, ec);
  }
};

}  // namespace

void install_executables(const stdfs::path& built_bin, const stdfs::path& target_bin,
                         const std::vector<std::string>& names) {
  // Both are checked and copied beside their old files before either is renamed over it, so
  // a build that lacks one, or a copy that fails, leaves the old pair as it was.
  for (const std::string& name : names) {
    if (!stdfs::is_regular_file(built_bin / name)) {
      throw common::error("the build installed no {}", name);
    }
  }
  // Each entry pairs a temporary copy with the file it will replace.
  std::vector<std::pair<stdfs::path, stdfs::path>> staged;
  auto remove_staged = [&] {
    std::error_code ec;
    for (const auto& [temp, target] : staged) stdfs::remove(temp, ec);
  };
  try {
    for (const std::string& name : names) {
      stdfs::path target = target_bin / name;
      stdfs::path temp = target;
      temp += ".update-new";
      common::with_context(fmt::format("install {}", common::fs::path_text(target)), [&] {
        stdfs::create_directories(target_bin);
        // The pair is recorded before the copy, so a copy that fails halfway still has its partial
        // file removed.
        staged.emplace_back(temp, target);
        stdfs::copy_file(built_bin / name, temp, stdfs::copy_options::overwrite_existing);
        // These modes are rwxr-xr-x.
        stdfs::permissions(temp, stdfs::perms::owner_all | stdfs::perms::group_read |
                                     stdfs::perms::group_exec | stdfs::perms::others_read |
                                     stdfs::perms::others_exec);
      });
    }
  } catch (...) {
    remove_staged();
    throw;
  }
  // A running tool keeps its own (now unlinked) file.
  for (const auto& [temp, target] : staged) {
    common::with_context(fmt::format("install {}", common::fs::path_text(target)),
                         [&] { stdfs::rename(temp, target); });
  }
}

bool is_local_checkout(const std::string& repo) {
  // "/src/x", "./x" and ".\x" count as local. "../x", "~/x", "." and "" do not, so they go to `git
  // clone`.
  return repo.starts_with("/") || repo.starts_with("./") || repo.starts_with(".\\");
}

std::vector<std::vector<std::string>> build_commands(const stdfs::path& source,
                                                     const stdfs::path& build,
                                                     const stdfs::path& prefix) {
  const std::string src = common::fs::path_text(source);
  const std::string bin = common::fs::path_text(build);
  return {{"cmake", "-S", src, "-B", bin, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release",
           "-DTOLVEX_BUILD_TESTS=OFF", "-DTOLVEX_BUILD_BENCH=OFF"},
          {"cmake", "--build", bin},
          {"cmake", "--install", bin, "--prefix", common::fs::path_text(prefix)}};
}

std::vector<std::string> clone_command(const std::string& repo, const std::string& branch,
                                       const stdfs::path& dir) {
  return {"git", "clone", "--depth", "1", "--branch", branch, "--", repo,
          common::fs::path_text(dir)};
}

stdfs::path install_root_for_exe(const stdfs::path& exe) {
  // For "/" the parent path is "/" itself, which is caught by the second test.
  if (!exe.has_parent_path() || exe.parent_path() == exe) {
    throw common::Error("tolvex-test binary has no parent directory");
  }
  stdfs::path dir = exe.parent_path();
  // "/opt/tools/tolvex-test" gives "/opt/tools", while "/home/u/.cargo/bin/tolvex-test" gives
  // "/home/u/.cargo".
  if (dir.filename() != "bin") return dir;
  if (!dir.has_parent_path() || dir.parent_path() == dir) {
    throw common::Error("install bin directory has no parent");
  }
  return dir.parent_path();
}

stdfs::path cargo_install_root() {
  if (auto root = env_text("CARGO_INSTALL_ROOT"); root && !root->empty()) return *root;
  if (auto dir = env_text("INSTALL_DIR"); dir && !dir->empty()) {
    stdfs::path path(*dir);
    // Only the file-system root has no parent ("bin" alone has the empty one); "a/bin/" names
    // the same directory as "a/bin".
    if (!path.has_relative_path()) throw common::Error("INSTALL_DIR has no parent");
    // A trailing slash leaves no filename. So "/usr/local/bin/" is first cut to "/usr/local/bin",
    // and its parent "/usr/local" is returned.
    if (!path.has_filename()) path = path.parent_path();
    return path.parent_path();
  }
  std::error_code ec;
  // The path is read from the Linux /proc link to the running program.
  stdfs::path exe = stdfs::read_symlink("/proc/self/exe", ec);
  if (ec) throw common::Error(common::os_error_text(ec)).context("current_exe");
  return install_root_for_exe(exe);
}

int run_update(const UpdateCli& cli) {
  // Every tool is checked before the install root is computed. That way a missing tool is reported
  // even when INSTALL_DIR is bad, and nothing is printed first.
  require_tool("cmake", "cmake not found; install it on Debian with: apt-get install cmake");
  require_tool("ninja",
               "ninja not found; install it on Debian with: apt-get install ninja-build");

  std::string repo = cli.repo ? *cli.repo
                              : env_text("TOLVEX_TEST_REPO").value_or(kDefaultUpdateRepo);
  // An option wins over the variable, and the variable, even when set but empty, wins over the
  // default.
  std::string branch = cli.branch ? *cli.branch : env_text("TOLVEX_TEST_VERSION").value_or("main");
  const bool local = is_local_checkout(repo);
  if (!local) require_tool("git", "git not found; install it on Debian with: apt-get install git");
  // This is resolved before any work starts, so an install-root error costs no clone or build.
  stdfs::path root = cargo_install_root();
  if (!cli.quiet) print(fmt::format("{} update: {} @ {}\n", kTool, repo, branch));

  WorkDir work;
  // A local checkout is built where it is. Only the build tree and the stage live in the work
  // directory, so the checkout gains no build files.
  stdfs::path source = repo;
  if (!local) {
    source = work.path / "src";
    step(clone_command(repo, branch, source), fmt::format("git clone {}", repo));
    // Show what code is about to be built and installed.
    auto head = common::subprocess::run_capture(
        {"git", "-C", common::fs::path_text(source), "rev-parse", "HEAD"}, std::nullopt);
    // A clone that gives no readable HEAD fails the update before anything is built.
    if (!head.success()) throw common::error("{} update failed", kTool);
    std::string commit(common::trim_unicode(head.out));
    if (!cli.quiet) print(fmt::format("{} update: building commit {}\n", kTool, commit));
  }

  stdfs::path stage = work.path / "stage";
  for (const auto& argv : build_commands(source, work.path / "build", stage)) {
    // The context is the first three words of the step, for example "cmake -S /path/to/src" or
    // "cmake --build /tmp/.../build".
    step(argv, fmt::format("{} {} {}", argv[0], argv[1], argv[2]));
  }
  // Installing into the stage and then copying keeps a failed build or install step from ever
  // touching ROOT/bin.
  install_executables(stage / "bin", root / "bin", {kTool, "cargo-tolvex-test"});
  if (!cli.quiet) {
    print(fmt::format("{} updated: {}\n", kTool, common::fs::path_text(root / "bin" / kTool)));
  }
  return 0;
}

}  // namespace tolvex
