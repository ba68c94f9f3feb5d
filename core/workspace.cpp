/*
 * Boots the Docker Compose services of a test scope and publishes where they listen. boot_scope
 * resolves the scope's projects and compose files, runs compose up, asks compose for each
 * service's published port, and writes the addresses to the process environment and to env.json.
 * load_registry_from_env rebuilds a registry from those variables and is what a none, skipped or
 * already booted scope returns. Two process-wide containers record the scope strings that have
 * booted and the compose files that have been used; teardown_scopes runs compose down over all
 * remembered files, then clears both.
 */
#include "core/workspace.hpp"

#include <algorithm>
#include <mutex>
#include <set>

#include "common/env.hpp"
#include "common/error.hpp"
#include "common/fs.hpp"
#include "common/subprocess.hpp"
#include "common/unicode.hpp"
#include "core/auth.hpp"
#include "core/config.hpp"
#include "core/config_queries.hpp"
#include "core/repo_root.hpp"
#include "core/scope.hpp"

namespace tolvex::core {

namespace stdfs = std::filesystem;

namespace {

// Process-wide state. Each lock guards one container; no code path holds both at once.
std::mutex& booted_lock() {
  static std::mutex m;
  return m;
}
std::set<std::string>& booted_set() {
  static std::set<std::string> s;
  return s;
}
std::mutex& compose_lock() {
  static std::mutex m;
  return m;
}
std::vector<stdfs::path>& compose_list() {
  static std::vector<stdfs::path> v;
  return v;
}

// Appends in first-seen order and skips files already present, so compose down gets each file once
// even when scopes share files.
void remember_compose_files(const std::vector<stdfs::path>& files) {
  std::lock_guard<std::mutex> guard(compose_lock());
  auto& list = compose_list();
  for (const auto& f : files) {
    if (std::find(list.begin(), list.end(), f) == list.end()) list.push_back(f);
  }
}

// Called only after a successful tear-down or when Docker is skipped, so a failed compose down
// keeps the files for another attempt.
void forget_everything() {
  {
    std::lock_guard<std::mutex> guard(booted_lock());
    booted_set().clear();
  }
  std::lock_guard<std::mutex> guard(compose_lock());
  compose_list().clear();
}

bool is_none(std::string_view scope) { return common::equals_ignore_ascii_case(scope, "none"); }

// The environment variable as text, nothing when unset or not valid UTF-8.
std::optional<std::string> env_text(const std::string& name) {
  auto value = common::env::get(name);
  if (!value || !common::fs::is_valid_utf8(*value)) return std::nullopt;
  return value;
}

// The words "docker compose -p PROJECT -f FILE..." that every compose command starts with.
std::vector<std::string> compose_prefix(const std::vector<stdfs::path>& files) {
  // compose_project is read on each call, so up, port and down address one stack only while that
  // environment value stays the same.
  std::vector<std::string> argv = {"docker", "compose", "-p", compose_project()};
  for (const auto& f : files) {
    argv.push_back("-f");
    argv.push_back(common::fs::path_text(f));
  }
  return argv;
}

// The message Rust's UTF-8 decoder gives for the first bad sequence of `text`.
std::string utf8_error_text(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    auto b = static_cast<unsigned char>(text[i]);
    // The lead byte sets the count of continuation bytes: below 0x80 none, 110xxxxx one, 1110xxxx
    // two, 11110xxx three; 9 marks any other byte, such as a stray continuation byte, as invalid
    // alone.
    size_t need = b < 0x80           ? 0
                  : (b >> 5) == 0x6  ? 1
                  : (b >> 4) == 0xE  ? 2
                  : (b >> 3) == 0x1E ? 3
                                     : 9;
    // 0xC0 and 0xC1 can only start overlong forms and leads above 0xF4 pass U+10FFFF, so each
    // fails as one bad byte; a text starting with 0xC0 gives "invalid utf-8 sequence of 1 bytes
    // from index 0".
    if (need == 9 || (need == 1 && b < 0xC2) || (need == 3 && b > 0xF4)) {
      return fmt::format("invalid utf-8 sequence of 1 bytes from index {}", i);
    }
    size_t j = 1;
    for (; j <= need; ++j) {
      // Text ending before the last continuation byte is incomplete: for "ab" then 0xE2 0x82, i is
      // 2 and j reaches 2, where 4 >= 4.
      if (i + j >= text.size()) {
        return fmt::format("incomplete utf-8 byte sequence from index {}", i);
      }
      auto c = static_cast<unsigned char>(text[i + j]);
      bool ok = (c & 0xC0) == 0x80;
      // The second byte is narrowed after E0 (no overlong forms), ED (no surrogates), F0 (no
      // overlong forms) and F4 (nothing past U+10FFFF).
      if (j == 1 && need == 2) ok = ok && !(b == 0xE0 && c < 0xA0) && !(b == 0xED && c > 0x9F);
      if (j == 1 && need == 3) ok = ok && !(b == 0xF0 && c < 0x90) && !(b == 0xF4 && c > 0x8F);
      // j counts the bytes before the bad one plus the lead, so 0xE2 followed by 'A' gives a
      // sequence of 1 bytes.
      if (!ok) return fmt::format("invalid utf-8 sequence of {} bytes from index {}", j, i);
    }
    i += need + 1;
  }
  return "invalid utf-8";
}

// An unsigned 16-bit number the way Rust's `u16::from_str` reads it: one optional "+", then
// digits, checked digit by digit from the left.
uint16_t parse_u16(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) {
    throw common::Error("cannot parse integer from empty string");
  }
  // Checking after each digit keeps value at most 655359, so uint32_t cannot overflow. "65536"
  // fails at its fifth digit, "+" alone is empty and "-1" has an invalid digit.
  uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') throw common::Error("invalid digit found in string");
    value = value * 10 + static_cast<uint32_t>(c - '0');
    if (value > 65535) throw common::Error("number too large to fit in target type");
  }
  return static_cast<uint16_t>(value);
}

// Used for the _PORT variable, where any parse failure falls back to the configured port.
std::optional<uint16_t> try_parse_u16(std::string_view text) {
  try {
    return parse_u16(text);
  } catch (const common::Error&) {
    return std::nullopt;
  }
}

// A service without a kind is treated as http, the only kind url_for gives a URL.
std::string kind_of(const ServiceConfig& service) { return service.kind.value_or("http"); }

std::optional<std::string> url_for(const std::string& kind, const std::string& host,
                                   uint16_t port) {
  if (kind != "http") return std::nullopt;
  return fmt::format("http://{}:{}", host, port);
}

// The published address of one service, from `docker compose port`.
MappedPort query_port(const std::vector<stdfs::path>& files, const stdfs::path& root,
                      const ServiceConfig& service) {
  // Runs from the workspace root with the same -p and -f words as up, asking for the service's
  // configured port.
  auto argv = compose_prefix(files);
  argv.push_back("port");
  argv.push_back(service.service);
  argv.push_back(std::to_string(service.port));
  auto ran = common::with_context("docker compose port",
                                  [&] { return common::subprocess::run_capture(argv, root); });
  if (!ran.success()) {
    throw common::error("docker compose port {} {} failed: {}", service.service, service.port,
                        network_text(ran.err));
  }
  // Output that is not UTF-8 fails with the message for its first bad sequence, before any
  // parsing.
  if (!common::fs::is_valid_utf8(ran.out)) throw common::Error(utf8_error_text(ran.out));
  return parse_port_output(ran.out);
}

}  // namespace

bool skip_docker() {
  auto value = env_text("TOLVEX_TEST_SKIP_DOCKER");
  // Only "1" or "true" in any ASCII case skips Docker; "yes", "true " or an unset or non-UTF-8
  // value does not.
  return value && (*value == "1" || common::equals_ignore_ascii_case(*value, "true"));
}

bool docker_available() {
  try {
    // Docker counts as available when `docker info` exits zero, and a common::Error from starting
    // the command counts as unavailable.
    return common::subprocess::run_capture({"docker", "info"}, std::nullopt).success();
  } catch (const common::Error&) {
    return false;
  }
}

stdfs::path workspace_root() {
  auto value = env_text("TOLVEX_TEST_WORKSPACE_ROOT");
  // The override is used only when non-empty and an existing directory; otherwise
  // resolve_repo_root finds the root.
  if (value && !value->empty() && common::fs::is_dir(*value)) return stdfs::path(*value);
  return resolve_repo_root(std::nullopt);
}

std::string compose_project() {
  // An unset or non-UTF-8 variable falls back to "tolvex-test".
  return env_text("TOLVEX_TEST_COMPOSE_PROJECT").value_or("tolvex-test");
}

std::string service_env_base(std::string_view project, std::string_view service_key) {
  // E.g. project "api" and key "db" give "TOLVEX_TEST_API_DB", to which _HOST, _PORT and _URL are
  // appended.
  return fmt::format("TOLVEX_TEST_{}_{}", common::to_upper_unicode(project),
                     common::to_upper_unicode(service_key));
}

MappedPort parse_port_output(std::string_view text) {
  std::string_view trimmed = common::trim_unicode(text);
  size_t colon = trimmed.rfind(':');
  if (colon == std::string_view::npos) {
    throw common::error("invalid docker compose port output: {}", network_text(trimmed));
  }
  MappedPort mapped;
  std::string_view host = trimmed.substr(0, colon);
  for (size_t at = 0; at < host.size();) {
    if (host.substr(at, 7) == "0.0.0.0") {
      mapped.host += "127.0.0.1";
      at += 7;
    } else {
      mapped.host += host[at++];
    }
  }
  // Podman's Docker API leaves the address of a port published on every interface empty
  // (":49153"), where Docker says 0.0.0.0: both are reached through the loopback address.
  if (mapped.host.empty()) mapped.host = "127.0.0.1";
  // parse_u16 reads the port, so a space, a minus or a value above 65535 fails with its message
  // under the "mapped port" context.
  mapped.port =
      common::with_context("mapped port", [&] { return parse_u16(trimmed.substr(colon + 1)); });
  return mapped;
}

void write_env_json(const stdfs::path& workspace_root,
                    const std::map<std::string, nlohmann::json>& entries) {
  stdfs::path path;
  if (auto run_dir = env_text("TOLVEX_TEST_RUN_DIR")) {
    path = stdfs::path(*run_dir) / "env.json";
  } else {
    stdfs::path dir = workspace_root / "target" / "tolvex-test";
    common::fs::create_dirs(dir);
    path = dir / "env.json";
  }
  // Creates the run directory, which the first branch does not do itself.
  if (path.has_parent_path()) common::fs::create_dirs(path.parent_path());
  nlohmann::json doc = nlohmann::json::object();
  for (const auto& [key, value] : entries) doc[key] = value;
  std::string text;
  try {
    // dump throws on strings that are not valid UTF-8, which becomes a common::Error with the
    // library's message.
    text = doc.dump(2);
  } catch (const nlohmann::json::exception& e) {
    throw common::Error(e.what());
  }
  common::fs::write_file(path, text);
}

ServiceRegistry load_registry_from_env(const std::optional<std::string>& scope) {
  stdfs::path root = workspace_root();
  VemTarConfig config = VemTarConfig::load(root);
  // With no scope or "none", every configured project is taken in key order, and resolve_projects,
  // which throws for unknown names, is not called.
  bool scoped = scope && !is_none(*scope);
  std::vector<std::string> projects;
  if (scoped) {
    projects = resolve_projects(config, *scope);
  } else {
    for (const auto& [key, _] : config.projects) projects.push_back(key);
  }
  ServiceRegistry registry;
  for (const auto& project : projects) {
    auto found = config.projects.find(project);
    // Names a scope lists that are not configured projects are skipped.
    if (found == config.projects.end()) continue;
    for (const auto& [key, service] : found->second.services) {
      // The filter applies whenever a scope is given; for "none" it admits every service.
      if (scope && !service_filter(config, *scope, project, key)) continue;
      std::string base = service_env_base(project, key);
      ServiceEndpoint endpoint;
      endpoint.project = project;
      endpoint.service = key;
      endpoint.kind = kind_of(service);
      endpoint.url = common::env::get(base + "_URL");
      endpoint.host = common::env::get(base + "_HOST").value_or("127.0.0.1");
      auto port_text = common::env::get(base + "_PORT");
      auto port = port_text ? try_parse_u16(*port_text) : std::nullopt;
      endpoint.port = port.value_or(service.port);
      registry[{project, key}] = std::move(endpoint);
    }
  }
  return registry;
}

ServiceRegistry boot_scope(std::string_view scope_view) {
  std::string scope(scope_view);
  // "none" never touches Docker, a skip reads the environment for the named scope, and a scope
  // this process already booted, matched as the exact string, reuses the variables that boot set.
  if (is_none(scope)) return load_registry_from_env(std::nullopt);
  if (skip_docker()) return load_registry_from_env(scope);
  {
    std::lock_guard<std::mutex> guard(booted_lock());
    if (booted_set().count(scope) != 0) return load_registry_from_env(scope);
  }
  if (!docker_available()) {
    throw common::Error(
        "docker is not available; install Docker or set scope=none / TOLVEX_TEST_SKIP_DOCKER=1");
  }
  stdfs::path root = workspace_root();
  VemTarConfig config = VemTarConfig::load(root);
  // resolve_projects throws for an unknown name before any compose command runs.
  std::vector<std::string> projects = resolve_projects(config, scope);
  std::vector<stdfs::path> files = compose_files_for_projects(config, projects);

  // The services of the scope, project by project in the resolved order.
  std::vector<std::pair<std::string, std::pair<std::string, const ServiceConfig*>>> services;
  for (const auto& project : projects) {
    auto found = config.projects.find(project);
    if (found == config.projects.end()) continue;
    // Entries keep the services map order, with a pointer into config, which lives until the
    // function returns.
    for (const auto& [key, service] : found->second.services) {
      if (service_filter(config, scope, project, key)) {
        services.push_back({project, {key, &service}});
      }
    }
  }

  auto argv = compose_prefix(files);
  for (const char* word : {"up", "-d", "--build", "--wait"}) argv.emplace_back(word);
  for (const auto& [_, entry] : services) argv.push_back(entry.second->service);

  // Remembered before `up`, so that a stack that came up only in part is still torn down.
  remember_compose_files(files);
  int status = common::with_context("docker compose up",
                                    [&] { return common::subprocess::run_inherit(argv, root); });
  // On failure the files stay remembered and the scope is not marked booted, so teardown_scopes
  // still reaches what started and a later call boots again.
  if (status != 0) throw common::error("docker compose up failed for scope `{}`", scope);

  ServiceRegistry registry;
  std::map<std::string, nlohmann::json> entries;
  for (const auto& [project, entry] : services) {
    const auto& [key, service] = entry;
    // Ports are asked one service at a time, and any failure throws before env.json is written or
    // the scope is marked booted.
    MappedPort mapped = query_port(files, root, *service);
    std::string kind = kind_of(*service);
    auto url = url_for(kind, mapped.host, mapped.port);
    std::string base = service_env_base(project, key);
    // These variables let a later load_registry_from_env for this scope, as on the already-booted
    // path, return the same addresses.
    common::env::set(base + "_HOST", mapped.host);
    common::env::set(base + "_PORT", std::to_string(mapped.port));
    if (url) common::env::set(base + "_URL", *url);
    nlohmann::json member = nlohmann::json::object();
    member["host"] = mapped.host;
    member["kind"] = kind;
    member["port"] = mapped.port;
    // A non-http service gets a JSON null url and no _URL variable.
    member["url"] = url ? nlohmann::json(*url) : nlohmann::json(nullptr);
    // Keyed "project.key", e.g. "api.db".
    entries[project + "." + key] = std::move(member);
    registry[{project, key}] = ServiceEndpoint{project, key, kind, mapped.host, url, mapped.port};
  }
  write_env_json(root, entries);

  {
    std::lock_guard<std::mutex> guard(booted_lock());
    // Marked booted only once every step above has succeeded.
    booted_set().insert(scope);
  }
  remember_compose_files(files);
  return registry;
}

void teardown_scopes() {
  // With Docker skipped nothing was started here, so only the records are cleared.
  if (skip_docker()) {
    forget_everything();
    return;
  }
  std::vector<stdfs::path> files;
  {
    std::lock_guard<std::mutex> guard(compose_lock());
    // The list is copied under the lock, so the lock is not held while compose down runs.
    files = compose_list();
  }
  // With nothing remembered no down command runs and neither container is touched.
  if (files.empty()) return;
  stdfs::path root = workspace_root();
  auto argv = compose_prefix(files);
  argv.emplace_back("down");
  // -v also removes the stack's volumes, so the next boot starts without them.
  argv.emplace_back("-v");
  // The tear-down is what a cancelled run still has to do, so a cancel does not stop it.
  int status = common::with_context("docker compose down", [&] {
    return common::subprocess::run_inherit(argv, root, common::subprocess::OnCancel::Finish,
                                           "docker compose down");
  });
  // A failed down keeps both containers, so pending_compose_files still reports the files and
  // another teardown can retry.
  if (status != 0) throw common::Error("Docker teardown failed");
  forget_everything();
}

std::vector<stdfs::path> pending_compose_files() {
  // Returns a copy taken under the lock, so callers can iterate it while boots go on.
  std::lock_guard<std::mutex> guard(compose_lock());
  return compose_list();
}

}  // namespace tolvex::core
