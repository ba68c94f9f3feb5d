/*
 * Exercises booting and tearing down compose scopes against a shell script installed as `docker`
 * in a temporary bin directory that heads PATH. Each Workspace test gets a fresh repository
 * holding the configuration below, the compose project "run-42" and a run directory. It checks the
 * exact commands by reading back what the script logged in "calls" and "cwds". Because the booted
 * scopes and the pending compose files are process-wide, TearDown forgets them under
 * TOLVEX_TEST_SKIP_DOCKER and then restores the environment captured in SetUp. The WorkspaceNames
 * tests check the helper functions without the fixture.
 */
#include "core/workspace.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "common/env.hpp"
#include "common/error.hpp"
#include "common/fs.hpp"
#include "tests/support/test_support.hpp"

namespace tolvex::core {
namespace {

namespace stdfs = std::filesystem;
using Lines = std::vector<std::string>;

// A docker client for a machine without a Docker engine. Every call appends one line to
// "calls" (its arguments joined by blanks) and its working directory to "cwds". `docker info`
// exits with $STANDIN_INFO, `compose ... up` with $STANDIN_UP, `compose ... down` with
// $STANDIN_DOWN; `compose ... port SERVICE PORT` prints the file "port-SERVICE" when it exists
// and otherwise fails the way compose does for an unknown service. With $STANDIN_VANISH_AFTER
// naming a compose subcommand, the program removes itself from PATH once that has run.
constexpr const char* kDockerStandIn = R"SH(#!/bin/sh
dir="$(dirname "$0")"
printf '%s\n' "$*" >>"$dir/calls"
printf '%s\n' "$PWD" >>"$dir/cwds"
if [ "$1" = info ]; then
  if [ "$STANDIN_VANISH_AFTER" = info ]; then mv "$0" "$0.gone"; fi
  exit "${STANDIN_INFO:-0}"
fi
shift
while [ $# -gt 0 ]; do case "$1" in -p|-f) shift 2;; *) break;; esac; done
if [ "$1" = "$STANDIN_VANISH_AFTER" ]; then mv "$0" "$0.gone"; fi
case "$1" in
  up) exit "${STANDIN_UP:-0}";;
  down) exit "${STANDIN_DOWN:-0}";;
  port)
    if [ -f "$dir/port-$2" ]; then cat "$dir/port-$2"; exit 0; fi
    printf 'no such service: %s\n' "$2" >&2; exit 1;;
esac
exit 0
)SH";

// Two projects with three services. Only the exact kind "http" gets a URL, so rpc ("grpc") and db
// ("HTTP") get none. Scope "shop" keeps only shop-web's api. Scope "empty" names a service key
// that no project has, so it boots shop-web with no service selected.
constexpr const char* kConfig = R"(projects:
  shop-web:
    compose: compose.yaml
    services:
      api:
        service: api-svc
        port: 8080
      rpc:
        service: rpc-svc
        port: 9000
        kind: grpc
  billing:
    compose: billing/compose.yaml
    services:
      db:
        service: postgres
        port: 5432
        kind: HTTP
scopes:
  shop:
    projects: [shop-web]
    services:
      shop-web: [api]
  empty:
    projects: [shop-web]
    services:
      shop-web: [nothing-here]
)";

// Every variable a test may set or that a boot exports, restored after each test so that
// cases stay independent within one test process.
const Lines kTouched = {
    "PATH",
    "TOLVEX_TEST_WORKSPACE_ROOT",
    "TOLVEX_TEST_RUN_DIR",
    "TOLVEX_TEST_COMPOSE_PROJECT",
    "TOLVEX_TEST_SKIP_DOCKER",
    "STANDIN_INFO",
    "STANDIN_UP",
    "STANDIN_DOWN",
    "STANDIN_VANISH_AFTER",
};

class Workspace : public ::testing::Test {
 protected:
  void SetUp() override {
    // The whole environment is captured, so TearDown can undo every variable a boot exports, not
    // only those a test sets.
    saved_ = common::env::all();
    bin_ = repo_.path() / "bin";
    stdfs::create_directories(bin_);
    stdfs::path docker = bin_ / "docker";
    common::fs::write_file(docker, kDockerStandIn);
    ::chmod(docker.c_str(), 0755);
    repo_.write("tolvex-test.yaml", kConfig);
    // The bin directory comes first, so its docker is found before any installed one; /usr/bin and
    // /bin keep sh, mv, cat and dirname available to the script.
    common::env::set("PATH", bin_.string() + ":/usr/bin:/bin");
    common::env::set("TOLVEX_TEST_WORKSPACE_ROOT", repo_.path().string());
    // env.json goes to run/ under the repository; one test unsets this to reach the
    // target/tolvex-test fallback.
    common::env::set("TOLVEX_TEST_RUN_DIR", (repo_.path() / "run").string());
    // Appears in every compose command as "-p run-42", which prefix() relies on.
    common::env::set("TOLVEX_TEST_COMPOSE_PROJECT", "run-42");
    // Makes sure boots really call docker unless a test opts out.
    common::env::unset("TOLVEX_TEST_SKIP_DOCKER");
  }

  void TearDown() override {
    // Forget whatever this test left booted without running docker.
    common::env::set("TOLVEX_TEST_SKIP_DOCKER", "1");
    teardown_scopes();
    // First drops the variables a test or a boot created, such as the exported _HOST, _PORT and
    // _URL ones, then puts back any saved variable that changed or was unset.
    for (const auto& [name, _] : common::env::all()) {
      if (!saved_.count(name)) common::env::unset(name);
    }
    for (const auto& [name, value] : saved_) {
      if (common::env::get(name) != value) common::env::set(name, value);
    }
  }

  void answer_port(const std::string& service, const std::string& output) {
    // The script prints this file verbatim for `compose port SERVICE ...`; without the file, the
    // query fails with "no such service".
    common::fs::write_file(bin_ / ("port-" + service), output);
  }

  Lines read_lines(const std::string& name) const {
    Lines out;
    std::ifstream in(bin_ / name);
    // A missing file yields no lines, so calls() is empty when docker never ran.
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  Lines calls() const { return read_lines("calls"); }
  // Later checks of calls() then see only the commands that follow.
  void forget_calls() const { stdfs::remove(bin_ / "calls"); }

  // Whether `scope` is recorded as booted, seen the way a boot sees it: a booted scope is only
  // read back from the environment, so it boots with no docker on PATH, where any other fails
  // before it starts or remembers anything.
  bool booted(const std::string& scope) {
    std::optional<std::string> path = common::env::get("PATH");
    std::optional<std::string> skip = common::env::get("TOLVEX_TEST_SKIP_DOCKER");
    // A directory that does not exist means docker cannot start, so any scope not yet booted fails
    // at the availability check.
    common::env::set("PATH", (repo_.path() / "nowhere").string());
    common::env::unset("TOLVEX_TEST_SKIP_DOCKER");
    bool read_back = true;
    try {
      boot_scope(scope);
    } catch (const common::Error&) {
      read_back = false;
    }
    // Restores PATH (as empty if it was unset); the skip flag is put back only if it was set
    // before.
    common::env::set("PATH", path.value_or(""));
    if (skip) common::env::set("TOLVEX_TEST_SKIP_DOCKER", *skip);
    return read_back;
  }

  std::string prefix() const {
    // The leading words of each logged compose command for scope "shop": the project from SetUp
    // and the compose file under the workspace root. The word "docker" itself is not logged.
    return "compose -p run-42 -f " + (repo_.path() / "compose.yaml").string();
  }

  testing::TempDir repo_;
  stdfs::path bin_;
  std::map<std::string, std::string> saved_;
};

// Returns the joined chain of a common::Error, or "<no error>", so a missing failure shows up as a
// mismatched string.
std::string error_chain(const std::function<void()>& f) {
  try {
    f();
  } catch (const common::Error& e) {
    return e.joined();
  }
  return "<no error>";
}

TEST_F(Workspace, BootStartsTheScopeAndPublishesItsServices) {
  answer_port("api-svc", "0.0.0.0:49153\n");
  ServiceRegistry registry = boot_scope("shop");

  // docker info comes first. Then up names only api's compose service (api-svc), and port asks for
  // its configured port 8080.
  EXPECT_EQ(calls(), (Lines{"info", prefix() + " up -d --build --wait api-svc",
                            prefix() + " port api-svc 8080"}));
  Lines cwds = read_lines("cwds");  // `docker info` runs where the tool runs
  ASSERT_EQ(cwds.size(), 3u);
  // Both compose commands run in the workspace root.
  EXPECT_EQ(cwds[1], repo_.path().string());
  EXPECT_EQ(cwds[2], repo_.path().string());
  // The hyphen of shop-web stays in the variable name.
  EXPECT_EQ(common::env::get("TOLVEX_TEST_SHOP-WEB_API_HOST"), "127.0.0.1");
  EXPECT_EQ(common::env::get("TOLVEX_TEST_SHOP-WEB_API_PORT"), "49153");
  EXPECT_EQ(common::env::get("TOLVEX_TEST_SHOP-WEB_API_URL"), "http://127.0.0.1:49153");
  EXPECT_FALSE(common::env::is_set("TOLVEX_TEST_SHOP-WEB_RPC_HOST"));  // filtered out

  ServiceRegistry expected;
  expected[{"shop-web", "api"}] =
      ServiceEndpoint{"shop-web", "api", "http", "127.0.0.1", "http://127.0.0.1:49153", 49153};
  EXPECT_EQ(registry, expected);
  // Two-space indent, keys sorted, no trailing newline.
  EXPECT_EQ(common::fs::read_utf8(repo_.path() / "run" / "env.json"),
            "{\n  \"shop-web.api\": {\n    \"host\": \"127.0.0.1\",\n    \"kind\": \"http\",\n"
            "    \"port\": 49153,\n    \"url\": \"http://127.0.0.1:49153\"\n  }\n}");
  // booted() succeeds only with docker gone from PATH, so this proves the scope was recorded.
  EXPECT_TRUE(booted("shop"));
  EXPECT_EQ(pending_compose_files(), std::vector<stdfs::path>{repo_.path() / "compose.yaml"});

  // A second boot of a booted scope only reads the registry back.
  forget_calls();
  EXPECT_EQ(boot_scope("shop"), expected);
  EXPECT_EQ(calls(), Lines{});
}

TEST_F(Workspace, OnlyTheExactKindHttpGetsAUrl) {
  // One wildcard host to map, one loopback address kept as is, and one bracketed IPv6 host kept
  // with its brackets.
  answer_port("api-svc", "0.0.0.0:1001");
  answer_port("rpc-svc", "127.0.0.1:1002");
  answer_port("postgres", "[::]:1003");
  // Preset to show that a kind other than exact "http" writes no _URL; this value must survive the
  // boot.
  common::env::set("TOLVEX_TEST_BILLING_DB_URL", "left alone");
  // Boots both configured projects, three services in all.
  ServiceRegistry registry = boot_scope("all");

  EXPECT_EQ(registry.size(), 3u);
  EXPECT_EQ(registry[std::make_pair(std::string("shop-web"), std::string("rpc"))].url,
            std::nullopt);
  EXPECT_EQ(common::env::get("TOLVEX_TEST_SHOP-WEB_RPC_PORT"), "1002");
  EXPECT_FALSE(common::env::is_set("TOLVEX_TEST_SHOP-WEB_RPC_URL"));
  EXPECT_EQ(common::env::get("TOLVEX_TEST_BILLING_DB_HOST"), "[::]");
  EXPECT_EQ(common::env::get("TOLVEX_TEST_BILLING_DB_URL"), "left alone");  // kind HTTP
  std::string env_json = common::fs::read_utf8(repo_.path() / "run" / "env.json");
  // A non-http service still carries its configured kind and an explicit null url.
  EXPECT_NE(env_json.find("\"billing.db\": {\n    \"host\": \"[::]\",\n    \"kind\": \"HTTP\",\n"
                          "    \"port\": 1003,\n    \"url\": null\n  }"),
            std::string::npos)
      << env_json;
  // Keys in byte order: "billing.db" before "shop-web.api" before "shop-web.rpc".
  EXPECT_LT(env_json.find("billing.db"), env_json.find("shop-web.api"));
  EXPECT_LT(env_json.find("shop-web.api"), env_json.find("shop-web.rpc"));
  // Each project's compose file is queued once, with billing's first.
  EXPECT_EQ(pending_compose_files(),
            (std::vector<stdfs::path>{repo_.path() / "billing/compose.yaml",
                                      repo_.path() / "compose.yaml"}));
}

TEST_F(Workspace, ScopeWithoutMatchingServicesStartsNoNamedServiceAndWritesEmptyEnvJson) {
  // Without TOLVEX_TEST_RUN_DIR, env.json goes to target/tolvex-test under the workspace root.
  common::env::unset("TOLVEX_TEST_RUN_DIR");
  EXPECT_TRUE(boot_scope("empty").empty());
  // With no selected service, up runs without service arguments and no port query follows.
  EXPECT_EQ(calls(), (Lines{"info", prefix() + " up -d --build --wait"}));
  // An empty registry is written as "{}".
  EXPECT_EQ(common::fs::read_utf8(repo_.path() / "target" / "tolvex-test" / "env.json"), "{}");
}

TEST_F(Workspace, NoneAndSkipReadTheRegistryFromTheEnvironment) {
  common::env::set("TOLVEX_TEST_SHOP-WEB_API_PORT", "1234");
  common::env::set("TOLVEX_TEST_SHOP-WEB_API_HOST", "api.local");
  common::env::set("TOLVEX_TEST_SHOP-WEB_RPC_PORT", "70000");  // not a port: configured one

  // Mixed-case "None" counts as "none", which reads every configured service without running
  // docker.
  ServiceRegistry none = boot_scope("None");
  ASSERT_EQ(none.size(), 3u);
  auto api = none[{"shop-web", "api"}];
  EXPECT_EQ(api.host, "api.local");
  EXPECT_EQ(api.port, 1234);
  EXPECT_EQ(api.url, std::nullopt);  // never rebuilt from host and port
  // 70000 exceeds 65535, so the configured 9000 is used.
  EXPECT_EQ((none[{"shop-web", "rpc"}].port), 9000);
  // No _HOST is exported for db, so the host falls back to 127.0.0.1.
  EXPECT_EQ((none[{"billing", "db"}].host), "127.0.0.1");

  for (const char* skip : {"1", "TRUE", "true"}) {
    common::env::set("TOLVEX_TEST_SKIP_DOCKER", skip);
    ServiceRegistry skipped = boot_scope("shop");
    EXPECT_EQ(skipped.size(), 1u) << skip;  // the scope's filter still applies
  }
  // Neither path ran docker, wrote env.json, recorded the scope or queued a compose file.
  EXPECT_EQ(calls(), Lines{});
  EXPECT_FALSE(common::fs::exists(repo_.path() / "run" / "env.json"));
  EXPECT_FALSE(booted("shop"));
  EXPECT_EQ(pending_compose_files(), std::vector<stdfs::path>{});

  // Only "1" or "true" in any letter case count; a leading space or another number does not.
  for (const char* not_skip : {"yes", "0", " 1", "2"}) {
    common::env::set("TOLVEX_TEST_SKIP_DOCKER", not_skip);
    EXPECT_FALSE(skip_docker()) << not_skip;
  }
}

TEST_F(Workspace, BootFailures) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> env;
    std::string port_output;  // empty: the port query fails
    std::string scope;
    std::string error;
  };
  std::vector<Case> cases = {
      {"docker absent",
       {{"STANDIN_INFO", "1"}},
       "",
       "shop",
       "docker is not available; install Docker or set scope=none / TOLVEX_TEST_SKIP_DOCKER=1"},
      {"unknown scope", {}, "", "nope", ""},
      {"up fails", {{"STANDIN_UP", "3"}}, "", "shop", "docker compose up failed for scope `shop`"},
      {"port fails",
       {},
       "",
       "shop",
       "docker compose port api-svc 8080 failed: no such service: api-svc"},
      {"no colon", {}, "49153\n", "shop", "invalid docker compose port output: 49153"},
      {"port too large",
       {},
       "0.0.0.0:70000",
       "shop",
       "mapped port: number too large to fit in target type"},
      {"output not UTF-8", {}, "h\xff:1", "shop", "invalid utf-8 sequence of 1 bytes from index 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& [k, v] : c.env) common::env::set(k, v);
    // Clearing the answer first makes an empty port_output mean that the script reports no such
    // service.
    stdfs::remove(bin_ / "port-api-svc");
    if (!c.port_output.empty()) answer_port("api-svc", c.port_output);
    std::string chain = error_chain([&] { boot_scope(c.scope); });
    // The unknown scope case only requires the chain to mention the scope name.
    if (c.error.empty()) {
      EXPECT_NE(chain.find("nope"), std::string::npos) << chain;
    } else {
      EXPECT_EQ(chain, c.error);
    }
    // A failure at any step leaves the scope unrecorded.
    EXPECT_FALSE(booted("shop"));
    // Unsetting after each case keeps, for example, STANDIN_UP=3 from failing later cases.
    for (const auto& [k, _] : c.env) common::env::unset(k);
  }
  // Failures after `up` was reached keep the compose file for the next teardown.
  EXPECT_EQ(pending_compose_files(), std::vector<stdfs::path>{repo_.path() / "compose.yaml"});
}

TEST_F(Workspace, DockerThatCannotBeStartedHalfWay) {
  // Docker answers and then disappears: the next step cannot start, yet the compose file is
  // remembered for teardown from before `up`.
  for (std::string after : {"info", "up"}) {
    SCOPED_TRACE(after);
    // The script renames itself to docker.gone right after the named step, so the following step
    // cannot be started at all.
    common::env::set("STANDIN_VANISH_AFTER", after);
    // After info, up is the step that fails; after up, the port query fails.
    std::string step = after == "info" ? "up" : "port";
    EXPECT_EQ(error_chain([] { boot_scope("shop"); }),
              "docker compose " + step + ": No such file or directory (os error 2)");
    EXPECT_EQ(pending_compose_files(), std::vector<stdfs::path>{repo_.path() / "compose.yaml"});
    EXPECT_FALSE(booted("shop"));
    // Putting the script back lets the next iteration, and TearDown, find docker.
    stdfs::rename(bin_ / "docker.gone", bin_ / "docker");
  }
}

TEST_F(Workspace, TeardownBringsEverythingDownAndRetriesAfterAFailure) {
  // Nothing booted: succeeds without docker, even with no docker on PATH.
  common::env::set("PATH", (repo_.path() / "nowhere").string());
  EXPECT_NO_THROW(teardown_scopes());
  common::env::set("PATH", bin_.string() + ":/usr/bin:/bin");
  EXPECT_EQ(calls(), Lines{});

  // Boots shop so there is a stack to tear down.
  answer_port("api-svc", "127.0.0.1:1");
  boot_scope("shop");
  forget_calls();

  // down exits with 1, so the teardown fails and keeps the scope booted and the file pending.
  common::env::set("STANDIN_DOWN", "1");
  EXPECT_EQ(error_chain([] { teardown_scopes(); }), "Docker teardown failed");
  EXPECT_TRUE(booted("shop"));
  // With docker not startable, the error is "docker compose down" over the cause.
  common::env::set("PATH", (repo_.path() / "nowhere").string());
  std::string chain = error_chain([] { teardown_scopes(); });
  EXPECT_EQ(chain.rfind("docker compose down: ", 0), 0u) << chain;
  common::env::set("PATH", bin_.string() + ":/usr/bin:/bin");
  common::env::unset("STANDIN_DOWN");
  EXPECT_NO_THROW(teardown_scopes());
  // The failed down and the successful down are logged; the attempt with no docker on PATH never
  // reached the script.
  EXPECT_EQ(calls(), (Lines{prefix() + " down -v", prefix() + " down -v"}));
  // Only a successful teardown forgets both the booted scope and the pending file.
  EXPECT_FALSE(booted("shop"));
  EXPECT_EQ(pending_compose_files(), std::vector<stdfs::path>{});

  // After a teardown the same scope runs `up` again.
  forget_calls();
  boot_scope("shop");
  // info, up and port run again, since the scope no longer counts as booted.
  EXPECT_EQ(calls().size(), 3u);
}

TEST_F(Workspace, SkipDockerTeardownForgetsWithoutRunningDocker) {
  answer_port("api-svc", "127.0.0.1:1");
  boot_scope("shop");
  forget_calls();
  // Mixed-case "True" still counts, so teardown forgets everything without calling docker.
  common::env::set("TOLVEX_TEST_SKIP_DOCKER", "True");
  teardown_scopes();
  EXPECT_EQ(calls(), Lines{});
  EXPECT_FALSE(booted("shop"));
  EXPECT_EQ(pending_compose_files(), std::vector<stdfs::path>{});
}

TEST(WorkspaceNames, VariableBasesUpperCaseFullUnicodeAndKeepHyphens) {
  EXPECT_EQ(service_env_base("shop-web", "api"), "TOLVEX_TEST_SHOP-WEB_API");
  // A lower-case letter that upper-cases to two letters shows that full Unicode rules apply, not a
  // one-to-one mapping.
  EXPECT_EQ(service_env_base("stra\xC3\x9F"
                             "e",
                             "\xC3\xA9t\xC3\xA9"),
            "TOLVEX_TEST_STRASSE_\xC3\x89T\xC3\x89");
}

TEST(WorkspaceNames, PortOutputs) {
  struct Case {
    std::string output, host;
    uint16_t port;
  };
  std::vector<Case> cases = {
      {"0.0.0.0:49153\n", "127.0.0.1", 49153},
      {":49153\n", "127.0.0.1", 49153},  // podman's answer for every interface
      {":::49153", "::", 49153},
      {"[::]:49153", "[::]", 49153},
      {"  10.0.0.0.0:+8 ", "1127.0.0.1.0", 8},  // a plain substring replacement
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    MappedPort mapped = parse_port_output(c.output);
    EXPECT_EQ(mapped.host, c.host);
    EXPECT_EQ(mapped.port, c.port);
  }
  // An empty port and a minus sign are rejected, though a leading plus is accepted above.
  EXPECT_EQ(error_chain([] { parse_port_output("host:"); }),
            "mapped port: cannot parse integer from empty string");
  EXPECT_EQ(error_chain([] { parse_port_output("host:-1"); }),
            "mapped port: invalid digit found in string");
}

TEST(WorkspaceNames, ComposeProjectAndRootFromTheEnvironment) {
  auto saved_project = common::env::get("TOLVEX_TEST_COMPOSE_PROJECT");
  // An empty project name is kept, not replaced by the default.
  common::env::set("TOLVEX_TEST_COMPOSE_PROJECT", "");
  EXPECT_EQ(compose_project(), "");
  common::env::unset("TOLVEX_TEST_COMPOSE_PROJECT");
  EXPECT_EQ(compose_project(), "tolvex-test");
  if (saved_project) common::env::set("TOLVEX_TEST_COMPOSE_PROJECT", *saved_project);

  testing::TempDir dir;
  auto saved_root = common::env::get("TOLVEX_TEST_WORKSPACE_ROOT");
  // The trailing "/./" shows that the existing directory is returned as written.
  std::string written = dir.path().string() + "/./";
  common::env::set("TOLVEX_TEST_WORKSPACE_ROOT", written);
  EXPECT_EQ(workspace_root(), stdfs::path(written));  // used as written, not canonical
  if (saved_root) {
    common::env::set("TOLVEX_TEST_WORKSPACE_ROOT", *saved_root);
  } else {
    common::env::unset("TOLVEX_TEST_WORKSPACE_ROOT");
  }
}

}  // namespace
}  // namespace tolvex::core
