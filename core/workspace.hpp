#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tolvex::core {

// Docker Compose scopes: booting a scope's services with `docker compose up`, publishing
// where they listen (process environment and "env.json"), and bringing every booted stack
// down again. The set of booted scopes and the list of compose files to tear down are
// process-wide, each behind its own lock; the two locks are never held together.

/// One reachable service of a booted scope.
struct ServiceEndpoint {
  /// The project key as configured.
  std::string project;
  /// The service's key in the project's `services` map (not the compose service name).
  std::string service;
  /// The configured kind, "http" when none is configured.
  std::string kind;
  std::string host;
  /// "http://{host}:{port}", only for the kind "http".
  std::optional<std::string> url;
  uint16_t port = 0;

  bool operator==(const ServiceEndpoint&) const = default;
};

/// The services of a scope, keyed by (project key, service key).
using ServiceRegistry = std::map<std::pair<std::string, std::string>, ServiceEndpoint>;

/// Makes the scope's services available and returns where they listen. "none" (any ASCII
/// case) and a set `TOLVEX_TEST_SKIP_DOCKER` start nothing and read the registry from the
/// environment; an already booted scope only rebuilds it. Otherwise runs
/// `docker compose ... up -d --build --wait` for the scope's services, queries each service's
/// published port, exports its "_HOST", "_PORT" (and for http "_URL") variables, writes
/// "env.json" and records the scope as booted. Throws `common::Error` on every failure; the
/// compose files are remembered for teardown before `up` runs.
ServiceRegistry boot_scope(std::string_view scope);

/// Brings down every stack booted so far with `docker compose ... down -v` and forgets the
/// booted scopes. Succeeds at once with nothing to tear down or under
/// `TOLVEX_TEST_SKIP_DOCKER` (which also forgets everything). On failure ("docker compose
/// down" over the cause, or "Docker teardown failed") both lists stay for a later retry.
/// A cancelled run still tears down: the command runs to its end.
void teardown_scopes();

/// True when `docker info` starts and exits with status 0 (its output is discarded).
bool docker_available();

/// `TOLVEX_TEST_WORKSPACE_ROOT` when it names an existing directory (as written), else the
/// repository root found from the current directory.
std::filesystem::path workspace_root();

/// `TOLVEX_TEST_COMPOSE_PROJECT` when set (even empty), else "tolvex-test".
std::string compose_project();

/// True when `TOLVEX_TEST_SKIP_DOCKER` is "1" or "true" in any ASCII letter case.
bool skip_docker();

/// The variable base of a service: "TOLVEX_TEST_{P}_{S}" with both keys upper-cased by full
/// Unicode rules, every other character ("-" included) unchanged.
std::string service_env_base(std::string_view project, std::string_view service_key);

/// Writes "env.json" (the `entries` keyed "project.service", in byte order of keys) into
/// `TOLVEX_TEST_RUN_DIR` when that is set, else into "target/tolvex-test" under
/// `workspace_root`, creating directories on the way. Errors pass on without context.
void write_env_json(const std::filesystem::path& workspace_root,
                    const std::map<std::string, nlohmann::json>& entries);

/// The registry of a scope (every configured service without a scope or for "none") built
/// from the configuration and the exported "_HOST", "_PORT" and "_URL" variables, falling back
/// to 127.0.0.1 and the configured port. Starts, exports and records nothing.
ServiceRegistry load_registry_from_env(const std::optional<std::string>& scope);

/// A host and port read from the output of `docker compose port`.
struct MappedPort {
  std::string host;
  uint16_t port = 0;
};

/// Reads "HOST:PORT" (trimmed, split at the last ":"), with "0.0.0.0" in the host turned
/// into "127.0.0.1". Fails with "invalid docker compose port output: {}" without a ":" and
/// with the context "mapped port" over the number error.
MappedPort parse_port_output(std::string_view text);

/// The compose files the next teardown will name, in the order first added.
std::vector<std::filesystem::path> pending_compose_files();

}  // namespace tolvex::core
