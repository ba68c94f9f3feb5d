#include "tool/update.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <optional>
#include <system_error>

#include "common/env.hpp"
#include "common/error.hpp"
#include "common/fs.hpp"
#include "common/subprocess.hpp"

namespace tolvex {

namespace stdfs = std::filesystem;

namespace {

constexpr const char* kTool = "tolvex-test";

// A variable's value when it is set to valid text (the empty text included).
std::optional<std::string> env_text(const std::string& name) {
  auto value = common::env::get(name);
  if (value && !common::fs::is_valid_utf8(*value)) return std::nullopt;
  return value;
}

void print(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

bool is_local_checkout(const std::string& repo) {
  return repo.starts_with("/") || repo.starts_with("./") || repo.starts_with(".\\");
}

std::vector<std::string> install_args(const stdfs::path& root) {
  return {"--locked", "--root", common::fs::path_text(root), "--force",
          "--bin",    kTool,    "--bin",                     "cargo-tolvex-test"};
}

stdfs::path install_root_for_exe(const stdfs::path& exe) {
  if (!exe.has_parent_path() || exe.parent_path() == exe) {
    throw common::Error("tolvex-test binary has no parent directory");
  }
  stdfs::path dir = exe.parent_path();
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
    if (!path.has_filename()) path = path.parent_path();
    return path.parent_path();
  }
  std::error_code ec;
  stdfs::path exe = stdfs::read_symlink("/proc/self/exe", ec);
  if (ec) throw common::Error(common::os_error_text(ec)).context("current_exe");
  return install_root_for_exe(exe);
}

int run_update(const UpdateCli& cli) {
  bool cargo_works = false;
  try {
    cargo_works = common::subprocess::run_capture({"cargo", "--version"}, std::nullopt).success();
  } catch (const common::Error&) {
  }
  if (!cargo_works) throw common::Error("cargo not found; install Rust from https://rustup.rs");

  std::string repo = cli.repo ? *cli.repo
                              : env_text("TOLVEX_TEST_REPO").value_or(kDefaultUpdateRepo);
  std::string branch = cli.branch ? *cli.branch : env_text("TOLVEX_TEST_VERSION").value_or("main");
  stdfs::path root = cargo_install_root();
  if (!cli.quiet) print(fmt::format("{} update: {} @ {}\n", kTool, repo, branch));

  std::vector<std::string> argv = {"cargo", "install"};
  std::string context;
  if (is_local_checkout(repo)) {
    std::string path = common::fs::path_text(stdfs::path(repo) / "test" / kTool);
    argv.insert(argv.end(), {"--path", path});
    context = fmt::format("cargo install --path {}", path);
  } else {
    argv.insert(argv.end(), {"--git", repo, "--branch", branch, kTool});
    context = fmt::format("cargo install --git {} {}", repo, kTool);
  }
  for (auto& arg : install_args(root)) argv.push_back(std::move(arg));

  int status = common::with_context(context, [&] {
    return common::subprocess::run_inherit(argv, std::nullopt);
  });
  if (status != 0) throw common::error("{} update failed", kTool);
  if (!cli.quiet) {
    print(fmt::format("{} updated: {}\n", kTool, common::fs::path_text(root / "bin" / kTool)));
  }
  return 0;
}

}  // namespace tolvex
