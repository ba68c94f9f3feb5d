// Docker Compose scopes and container execution against a real engine: the suite's own podman
// behind the Docker API (tests/support/container-engine), Docker Compose v2 and a local
// busybox image. Each test runs the built executable on a repository of its own and then asks
// the engine what is left of the run's compose project.

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/env.hpp"
#include "tests/support/process_support.hpp"
#include "tests/support/test_support.hpp"
#include "tool/preflight.hpp"

namespace tolvex {
namespace {

namespace stdfs = std::filesystem;
using testing::Ran;
using testing::RunOptions;
using testing::ScopedEnv;
using testing::only_run;
using testing::slurp;
using testing::TempDir;

const std::string IMAGE = "localhost/tolvex-test-busybox:1";

std::string docker_host() { return std::string("unix://") + TOLVEX_ENGINE_STATE + "/podman.sock"; }

// Runs the docker client against the suite's engine.
Ran docker(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"docker"};
  argv.insert(argv.end(), args.begin(), args.end());
  RunOptions opts;
  opts.set_env["DOCKER_HOST"] = docker_host();
  return testing::run_program(argv, opts);
}

// The containers, networks and volumes that the engine still holds of a compose project.
std::string leftovers(const std::string& project) {
  std::string filter = "label=com.docker.compose.project=" + project;
  std::string left;
  const std::vector<std::vector<std::string>> lists = {
      {"container", "ls", "--all", "--filter", filter, "--format", "{{.Names}}"},
      {"network", "ls", "--filter", filter, "--format", "{{.Name}}"},
      {"volume", "ls", "--filter", filter, "--format", "{{.Name}}"}};
  for (const auto& list : lists) {
    Ran ran = docker(list);
    EXPECT_EQ(ran.status, 0) << list[0] << ": " << ran.err;
    left += ran.out;
  }
  return left;
}

// The compose project the repository's one run named after itself.
std::string compose_project(const stdfs::path& root) {
  return "tolvex-test-" + only_run(root).filename().string();
}

// The environment of a run that boots its scopes on the suite's engine.
RunOptions engine_env(const stdfs::path& root) {
  RunOptions opts = testing::tool_env(root);
  opts.set_env.erase("TOLVEX_TEST_SKIP_DOCKER");
  opts.unset_env.push_back("TOLVEX_TEST_SKIP_DOCKER");
  opts.set_env["DOCKER_HOST"] = docker_host();
  return opts;
}

// Project "shop" with two services: "store", which keeps a value in a named volume and is
// healthy once it serves it, and "web", which starts once "store" is healthy. Each start of
// "store" adds a line to shop/starts/log. `store_health` is the store's health command.
void write_shop(const TempDir& dir, const std::string& packages,
                const std::string& store_health = "wget -q -O /dev/null http://127.0.0.1/value") {
  dir.write("tolvex-test.yaml",
            "projects:\n"
            "  shop:\n"
            "    path: shop\n"
            "    compose: shop/docker-compose.yml\n"
            "    services:\n"
            "      store:\n"
            "        service: store\n"
            "        port: 80\n"
            "      web:\n"
            "        service: web\n"
            "        port: 80\n"
            "        kind: http\n"
            "    packages:\n" +
                packages);
  dir.write("shop/starts/.keep", "");
  dir.write("shop/docker-compose.yml",
            "services:\n"
            "  store:\n"
            "    image: " +
                IMAGE +
                "\n"
                "    command: [sh, -c, 'echo start >>/starts/log; echo stored >/data/value;"
                " mkdir -p /www; cp /data/value /www/value; exec httpd -f -p 80 -h /www']\n"
                "    ports: ['80']\n"
                "    volumes: ['data:/data', './starts:/starts']\n"
                "    healthcheck:\n"
                "      test: [CMD-SHELL, '" +
                store_health +
                "']\n"
                "      interval: 1s\n"
                "      retries: 3\n"
                "  web:\n"
                "    image: " +
                IMAGE +
                "\n"
                "    command: [sh, -c, 'mkdir -p /www; echo web >/www/index.html;"
                " exec httpd -f -p 80 -h /www']\n"
                "    ports: ['80']\n"
                "    depends_on:\n"
                "      store:\n"
                "        condition: service_healthy\n"
                "volumes:\n"
                "  data: {}\n");
}

// A command package of project "shop" that runs `script` in `phase` with the scope "shop".
// `kinds` are the package's kinds when it has others besides `phase`.
std::string scoped_package(const TempDir& dir, const std::string& name, const std::string& phase,
                           const std::string& script, const std::string& kinds = "") {
  dir.write("shop/" + name + "/check.sh", script);
  return "      " + name + ":\n        manifest: shop/" + name + "/check.sh\n        kinds: [" +
         (kinds.empty() ? phase : kinds) + "]\n        " + phase +
         ":\n          adapter: command\n          command: sh\n"
         "          args: [check.sh]\n          scope: shop\n";
}

// What a scoped test does: fetch both services through the addresses the run exported.
const std::string FETCH =
    "set -e\n"
    "curl -fsS \"$TOLVEX_TEST_SHOP_STORE_URL/value\" >>seen\n"
    "curl -fsS \"$TOLVEX_TEST_SHOP_WEB_URL/\" >>seen\n"
    "echo \"$TOLVEX_TEST_SHOP_STORE_HOST:$TOLVEX_TEST_SHOP_STORE_PORT\" >>seen\n";

TEST(Engine, AScopeIsBootedOncePerPhaseReachedThroughItsAddressesAndTornDown) {
  TempDir dir;
  write_shop(dir, scoped_package(dir, "first", "integration", FETCH) +
                      scoped_package(dir, "second", "integration", FETCH) +
                      scoped_package(dir, "later", "functional", FETCH));
  Ran ran = testing::tolvex({"--no-open"}, engine_env(dir.path()));
  ASSERT_EQ(ran.status, 0) << ran.out << ran.err;

  // Two phases needed the scope: two boots, each serving both packages of its phase.
  EXPECT_EQ(slurp(dir.path() / "shop/starts/log"), "start\nstart\n");
  for (const char* package : {"first", "second", "later"}) {
    std::string seen = slurp(dir.path() / "shop" / package / "seen");
    EXPECT_EQ(seen.rfind("stored\nweb\n127.0.0.1:", 0), 0u) << package << ": " << seen;
  }
  nlohmann::json env = nlohmann::json::parse(slurp(only_run(dir.path()) / "env.json"));
  EXPECT_EQ(env["shop.store"]["host"], "127.0.0.1") << env.dump(2);
  EXPECT_EQ(env["shop.web"]["url"],
            "http://127.0.0.1:" + std::to_string(env["shop.web"]["port"].get<int>()));
  EXPECT_EQ(leftovers(compose_project(dir.path())), "");
}

TEST(Engine, TheScopeComesDownOnEveryWayOutOfARoot) {
  enum class Way { Error, Interrupt, Unhealthy, FailedReport };
  struct Case {
    Way way;
    std::string err;
  } cases[] = {
      {Way::Error, "Error: unknown test kind bogus"},
      {Way::Interrupt, "Error: cancelled by SIGINT"},
      {Way::Unhealthy, "docker compose up failed for scope `shop`"},
      {Way::FailedReport, "warning: html report failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err);
    TempDir dir;
    std::string health = "wget -q -O /dev/null http://127.0.0.1/value";
    std::string packages;
    if (c.way == Way::Error) {
      // The first package boots the scope; the second one's kinds end the run.
      packages = scoped_package(dir, "a", "integration", FETCH) +
                 scoped_package(dir, "b", "integration", FETCH, "integration, bogus");
    } else if (c.way == Way::Interrupt) {
      packages = scoped_package(dir, "a", "integration", FETCH + "touch ../../waiting\nsleep 60\n");
    } else if (c.way == Way::Unhealthy) {
      packages = scoped_package(dir, "a", "integration", FETCH);
      health = "exit 1";
    } else {
      // The test leaves a directory where the index page goes.
      packages = scoped_package(dir, "a", "integration",
                                FETCH + "mkdir -p \"$TOLVEX_TEST_REPORT_DIR/index.html\"\n");
    }
    write_shop(dir, packages, health);
    RunOptions opts = engine_env(dir.path());
    std::map<std::string, std::optional<std::string>> env;
    for (const auto& [k, v] : opts.set_env) env[k] = v;
    for (const auto& k : opts.unset_env) env[k] = std::nullopt;
    testing::Tool tool =
        testing::start_tool(dir.path(), {"--no-open", "--kinds", "integration"}, env);
    testing::GroupReaper reaper;
    reaper.groups.push_back(tool.pid);
    if (c.way == Way::Interrupt) {
      testing::wait_for_file(dir.path() / "waiting");
      ::kill(tool.pid, SIGINT);
    }
    EXPECT_EQ(tool.wait(), 1) << tool.stdout_text() << tool.stderr_text();
    EXPECT_NE(tool.stderr_text().find(c.err), std::string::npos) << tool.stderr_text();
    if (c.way != Way::Unhealthy) {
      EXPECT_EQ(slurp(dir.path() / "shop/a/seen").rfind("stored\nweb\n", 0), 0u);
    }
    EXPECT_EQ(leftovers(compose_project(dir.path())), "");
  }
}

TEST(Engine, ThePreflightProbeSeesTheEngine) {
  // A Rust package whose marked integration test needs the scope "shop".
  TempDir root;
  root.write("shop/api/Cargo.toml", "");
  root.write("shop/api/tests/cart.rs",
             "#[tolvex_test(scope = \"shop\")]\nasync fn shop_project_cart_suite_add_test() {}\n");
  core::VemTarConfig config;
  config.root = root.path();
  config.projects["shop"].path = "shop";
  config.projects["shop"].compose = "docker-compose.yml";
  config.projects["shop"].packages["api"].kinds = {"integration"};
  std::vector<ProjectGroup> groups = {{"shop", {{"api", "shop/api/Cargo.toml", "shop", false}}}};
  struct Case {
    std::string host;
    bool available;
  } cases[] = {{docker_host(), true}, {"unix:///nonexistent/podman.sock", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    ScopedEnv host("DOCKER_HOST", c.host);
    ScopedEnv skip("TOLVEX_TEST_SKIP_DOCKER", std::nullopt);
    PreflightPlan plan = build_preflight_plan(root.path(), groups, config, true);
    EXPECT_EQ(plan.docker_available, c.available);
    EXPECT_EQ(plan.docker_scopes.size(), c.available ? 1u : 0u);
    EXPECT_EQ(plan.skipped.size(), c.available ? 0u : 1u);
  }
}

TEST(Engine, AContainerStepRunsTheCommandInTheImageAndItsResultsComeBack) {
  TempDir dir;
  // The repository is the mount root: the step sees it at /workspace, runs in the package's
  // directory there and writes its result and coverage into the output directory it is given.
  stdfs::create_directories(dir.path() / ".git");
  std::string check =
      "set -e\n"
      "out=\"$TOLVEX_TEST_ADAPTER_OUTPUT\"\n"
      "pwd >where\n"
      "echo \"$out\" >>where\n"
      "printf 'SF:%s\\nDA:1,1\\nDA:2,0\\nDA:3,4\\nLF:3\\nLH:2\\nend_of_record\\n' "
      "\"$PWD/lib.sh\" >\"$out/lib.lcov\"\n"
      "cat >\"$out/result.json\" <<EOF\n"
      "{\"protocol\":1,\"success\":true,\"tests\":[{\"name\":\"inside\",\"status\":"
      "\"passed\",\"duration_ms\":1},{\"name\":\"skipped\",\"status\":\"skipped\","
      "\"duration_ms\":0}],\"coverage\":[\"$out/lib.lcov\"],\"diagnostics\":[]}\n"
      "EOF\n";
  testing::write_command_package(dir, check,
                                 "        execution: container\n"
                                 "        options:\n"
                                 "          image: " +
                                     IMAGE + "\n");
  dir.write("tools/checks/lib.sh", "one\ntwo\nthree\n");
  RunOptions opts = engine_env(dir.path());
  opts.set_env.erase("TOLVEX_TEST_SKIP_COVERAGE");
  opts.unset_env.push_back("TOLVEX_TEST_SKIP_COVERAGE");
  Ran ran = testing::tolvex({"--no-open"}, opts);
  ASSERT_EQ(ran.status, 0) << ran.out << ran.err;

  std::string where = slurp(dir.path() / "tools/checks/where");
  EXPECT_EQ(where.rfind("/workspace/tools/checks\n/workspace/target/tolvex-test/runs/", 0), 0u)
      << where;
  stdfs::path run = only_run(dir.path());
  nlohmann::json saved =
      nlohmann::json::parse(slurp(run / "reports/adapters/tools/checks/unit/result.json"));
  ASSERT_EQ(saved["result"]["tests"].size(), 2u) << saved.dump(2);
  EXPECT_EQ(saved["result"]["tests"][0]["name"], "inside");
  std::string merged = slurp(run / "coverage/merged.lcov");
  EXPECT_NE(merged.find("SF:tools/checks/lib.sh\n"), std::string::npos) << merged;
  EXPECT_NE(merged.find("LH:2\n"), std::string::npos) << merged;
  // The container was removed with its step.
  Ran left = docker({"ps", "-a", "--filter", "label=tolvex-test.run=" + run.filename().string(),
                     "--format", "{{.Names}}"});
  EXPECT_EQ(left.out, "") << left.err;
}

}  // namespace
}  // namespace tolvex
