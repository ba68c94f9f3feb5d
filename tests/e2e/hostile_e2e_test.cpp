// The built tool on repositories whose content works against it: links that loop, files that
// are not what their names say, names that try to climb out of the run directory.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/test_support.hpp"

namespace tolvex {
namespace {

using testing::slurp;
using testing::tolvex;
// Each test that does not measure coverage builds its environment from the repository root through
// this alias, so a change to `testing::tool_env` reaches all of them at once.
constexpr auto run_env = testing::tool_env;

namespace stdfs = std::filesystem;
using testing::built_program;
using testing::Ran;
using testing::RunOptions;
using testing::TempDir;

// Discovery must survive a tree that reaches one crate through many paths and through cycles, and
// report it once; the manifest's single-quoted name and trailing comment also check that the
// generated YAML holds the parsed name, not the raw TOML text.
TEST(HostileRepository, LinkedDirectoriesGiveEachPackageOnce) {
  TempDir dir;
  dir.write("crate/Cargo.toml", "[package]\nname = 'crate' # the only one\nversion = \"0.1.0\"\n");
  dir.write("crate/src/lib.rs", "");
  // Eight links, l0 to l7, each a second route into the same crate directory.
  for (int i = 0; i < 8; ++i) {
    stdfs::create_directory_symlink(dir.path() / "crate", dir.path() / ("l" + std::to_string(i)));
  }
  stdfs::create_directories(dir.path() / "loops");
  // "up" points back at the root, so following it revisits the whole tree; "a" and "b" point at
  // their own directory, each a cycle of length one.
  stdfs::create_directory_symlink(dir.path(), dir.path() / "loops" / "up");
  stdfs::create_directory_symlink(".", dir.path() / "loops" / "a");
  stdfs::create_directory_symlink(".", dir.path() / "loops" / "b");
  Ran ran = tolvex({"--init-only"}, run_env(dir.path()));
  ASSERT_EQ(ran.status, 0) << ran.out << ran.err;
  // The crate is reachable as crate, l0 to l7 and again through loops/up, yet the count must stay
  // at one project and one package.
  EXPECT_NE(ran.out.find("(1 projects, 1 packages)"), std::string::npos) << ran.out;
  std::string yaml = slurp(dir.path() / "tolvex-test.yaml");
  EXPECT_NE(yaml.find("  crate:\n"), std::string::npos) << yaml;
  EXPECT_EQ(yaml.find('\''), std::string::npos) << yaml;
  EXPECT_EQ(yaml.find("the only one"), std::string::npos) << yaml;
}

// A hand-written configuration naming a package that no longer exists is regenerated by
// `--init-only`, and its text must survive byte for byte in the .bak file, with a line telling
// where.
TEST(HostileRepository, ARegeneratedConfigurationKeepsTheOldFile) {
  TempDir dir;
  dir.write("crate/Cargo.toml", "[package]\nname = \"crate\"\nversion = \"0.1.0\"\n");
  dir.write("crate/src/lib.rs", "");
  const std::string hand =
      "# my notes\nprojects:\n  gone:\n    packages:\n      gone:\n"
      "        manifest: gone/Cargo.toml\n";
  dir.write("tolvex-test.yaml", hand);
  Ran ran = tolvex({"--init-only"}, run_env(dir.path()));
  ASSERT_EQ(ran.status, 0) << ran.out << ran.err;
  stdfs::path backup = dir.path() / "tolvex-test.yaml.bak";
  EXPECT_EQ(slurp(backup), hand);
  EXPECT_NE(ran.out.find("the old file is kept as " + backup.string() + "\n"), std::string::npos)
      << ran.out;

  // Regenerated again, and again after the generated file was edited: the tool's own output
  // never replaces the copy of the hand-written file, an edit of it is kept.
  const stdfs::path config = dir.path() / "tolvex-test.yaml";
  // Two forced regenerations over the tool's own output: the backup must still hold the
  // hand-written text, and no "kept" line may appear, since nothing of the user's was replaced.
  for (int round = 0; round < 2; ++round) {
    Ran again = tolvex({"--init-only", "--force-init"}, run_env(dir.path()));
    ASSERT_EQ(again.status, 0) << again.out << again.err;
    EXPECT_EQ(slurp(backup), hand) << "round " << round;
    EXPECT_EQ(again.out.find("the old file is kept"), std::string::npos) << again.out;
  }
  // One appended line makes the file differ from what the tool writes, so the next regeneration
  // backs it up, replacing the earlier backup, and announces it again.
  const std::string edited = slurp(config) + "# my own line\n";
  dir.write("tolvex-test.yaml", edited);
  Ran after_edit = tolvex({"--init-only", "--force-init"}, run_env(dir.path()));
  ASSERT_EQ(after_edit.status, 0) << after_edit.err;
  EXPECT_EQ(slurp(backup), edited);
  EXPECT_NE(after_edit.out.find("the old file is kept as "), std::string::npos) << after_edit.out;
}

// Reading /dev/zero never reaches an end, and opening a FIFO for reading blocks until a writer
// opens it, so the tool must check each file's type before reading; the two .coverageignore cases
// show that this file is skipped without failing the run.
TEST(HostileRepository, ADeviceOrFifoInPlaceOfAFileNeverHangsTheRun) {
  struct Case {
    std::string name;
    std::string file;      // relative to the root
    bool fifo;             // a FIFO there; otherwise a link to /dev/zero
    int status;
    // An empty expectation always matches, because find("") returns 0.
    std::string err;       // expected on stderr ("" for none)
  } cases[] = {
      {"configuration linked to /dev/zero", "tolvex-test.yaml", false, 1,
       "Error: read {root}/tolvex-test.yaml\n\nCaused by:\n    {root}/tolvex-test.yaml: not a "
       "regular file\n"},
      {"coverage-ignore file linked to /dev/zero", ".coverageignore", false, 0, ""},
      {"coverage-ignore file as a FIFO", ".coverageignore", true, 0, ""},
      {"integration test source linked to /dev/zero", "crate/tests/login.rs", false, 1,
       "{root}/crate/tests/login.rs: not a regular file\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // Setup depends on which file is replaced: for the configuration only a manifest is written,
    // so the link is the configuration itself; for the test source a configuration with a
    // command-based integration kind is written; otherwise the stock command package.
    if (c.file == "tolvex-test.yaml") {
      dir.write("crate/Cargo.toml", "[package]\nname = \"crate\"\nversion = \"0.1.0\"\n");
    } else if (c.file.starts_with("crate/")) {
      dir.write("tolvex-test.yaml",
                "projects:\n  crate:\n    path: crate\n    packages:\n      crate:\n"
                "        manifest: crate/Cargo.toml\n        kinds: [integration]\n"
                "        integration:\n          adapter: command\n          command: 'true'\n");
      dir.write("crate/Cargo.toml", "[package]\nname = \"crate\"\nversion = \"0.1.0\"\n");
    } else {
      testing::write_command_package(dir, "exit 0\n");
    }
    stdfs::path target = dir.path() / c.file;
    // Needed for crate/tests/login.rs, whose tests directory does not exist yet.
    stdfs::create_directories(target.parent_path());
    if (c.fifo) {
      // An ASSERT here ends the whole test, since the remaining cases could not be trusted without
      // the FIFO in place.
      ASSERT_EQ(::mkfifo(target.c_str(), 0644), 0);
    } else {
      stdfs::create_symlink("/dev/zero", target);
    }
    RunOptions opts = run_env(dir.path());
    // A run that hangs is ended, and fails the case, instead of holding the suite.
    Ran ran = testing::run_program(
        {"timeout", "-s", "KILL", "120", built_program("tolvex-test").string(), "--no-open"}, opts);
    EXPECT_EQ(ran.status, c.status) << ran.out << ran.err;
    std::string err = c.err;
    // Each "{root}" (6 characters) becomes the temporary path, e.g. "{root}/crate/tests/login.rs"
    // turns into "<tmp>/crate/tests/login.rs"; every search starts over from the beginning.
    for (size_t at; (at = err.find("{root}")) != std::string::npos;) {
      err.replace(at, 6, dir.path().string());
    }
    EXPECT_NE(ran.err.find(err), std::string::npos) << ran.err;
  }
}

// The run's one adapter output directory.
stdfs::path unit_output(const stdfs::path& root) {
  // Returns the path under the first entry found in runs; callers use it after a single run, so
  // there is one, and an empty runs directory yields the empty path, which makes later reads fail.
  stdfs::path runs = root / "target" / "tolvex-test" / "runs";
  for (const auto& run : stdfs::directory_iterator(runs)) {
    return run.path() / "reports" / "adapters" / "tools" / "checks" / "unit";
  }
  return {};
}

// The command's script plants a link, a FIFO or a malformed record in its own output directory;
// the tool must neither follow the link (the victim file keeps "precious") nor lose its own
// record, and a bad pair in a subdirectory is ignored with status 0.
TEST(HostileRepository, WhatACommandPlantsInItsOutputDirectoryIsNeverFollowed) {
  TempDir victim_dir;
  stdfs::path victim = victim_dir.write("victim", "precious\n");
  struct Case {
    std::string name, script;
    int status;
    std::string err;  // expected on stderr
  } cases[] = {
      {"a link at result.json",
       "ln -s '" + victim.string() + "' \"$TOLVEX_TEST_ADAPTER_OUTPUT/result.json\"\n", 1,
       "command must write TOLVEX_TEST_ADAPTER_OUTPUT/result.json: is a symbolic link, not a "
       "regular file"},
      {"a FIFO at adapter.stdout",
       "rm -f \"$TOLVEX_TEST_ADAPTER_OUTPUT/adapter.stdout\"\n"
       "mkfifo \"$TOLVEX_TEST_ADAPTER_OUTPUT/adapter.stdout\"\n",
       1, "adapter.stdout: not a regular file"},
      {"a malformed record pair deeper down",
       "mkdir -p \"$TOLVEX_TEST_ADAPTER_OUTPUT/build\"\n"
       "echo nope >\"$TOLVEX_TEST_ADAPTER_OUTPUT/build/result.json\"\n"
       "echo '{}' >\"$TOLVEX_TEST_ADAPTER_OUTPUT/build/request.json\"\n",
       0, ""},
  };
  for (const Case& c : cases) {
    TempDir dir;
    testing::write_command_package(dir, c.script);
    Ran ran = tolvex({"--no-open"}, run_env(dir.path()));
    EXPECT_EQ(ran.status, c.status) << c.name << "\n" << ran.out << ran.err;
    EXPECT_NE(ran.err.find(c.err), std::string::npos) << c.name << "\n" << ran.err;
    // None of the cases may make the report skip the package.
    EXPECT_EQ(ran.err.find("report skips"), std::string::npos) << c.name << "\n" << ran.err;
    EXPECT_EQ(slurp(victim), "precious\n") << c.name;
    // The record is the tool's own, a regular file, and the summary still follows.
    stdfs::path record = unit_output(dir.path()) / "result.json";
    // `symlink_status` looks at the entry itself, so a link left at result.json would fail here
    // even if its target were a regular file.
    EXPECT_TRUE(stdfs::is_regular_file(stdfs::symlink_status(record))) << c.name;
    // "checks" is the package that `write_command_package` creates, so the record is the tool's
    // own and not the planted one.
    EXPECT_EQ(nlohmann::json::parse(slurp(record))["package"], "checks") << c.name;
    EXPECT_NE(ran.out.find("checks"), std::string::npos) << c.name;
  }
}

// The result file is built as 83 bytes of JSON, 40,000,000 "x" characters as the failing test's
// message, then 70 bytes closing it with a second, passing test.
TEST(HostileRepository, ATestMessageOverTheLimitIsCutAndTheOtherResultsKept) {
  // One failing test prints 40 MB, more than a whole answer may hold.
  TempDir dir;
  testing::write_command_package(
      dir,
      "out=\"$TOLVEX_TEST_ADAPTER_OUTPUT/result.json\"\n"
      "printf '%s' '{\"protocol\":1,\"success\":false,\"tests\":[{\"name\":\"huge\",\"status\":"
      "\"failed\",\"message\":\"' >\"$out\"\n"
      "head -c 40000000 /dev/zero | tr '\\0' x >>\"$out\"\n"
      "printf '%s' '\"},{\"name\":\"small\",\"status\":\"passed\"}],\"coverage\":[],"
      "\"diagnostics\":[]}' >>\"$out\"\n");
  Ran ran = tolvex({"--no-open"}, run_env(dir.path()));
  EXPECT_EQ(ran.status, 1) << ran.out << ran.err.substr(0, 2000);
  // An oversized message is cut rather than making the tool reject the answer as too large.
  EXPECT_EQ(ran.err.find("exceeds"), std::string::npos) << ran.err.substr(0, 2000);
  stdfs::path unit = unit_output(dir.path());
  nlohmann::json record = nlohmann::json::parse(slurp(unit / "result.json"));
  const nlohmann::json& tests = record["result"]["tests"];
  ASSERT_EQ(tests.size(), 2u) << record.dump().substr(0, 2000);
  EXPECT_EQ(tests[0]["name"], "huge");
  std::string message = tests[0]["message"];
  // `size_t{2} << 20` is 2,097,152 bytes, the bound the cut message must stay under.
  EXPECT_LT(message.size(), size_t{2} << 20);
  // The cut message ends with a marker naming how many of the original 40,000,000 bytes are shown.
  EXPECT_NE(message.find("\n[… cut: "), std::string::npos) << message.substr(message.size() - 80);
  EXPECT_NE(message.find(" of 40000000 bytes shown]"), std::string::npos);
  EXPECT_EQ(tests[1]["name"], "small");
  EXPECT_EQ(tests[1]["status"], "passed");
  // The program's own file is kept beside the record, whole.
  EXPECT_EQ(stdfs::file_size(unit / "adapter-result.json"), 40000000u + 153u);
}

// .env.test tries to override the run id and the compose project name; the script writes both
// values as it sees them into seen.txt in its working directory.
TEST(HostileRepository, EnvTestCannotSetTheRunsOwnVariables) {
  TempDir dir;
  testing::write_command_package(
      dir, "echo \"$TOLVEX_TEST_RUN_ID $TOLVEX_TEST_COMPOSE_PROJECT\" >seen.txt\n");
  dir.write(".env.test",
            "TOLVEX_TEST_COMPOSE_PROJECT=victim\nTOLVEX_TEST_RUN_ID=victim\nFROM_FILE=1\n");
  Ran ran = tolvex({"--no-open"}, run_env(dir.path()));
  ASSERT_EQ(ran.status, 0) << ran.out << ran.err;
  std::string seen = slurp(dir.path() / "tools" / "checks" / "seen.txt");
  EXPECT_EQ(seen.find("victim"), std::string::npos) << seen;
  // The compose project seen after the space begins with "tolvex-test-", the tool's own value;
  // FROM_FILE shows that the file's other lines are still read.
  EXPECT_NE(seen.find(" tolvex-test-"), std::string::npos) << seen;
  EXPECT_NE(ran.err.find("warning: " + (dir.path() / ".env.test").string() +
                         ": .env.test may not set TOLVEX_TEST_COMPOSE_PROJECT; line skipped\n"),
            std::string::npos)
      << ran.err;
}

// "." from the root and ".." from sub both name the same workspace; each must yield an absolute
// `latest` link that resolves to a directory.
TEST(HostileRepository, ARelativeWorkspaceRootIsMadeAbsolute) {
  TempDir dir;
  testing::write_command_package(dir, "exit 0\n");
  stdfs::create_directories(dir.path() / "sub");
  struct Case {
    std::string value;
    stdfs::path cwd;
  } cases[] = {{".", dir.path()}, {"..", dir.path() / "sub"}};
  for (const Case& c : cases) {
    RunOptions opts = run_env(c.cwd);
    // `tool_env` lists this variable to be unset; it is taken off that list so the value set next
    // reaches the tool.
    opts.unset_env.erase(
        std::remove(opts.unset_env.begin(), opts.unset_env.end(), "TOLVEX_TEST_WORKSPACE_ROOT"),
        opts.unset_env.end());
    opts.set_env["TOLVEX_TEST_WORKSPACE_ROOT"] = c.value;
    Ran ran = tolvex({"--no-open"}, opts);
    EXPECT_EQ(ran.status, 0) << c.value << "\n" << ran.out << ran.err;
    stdfs::path latest = dir.path() / "target" / "tolvex-test" / "latest";
    ASSERT_TRUE(stdfs::is_symlink(latest)) << c.value;
    EXPECT_TRUE(stdfs::read_symlink(latest).is_absolute()) << stdfs::read_symlink(latest);
    EXPECT_TRUE(stdfs::is_directory(latest)) << c.value;
  }
}

// The byte 0xff makes the root's path invalid UTF-8; the package is written in a readable
// directory and copied in, and the run must fail each package with a message while still printing
// its summary, without a top-level "Error:".
TEST(HostileRepository, ARootThatIsNotUtf8FailsEachPackageNotTheCommand) {
  TempDir parent;
  stdfs::path root = parent.path() / "r\xff";
  stdfs::create_directories(root);
  TempDir made;
  testing::write_command_package(made, "exit 0\n");
  stdfs::copy(made.path(), root, stdfs::copy_options::recursive);
  Ran ran = tolvex({"--no-open"}, run_env(root));
  EXPECT_EQ(ran.status, 1) << ran.out << ran.err;
  EXPECT_EQ(ran.err.find("Error:"), std::string::npos) << ran.err;
  EXPECT_NE(ran.err.find("  failed: path contains invalid UTF-8 characters"), std::string::npos)
      << ran.err;
  // The summary still comes out, with the package failed.
  EXPECT_NE(ran.out.find("==> report snapshot"), std::string::npos) << ran.out;
  EXPECT_NE(ran.out.find("checks: runner"), std::string::npos) << ran.out;
}

// The package key climbs six levels with "../"; files named after it must stay inside the run, and
// a coverage record for a source that does not exist (gone.c) must be dropped with a warning
// instead of failing the import.
TEST(HostileRepository, CoverageFilesStayInsideTheRunAndAGoneSourceIsDropped) {
  TempDir dir;
  const std::string key = "../../../../../../escaped";
  dir.write("tolvex-test.yaml",
            "projects:\n"
            "  tools:\n"
            "    path: tools\n"
            "    packages:\n"
            "      '" +
                key +
                "':\n"
                "        manifest: tools/checks/check.sh\n"
                "        kinds: [unit]\n"
                "        unit:\n"
                "          adapter: command\n"
                "          command: sh\n"
                "          args: [check.sh]\n");
  dir.write("tools/checks/src.c", "int main() { return 0; }\n");
  dir.write("tools/checks/check.sh",
            "out=\"$TOLVEX_TEST_ADAPTER_OUTPUT\"\n"
            "printf 'SF:%s/src.c\\nDA:1,1\\nend_of_record\\nSF:%s/gone.c\\nDA:1,1\\n"
            "end_of_record\\n' \"$PWD\" \"$PWD\" >\"$out/cov.lcov\"\n"
            "printf '{\"protocol\":1,\"success\":true,\"tests\":[{\"name\":\"t\",\"status\":"
            "\"passed\"}],\"coverage\":[\"%s/cov.lcov\"]}' \"$out\" >\"$out/result.json\"\n");
  RunOptions opts = testing::coverage_tool_env(dir.path());
  Ran ran = tolvex({"--no-open"}, opts);
  EXPECT_EQ(ran.status, 0) << ran.out << ran.err;
  EXPECT_EQ(ran.err.find("coverage import failed"), std::string::npos) << ran.err;
  EXPECT_NE(
      ran.err.find("  warning: coverage source " + (dir.path() / "tools/checks/gone.c").string() +
                   " dropped: No such file or directory"),
      std::string::npos)
      << ran.err;
  // Nothing is written outside the run; the encoded names hold the kept record.
  stdfs::path runs = dir.path() / "target" / "tolvex-test" / "runs";
  // Every file or directory anywhere under the repository whose name holds "escaped" must lie
  // under the runs directory.
  for (const auto& entry : stdfs::recursive_directory_iterator(dir.path())) {
    if (entry.path().filename().string().find("escaped") == std::string::npos) continue;
    EXPECT_TRUE(entry.path().string().rfind(runs.string(), 0) == 0) << entry.path();
  }
  stdfs::path run = stdfs::directory_iterator(runs)->path();
  std::string unit =
      slurp(run / "coverage" / "tools" / "..%2F..%2F..%2F..%2F..%2F..%2Fescaped-unit.lcov");
  // The kept record's source path is made relative to the repository root.
  EXPECT_NE(unit.find("SF:tools/checks/src.c\n"), std::string::npos) << unit;
  EXPECT_EQ(unit.find("gone.c"), std::string::npos) << unit;
}

// The coverage file holds 31 records: check.sh, which exists, and gone0.c to gone29.c, which do
// not.
TEST(HostileRepository, ManyGoneCoverageSourcesAreSummedInOneLine) {
  TempDir dir;
  testing::write_command_package(
      dir,
      "out=\"$TOLVEX_TEST_ADAPTER_OUTPUT\"\n"
      "printf 'SF:%s/check.sh\\nDA:1,1\\nend_of_record\\n' \"$PWD\" >\"$out/cov.lcov\"\n"
      "i=0; while [ $i -lt 30 ]; do\n"
      "  printf 'SF:%s/gone%d.c\\nDA:1,1\\nend_of_record\\n' \"$PWD\" $i >>\"$out/cov.lcov\"\n"
      "  i=$((i+1)); done\n"
      "printf '{\"protocol\":1,\"success\":true,\"tests\":[{\"name\":\"t\",\"status\":"
      "\"passed\"}],\"coverage\":[\"%s/cov.lcov\"]}' \"$out\" >\"$out/result.json\"\n");
  Ran ran = tolvex({"--no-open"}, testing::coverage_tool_env(dir.path()));
  EXPECT_EQ(ran.status, 0) << ran.out << ran.err;
  size_t lines = 0;
  // Counts each occurrence; searching from at + 1 moves past the one just found.
  for (size_t at = ran.err.find("dropped: No such file"); at != std::string::npos;
       at = ran.err.find("dropped: No such file", at + 1)) {
    ++lines;
  }
  // Only the first 5 dropped sources get a line each; the other 30 − 5 = 25 are summed in one
  // line.
  EXPECT_EQ(lines, 5u) << ran.err;
  EXPECT_NE(ran.err.find("  warning: 25 more coverage sources dropped\n"), std::string::npos)
      << ran.err;
}

// Each block checks that a warning or error names the file or program at fault and appears only
// once.
TEST(HostileRepository, WarningsAndErrorsSayWhatAndWhereOnce) {
  // A refused line of .env.test in a package that runs in three phases.
  {
    TempDir dir;
    testing::write_command_package(dir, "exit 0\n");
    std::string yaml = slurp(dir.path() / "tolvex-test.yaml");
    // 13 is the length of "kinds: [unit]", so exactly that text becomes the three-kind list.
    yaml.replace(yaml.find("kinds: [unit]"), 13, "kinds: [unit, integration, functional]");
    // Appended at the package's indentation, giving the integration and functional kinds the same
    // command as unit.
    yaml += "        integration:\n          adapter: command\n          command: sh\n"
            "          args: [check.sh]\n        functional:\n          adapter: command\n"
            "          command: sh\n          args: [check.sh]\n";
    dir.write("tolvex-test.yaml", yaml);
    dir.write(".env.test", "TOLVEX_TEST_RUN_ID=victim\n");
    Ran ran = tolvex({"--no-open"}, run_env(dir.path()));
    EXPECT_EQ(ran.status, 0) << ran.out << ran.err;
    const std::string warning = "may not set TOLVEX_TEST_RUN_ID; line skipped\n";
    size_t first = ran.err.find(warning);
    EXPECT_NE(first, std::string::npos) << ran.err;
    // The refused line must be reported once even though the package runs in three phases.
    EXPECT_EQ(ran.err.find(warning, first + 1), std::string::npos) << ran.err;
  }
  // A configuration beside one of another format.
  {
    TempDir dir;
    testing::write_command_package(dir, "exit 0\n");
    // With both files present the YAML configuration is used and the TOML one is named as not
    // read.
    dir.write("tolvex-test.toml", "[projects.other]\n");
    Ran ran = tolvex({"--no-open"}, run_env(dir.path()));
    EXPECT_EQ(ran.status, 0) << ran.out << ran.err;
    EXPECT_NE(ran.err.find("warning: " + (dir.path() / "tolvex-test.toml").string() +
                           " is not read: " + (dir.path() / "tolvex-test.yaml").string() +
                           " is used\n"),
              std::string::npos)
        << ran.err;
  }
  // An external adapter whose program is missing.
  {
    TempDir dir;
    testing::write_command_package(dir, "exit 0\n");
    std::string yaml = slurp(dir.path() / "tolvex-test.yaml");
    // 16 is the length of "adapter: command"; only its first occurrence is replaced with the
    // external adapter's name.
    yaml.replace(yaml.find("adapter: command"), 16, "adapter: gone");
    // The adapters section is put before the rest of the file, defining "gone" as a program that
    // the tool cannot start, so the run fails with status 1 and the start error.
    dir.write("tolvex-test.yaml",
              "adapters:\n  gone:\n    command: tolvex-no-such-adapter\n" + yaml);
    Ran ran = tolvex({"--no-open"}, run_env(dir.path()));
    EXPECT_EQ(ran.status, 1) << ran.out << ran.err;
    EXPECT_NE(ran.err.find("start test process: tolvex-no-such-adapter: No such file or directory"),
              std::string::npos)
        << ran.err;
  }
}

}  // namespace
}  // namespace tolvex
