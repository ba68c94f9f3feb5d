// What a run says to its user, through the built tolvex-test: the failed package's line, the
// status line and the report's header at a thousand tests, the summary without a report,
// a FILTER among several configuration roots, and the configuration it generates.

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/test_support.hpp"

namespace tolvex {
namespace {

namespace stdfs = std::filesystem;
using testing::Ran;
using testing::RunOptions;
using testing::slurp;
using testing::TempDir;
using testing::tolvex;
constexpr auto run_env = testing::tool_env;

// A command whose result record holds `count` tests, the one numbered `failing` failed.
std::string thousand_tests_script(int count, int failing) {
  return "out=\"$TOLVEX_TEST_ADAPTER_OUTPUT/result.json\"\n"
         "{\n"
         "  printf '{\"protocol\":1,\"success\":false,\"coverage\":[],\"diagnostics\":[],"
         "\"tests\":['\n"
         "  i=0\n"
         "  while [ $i -lt " +
         std::to_string(count) +
         " ]; do\n"
         "    [ $i -gt 0 ] && printf ','\n"
         "    status=passed; [ $i -eq " +
         std::to_string(failing) +
         " ] && status=failed\n"
         "    printf '{\"name\":\"t%04d\",\"status\":\"%s\",\"duration_ms\":1}' $i $status\n"
         "    i=$((i + 1))\n"
         "  done\n"
         "  printf ']}'\n"
         "} >\"$out\"\n"
         "exit 1\n";
}

// The line of `text` that holds `part`, or the empty text.
std::string line_with(const std::string& text, const std::string& part) {
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.find(part) != std::string::npos) return line;
  }
  return {};
}

stdfs::path latest_reports(const stdfs::path& root) {
  return stdfs::canonical(root / "target" / "tolvex-test" / "latest") / "reports";
}

TEST(RunWords, AThousandTestsWithOneFailure) {
  TempDir dir;
  testing::write_command_package(dir, thousand_tests_script(1000, 500));
  Ran ran = tolvex({"--no-open"}, run_env(dir.path()));
  EXPECT_EQ(ran.status, 1) << ran.out << ran.err;

  // The failed package's line names the count and the first failed test.
  EXPECT_NE(ran.err.find("  failed: 1 of 1000 tests failed (first: t0500)\n"), std::string::npos)
      << ran.err;

  // The status line keeps every figure whole, and one failure is never 100%.
  std::string status = line_with(ran.out, "tolvex-test FAIL");
  EXPECT_NE(status.find(" tests run:1000 skip:0 fail:1 ok:99% "), std::string::npos) << status;
  EXPECT_EQ(status.find("\u2026"), std::string::npos) << status;
  EXPECT_NE(ran.out.find("report: " + (latest_reports(dir.path()) / "index.html").string()),
            std::string::npos)
      << ran.out;

  std::string index =
      testing::expanded_index_page(slurp(latest_reports(dir.path()) / "index.html"));
  EXPECT_NE(index.find(" | tests run:1000 skip:0 <span class=\"fail\">fail:1</span> ok:99% | "),
            std::string::npos);
  EXPECT_EQ(index.find("ok:100%"), std::string::npos);

  // Without the HTML report the summary names no report file.
  Ran plain = tolvex({"--no-open", "--no-html"}, run_env(dir.path()));
  EXPECT_EQ(plain.status, 1) << plain.err;
  EXPECT_NE(plain.out.find("tolvex-test FAIL"), std::string::npos) << plain.out;
  EXPECT_EQ(plain.out.find("index.html"), std::string::npos) << plain.out;
  EXPECT_FALSE(stdfs::exists(latest_reports(dir.path()) / "index.html"));
}

TEST(RunWords, AnAdapterThatAnswersSuccessAndExitsNonZeroSaysSo) {
  TempDir dir;
  dir.write("adapter.sh",
            "cat >/dev/null\n"
            "printf '%s' '{\"protocol\":1,\"success\":true,\"tests\":[{\"name\":\"t\","
            "\"status\":\"passed\",\"duration_ms\":1}],\"coverage\":[],\"diagnostics\":[]}'\n"
            "exit 3\n");
  dir.write("tolvex-test.yaml", "adapters:\n  mine:\n    command: sh\n    args: [\"" +
                                    (dir.path() / "adapter.sh").string() +
                                    "\"]\n"
                                    "projects:\n  tools:\n    path: tools\n    packages:\n"
                                    "      checks:\n        adapter: mine\n"
                                    "        manifest: tools/checks/run.sh\n"
                                    "        kinds: [unit]\n");
  dir.write("tools/checks/run.sh", "");
  Ran ran = tolvex({"--no-open", "--no-html"}, run_env(dir.path()));
  EXPECT_EQ(ran.status, 1) << ran.out << ran.err;
  std::string failed = line_with(ran.err, "  failed: ");
  EXPECT_EQ(failed.rfind("  failed: adapter exited with status 3; see ", 0), 0u) << ran.err;
  EXPECT_NE(failed.find("/unit/adapter.stderr"), std::string::npos) << failed;
}

// A Cargo workspace without configuration whose configured folders "front" and "back" each
// hold a project "tools" with one command package: "checks" in front, "lint" in back.
void write_nested_roots(const TempDir& dir) {
  dir.write("Cargo.toml", "[workspace]\nmembers = []\n");
  for (auto [root, package] : {std::pair{"front", "checks"}, std::pair{"back", "lint"}}) {
    std::string base = std::string(root) + "/";
    dir.write(base + "tolvex-test.yaml",
              std::string("projects:\n  tools:\n    path: tools\n    packages:\n      ") + package +
                  ":\n        manifest: tools/" + package +
                  "/check.sh\n        kinds: [unit]\n        unit:\n"
                  "          adapter: command\n          command: sh\n"
                  "          args: [check.sh]\n");
    dir.write(base + "tools/" + package + "/check.sh", "echo ran >>ran.txt\n");
  }
}

bool ran_in(const TempDir& dir, const std::string& root, const std::string& package) {
  return stdfs::exists(dir.path() / root / "tools" / package / "ran.txt");
}

TEST(RunWords, AFilterAmongNestedRootsSelectsARootOrSkipsTheRootsThatLackIt) {
  if (!testing::on_path("cargo")) GTEST_SKIP() << "cargo is not installed";
  struct Case {
    const char* filter;
    int status;
    bool front;
    bool back;
    const char* err;  // a text standard error must hold
  } cases[] = {
      // A FILTER that names a root runs that root whole.
      {"front", 0, true, false, ""},
      // A package of one root: the other root is skipped with a warning.
      {"lint", 0, false, true,
       "/front: no project or package `lint`; configuration root skipped\n"},
      {"checks", 0, true, false, "/back: no project or package `checks`; configuration root"},
      // Known nowhere: the error of the plan.
      {"nowhere", 1, false, false, "Error: unknown filter 'nowhere'"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    write_nested_roots(dir);
    Ran ran = tolvex({"--no-open", "--no-html", c.filter}, run_env(dir.path()));
    EXPECT_EQ(ran.status, c.status) << c.filter << "\n" << ran.out << ran.err;
    EXPECT_EQ(ran_in(dir, "front", "checks"), c.front) << c.filter;
    EXPECT_EQ(ran_in(dir, "back", "lint"), c.back) << c.filter;
    EXPECT_NE(ran.err.find(c.err), std::string::npos) << c.filter << "\n" << ran.err;
  }
}

TEST(RunWords, ComposeServicesWithAProtocolOrMergeKeysAreGenerated) {
  TempDir dir;
  dir.write("api/Cargo.toml", "[package]\nname = \"api\"\nversion = \"0.1.0\"\n");
  dir.write("api/src/lib.rs", "");
  dir.write("api/docker-compose.yml",
            "x-app: &app\n"
            "  build: .\n"
            "  healthcheck:\n"
            "    test: [\"CMD\", \"curl\", \"-f\", \"http://localhost:8080/ready\"]\n"
            "services:\n"
            "  api:\n"
            "    <<: *app\n"
            "    ports: [\"18080:8080/tcp\"]\n");
  Ran ran = tolvex({"--init-only"}, run_env(dir.path()));
  ASSERT_EQ(ran.status, 0) << ran.out << ran.err;
  std::string yaml = slurp(dir.path() / "tolvex-test.yaml");
  EXPECT_NE(yaml.find("service: api\n"), std::string::npos) << yaml;
  EXPECT_NE(yaml.find("port: 8080\n"), std::string::npos) << yaml;
  EXPECT_NE(yaml.find("health: /ready\n"), std::string::npos) << yaml;
}


TEST(RunWords, ACTestTimeOutSaysSo) {
  if (!testing::on_path("ctest")) GTEST_SKIP() << "no ctest";
  TempDir dir;
  dir.write("tolvex-test.yaml",
            "projects:\n  native:\n    path: native\n    packages:\n      clock:\n"
            "        adapter: cmake\n        manifest: native/CMakeLists.txt\n"
            "        kinds: [unit]\n");
  dir.write("native/CMakeLists.txt",
            "cmake_minimum_required(VERSION 3.20)\nproject(clock NONE)\nenable_testing()\n"
            "add_test(NAME slow COMMAND sleep 30)\n"
            "add_test(NAME quick COMMAND true)\n"
            "set_tests_properties(slow quick PROPERTIES LABELS unit)\n"
            "set_tests_properties(slow PROPERTIES TIMEOUT 1)\n");
  Ran ran = tolvex({"--no-open", "--no-html"}, run_env(dir.path()));
  EXPECT_EQ(ran.status, 1) << ran.out << ran.err;
  EXPECT_NE(ran.err.find("  failed: 1 of 2 tests failed (first: "), std::string::npos) << ran.err;
  std::string record =
      slurp(latest_reports(dir.path()) / "adapters" / "native" / "clock" / "unit" / "result.json");
  // N is the test's own time in whole seconds, which a busy machine may stretch past 1.
  EXPECT_NE(record.find("\"message\": \"timed out after "), std::string::npos) << record;
  EXPECT_EQ(record.find("failed without output"), std::string::npos) << record;
}

TEST(RunWords, AnUpdateWhoseBuildLacksOneExecutableReplacesNeither) {
  if (!testing::on_path("cmake") || !testing::on_path("ninja")) GTEST_SKIP() << "no cmake";
  // A checkout whose build installs only one of the two executables, each printing "new".
  TempDir checkout;
  checkout.write("CMakeLists.txt",
                 "cmake_minimum_required(VERSION 3.25)\nproject(fake C)\n"
                 "add_executable(tolvex-test main.c)\n"
                 "install(TARGETS tolvex-test RUNTIME DESTINATION bin)\n");
  checkout.write("main.c", "#include <stdio.h>\nint main(void) { puts(\"new\"); return 0; }\n");
  TempDir root;
  for (const char* name : {"tolvex-test", "cargo-tolvex-test"}) {
    stdfs::path old = root.write(std::string("bin/") + name, "#!/bin/sh\necho old\n");
    stdfs::permissions(old, stdfs::perms::owner_all);
  }
  RunOptions opts;
  opts.cwd = root.path();
  opts.set_env["CARGO_INSTALL_ROOT"] = root.path().string();
  Ran ran = testing::run_program({testing::built_program("tolvex-test").string(), "update",
                                  "--repo", checkout.path().string(), "-q"},
                                 opts);
  EXPECT_EQ(ran.status, 1) << ran.out << ran.err;
  EXPECT_NE(ran.err.find("Error: the build installed no cargo-tolvex-test"), std::string::npos)
      << ran.err;
  for (const char* name : {"tolvex-test", "cargo-tolvex-test"}) {
    EXPECT_EQ(testing::run_program({(root.path() / "bin" / name).string()}).out, "old\n") << name;
  }
  EXPECT_EQ(std::distance(stdfs::directory_iterator(root.path() / "bin"),
                          stdfs::directory_iterator()),
            2);
}

}  // namespace
}  // namespace tolvex
