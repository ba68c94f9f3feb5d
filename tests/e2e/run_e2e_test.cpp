#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/test_support.hpp"
#include "tool/adapters/lcov.hpp"

namespace tolvex {
namespace {

using testing::slurp;
using testing::tolvex;
constexpr auto run_env = testing::tool_env;

namespace stdfs = std::filesystem;
using testing::built_program;
using testing::Ran;
using testing::RunOptions;
using testing::TempDir;

// A repository with one project "tools" whose package "checks" runs `check.sh` through the
// command adapter in the unit and integration phases. The script records what it saw.
void write_command_repo(const TempDir& dir, int exit_status) {
  dir.write("tolvex-test.yaml",
            "projects:\n"
            "  tools:\n"
            "    path: tools\n"
            "    packages:\n"
            "      checks:\n"
            "        manifest: tools/checks/check.sh\n"
            "        kinds: [unit, integration]\n"
            "        unit:\n"
            "          adapter: command\n"
            "          command: sh\n"
            "          args: [check.sh]\n"
            "        integration:\n"
            "          adapter: command\n"
            "          command: sh\n"
            "          args: [check.sh]\n");
  dir.write("tools/checks/check.sh",
            "echo \"$TOLVEX_TEST_PHASE $TOLVEX_TEST_RUN_ID ${FROM_ENV_FILE-unset}\" "
            ">>seen.txt\nexit " +
                std::to_string(exit_status) + "\n");
  dir.write(".env.test", "FROM_ENV_FILE = from root = yes\n");
}

// The run directories under the default runs base.
// The configuration of `packages`, each a project package whose adapter runs "adapter.sh" of
// `dir` with the package's name, in the phases `kinds` (a YAML list), with its manifest.
void write_script_packages(const TempDir& dir, const std::vector<std::string>& packages,
                           const std::string& kinds) {
  std::string config = "adapters:\n";
  for (const std::string& p : packages) {
    config += "  a" + p + ":\n    command: sh\n    args: [\"" +
              (dir.path() / "adapter.sh").string() + "\", " + p + "]\n";
  }
  config += "projects:\n  tools:\n    path: tools\n    packages:\n";
  for (const std::string& p : packages) {
    config += "      " + p + ":\n        adapter: a" + p + "\n        manifest: tools/" + p +
              "/run.sh\n        kinds: " + kinds + "\n";
    dir.write("tools/" + p + "/run.sh", "");
  }
  dir.write("tolvex-test.yaml", config);
}

std::vector<stdfs::path> run_dirs(const stdfs::path& root) {
  std::vector<stdfs::path> out;
  stdfs::path base = root / "target" / "tolvex-test" / "runs";
  if (!stdfs::exists(base)) return out;
  for (const auto& entry : stdfs::directory_iterator(base)) out.push_back(entry.path());
  return out;
}

TEST(Run, ACommandPackagePassesOrFailsTheRun) {
  struct Case {
    int script_status;
    int run_status;
  } cases[] = {{0, 0}, {1, 1}};
  for (const Case& c : cases) {
    TempDir dir;
    write_command_repo(dir, c.script_status);
    Ran ran = tolvex({"--no-open"}, run_env(dir.path()));
    EXPECT_EQ(ran.status, c.run_status) << ran.out << ran.err;
    EXPECT_NE(ran.out.find("==> tools/checks/unit (command)\n"), std::string::npos) << ran.out;
    EXPECT_NE(ran.out.find("==> tools/checks/integration (command)\n"), std::string::npos);
    EXPECT_EQ(ran.out.find("config root"), std::string::npos);
    EXPECT_EQ(ran.err.find("  failed: ") != std::string::npos, c.run_status == 1) << ran.err;

    // Layout of the run directory and the "latest" link next to the runs.
    auto runs = run_dirs(dir.path());
    ASSERT_EQ(runs.size(), 1u);
    const stdfs::path& run = runs[0];
    std::string id = run.filename().string();
    EXPECT_EQ(id.size(), 22u) << id;
    EXPECT_NE(ran.out.find("tolvex-test run: " + id + " (" + run.string() + ")\n\n"),
              std::string::npos)
        << ran.out;
    stdfs::path unit = run / "reports" / "adapters" / "tools" / "checks" / "unit";
    for (const char* file : {"request.json", "result.json", "adapter.stdout", "adapter.stderr"}) {
      EXPECT_TRUE(stdfs::is_regular_file(unit / file)) << file;
    }
    auto saved = nlohmann::json::parse(slurp(unit / "result.json"));
    EXPECT_EQ(saved["result"]["success"], c.run_status == 0);
    EXPECT_TRUE(stdfs::is_directory(run / "coverage" / "tools"));
    EXPECT_TRUE(stdfs::is_directory(run / "targets" / "tools"));
    // Coverage is off: no run-level LCOV files.
    EXPECT_FALSE(stdfs::exists(run / "unit.lcov"));
    EXPECT_FALSE(stdfs::exists(run / "coverage" / "merged.lcov"));
    stdfs::path latest = dir.path() / "target" / "tolvex-test" / "latest";
    ASSERT_TRUE(stdfs::is_symlink(latest));
    EXPECT_EQ(stdfs::read_symlink(latest), run);

    // The script saw its phase, the run id and the root's ".env.test".
    EXPECT_EQ(slurp(dir.path() / "tools" / "checks" / "seen.txt"),
              "unit " + id + " from root = yes\nintegration " + id + " from root = yes\n");
  }
}

// Runs of several packages, each leaving coverage that names its own source, one source that
// p2's run deletes and one that never existed; p1's adapter also leaves a process running.
// Each import judges the sources as its own run left them, whatever the next run does
// meanwhile (p0's large coverage keeps the imports after it waiting while p2 runs), and the
// output keeps run order: each package's warnings stand under its own progress line.
TEST(Run, EachImportSeesTheTreeItsRunLeftAndTheOutputKeepsRunOrder) {
  TempDir dir;
  const std::vector<std::string> packages = {"p0", "p1", "p2", "p3", "p4"};
  write_script_packages(dir, packages, "[unit]");
  for (const std::string& p : packages) dir.write("src/" + p + ".rs", "fn f() {}\n");
  dir.write("src/doomed.rs", "fn doomed() {}\n");
  // The adapter of p2 deletes doomed.rs as it starts, then takes its time: an import of p1
  // still going on would see the file gone.
  dir.write("adapter.sh",
            "out=$(sed -n 's/.*\"output\":\"\\([^\"]*\\)\".*/\\1/p')\n"
            "root=" +
                dir.path().string() +
                "\n"
                "mkdir -p \"$out\"\n"
                "if [ \"$1\" = p2 ]; then rm -f \"$root/src/doomed.rs\"; sleep 0.5; fi\n"
                "if [ \"$1\" = p1 ]; then sleep 30 & fi\n"
                "for f in $1 doomed missing-$1; do\n"
                "  printf 'SF:%s/src/%s.rs\\nDA:1,1\\nend_of_record\\n' \"$root\" \"$f\"\n"
                "done > \"$out/coverage.lcov\"\n"
                "if [ \"$1\" = p0 ]; then\n"
                "  printf 'SF:%s/src/p0.rs\\n' \"$root\" >> \"$out/coverage.lcov\"\n"
                "  seq 2 300000 | sed 's/.*/DA:&,1/' >> \"$out/coverage.lcov\"\n"
                "  echo end_of_record >> \"$out/coverage.lcov\"\n"
                "fi\n"
                "printf '{\"protocol\":1,\"success\":true,\"tests\":[{\"name\":\"t\",\"status\":"
                "\"passed\",\"duration_ms\":1}],\"coverage\":[\"%s/coverage.lcov\"],"
                "\"diagnostics\":[]}' \"$out\"\n");
  RunOptions opts = testing::coverage_tool_env(dir.path());
  Ran ran = testing::run_program(
      {"sh", "-c", "exec \"$0\" --no-html \"$@\" 2>&1", built_program("tolvex-test").string()},
      opts);
  ASSERT_EQ(ran.status, 0) << ran.out;

  auto dropped = [&](const std::string& source) {
    return "  warning: coverage source " + (dir.path() / "src" / (source + ".rs")).string() +
           " dropped: ";
  };
  size_t at = 0;
  for (const std::string& p : packages) {
    size_t header = ran.out.find("==> tools/" + p + "/unit (a" + p + ")\n", at);
    ASSERT_NE(header, std::string::npos) << p << " in order:\n" << ran.out;
    size_t missing = ran.out.find(dropped("missing-" + p), header);
    ASSERT_NE(missing, std::string::npos) << p << ":\n" << ran.out;
    size_t next = p == packages.back() ? std::string::npos : ran.out.find("==> tools/", header + 1);
    EXPECT_LT(missing, next) << p << "'s warning under its own line:\n" << ran.out;
    // doomed.rs was there when p1's run ended, and gone for every later one.
    size_t doomed = ran.out.find(dropped("doomed"), header);
    bool own = doomed != std::string::npos && doomed < next;
    EXPECT_EQ(own, p >= "p2") << p << ":\n" << ran.out;
    // What p1's adapter left running is stopped, and said so under p1's line.
    size_t leftover = ran.out.find("warning: leftover processes of ", at);
    EXPECT_EQ(leftover != std::string::npos && leftover > header && leftover < next, p == "p1")
        << p << ":\n"
        << ran.out;
    at = header + 1;
  }
  auto runs = run_dirs(dir.path());
  ASSERT_EQ(runs.size(), 1u);
  std::string p1 = slurp(runs[0] / "coverage/tools/p1-unit.lcov");
  EXPECT_NE(p1.find("SF:src/doomed.rs\n"), std::string::npos) << p1;
}

// Sources in directories that were last changed well before the run, as most of a repository's
// are, which the imports after the first take from what they know of those directories: each
// import still judges its sources as its own run left them. p1's run removes a source, makes
// another a link out of the root, moves the directory above a third and links its old name to
// it, and adds a new one; p0's import, before it, keeps all three it names, and p1's and p2's,
// after it, see the changes. A source in a directory no run touches is kept by every import.
TEST(Run, ImportsSeeChangesToSourceDirectoriesTheyHaveListedBefore) {
  TempDir dir;
  TempDir outside;
  write_script_packages(dir, {"p0", "p1", "p2"}, "[unit]");
  for (const char* source : {"src/gone.rs", "src/linked.rs", "deep/x/moved.rs", "kept/same.rs"}) {
    dir.write(source, "fn f() {}\n");
  }
  outside.write("elsewhere.rs", "fn f() {}\n");
  dir.write("adapter.sh",
            "out=$(sed -n 's/.*\"output\":\"\\([^\"]*\\)\".*/\\1/p')\n"
            "root=" +
                dir.path().string() +
                "\n"
                "mkdir -p \"$out\"\n"
                "if [ \"$1\" = p1 ]; then\n"
                "  rm \"$root/src/gone.rs\"\n"
                "  ln -sf " +
                (outside.path() / "elsewhere.rs").string() +
                " \"$root/src/linked.rs\"\n"
                "  mv \"$root/deep\" \"$root/deeper\" && ln -s deeper \"$root/deep\"\n"
                "  echo 'fn g() {}' > \"$root/src/new.rs\"\n"
                "fi\n"
                "for f in src/gone.rs src/linked.rs deep/x/moved.rs kept/same.rs src/new.rs; do\n"
                "  printf 'SF:%s/%s\\nDA:1,1\\nend_of_record\\n' \"$root\" \"$f\"\n"
                "done > \"$out/coverage.lcov\"\n"
                "printf '{\"protocol\":1,\"success\":true,\"tests\":[{\"name\":\"t\",\"status\":"
                "\"passed\",\"duration_ms\":1}],\"coverage\":[\"%s/coverage.lcov\"],"
                "\"diagnostics\":[]}' \"$out\"\n");
  // The directories settle: one changed just before it is listed is listed again each time.
  testing::run_program({"sleep", "1.5"}, RunOptions{});
  RunOptions opts = testing::coverage_tool_env(dir.path());
  Ran ran = testing::run_program(
      {"sh", "-c", "exec \"$0\" --no-html \"$@\" 2>&1", built_program("tolvex-test").string()},
      opts);
  ASSERT_EQ(ran.status, 0) << ran.out;

  auto runs = run_dirs(dir.path());
  ASSERT_EQ(runs.size(), 1u);
  auto sources = [&](const std::string& p) {
    std::string text = slurp(runs[0] / ("coverage/tools/" + p + "-unit.lcov"));
    std::vector<std::string> out;
    for (size_t at = text.find("SF:"); at != std::string::npos; at = text.find("SF:", at + 1)) {
      out.push_back(text.substr(at + 3, text.find('\n', at) - at - 3));
    }
    return out;
  };
  using Sources = std::vector<std::string>;
  EXPECT_EQ(sources("p0"), (Sources{"deep/x/moved.rs", "kept/same.rs", "src/gone.rs",
                                    "src/linked.rs"}));
  for (const char* p : {"p1", "p2"}) {
    EXPECT_EQ(sources(p), (Sources{"deeper/x/moved.rs", "kept/same.rs", "src/new.rs"})) << p;
  }
  // The removed source is said for each import after it, under its own package.
  const std::string gone =
      "  warning: coverage source " + (dir.path() / "src/gone.rs").string() + " dropped: ";
  const size_t p1 = ran.out.find("==> tools/p1/unit");
  ASSERT_NE(p1, std::string::npos) << ran.out;
  EXPECT_GT(ran.out.find(gone), p1) << ran.out;
  EXPECT_NE(ran.out.find(gone, ran.out.find("==> tools/p2/unit")), std::string::npos) << ran.out;
}

// The run's files over many packages in two phases: its kind files merge the phases' files
// and its merged file the packages' files, as merging those files writes, whether the run
// merges them from parts made while the phases go on or from the kind files, and no part is
// left in the run directory. Every package covers one shared source; where the last package's
// unit run alone gives its function another line, the merged file must take that line from
// the last package's file, as merging the packages' files in their order does, not from the
// integration phase's file, which a merge of the two kind files would end with.
TEST(Run, ManyPackagesMergeAsTheirFilesMergeAndLeaveNoParts) {
  for (const bool apart : {false, true}) {
    SCOPED_TRACE(apart ? "a line apart" : "lines alike");
    TempDir dir;
    constexpr int kPackages = 17;
    std::vector<std::string> names;
    for (int p = 0; p < kPackages; ++p) names.push_back(fmt::format("p{:02}", p));
    write_script_packages(dir, names, "[unit, integration]");
    for (const std::string& name : names) dir.write("src/" + name + ".rs", "fn f() {}\n");
    dir.write("src/shared.rs", "fn f() {}\nfn g() {}\nfn h() {}\n");
    // Each package's run covers the shared source, in a record larger than its own, and its
    // own; the last package's integration run covers only its own.
    const std::string last_line = apart ? "3" : "1";
    dir.write("adapter.sh",
              "out=$(sed -n 's/.*\"output\":\"\\([^\"]*\\)\".*/\\1/p')\n"
              "package=$1\n"
              "root=" + dir.path().string() + "\nline=1\n"
              "if [ \"$package\" = p16 ] && [ \"$TOLVEX_TEST_PHASE\" = unit ]; then line=" +
                  last_line + "; fi\n"
              "mkdir -p \"$out\"\n"
              "{\n"
              "  if [ \"$package\" != p16 ] || [ \"$TOLVEX_TEST_PHASE\" = unit ]; then\n"
              "    printf 'SF:%s/src/shared.rs\\nFN:%s,f\\nFNDA:1,f\\n' \"$root\" \"$line\"\n"
              "    seq 1 60 | sed 's/.*/DA:&,1/'\n"
              "    echo end_of_record\n"
              "  fi\n"
              "  printf 'SF:%s/src/%s.rs\\nDA:1,1\\nend_of_record\\n' \"$root\" \"$package\"\n"
              "} > \"$out/coverage.lcov\"\n"
              "printf '{\"protocol\":1,\"success\":true,\"tests\":[{\"name\":\"t\",\"status\":"
              "\"passed\",\"duration_ms\":1}],\"coverage\":[\"%s/coverage.lcov\"],"
              "\"diagnostics\":[]}' \"$out\"\n");
    Ran ran = tolvex({"--no-html", "-q"}, testing::coverage_tool_env(dir.path()));
    ASSERT_EQ(ran.status, 0) << ran.out << ran.err;
    auto runs = run_dirs(dir.path());
    ASSERT_EQ(runs.size(), 1u);
    const stdfs::path& run = runs[0];
    const stdfs::path coverage = run / "coverage" / "tools";
    std::vector<stdfs::path> packages, unit, integration;
    for (int p = 0; p < kPackages; ++p) {
      packages.push_back(coverage / fmt::format("p{:02}.lcov", p));
      unit.push_back(coverage / fmt::format("p{:02}-unit.lcov", p));
      integration.push_back(coverage / fmt::format("p{:02}-integration.lcov", p));
    }
    TempDir check;
    EXPECT_EQ(slurp(run / "coverage" / "merged.lcov"),
              adapters::lcov::merge(packages, check.path() / "merged.lcov"));
    EXPECT_EQ(slurp(run / "unit.lcov"), adapters::lcov::merge(unit, check.path() / "unit.lcov"));
    EXPECT_EQ(slurp(run / "integration.lcov"),
              adapters::lcov::merge(integration, check.path() / "integration.lcov"));
    EXPECT_NE(slurp(run / "coverage" / "merged.lcov").find("FN:" + last_line + ",f\n"),
              std::string::npos);
    for (const auto& entry : stdfs::recursive_directory_iterator(run)) {
      EXPECT_EQ(entry.path().filename().string().find(".part"), std::string::npos)
          << entry.path();
    }
  }
}

TEST(Run, KindsSelectPhases) {
  TempDir dir;
  write_command_repo(dir, 0);
  Ran ran = tolvex({"--no-open", "--kinds", "integration"}, run_env(dir.path()));
  EXPECT_EQ(ran.status, 0) << ran.err;
  EXPECT_EQ(ran.out.find("/unit ("), std::string::npos) << ran.out;
  auto runs = run_dirs(dir.path());
  ASSERT_EQ(runs.size(), 1u);
  stdfs::path adapters = runs[0] / "reports" / "adapters" / "tools" / "checks";
  EXPECT_FALSE(stdfs::exists(adapters / "unit"));
  EXPECT_TRUE(stdfs::exists(adapters / "integration" / "result.json"));
}

TEST(Run, KindsInAnotherLetterCaseRunTheirPhase) {
  // The summary line shows such a package under its phase; the phase loop runs it there too.
  TempDir dir;
  write_command_repo(dir, 0);
  std::string config = slurp(dir.path() / "tolvex-test.yaml");
  config.replace(config.find("[unit, integration]"), 19, "[Unit, INTEGRATION]");
  dir.write("tolvex-test.yaml", config);
  Ran ran = tolvex({"--no-open"}, run_env(dir.path()));
  EXPECT_EQ(ran.status, 0) << ran.out << ran.err;
  EXPECT_NE(ran.out.find("==> tools/checks/unit (command)\n"), std::string::npos) << ran.out;
  EXPECT_NE(ran.out.find("==> tools/checks/integration (command)\n"), std::string::npos);
  EXPECT_EQ(slurp(dir.path() / "tools" / "checks" / "seen.txt").find("unit "), 0u);
}

TEST(Run, InitOnlyWritesTheConfigurationAndNothingElse) {
  TempDir dir;
  dir.write("crate/Cargo.toml", "[package]\nname = \"crate\"\nversion = \"0.1.0\"\n");
  dir.write("crate/src/lib.rs", "#[test]\nfn works() {}\n");
  Ran ran = tolvex({"--init-only", "--root", dir.path().string()}, run_env(dir.path()));
  EXPECT_EQ(ran.status, 0) << ran.err;
  EXPECT_TRUE(stdfs::is_regular_file(dir.path() / "tolvex-test.yaml")) << ran.out << ran.err;
  EXPECT_FALSE(stdfs::exists(dir.path() / "target"));
  // Generated without the line for a broken layout.
  EXPECT_EQ(ran.err.find("regenerated"), std::string::npos) << ran.err;
}

TEST(Run, AConfigurationNamingAMissingManifestIsRegeneratedWithANotice) {
  TempDir dir;
  dir.write("crate/Cargo.toml", "[package]\nname = \"crate\"\nversion = \"0.1.0\"\n");
  dir.write("crate/src/lib.rs", "");
  dir.write("tolvex-test.yaml",
            "projects:\n  gone:\n    packages:\n      gone:\n        manifest: gone/Cargo.toml\n");
  Ran ran = tolvex({"--init-only"}, run_env(dir.path()));
  EXPECT_EQ(ran.status, 0) << ran.err;
  EXPECT_NE(ran.err.find("tolvex-test: regenerated tolvex-test.yaml (invalid or missing project "
                         "layout)\n"),
            std::string::npos)
      << ran.err;
  EXPECT_EQ(slurp(dir.path() / "tolvex-test.yaml").find("gone"), std::string::npos);
}

TEST(Run, KeepGoingRunsTheRootsAfterAFailedOne) {
  if (!testing::on_path("cargo")) GTEST_SKIP() << "cargo is not installed";
  // A Cargo workspace directory without configuration gives way to its configured folders.
  TempDir dir;
  dir.write("Cargo.toml", "[workspace]\nmembers = []\n");
  TempDir a, b;
  write_command_repo(a, 1);
  write_command_repo(b, 0);
  stdfs::copy(a.path(), dir.path() / "a", stdfs::copy_options::recursive);
  stdfs::copy(b.path(), dir.path() / "b", stdfs::copy_options::recursive);
  RunOptions opts = run_env(dir.path());

  Ran stop = tolvex({"--no-open"}, opts);
  EXPECT_EQ(stop.status, 1) << stop.err;
  EXPECT_NE(stop.out.find("tolvex-test: config root " + (dir.path() / "a").string() + "\n"),
            std::string::npos)
      << stop.out;
  EXPECT_EQ(stop.out.find("config root " + (dir.path() / "b").string()), std::string::npos);
  EXPECT_TRUE(run_dirs(dir.path() / "b").empty());

  Ran going = tolvex({"--no-open", "--keep-going"}, opts);
  EXPECT_EQ(going.status, 1) << going.err;
  EXPECT_NE(going.out.find("config root " + (dir.path() / "b").string()), std::string::npos);
  EXPECT_EQ(run_dirs(dir.path() / "b").size(), 1u);
}

TEST(Run, AnErrorEndsTheCommand) {
  TempDir dir;
  write_command_repo(dir, 0);
  Ran ran = tolvex({"--no-open", "no-such-package"}, run_env(dir.path()));
  EXPECT_EQ(ran.status, 1);
  EXPECT_EQ(ran.err.rfind("Error: unknown filter 'no-such-package'", 0), 0u) << ran.err;
  EXPECT_TRUE(run_dirs(dir.path()).empty());
}

TEST(Run, ACargoCrateWithAPassingAndAFailingTest) {
  if (!testing::on_path("cargo")) GTEST_SKIP() << "cargo is not installed";
  TempDir dir;
  dir.write("tolvex-test.yaml",
            "projects:\n"
            "  calc:\n"
            "    packages:\n"
            "      calc:\n"
            "        manifest: calc/Cargo.toml\n"
            "        kinds: [unit]\n");
  dir.write("calc/Cargo.toml",
            "[package]\nname = \"calc\"\nversion = \"0.1.0\"\nedition = \"2021\"\n");
  dir.write("calc/src/lib.rs",
            "pub fn add(a: i32, b: i32) -> i32 { a + b }\n"
            "#[cfg(test)]\nmod tests {\n"
            "    #[test]\n    fn adds() { assert_eq!(super::add(1, 2), 3); }\n"
            "    #[test]\n    fn breaks() { assert_eq!(super::add(1, 2), 4); }\n}\n");
  Ran ran = tolvex({"--no-open"}, run_env(dir.path()));
  EXPECT_EQ(ran.status, 1) << ran.out << ran.err;
  EXPECT_NE(ran.out.find("==> calc/calc/unit (cargo)\n"), std::string::npos) << ran.out;
  auto runs = run_dirs(dir.path());
  ASSERT_EQ(runs.size(), 1u);
  auto saved = nlohmann::json::parse(
      slurp(runs[0] / "reports" / "adapters" / "calc" / "calc" / "unit" / "result.json"));
  std::map<std::string, std::string> status;
  for (const auto& test : saved["result"]["tests"]) {
    status[test["name"].get<std::string>()] = test["status"].get<std::string>();
  }
  EXPECT_EQ(status["tests::adds"], "passed") << saved.dump(2);
  EXPECT_EQ(status["tests::breaks"], "failed") << saved.dump(2);
}

}  // namespace
}  // namespace tolvex
