#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/adapter.hpp"
#include "common/record_reader.hpp"
#include "common/value.hpp"

namespace tolvex::core {

namespace stdfs = std::filesystem;

using common::AdapterConfig;
using common::ExecutionMode;

/// Adapter options: option name to any JSON value, kept in ascending byte order of the names
/// (the order in which they are written and handed to adapters).
using Options = std::map<std::string, nlohmann::json>;

/// Whether a package is built with cargo or is a Node package (which gets the vitest adapter
/// by default and has its JavaScript tests discovered).
enum class PackageRuntime { Rust, Node };

/// "rust" or "node".
std::string_view to_string(PackageRuntime runtime);
/// The runtime named exactly by `word`; otherwise the error "unknown variant `{}`, expected
/// `rust` or `node`".
PackageRuntime parse_package_runtime(std::string_view word);

/// "target/tolvex-test/runs": where run directories go unless configured.
std::string default_runs_base();
/// "target/tolvex-test/reports": the deprecated report directory's built-in value.
std::string default_report_dir();
/// "global": the scope of a test that names none.
std::string default_scope();
/// "main": the git ref that changes are measured against.
std::string default_diff_base();
/// ".coverageignore": the coverage-ignore file, relative to the configuration root.
std::string default_coverage_ignore();

/// Repository-wide settings (`defaults` in the file). A value-initialised record (`Defaults{}`)
/// holds every default; it serves for a missing `defaults` key, a root without a
/// configuration file and a generated configuration.
struct Defaults {
  ExecutionMode execution = ExecutionMode::Local;
  bool strict = false;
  bool coverage = true;
  bool html_report = true;
  bool open_report = true;
  stdfs::path runs_base = default_runs_base();
  /// Deprecated: superseded by `runs_base` and the per-run directories.
  stdfs::path report_dir = default_report_dir();
  std::string scope = default_scope();
  std::string diff_base = default_diff_base();
  stdfs::path coverage_ignore = default_coverage_ignore();

  bool operator==(const Defaults&) const = default;
};

/// The settings of one phase's runner of a package or project.
struct ExternalRunner {
  /// Adapter for this phase; goes before the package's own.
  std::optional<std::string> adapter;
  /// Scope booted before the adapter runs in this phase.
  std::optional<std::string> scope;
  /// Laid over the package's options.
  Options options;
  /// What the command adapter runs; empty means none.
  std::string command;
  std::vector<std::string> args;
  /// Working directory relative to the configuration root; unset means the manifest's.
  std::optional<stdfs::path> cwd;

  bool operator==(const ExternalRunner&) const = default;
};

/// One Docker Compose service of a project.
struct ServiceConfig {
  /// The service's name in the compose file.
  std::string service;
  /// The container port whose published address is looked up.
  uint16_t port = 0;
  std::optional<std::string> health;
  /// Unset counts as "http" when a scope is booted.
  std::optional<std::string> kind;

  bool operator==(const ServiceConfig&) const = default;
};

/// One testable package.
struct PackageConfig {
  std::optional<std::string> adapter;
  /// Unset means `defaults.execution`.
  std::optional<ExecutionMode> execution;
  Options options;
  std::optional<ExternalRunner> integration;
  std::optional<ExternalRunner> visual;
  PackageRuntime runtime = PackageRuntime::Rust;
  /// Phase names; empty means the derived default. Not checked when read.
  std::vector<std::string> kinds;
  /// Manifest file relative to the configuration root.
  std::optional<stdfs::path> manifest;
  std::optional<ExternalRunner> unit;
  std::optional<ExternalRunner> functional;
  std::optional<ExternalRunner> ui;

  bool operator==(const PackageConfig&) const = default;
};

/// One project group.
struct ProjectConfig {
  /// Directory relative to the configuration root; the loader fills in the key when unset.
  std::optional<std::string> path;
  /// Unset means `defaults.diff_base`.
  std::optional<std::string> diff_base;
  /// Docker Compose file relative to the configuration root.
  std::optional<std::string> compose;
  /// By service key. Nothing relies on the order; a sorted map keeps written files stable.
  std::map<std::string, ServiceConfig> services;
  std::map<std::string, PackageConfig> packages;
  /// Runners for the packages of the project that have none of their own.
  std::optional<ExternalRunner> functional;
  std::optional<ExternalRunner> ui;

  bool operator==(const ProjectConfig&) const = default;
};

/// A named Docker Compose scope.
struct ScopeConfig {
  /// Project keys whose services the scope boots.
  std::vector<std::string> projects;
  /// Per project key, the service keys to boot.
  std::map<std::string, std::vector<std::string>> services;

  bool operator==(const ScopeConfig&) const = default;
};

/// An OAuth profile used to fetch access tokens for tests. `client_secret` never appears in
/// a message: reading errors about it leave its value out.
struct AuthProfileConfig {
  std::string profile;
  std::string issuer;
  std::string client_id;
  std::string client_secret;
  std::string audience;
  std::string email;
  uint64_t access_ttl_secs = 3600;
  uint64_t refresh_ttl_secs = 28800;
  std::optional<std::string> token_url;
  stdfs::path cache_path;
  /// Unset means "vorn".
  std::optional<std::string> okta_api_project;
  /// Unset means "okta_api".
  std::optional<std::string> okta_api_service;

  bool operator==(const AuthProfileConfig&) const = default;
};

/// The top level of a configuration file, as written.
struct RawConfig {
  std::map<std::string, AdapterConfig> adapters;
  Defaults defaults;
  std::map<std::string, AuthProfileConfig> auth;
  std::map<std::string, ProjectConfig> projects;
  /// Packages listed outside any project; the loader hands them to projects.
  std::map<std::string, PackageConfig> packages;
  std::map<std::string, ScopeConfig> scopes;

  bool operator==(const RawConfig&) const = default;
};

/// The configuration of one root as the rest of the system reads it.
struct VemTarConfig {
  std::map<std::string, AdapterConfig> adapters;
  /// The root exactly as the caller gave it.
  stdfs::path root;
  /// The file that was read, or root/"tolvex-test.yaml" when there is none.
  stdfs::path config_path;
  Defaults defaults;
  std::map<std::string, AuthProfileConfig> auth;
  /// Every project has its `path` set and holds the top-level packages handed to it.
  std::map<std::string, ProjectConfig> projects;
  std::map<std::string, ScopeConfig> scopes;

  /// Loads the configuration of `root`: the first of "tolvex-test.yaml", "tolvex-test.yml"
  /// and "tolvex-test.toml" that exists, read as YAML or TOML by its name; a root without
  /// one gives the empty configuration. Errors: "read {}" or "parse {}" with the file's path
  /// over the cause. Prints the deprecation warning when the text mentions `report_dir`.
  static VemTarConfig load(const stdfs::path& root);

  /// Writes the configuration as YAML to `config_path`, through a temporary file in the same
  /// directory renamed over it, so the old file stays whole when writing fails. Creates no
  /// directory. Errors: "serialize tolvex-test.yaml" when a value cannot be rendered,
  /// "write {}" with the path when the file cannot be written.
  void write() const;

  bool operator==(const VemTarConfig&) const = default;
};

/// Which notation a configuration text is written in.
enum class ConfigFormat { Yaml, Toml };

/// Parses a configuration text and reads it as a `RawConfig`. Errors carry the reader's
/// message: in YAML ending with " at line L column C", in TOML under the line
/// "TOML parse error at line L, column C" and an excerpt (left out when the text holds auth
/// profiles, so that no secret is shown).
RawConfig parse_raw_config(std::string_view text, ConfigFormat format);

/// The document that `VemTarConfig::write` stores: the configuration as one block-style YAML
/// document, with an empty top-level `packages`. Fails like the rendering step of `write`.
std::string render_config_yaml(const VemTarConfig& config);

/// True when `path` has the same components as "target/tolvex-test/reports": repeated or
/// trailing separators and inner "." components do not matter, a leading "." does.
bool is_default_report_dir(const stdfs::path& path);

/// The field tables of the records, for readers of documents that nest them.
const common::Record<Defaults>& defaults_record();
const common::Record<ExternalRunner>& external_runner_record();
const common::Record<ServiceConfig>& service_config_record();
const common::Record<PackageConfig>& package_config_record();
const common::Record<ProjectConfig>& project_config_record();
const common::Record<ScopeConfig>& scope_config_record();
const common::Record<AuthProfileConfig>& auth_profile_config_record();
const common::Record<RawConfig>& raw_config_record();

}  // namespace tolvex::core
