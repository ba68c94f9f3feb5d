/*
 * Support code for tests: temporary directories, running programs with their output captured, PATH
 * lookup, LCOV fixture text, page expansion and the options for running the built tool.
 * `run_program` is the centre: it builds the child's environment from the test process's own,
 * forks, feeds standard input and collects standard output and error through one poll loop, then
 * waits and reports status and peak memory. `tolvex` passes `tool_env` or `coverage_tool_env`
 * options straight to it, and `expanded_phases_page` uses it to run node.
 */
#include "tests/support/test_support.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>

#include "common/env.hpp"
#include "common/fs.hpp"
#include "tool/report/adapter_view.hpp"

extern char** environ;

namespace tolvex::testing {

TempDir::TempDir() : path_(common::fs::make_temp_dir("tolvex-test-t")) {
  // Canonical, so tests may compare it with paths the code made canonical.
  path_ = stdfs::canonical(path_);
}

TempDir::~TempDir() {
  // The error code keeps the destructor from throwing; a directory that cannot be removed is left
  // behind.
  std::error_code ec;
  stdfs::remove_all(path_, ec);
}

stdfs::path TempDir::write(const std::string& relative, const std::string& content) const {
  stdfs::path p = path_ / relative;
  common::fs::write_file(p, content);
  return p;
}

Ran run_program(const std::vector<std::string>& argv, const RunOptions& options) {
  auto envmap = common::env::all();
  // Removals come before additions, so a name in both lists ends up set.
  for (const auto& name : options.unset_env) envmap.erase(name);
  for (const auto& [k, v] : options.set_env) envmap[k] = v;
  std::vector<std::string> env_strings;
  for (const auto& [k, v] : envmap) env_strings.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = argv;
  std::vector<char*> cargv;
  for (auto& a : args) cargv.push_back(a.data());
  cargv.push_back(nullptr);

  int in[2], out[2], err[2];
  // Close-on-exec keeps every pipe end out of the started program except the copies `dup2` puts on
  // 0, 1 and 2; otherwise the child would hold its own pipes open and the reader would never see
  // end of file.
  if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC)) {
    throw std::runtime_error("pipe");
  }
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork");
  if (pid == 0) {
    sigset_t none;
    sigemptyset(&none);
    // The signal mask survives exec, so anything the test process blocked would stay blocked in
    // the program.
    sigprocmask(SIG_SETMASK, &none, nullptr);
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    if (options.cwd && chdir(options.cwd->c_str()) != 0) _exit(126);
    // PATH lookup uses the child's new environment.
    environ = envp.data();
    execvp(cargv[0], cargv.data());
    _exit(127);
  }
  // The parent must drop the child's ends: while it holds `out[1]` or `err[1]`, reads never return
  // 0 and the loop below never ends.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  // Writing input to a child that has exited or closed its input then fails with an error instead
  // of killing the test process; this setting stays for the rest of the process.
  signal(SIGPIPE, SIG_IGN);
  Ran ran;
  size_t written = 0;
  int in_fd = in[1];
  if (options.input.empty()) {
    // No input: closing at once gives the child end of file on its first read.
    close(in_fd);
    in_fd = -1;
  } else {
    // Non-blocking, so a write into a full pipe never stalls while the child is itself blocked
    // writing output that is not being read.
    fcntl(in_fd, F_SETFL, O_NONBLOCK);
  }
  bool out_open = true, err_open = true;
  char buf[65536];
  while (out_open || err_open || in_fd >= 0) {
    pollfd fds[3];
    int n = 0;
    int io = -1, ie = -1, ii = -1;
    if (out_open) {
      fds[n] = {out[0], POLLIN, 0};
      io = n++;
    }
    if (err_open) {
      fds[n] = {err[0], POLLIN, 0};
      ie = n++;
    }
    if (in_fd >= 0) {
      fds[n] = {in_fd, POLLOUT, 0};
      ii = n++;
    }
    // A failed poll, such as one interrupted by a signal, is simply tried again.
    if (poll(fds, n, -1) < 0) continue;
    // Any event, hang-up included, leads to a read; a read of 0 bytes or an error closes that
    // stream.
    if (io >= 0 && fds[io].revents) {
      ssize_t r = read(out[0], buf, sizeof buf);
      if (r <= 0)
        out_open = false;
      else
        ran.out.append(buf, r);
    }
    if (ie >= 0 && fds[ie].revents) {
      ssize_t r = read(err[0], buf, sizeof buf);
      if (r <= 0)
        err_open = false;
      else
        ran.err.append(buf, r);
    }
    if (ii >= 0 && fds[ii].revents) {
      ssize_t w = write(in_fd, options.input.data() + written, options.input.size() - written);
      if (w > 0) written += w;
      // A write error (the child is gone) also stops input; stopping when everything is written
      // gives the child end of file.
      if (w < 0 || written == options.input.size()) {
        close(in_fd);
        in_fd = -1;
      }
    }
  }
  close(out[0]);
  close(err[0]);
  int st = 0;
  struct rusage usage {};
  wait4(pid, &st, 0, &usage);
  ran.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  // The kernel reports `ru_maxrss` in kilobytes: 2048 becomes 2097152 bytes.
  ran.peak_bytes = static_cast<uint64_t>(usage.ru_maxrss) * 1024;
  return ran;
}

stdfs::path built_program(const std::string& name) { return stdfs::path(TOLVEX_BIN_DIR) / name; }

stdfs::path source_dir() { return stdfs::path(TOLVEX_SOURCE_DIR); }

bool on_path(const std::string& program) {
  auto path = common::env::get("PATH");
  if (!path) return false;
  size_t start = 0;
  // Each colon-separated entry is tried in turn and empty entries are passed over:
  // "/usr/bin::/bin" checks /usr/bin and then /bin.
  while (start <= path->size()) {
    size_t colon = path->find(':', start);
    std::string dir =
        path->substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    if (!dir.empty() && access((stdfs::path(dir) / program).c_str(), X_OK) == 0) return true;
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  return false;
}

std::vector<std::string> lcov_rounds(int rounds, int sources,
                                     const std::function<std::string(int)>& source) {
  std::vector<std::string> out;
  for (int round = 0; round < rounds; ++round) {
    for (int i = 0; i < sources; ++i) {
      std::string text = "SF:" + source(i) + "\n";
      for (int f = 0; f < 12; ++f) text += fmt::format("FN:{},fn_{}\n", 3 * f + 1, f);
      for (int f = 11; f >= 0; --f) text += fmt::format("FNDA:{},fn_{}\n", (f + round) % 3, f);
      for (int line = 1; line <= 60; ++line) {
        text += fmt::format("DA:{},{}{}\n", line, (line * (i + 1) + round) % 4,
                            line % 17 == 0 ? "\r" : "");
      }
      // The branch shows "-" (not taken) in odd rounds and 1 in even rounds.
      text += "BRDA:2,0,0," + std::string(round % 2 ? "-" : "1") + "\nend_of_record\n";
      out.push_back(std::move(text));
    }
  }
  return out;
}

std::string slurp(const stdfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The page as its scripts show it once every deferred block is brought in and every changed
// file opened: each block's pieces put together in its place, a changed file's rows after its
// summary.
std::string expanded_index_page(std::string page) {
  const std::string open = "<script type=\"application/json\" class=\"deferred\"";
  // Each block's JSON is an array whose last element lists shared texts; each earlier element is a
  // list of pieces, where a number picks a shared text and a string stands for itself. For
  // example, [["<li>",0,"</li>"],["t"]] gives "<li>t</li>".
  for (size_t at = page.find(open); at != std::string::npos; at = page.find(open, at)) {
    const size_t text = page.find('>', at) + 1;
    const bool files = page.compare(at, text - at, open + " data-files>") == 0;
    const size_t end = page.find("</script>", text);
    nlohmann::json block = nlohmann::json::parse(page.substr(text, end - text));
    const nlohmann::json texts = block.back();
    block.erase(block.size() - 1);
    std::vector<std::string> lists;
    for (const nlohmann::json& list : block) {
      std::string markup;
      for (const nlohmann::json& piece : list) {
        markup += piece.is_number() ? texts.at(piece.get<size_t>()).get<std::string>()
                                    : piece.get<std::string>();
      }
      lists.push_back(markup);
    }
    std::string markup;
    if (files) {
      // In a file block the lists come in pairs, a summary and then its rows, and each pair is
      // closed as an opened details element.
      for (size_t i = 0; i + 1 < lists.size(); i += 2)
        markup += lists[i] + lists[i + 1] + "</details>";
    } else {
      for (const std::string& list : lists) markup += list;
    }
    // The replacement runs from the opening tag through the 9 characters of "</script>".
    page.replace(at, end + 9 - at, markup);
    // The search resumes after the inserted markup, so markup that happens to contain the block
    // marker is never parsed again.
    at += markup.size();
  }
  return page;
}

std::string expanded_phases_page(const std::string& page) {
  TempDir dir;
  // The temporary copy is still in place here, because `run_program` waits for node to exit before
  // the directory goes away.
  Ran ran = run_program({"node", (source_dir() / "tests/support/expand_phases_page.mjs").string(),
                         dir.write("phases.html", page).string()});
  if (ran.status != 0) throw common::Error("expand the phases page: " + ran.err);
  return ran.out;
}

std::string phases_page_made_again(const stdfs::path& reports, const stdfs::path& root) {
  std::vector<std::string> warnings;
  // The warnings are dropped, and the write replaces the run's own phases.html before it is read
  // back.
  report::adapter_view::write(reports, root, warnings);
  return slurp(reports / "phases.html");
}

Ran tolvex(const std::vector<std::string>& args, const RunOptions& opts) {
  // An absolute program path, so `run_program` does not look it up on PATH.
  std::vector<std::string> argv = {built_program("tolvex-test").string()};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_program(argv, opts);
}

RunOptions tool_env(const stdfs::path& cwd) {
  RunOptions opts;
  opts.cwd = cwd;
  opts.set_env["CI"] = "1";
  opts.set_env["TOLVEX_TEST_SKIP_DOCKER"] = "1";
  opts.set_env["TOLVEX_TEST_SKIP_COVERAGE"] = "1";
  opts.unset_env = {"TOLVEX_TEST_WORKSPACE_ROOT", "TOLVEX_TEST_RUN_DIR", "TOLVEX_TEST_RUN_ID",
                    "TOLVEX_TEST_REPORT_DIR",     "TOLVEX_TEST_PHASE",   "NO_COLOR"};
  return opts;
}

RunOptions coverage_tool_env(const stdfs::path& cwd) {
  RunOptions opts = tool_env(cwd);
  opts.set_env.erase("TOLVEX_TEST_SKIP_COVERAGE");
  // Erasing it from `set_env` alone would let a value in the test process's own environment reach
  // the tool; unsetting it removes that too.
  opts.unset_env.push_back("TOLVEX_TEST_SKIP_COVERAGE");
  return opts;
}

void write_command_package(const TempDir& dir, const std::string& script,
                           const std::string& package_settings) {
  // `package_settings` goes between "kinds" and "unit", so its lines need the 8-space indent of
  // the package's own keys.
  dir.write("tolvex-test.yaml",
            "projects:\n"
            "  tools:\n"
            "    path: tools\n"
            "    packages:\n"
            "      checks:\n"
            "        manifest: tools/checks/check.sh\n"
            "        kinds: [unit]\n" +
                package_settings +
                "        unit:\n"
                "          adapter: command\n"
                "          command: sh\n"
                "          args: [check.sh]\n");
  dir.write("tools/checks/check.sh", script);
}

}  // namespace tolvex::testing
