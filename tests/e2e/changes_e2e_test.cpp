#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/test_support.hpp"

namespace tolvex {
namespace {

using testing::slurp;

namespace stdfs = std::filesystem;
using testing::Ran;
using testing::RunOptions;
using testing::TempDir;

void git(const stdfs::path& at, std::vector<std::string> args) {
  args.insert(args.begin(), "git");
  RunOptions options;
  options.cwd = at;
  Ran ran = testing::run_program(args, options);
  ASSERT_EQ(ran.status, 0) << ran.err;
}

// The repository at `repo` made anew on "main", with an author and unsigned commits.
void init_repo(const stdfs::path& repo) {
  stdfs::create_directories(repo);
  git(repo, {"init", "-q", "-b", "main"});
  git(repo, {"config", "user.email", "t@example.com"});
  git(repo, {"config", "user.name", "T"});
  git(repo, {"config", "commit.gpgsign", "false"});
}

// A new repository "clone" below `tmp` as a user's clone has it: "origin" is a local bare
// repository, on "main" with nothing pushed yet; the build's target directory is ignored.
stdfs::path clone_with_origin(const TempDir& tmp) {
  stdfs::path origin = tmp.path() / "origin.git";
  stdfs::path clone = tmp.path() / "clone";
  git(tmp.path(), {"init", "-q", "--bare", "-b", "main", origin.string()});
  init_repo(clone);
  git(clone, {"remote", "add", "origin", origin.string()});
  tmp.write("clone/.gitignore", "target/\n");
  return clone;
}

// Run options for a run in `repo` whose git logs every call to `log` (`line` is the shell
// text of the logged line) and then runs the real git.
RunOptions logging_git(const TempDir& tmp, const stdfs::path& repo, const stdfs::path& log,
                       const std::string& line) {
  tmp.write("bin/git",
            "#!/bin/sh\nprintf " + line + " >> '" + log.string() + "'\nexec /usr/bin/git \"$@\"\n");
  stdfs::permissions(tmp.path() / "bin/git", stdfs::perms::owner_all);
  RunOptions opts = testing::tool_env(repo);
  opts.set_env["PATH"] = (tmp.path() / "bin").string() + ":" + std::getenv("PATH");
  return opts;
}

// A crate as a user clones it: "origin" is a local bare repository, the work is committed on
// a branch. `dir` is where the crate's manifest sits inside the clone.
stdfs::path cloned_crate(const TempDir& tmp, const std::string& dir) {
  stdfs::path clone = clone_with_origin(tmp);
  std::string at = dir.empty() ? "" : dir + "/";
  tmp.write("clone/" + at + "Cargo.toml",
            "[package]\nname = \"calc\"\nversion = \"0.1.0\"\nedition = \"2021\"\n");
  const std::string tests =
      "#[cfg(test)]\nmod tests {\n    #[test]\n    fn adds() { assert_eq!(super::add(1, 2), 3); }\n"
      "}\n";
  tmp.write("clone/" + at + "src/lib.rs", "pub fn add(a: i32, b: i32) -> i32 { a + b }\n" + tests);
  git(clone, {"add", "-A"});
  git(clone, {"commit", "-q", "-m", "calc"});
  git(clone, {"push", "-q", "origin", "main"});
  git(clone, {"checkout", "-q", "-b", "feature"});
  tmp.write("clone/" + at + "src/lib.rs",
            "pub fn add(a: i32, b: i32) -> i32 { a + b }\npub fn sub(a: i32, b: i32) -> i32 {\n"
            "    a - b\n}\n" +
                tests);
  git(clone, {"commit", "-q", "-am", "sub"});
  return clone;
}

// Coverage on, with the LLVM tools of the installed rustc.
RunOptions run_env(const stdfs::path& cwd) {
  RunOptions opts = testing::coverage_tool_env(cwd);
  opts.set_env["LLVM_COV"] = "/usr/lib/llvm-22/bin/llvm-cov";
  opts.set_env["LLVM_PROFDATA"] = "/usr/lib/llvm-22/bin/llvm-profdata";
  return opts;
}

// PATH as it is, but every directory that holds git stands in as a copy of links to all of
// its programs except git.
std::string path_without_git(const TempDir& tmp) {
  std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
  std::string out;
  size_t start = 0;
  int n = 0;
  while (start <= path.size()) {
    size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    stdfs::path dir = path.substr(start, end - start);
    start = end + 1;
    if (dir.empty()) continue;
    std::error_code ec;
    if (stdfs::exists(dir / "git", ec)) {
      stdfs::path copy = tmp.path() / ("path-" + std::to_string(n++));
      stdfs::create_directories(copy);
      for (const auto& entry : stdfs::directory_iterator(dir, ec)) {
        if (entry.path().filename() == "git") continue;
        stdfs::create_symlink(entry.path(), copy / entry.path().filename(), ec);
      }
      dir = copy;
    }
    if (!out.empty()) out += ':';
    out += dir.string();
  }
  return out;
}

// The value after "diff:" in the status row.
std::string diff_cell(const std::string& out) {
  size_t at = out.find(" diff:");
  if (at == std::string::npos) return "none";
  at += 6;
  return out.substr(at, out.find_first_of(" \n", at) - at);
}

TEST(Changes, ASinglePackageRepositoryGetsChangeCoverageAndGitMayBeMissing) {
  struct Case {
    const char* layout;
    std::string crate_dir;
    std::string changed;
  } cases[] = {{"crate at the root", "", "src/lib.rs"},
               {"crate in a directory", "calc", "calc/src/lib.rs"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.layout);
    TempDir tmp;
    stdfs::path clone = cloned_crate(tmp, c.crate_dir);
    stdfs::path index = clone / "target" / "tolvex-test" / "latest" / "reports" / "index.html";

    Ran ran = testing::run_program({testing::built_program("tolvex-test").string(), "--no-open"},
                                   run_env(clone));
    ASSERT_EQ(ran.status, 0) << ran.out << ran.err;
    std::string cell = diff_cell(ran.out);
    EXPECT_TRUE(cell.ends_with("%") && cell != "0.0%") << ran.out;
    EXPECT_EQ(ran.err.find("warning"), std::string::npos) << ran.err;
    std::string page = testing::expanded_index_page(slurp(index));
    EXPECT_NE(page.find(">" + c.changed + "<"), std::string::npos) << c.changed;

    // Without git the run still ends with its summary and report, and says why nothing
    // changed once.
    RunOptions no_git = run_env(clone);
    no_git.set_env["PATH"] = path_without_git(tmp);
    stdfs::remove(index);
    ran =
        testing::run_program({testing::built_program("tolvex-test").string(), "--no-open"}, no_git);
    EXPECT_EQ(ran.status, 0) << ran.out << ran.err;
    EXPECT_NE(ran.out.find("tolvex-test OK"), std::string::npos) << ran.out << ran.err;
    EXPECT_TRUE(stdfs::exists(index));
    size_t warning = ran.err.find("warning: git could not be started (");
    EXPECT_NE(warning, std::string::npos) << ran.err;
    EXPECT_EQ(ran.err.find("warning", warning + 1), std::string::npos) << ran.err;
  }
}

// Three projects of one repository, each with a changed file: a run asks git which work tree
// holds a directory once per directory, and lists the branch's changes, the repository's files
// and the merge base once.
TEST(Changes, ARunAsksGitOnceForEachDirectoryAndListsChangesOnce) {
  TempDir tmp;
  stdfs::path repo = tmp.path() / "repo";
  std::string yaml = "projects:\n";
  for (const std::string p : {"a", "b", "c"}) {
    yaml += "  " + p + ":\n    path: " + p + "\n    packages:\n      " + p +
            ":\n        manifest: " + p +
            "/check.sh\n        kinds: [unit]\n        unit:\n"
            "          adapter: command\n          command: sh\n          args: [check.sh]\n";
    tmp.write("repo/" + p + "/check.sh", "true\n");
  }
  tmp.write("repo/tolvex-test.yaml", yaml);
  tmp.write("repo/.gitignore", "target/\n");
  init_repo(repo);
  git(repo, {"add", "-A"});
  git(repo, {"commit", "-q", "-m", "start"});
  git(repo, {"checkout", "-q", "-b", "feature"});
  for (const std::string p : {"a", "b", "c"}) tmp.write("repo/" + p + "/check.sh", "true\n:\n");
  git(repo, {"commit", "-q", "-am", "change"});

  // git as the run finds it on PATH: one line per call, its directory and arguments.
  stdfs::path log = tmp.path() / "git.log";
  RunOptions opts = logging_git(tmp, repo, log, "'%s %s\\n' \"$PWD\" \"$*\"");
  Ran ran = testing::tolvex({"--no-open"}, opts);
  ASSERT_EQ(ran.status, 0) << ran.out << ran.err;

  std::map<std::string, int> asked;
  std::istringstream lines(slurp(log));
  for (std::string line; std::getline(lines, line);) ++asked[line];
  int listings = 0;
  for (const auto& [call, times] : asked) {
    if (call.find("rev-parse --show-toplevel") != std::string::npos ||
        call.ends_with(" ls-files -z") || call.find(" merge-base ") != std::string::npos) {
      EXPECT_EQ(times, 1) << call;
    }
    // The branch's listing.
    if (call.find("diff --name-status") != std::string::npos &&
        call.find("--merge-base main") != std::string::npos) {
      listings += times;
    }
  }
  EXPECT_EQ(listings, 1) << slurp(log);
}

// A repository "repo" below `tmp` with one package "a" whose unit phase runs a check that
// passes, committed once.
void write_committed_check(const TempDir& tmp, const stdfs::path& repo) {
  tmp.write("repo/tolvex-test.yaml",
            "projects:\n  a:\n    path: a\n    packages:\n      a:\n        manifest: "
            "a/check.sh\n        kinds: [unit]\n        unit:\n          adapter: command\n"
            "          command: sh\n          args: [check.sh]\n");
  tmp.write("repo/a/check.sh", "true\n");
  tmp.write("repo/.gitignore", "target/\n");
  init_repo(repo);
  git(repo, {"add", "-A"});
  git(repo, {"commit", "-q", "-m", "start"});
}

// A branch whose changes include a file name that is not UTF-8 and a file in another encoding
// (Latin-1): the run ends with its report, every changed file is listed, the Latin-1 file's
// diff shows with its invalid bytes replaced, and the name that cannot be shown is named once
// with why its diff is missing.
TEST(Changes, NamesAndTextsThatAreNotUtf8LoseNothingElse) {
  TempDir tmp;
  stdfs::path repo = tmp.path() / "repo";
  write_committed_check(tmp, repo);
  git(repo, {"checkout", "-q", "-b", "feature"});
  tmp.write("repo/a/check.sh", "true\n:\n");
  tmp.write("repo/a/latin.sh", "# caf\xE9 cr\xE8me\n");
  tmp.write("repo/a/caf\xE9.sh", "true\n");
  git(repo, {"add", "-A"});
  git(repo, {"commit", "-q", "-m", "change"});

  Ran ran = testing::tolvex({"--no-open"}, testing::tool_env(repo));
  ASSERT_EQ(ran.status, 0) << ran.out << ran.err;
  const std::string lossy = "a/caf\xEF\xBF\xBD.sh";
  const std::string warning =
      "warning: " + lossy + ": the file name is not valid UTF-8; its diff is not shown";
  size_t at = ran.err.find(warning);
  EXPECT_NE(at, std::string::npos) << ran.err;
  EXPECT_EQ(ran.err.find(warning, at + 1), std::string::npos) << ran.err;
  std::string page =
      testing::expanded_index_page(slurp(repo / "target/tolvex-test/latest/reports/index.html"));
  for (const std::string& file : {std::string("a/check.sh"), std::string("a/latin.sh"), lossy}) {
    EXPECT_NE(page.find(">" + file + "<"), std::string::npos) << file;
  }
  EXPECT_NE(page.find("# caf\xEF\xBF\xBD cr\xEF\xBF\xBDme"), std::string::npos);
}

// A run on a branch that changes nothing, with no coverage to take in, diffs nothing: git is
// asked for neither the repository's listing nor the branch's merge base.
TEST(Changes, ARunWithNothingToDiffAsksGitNoListing) {
  TempDir tmp;
  stdfs::path repo = tmp.path() / "repo";
  write_committed_check(tmp, repo);

  stdfs::path log = tmp.path() / "git.log";
  RunOptions opts = logging_git(tmp, repo, log, "'%s %s\\n' \"$PWD\" \"$*\"");
  Ran ran = testing::tolvex({"--no-open"}, opts);
  ASSERT_EQ(ran.status, 0) << ran.out << ran.err;
  const std::string calls = slurp(log);
  EXPECT_NE(calls.find("diff --name-status"), std::string::npos) << calls;
  EXPECT_EQ(calls.find(" ls-files -z\n"), std::string::npos) << calls;
  EXPECT_EQ(calls.find(" merge-base "), std::string::npos) << calls;
}

// What the listing asks of git before it lists (the repository, HEAD, the base ref) is asked
// once each, while the tests run; the listing itself comes after every test of every package
// and phase, so that each file a test writes into the work tree is listed as the branch's.
TEST(Changes, TheBaseRefsAreAskedWhileTestsRunAndTheListingAfterThem) {
  TempDir tmp;
  stdfs::path repo = tmp.path() / "repo";
  stdfs::path log = tmp.path() / "git.log";
  write_committed_check(tmp, repo);
  git(repo, {"checkout", "-q", "-b", "feature"});
  // The first test waits until git has been asked for both refs (HEAD and the base are asked
  // side by side, so one can come well after the other on a busy machine), marks the log and
  // leaves a new source behind. It gives up only after minutes, which only a tool that asks
  // them after the tests would need: the marks then come in the wrong order. A second
  // project's package runs after it in the unit phase and again in the integration phase, each
  // time marking the log and leaving a source of its own.
  const std::string logged = "'" + log.string() + "'";
  tmp.write("repo/a/check.sh", "n=0\nuntil grep -q 'rev-parse --verify HEAD' " + logged +
                                   " && grep -q 'rev-parse --verify main' " + logged +
                                   " || [ $n -ge 3000 ]; do sleep 0.1; n=$((n + 1)); done\n"
                                   "echo 'tests ran' >> " +
                                   logged +
                                   "\nprintf 'int made(void) { return 1; }\\n' > made.c\n");
  tmp.write("repo/tolvex-test.yaml",
            slurp(repo / "tolvex-test.yaml") +
                "  b:\n    path: b\n    packages:\n      b:\n        manifest: b/check.sh\n"
                "        kinds: [unit, integration]\n        unit:\n          adapter: command\n"
                "          command: sh\n          args: [check.sh]\n        integration:\n"
                "          adapter: command\n          command: sh\n          args: [check.sh]\n");
  tmp.write("repo/b/check.sh", "echo \"tests ran in b $TOLVEX_TEST_PHASE\" >> " + logged +
                                   "\nprintf 'int made(void) { return 2; }\\n' > "
                                   "\"made_$TOLVEX_TEST_PHASE.c\"\n");
  git(repo, {"add", "-A"});
  git(repo, {"commit", "-q", "-m", "change"});

  RunOptions opts = logging_git(tmp, repo, log, "'%s %s\\n' \"$PWD\" \"$*\"");
  Ran ran = testing::tolvex({"--no-open"}, opts);
  ASSERT_EQ(ran.status, 0) << ran.out << ran.err;
  const std::string calls = slurp(log);
  size_t tests = calls.find("tests ran\n");
  ASSERT_NE(tests, std::string::npos) << calls;
  for (const char* ref : {"rev-parse --verify HEAD", "rev-parse --verify main"}) {
    size_t at = calls.find(ref);
    EXPECT_LT(at, tests) << ref << "\n" << calls;
    EXPECT_EQ(calls.find(ref, at + 1), std::string::npos) << ref << "\n" << calls;
  }
  size_t last = calls.find("tests ran in b integration\n");
  ASSERT_NE(last, std::string::npos) << calls;
  EXPECT_GT(last, calls.find("tests ran in b unit\n")) << calls;
  EXPECT_GT(calls.find("diff --name-status"), last) << calls;
  EXPECT_GT(calls.find("ls-files -z --others"), last) << calls;
  std::string page =
      testing::expanded_index_page(slurp(repo / "target/tolvex-test/latest/reports/index.html"));
  for (const char* made : {">a/made.c<", ">b/made_unit.c<", ">b/made_integration.c<"}) {
    EXPECT_NE(page.find(made), std::string::npos) << made;
  }
}

// A branch that changes many files: the index page shows each file with its own change, and
// the diffs are asked of git for many files at a time, not once per file.
TEST(Changes, ManyChangedFilesEachShowTheirOwnDiffAskedForInBatches) {
  TempDir checkout;
  TempDir tmp;
  const stdfs::path& repo = checkout.path();
  testing::write_command_package(checkout, "true\n");
  constexpr int kFiles = 300;
  auto name = [](int i) { return "tools/checks/part" + std::to_string(1000 + i) + ".sh"; };
  for (int i = 0; i < kFiles; ++i) checkout.write(name(i), "echo same\n");
  init_repo(repo);
  checkout.write(".gitignore", "target/\n");
  git(repo, {"add", "-A"});
  git(repo, {"commit", "-q", "-m", "start"});
  git(repo, {"checkout", "-q", "-b", "feature"});
  for (int i = 0; i < kFiles; ++i) {
    checkout.write(name(i), "echo same\necho own-" + std::to_string(1000 + i) + "\n");
  }
  git(repo, {"commit", "-q", "-am", "change"});

  stdfs::path log = tmp.path() / "git.log";
  RunOptions opts = logging_git(tmp, repo, log, "'%s\\n' \"$*\"");
  Ran ran = testing::tolvex({"--no-open"}, opts);
  ASSERT_EQ(ran.status, 0) << ran.out << ran.err;

  std::string index;
  for (const auto& run : stdfs::directory_iterator(repo / "target/tolvex-test/runs")) {
    if (!run.is_symlink()) {
      index = testing::expanded_index_page(slurp(run.path() / "reports/index.html"));
    }
  }
  // Each file's section, from its title to the next file's, holds its own added line only.
  size_t at = index.find("<section id=\"changes\">");
  ASSERT_NE(at, std::string::npos);
  for (int i = 0; i < kFiles; ++i) {
    size_t title = index.find("<span class=\"fold-title\">" + name(i) + "</span>", at);
    ASSERT_NE(title, std::string::npos) << name(i);
    size_t end = index.find("<details class=\"file\"", title);
    std::string section = index.substr(title, end - title);
    std::string own = "own-" + std::to_string(1000 + i);
    EXPECT_NE(section.find(own), std::string::npos) << name(i);
    EXPECT_EQ(section.find("own-", section.find(own) + own.size()), std::string::npos) << name(i);
    at = title;
  }
  int diffs = 0;
  int listings = 0;
  std::istringstream lines(slurp(log));
  for (std::string line; std::getline(lines, line);) {
    if (line.find(" diff -U5 ") != std::string::npos) ++diffs;
    if (line.ends_with(" ls-files -z")) ++listings;
  }
  EXPECT_GT(diffs, 0);
  EXPECT_LT(diffs, kFiles / 4) << "diffs asked one file at a time";
  // The parts of the project share one listing of the repository's files.
  EXPECT_EQ(listings, 1) << slurp(log);
}

// diff-cover from PyPI in a virtual environment of the build tree, made once for all runs of
// the suite; empty when it cannot be installed. CTest runs the tests that need it at the same
// time, so the first one installs it under a lock and the others wait for it.
std::string diff_cover_program() {
  stdfs::path venv = testing::built_program("tolvex-test").parent_path() / "diff-cover-venv";
  int lock = ::open((venv.string() + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (lock < 0 || ::flock(lock, LOCK_EX) != 0) return {};
  struct Unlock {
    int fd;
    ~Unlock() { ::close(fd); }
  } unlock{lock};
  // Written once the install has worked, so that a broken one is made again.
  stdfs::path installed = venv / "installed";
  if (!stdfs::exists(installed)) {
    stdfs::remove_all(venv);
    if (testing::run_program({"python3", "-m", "venv", venv.string()}, {}).status != 0 ||
        testing::run_program({(venv / "bin/pip").string(), "install", "-q", "diff-cover"}, {})
                .status != 0) {
      return {};
    }
    std::ofstream(installed) << "diff-cover\n";
  }
  return (venv / "bin" / "diff-cover").string();
}

// The added lines of one changed file in the diff view, by the mark they carry: "covered",
// "uncovered" (failed lines too) or "" for lines without coverage.
std::map<std::string, std::set<int>> added_marks(const std::string& section) {
  std::map<std::string, std::set<int>> marks;
  static const std::regex row(
      R"re(<div class="row add( covered| uncovered)?[^"]*">.*?<span class="no new">(\d+)</span>)re");
  for (auto it = std::sregex_iterator(section.begin(), section.end(), row);
       it != std::sregex_iterator(); ++it) {
    std::string mark = (*it)[1].str();
    if (!mark.empty()) mark = mark.substr(1);
    marks[mark].insert(std::stoi((*it)[2].str()));
  }
  return marks;
}

// The element of a changed file on the index page, from its title to the next file's.
std::string file_section(const std::string& page, const std::string& path) {
  size_t at = page.find(
      "<details class=\"file\"><summary class=\"fold-summary\"><span class=\"fold-title\">" + path);
  if (at == std::string::npos) return {};
  size_t end = page.find("<details class=\"file\"", at + 1);
  return page.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

// A crate as a user keeps it, on a branch of a clone. First the branch changes nothing: the
// report shows no change coverage at all. Then it edits a covered and an uncovered line,
// adds a file, renames one with two edits, deletes one, edits a file whose name holds a
// blank (in the work tree only) and adds one with non-ASCII letters: the report lists those
// files and no other, follows the rename, lists the deletion without a figure, and marks each
// added line as diff-cover counts it on the same LCOV and branch.
TEST(Changes, TheBranchsOwnChangesMarkedAsDiffCoverCountsThem) {
  std::string diff_cover = diff_cover_program();
  ASSERT_FALSE(diff_cover.empty()) << "diff-cover could not be installed from PyPI";
  TempDir tmp;
  stdfs::path clone = clone_with_origin(tmp);
  auto write = [&](const std::string& path, const std::string& text) {
    tmp.write("clone/" + path, text);
  };
  write("Cargo.toml", "[package]\nname = \"shapes\"\nversion = \"0.1.0\"\nedition = \"2021\"\n");
  auto lib = [](const std::string& mods, const std::string& plus, const std::string& minus,
                const std::string& checks) {
    return mods + "\npub fn covered(a: i32) -> i32 {\n    let b = a " + plus +
           ";\n    b * 2\n}\n\npub fn uncovered(a: i32) -> i32 {\n    let b = a " + minus +
           ";\n    b * 3\n}\n\n#[cfg(test)]\nmod tests {\n    #[test]\n    fn calls() {\n" +
           checks + "    }\n}\n";
  };
  auto moved = [](const std::string& first, const std::string& second) {
    return "pub fn moved_covered(a: i32) -> i32 {\n    let one = a + 1;\n    let two = one + " +
           first +
           ";\n    two * 2\n}\n\npub fn moved_uncovered(a: i32) -> i32 {\n    let one = a - 1;\n"
           "    let two = one - " +
           second + ";\n    two * 3\n}\n";
  };
  const std::string spaced_file = "src/with space.rs";
  const std::string nandu_file =
      "src/\xc3\xb1"
      "and\xc3\xba.rs";
  write("src/lib.rs",
        lib("pub mod gone;\npub mod moved;\n#[path = \"with space.rs\"]\npub mod spaced;\n", "+ 1",
            "- 1",
            "        assert_eq!(super::covered(1), 4);\n"
            "        assert_eq!(crate::moved::moved_covered(0), 4);\n"
            "        assert_eq!(crate::spaced::spaced(2), 3);\n"));
  write("src/gone.rs", "pub fn gone(a: i32) -> i32 {\n    a\n}\n");
  write("src/moved.rs", moved("1", "1"));
  write(spaced_file, "pub fn spaced(a: i32) -> i32 {\n    a + 1\n}\n");
  git(clone, {"add", "-A"});
  git(clone, {"commit", "-q", "-m", "shapes"});
  git(clone, {"push", "-q", "origin", "main"});
  git(clone, {"checkout", "-q", "-b", "feature"});

  auto run = [&] {
    Ran ran = testing::run_program({testing::built_program("tolvex-test").string(), "--no-open"},
                                   run_env(clone));
    EXPECT_EQ(ran.status, 0) << ran.out << ran.err;
    return std::make_pair(ran, testing::expanded_index_page(
                                   slurp(clone / "target/tolvex-test/latest/reports/index.html")));
  };

  // Nothing changed: no figure anywhere, and no file listed, measured or not.
  {
    auto [ran, page] = run();
    EXPECT_EQ(diff_cell(ran.out), "-") << ran.out;
    EXPECT_NE(page.find(" | diff:-"), std::string::npos);
    EXPECT_NE(page.find("<section><h2>changes</h2><p class=\"muted\">no changed files</p>"),
              std::string::npos);
    EXPECT_EQ(page.find("fold-title\">src/"), std::string::npos);
  }

  write("src/lib.rs", lib("pub mod renamed;\n#[path = \"with space.rs\"]\npub mod spaced;\n"
                          "#[path = \"\xc3\xb1"
                          "and\xc3\xba.rs\"]\npub mod nandu;\n",
                          "+ 2", "- 2",
                          "        assert_eq!(super::covered(1), 6);\n"
                          "        assert_eq!(crate::renamed::moved_covered(0), 6);\n"
                          "        assert_eq!(crate::spaced::spaced(2), 4);\n"
                          "        assert_eq!(crate::nandu::fresh(1), 1);\n"));
  git(clone, {"rm", "-q", "src/gone.rs"});
  git(clone, {"mv", "src/moved.rs", "src/renamed.rs"});
  write("src/renamed.rs", moved("2", "2"));
  write(nandu_file,
        "pub fn fresh(a: i32) -> i32 {\n    a\n}\n\npub fn stale(a: i32) -> i32 {\n    a * 7\n}\n");
  // The configuration the first run wrote and cargo's lock file stay untracked.
  git(clone, {"add", "src/lib.rs", "src/renamed.rs", nandu_file});
  git(clone, {"commit", "-q", "-m", "change"});
  write(spaced_file, "pub fn spaced(a: i32) -> i32 {\n    a + 2\n}\n");

  auto [ran, page] = run();
  std::string cell = diff_cell(ran.out);
  EXPECT_TRUE(cell.ends_with("%") && cell != "0.0%") << ran.out;
  EXPECT_EQ(ran.err.find("warning"), std::string::npos) << ran.err;
  // The branch's files, and none of the unchanged ones the tests measured.
  size_t changes = page.find("<section id=\"changes\">");
  ASSERT_NE(changes, std::string::npos);
  std::set<std::string> listed;
  static const std::regex title(
      R"re(<details class="file"><summary class="fold-summary"><span class="fold-title">([^<]*))re");
  for (auto it = std::sregex_iterator(page.begin() + changes, page.end(), title);
       it != std::sregex_iterator(); ++it) {
    std::string name = (*it)[1].str();
    while (name.ends_with(' ')) name.pop_back();
    listed.insert(name);
  }
  EXPECT_EQ(listed, (std::set<std::string>{"src/gone.rs", "src/lib.rs", "src/renamed.rs",
                                           spaced_file, nandu_file}));
  std::string renamed = file_section(page, "src/renamed.rs");
  EXPECT_NE(renamed.find("(renamed from src/moved.rs)"), std::string::npos) << renamed;
  EXPECT_NE(renamed.find("renamed · +2 -2 · "), std::string::npos) << renamed;
  std::string gone = file_section(page, "src/gone.rs");
  EXPECT_NE(gone.find("deleted · -3</span>"), std::string::npos) << gone;
  EXPECT_EQ(gone.substr(0, gone.find("</summary>")).find("covered"), std::string::npos) << gone;

  // diff-cover on the run's merged LCOV and the same branch, untracked files left out as they
  // are here too.
  stdfs::path merged = clone / "target/tolvex-test/latest/coverage/merged.lcov";
  stdfs::path json = tmp.path() / "diff-cover.json";
  RunOptions in_clone;
  in_clone.cwd = clone;
  Ran theirs = testing::run_program(
      {diff_cover, merged.string(), "--compare-branch=origin/main", "--json-report", json.string()},
      in_clone);
  ASSERT_EQ(theirs.status, 0) << theirs.out << theirs.err;
  nlohmann::json report = nlohmann::json::parse(slurp(json));
  std::set<std::string> counted;
  for (const auto& [path, stats] : report.at("src_stats").items()) {
    SCOPED_TRACE(path);
    counted.insert(path);
    std::set<int> missing = stats.at("violation_lines").get<std::set<int>>();
    std::set<int> covered = stats.at("covered_lines").get<std::set<int>>();
    std::map<std::string, std::set<int>> marks = added_marks(file_section(page, path));
    EXPECT_EQ(marks["covered"], covered);
    EXPECT_EQ(marks["uncovered"], missing);
    EXPECT_FALSE(covered.empty() && missing.empty());
  }
  // Every measured file with added lines is one diff-cover counts.
  EXPECT_EQ(counted,
            (std::set<std::string>{"src/lib.rs", "src/renamed.rs", spaced_file, nandu_file}));
}

// The project's part of the changes section, from its title to the next project's.
std::string project_section(const std::string& page, const std::string& project) {
  size_t at = page.find("<details class=\"project\" id=\"project-" + project + "\"");
  if (at == std::string::npos) return {};
  size_t end = page.find("<details class=\"project\"", at + 1);
  return page.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

// The lines hit and found of the record of `source` in an LCOV file, as "{}/{}".
std::string record_lines(const stdfs::path& lcov, const std::string& source) {
  std::string text = slurp(lcov);
  size_t at = text.find("SF:" + source + "\n");
  if (at == std::string::npos) return "none";
  std::smatch found;
  std::string record = text.substr(at, text.find("end_of_record", at) - at);
  static const std::regex lf(R"(LF:(\d+)\n)");
  static const std::regex lh(R"(LH:(\d+)\n)");
  std::string hit = std::regex_search(record, found, lh) ? found[1].str() : "?";
  std::string lines = std::regex_search(record, found, lf) ? found[1].str() : "?";
  return hit + "/" + lines;
}

// A Cargo workspace whose root package and member crate both keep their code in src/lib.rs;
// the root's tests call the member, so the root's coverage measures both files. The branch
// first changes the root's file only, then the member's too. Each file is related to the
// record of its own path: the changes list only the changed files, each project's marks are
// those diff-cover gives on that project's own coverage, and each package's row counts the
// records of its changed files alone.
TEST(Changes, FilesThatEndAlikeAreEachMeasuredByTheirOwnRecords) {
  std::string diff_cover = diff_cover_program();
  ASSERT_FALSE(diff_cover.empty()) << "diff-cover could not be installed from PyPI";
  TempDir tmp;
  stdfs::path clone = clone_with_origin(tmp);
  auto write = [&](const std::string& path, const std::string& text) {
    tmp.write("clone/" + path, text);
  };
  write("Cargo.toml",
        "[package]\nname = \"app\"\nversion = \"0.1.0\"\nedition = \"2021\"\n\n[dependencies]\n"
        "x = { path = \"crates/x\" }\n\n[workspace]\nmembers = [\"crates/x\"]\n");
  write("crates/x/Cargo.toml",
        "[package]\nname = \"x\"\nversion = \"0.1.0\"\nedition = \"2021\"\n");
  // The root's uncovered lines stand where the member's lines that the root's tests cover do.
  auto app = [](const std::string& doubled, const std::string& lowered) {
    return "pub fn double(a: i32) -> i32 {\n" + doubled + "}\n\npub fn never(a: i32) -> i32 {\n" +
           lowered +
           "}\n\n#[cfg(test)]\nmod tests {\n    #[test]\n    fn doubles() {\n"
           "        assert_eq!(super::double(2), 4);\n        assert_eq!(x::quad(1), 4);\n"
           "    }\n}\n";
  };
  auto member = [](const std::string& added, const std::string& quadrupled) {
    return "pub fn unused(a: i32) -> i32 {\n" + added + "}\n\npub fn quad(a: i32) -> i32 {\n" +
           quadrupled +
           "}\n\n#[cfg(test)]\nmod tests {\n    #[test]\n    fn adds() {\n"
           "        assert_eq!(super::unused(1), 8);\n    }\n}\n";
  };
  write("src/lib.rs", app("    a * 2\n", "    a - 1\n"));
  write("crates/x/src/lib.rs",
        member("    let b = a + 7;\n    b\n", "    let b = a * 4;\n    b\n"));
  git(clone, {"add", "-A"});
  git(clone, {"commit", "-q", "-m", "workspace"});
  git(clone, {"push", "-q", "origin", "main"});
  git(clone, {"checkout", "-q", "-b", "feature"});

  const stdfs::path latest = clone / "target/tolvex-test/latest";
  // Runs the tool and checks the report against `listed`, the changed files each project's
  // section shows.
  auto check = [&](const std::map<std::string, std::set<std::string>>& listed) {
    Ran ran = testing::run_program({testing::built_program("tolvex-test").string(), "--no-open"},
                                   run_env(clone));
    ASSERT_EQ(ran.status, 0) << ran.out << ran.err;
    std::string page = testing::expanded_index_page(slurp(latest / "reports/index.html"));
    // Per project and package: the package's merged file, and its row's merged cell.
    const std::map<std::string, std::pair<stdfs::path, std::string>> packages = {
        {"app", {latest / "coverage/app/app.lcov", "app"}},
        {"crates", {latest / "coverage/crates/x.lcov", "x"}}};
    for (const auto& [project, package] : packages) {
      SCOPED_TRACE(project);
      const auto& [lcov, name] = package;
      std::string section = project_section(page, project);
      std::set<std::string> shown;
      static const std::regex title(
          R"re(<details class="file"><summary class="fold-summary"><span class="fold-title">([^<]*))re");
      for (auto it = std::sregex_iterator(section.begin(), section.end(), title);
           it != std::sregex_iterator(); ++it) {
        shown.insert((*it)[1].str());
      }
      auto wanted = listed.find(project);
      EXPECT_EQ(shown, wanted == listed.end() ? std::set<std::string>{} : wanted->second);

      // The marks, against diff-cover on the project's own coverage.
      stdfs::path json = tmp.path() / (project + ".json");
      RunOptions in_clone;
      in_clone.cwd = clone;
      Ran theirs = testing::run_program({diff_cover, lcov.string(), "--compare-branch=origin/main",
                                         "--format", "json:" + json.string()},
                                        in_clone);
      ASSERT_EQ(theirs.status, 0) << theirs.out << theirs.err;
      nlohmann::json stats = nlohmann::json::parse(slurp(json)).at("src_stats");
      for (const std::string& path : shown) {
        SCOPED_TRACE(path);
        ASSERT_TRUE(stats.contains(path)) << stats.dump();
        std::map<std::string, std::set<int>> marks = added_marks(file_section(section, path));
        EXPECT_EQ(marks["covered"], stats[path].at("covered_lines").get<std::set<int>>());
        EXPECT_EQ(marks["uncovered"], stats[path].at("violation_lines").get<std::set<int>>());
      }

      // The row: the lines of the records of the changed files, "-" without any.
      uint64_t hit = 0;
      uint64_t found = 0;
      for (const std::string& path : shown) {
        std::string lines = record_lines(lcov, path);
        hit += std::stoull(lines.substr(0, lines.find('/')));
        found += std::stoull(lines.substr(lines.find('/') + 1));
      }
      std::smatch row;
      std::regex row_of("\n" + project + R"( +)" + name + R"( +\S+ +\S+ +\S+ +\S+ +(\S+) +ok)");
      ASSERT_TRUE(std::regex_search(ran.out, row, row_of)) << ran.out;
      if (shown.empty()) {
        EXPECT_EQ(row[1].str(), "-");
      } else {
        EXPECT_TRUE(row[1].str().starts_with(std::to_string(hit) + "/" + std::to_string(found) +
                                             "\xc2\xb7"))
            << row[1].str() << " " << hit << "/" << found;
      }
    }
  };

  write("src/lib.rs", app("    let b = a * 2;\n    b\n", "    let c = a - 1;\n    c\n"));
  git(clone, {"commit", "-q", "-am", "root"});
  {
    SCOPED_TRACE("the root's file changed");
    check({{"app", {"src/lib.rs"}}});
  }
  write("crates/x/src/lib.rs",
        member("    let b = a + 8;\n    b - 1\n", "    let b = a * 4;\n    b + 0\n"));
  git(clone, {"commit", "-q", "-am", "member"});
  {
    SCOPED_TRACE("both files changed");
    check({{"app", {"crates/x/src/lib.rs", "src/lib.rs"}}, {"crates", {"crates/x/src/lib.rs"}}});
  }
}

TEST(Changes, ADiffBaseThatGitWouldReadAsAnOptionIsRefusedBeforeAnythingRuns) {
  TempDir tmp;
  tmp.write("tolvex-test.yaml",
            "projects:\n"
            "  tools:\n"
            "    path: tools\n"
            "    diff_base: --output=/tmp/x\n"
            "    packages:\n"
            "      checks:\n"
            "        manifest: tools/checks/check.sh\n"
            "        kinds: [unit]\n"
            "        unit:\n"
            "          adapter: command\n"
            "          command: sh\n"
            "          args: [check.sh]\n");
  tmp.write("tools/checks/check.sh", "echo ran >seen.txt\n");
  git(tmp.path(), {"init", "-q", "-b", "main"});
  RunOptions opts = run_env(tmp.path());
  opts.set_env["TOLVEX_TEST_SKIP_COVERAGE"] = "1";
  Ran ran =
      testing::run_program({testing::built_program("tolvex-test").string(), "--no-open"}, opts);
  EXPECT_EQ(ran.status, 1) << ran.out << ran.err;
  EXPECT_NE(ran.err.find("projects.tools.diff_base `--output=/tmp/x` begins with \"-\""),
            std::string::npos)
      << ran.err;
  EXPECT_FALSE(stdfs::exists(tmp.path() / "tools" / "checks" / "seen.txt"));
}

}  // namespace
}  // namespace tolvex
