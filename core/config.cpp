/*
 * Reads, loads and writes the tool's configuration. Each struct has a field table (a Record of
 * key, presence and reader) built once as a function static, and parse_raw_config uses these
 * tables to turn YAML or TOML text into a RawConfig. VemTarConfig::load finds the file in a root
 * and parses it, then hands top-level packages to projects, fills in project paths and moves the
 * result into a VemTarConfig. Writing runs the other way: the *_value helpers build a Value
 * mapping tree whose key order is the order of their put calls, render_config_yaml emits it as
 * YAML, and write stores that text at config_path.
 */
#include "core/config.hpp"

#include <fmt/format.h>

#include <utility>

#include "common/error.hpp"
#include "common/fs.hpp"
#include "common/toml.hpp"
#include "common/yaml.hpp"
#include "core/repo_root.hpp"

namespace tolvex::core {

using common::Dialect;
using common::Error;
using common::Field;
using common::Presence;
using common::Reader;
using common::Record;
using common::Value;
using common::ValueKind;

namespace fs = common::fs;

std::string_view to_string(PackageRuntime runtime) {
  // Any value other than Node gives "rust", so this covers both enumerators.
  return runtime == PackageRuntime::Node ? "node" : "rust";
}

// The comparison is exact and case-sensitive, so "Rust" or " rust" throws.
PackageRuntime parse_package_runtime(std::string_view word) {
  if (word == "rust") return PackageRuntime::Rust;
  if (word == "node") return PackageRuntime::Node;
  throw common::error("unknown variant `{}`, expected `rust` or `node`", word);
}

// These supply the member initialisers of Defaults in the header, so a changed text here also
// changes what a missing key or a missing file produces.
std::string default_runs_base() { return "target/tolvex-test/runs"; }
std::string default_report_dir() { return "target/tolvex-test/reports"; }
std::string default_scope() { return "global"; }
std::string default_diff_base() { return "main"; }
std::string default_coverage_ignore() { return ".coverageignore"; }

// ---- reading ------------------------------------------------------------------------------

namespace {

using common::field;
using common::list_of;
using common::map_of;
using common::optional_of;
using common::read_bool;
using common::read_json;
using common::read_path;
using common::read_string;
using common::read_u16;
using common::read_u64;
using common::record_of;

// Short names for the Presence values, which keep each row of the field tables below on one line;
// R marks the keys whose tables declare them required.
constexpr auto R = Presence::Required;
constexpr auto D = Presence::Default;

// A text read like any other, except that a value of the wrong kind is described without
// its content, so that a secret written as a number never reaches a message.
std::string read_secret(Reader& r, const Value& v) {
  // In YAML an unquoted scalar counts as text, so `client_secret: 12345` reads as "12345"; in TOML
  // only a real string is accepted.
  bool text = v.kind == ValueKind::String ||
              (r.dialect == Dialect::Yaml && v.kind == ValueKind::Scalar);
  if (text) return v.text;
  // Any kind not named in the switch is reported as the neutral word "value".
  std::string_view kind = "value";
  switch (v.kind) {
    case ValueKind::Null:
      kind = "null";
      break;
    case ValueKind::Bool:
      kind = "boolean";
      break;
    case ValueKind::Integer:
      kind = "integer";
      break;
    case ValueKind::Float:
      kind = "floating point";
      break;
    case ValueKind::Datetime:
      kind = "datetime";
      break;
    case ValueKind::Sequence:
      kind = "sequence";
      break;
    case ValueKind::Mapping:
      kind = "map";
      break;
    default:
      break;
  }
  // Only the kind reaches the message, for example "invalid type: integer, expected a string";
  // v.text is never formatted into it.
  common::fail(r, v, fmt::format("invalid type: {}, expected a string", kind));
}

// Each option's value is read as arbitrary JSON into a std::map, so options come out in ascending
// key order whatever their order in the file.
const auto read_options = map_of<Options>(read_json);
const auto read_texts = list_of(read_string);
// Accepts exactly the two words that parse_package_runtime accepts.
const auto read_runtime = common::enum_of<PackageRuntime>(
    {{"rust", PackageRuntime::Rust}, {"node", PackageRuntime::Node}});

// Reads a mapping of records into a std::map, which drops the file's key order; hand_out_packages
// depends on this ascending key order when it picks the first matching project.
template <class T>
auto ordered_map_of(const Record<T>& rec) {
  return map_of<std::map<std::string, T>>(record_of(rec));
}

}  // namespace

const Record<Defaults>& defaults_record() {
  // Built on the first call and returned by reference afterwards; the other record functions
  // follow the same pattern.
  static const Record<Defaults> rec{
      "Defaults",
      {
          field("execution", D, &Defaults::execution, common::read_execution_mode),
          field("strict", D, &Defaults::strict, read_bool),
          field("coverage", D, &Defaults::coverage, read_bool),
          field("html_report", D, &Defaults::html_report, read_bool),
          field("open_report", D, &Defaults::open_report, read_bool),
          field("runs_base", D, &Defaults::runs_base, read_path),
          field("report_dir", D, &Defaults::report_dir, read_path),
          field("scope", D, &Defaults::scope, read_string),
          field("diff_base", D, &Defaults::diff_base, read_string),
          field("coverage_ignore", D, &Defaults::coverage_ignore, read_path),
      }};
  return rec;
}

const Record<ExternalRunner>& external_runner_record() {
  static const Record<ExternalRunner> rec{
      "ExternalRunner",
      {
          field("adapter", D, &ExternalRunner::adapter, optional_of(read_string)),
          field("scope", D, &ExternalRunner::scope, optional_of(read_string)),
          field("options", D, &ExternalRunner::options, read_options),
          field("command", D, &ExternalRunner::command, read_string),
          field("args", D, &ExternalRunner::args, read_texts),
          field("cwd", D, &ExternalRunner::cwd, optional_of(read_path)),
      }};
  return rec;
}

const Record<ServiceConfig>& service_config_record() {
  static const Record<ServiceConfig> rec{
      "ServiceConfig",
      {
          field("service", R, &ServiceConfig::service, read_string),
          field("port", R, &ServiceConfig::port, read_u16),
          field("health", D, &ServiceConfig::health, optional_of(read_string)),
          field("kind", D, &ServiceConfig::kind, optional_of(read_string)),
      }};
  return rec;
}

const Record<PackageConfig>& package_config_record() {
  // One reader for an optional ExternalRunner, shared by the five phase fields below.
  static const auto runner = optional_of(record_of(external_runner_record()));
  static const Record<PackageConfig> rec{
      "PackageConfig",
      {
          field("adapter", D, &PackageConfig::adapter, optional_of(read_string)),
          field("execution", D, &PackageConfig::execution,
                optional_of(common::read_execution_mode)),
          field("options", D, &PackageConfig::options, read_options),
          field("integration", D, &PackageConfig::integration, runner),
          field("visual", D, &PackageConfig::visual, runner),
          field("runtime", D, &PackageConfig::runtime, read_runtime),
          field("kinds", D, &PackageConfig::kinds, read_texts),
          field("manifest", D, &PackageConfig::manifest, optional_of(read_path)),
          field("unit", D, &PackageConfig::unit, runner),
          field("functional", D, &PackageConfig::functional, runner),
          field("ui", D, &PackageConfig::ui, runner),
      }};
  return rec;
}

const Record<ProjectConfig>& project_config_record() {
  static const auto runner = optional_of(record_of(external_runner_record()));
  static const Record<ProjectConfig> rec{
      "ProjectConfig",
      {
          field("path", D, &ProjectConfig::path, optional_of(read_string)),
          field("diff_base", D, &ProjectConfig::diff_base, optional_of(read_string)),
          field("compose", D, &ProjectConfig::compose, optional_of(read_string)),
          field("services", D, &ProjectConfig::services,
                ordered_map_of(service_config_record())),
          field("packages", D, &ProjectConfig::packages,
                ordered_map_of(package_config_record())),
          field("functional", D, &ProjectConfig::functional, runner),
          field("ui", D, &ProjectConfig::ui, runner),
      }};
  return rec;
}

const Record<ScopeConfig>& scope_config_record() {
  static const Record<ScopeConfig> rec{
      "ScopeConfig",
      {
          field("projects", R, &ScopeConfig::projects, read_texts),
          field("services", D, &ScopeConfig::services,
                map_of<std::map<std::string, std::vector<std::string>>>(read_texts)),
      }};
  return rec;
}

const Record<AuthProfileConfig>& auth_profile_config_record() {
  static const Record<AuthProfileConfig> rec{
      "AuthProfileConfig",
      {
          field("profile", D, &AuthProfileConfig::profile, read_string),
          field("issuer", R, &AuthProfileConfig::issuer, read_string),
          field("client_id", R, &AuthProfileConfig::client_id, read_string),
          field("client_secret", R, &AuthProfileConfig::client_secret, read_secret),
          field("audience", R, &AuthProfileConfig::audience, read_string),
          field("email", R, &AuthProfileConfig::email, read_string),
          field("access_ttl_secs", D, &AuthProfileConfig::access_ttl_secs, read_u64),
          field("refresh_ttl_secs", D, &AuthProfileConfig::refresh_ttl_secs, read_u64),
          field("token_url", D, &AuthProfileConfig::token_url, optional_of(read_string)),
          field("cache_path", R, &AuthProfileConfig::cache_path, read_path),
          field("okta_api_project", D, &AuthProfileConfig::okta_api_project,
                optional_of(read_string)),
          field("okta_api_service", D, &AuthProfileConfig::okta_api_service,
                optional_of(read_string)),
      }};
  return rec;
}

const Record<RawConfig>& raw_config_record() {
  static const Record<RawConfig> rec{
      "RawConfig",
      {
          field("adapters", D, &RawConfig::adapters,
                ordered_map_of(common::adapter_config_record())),
          field("defaults", D, &RawConfig::defaults, record_of(defaults_record())),
          field("auth", D, &RawConfig::auth, ordered_map_of(auth_profile_config_record())),
          field("projects", D, &RawConfig::projects, ordered_map_of(project_config_record())),
          field("packages", D, &RawConfig::packages, ordered_map_of(package_config_record())),
          field("scopes", D, &RawConfig::scopes, ordered_map_of(scope_config_record())),
      }};
  return rec;
}

RawConfig parse_raw_config(std::string_view text, ConfigFormat format) {
  // The YAML path goes through read_document with the dialect given; the TOML path builds its own
  // Reader so that, after a failure, r.failed_at can place the error in the source.
  if (format == ConfigFormat::Yaml) {
    Value doc = common::parse_yaml(text);
    return common::read_document(doc, Dialect::Yaml, raw_config_record());
  }
  // The excerpt of a TOML error shows a source line; where the text may hold an OAuth
  // client secret, the line is left out.
  bool excerpt = text.find("auth") == std::string_view::npos &&
                 text.find("secret") == std::string_view::npos;
  // The same flag reaches the TOML parser, so syntax errors follow the same rule as read errors.
  Value doc = common::parse_toml(text, excerpt);
  Reader r;
  r.dialect = Dialect::Toml;
  try {
    return common::read_record(r, doc, raw_config_record());
  } catch (const Error& e) {
    throw Error(common::toml_error_text(text, r.failed_at, e.message(), excerpt));
  }
}

// ---- loading ------------------------------------------------------------------------------

namespace {

// The braces are literal text: the constant goes straight to warn and never through fmt::format.
constexpr std::string_view kReportDirWarning =
    "defaults.report_dir is deprecated; use defaults.runs_base and per-run directories under "
    "{runs_base}/{run-id}/";

// Gives each top-level package to the first project, in key order, whose directory holds
// the package's Cargo.toml or package.json; a package that a project lists itself, or that
// no project holds, is dropped.
void hand_out_packages(const stdfs::path& root, RawConfig& raw) {
  for (auto& [name, package] : raw.packages) {
    bool listed = false;
    // A package is skipped when any project already lists it under the same name; the project's
    // own entry wins and the top-level entry is not merged into it.
    for (const auto& [key, project] : raw.projects) {
      if (project.packages.count(name)) listed = true;
    }
    if (listed) continue;
    for (auto& [key, project] : raw.projects) {
      // This runs before load fills in unset paths, so it falls back to the key itself. Example:
      // project "api" with no path and package "core" probes root/api/core/Cargo.toml, then
      // root/api/core/package.json.
      stdfs::path dir = root / stdfs::path(project.path ? *project.path : key) / name;
      if (fs::exists(dir / "Cargo.toml") || fs::exists(dir / "package.json")) {
        // The package is copied in; the `listed` check above guarantees the project has no entry
        // of that name yet.
        project.packages.emplace(name, package);
        break;
      }
    }
  }
}

}  // namespace

VemTarConfig VemTarConfig::load(const stdfs::path& root) {
  VemTarConfig config;
  config.root = root;
  std::optional<stdfs::path> found;
  // Names are tried in array order and the first existing file wins. A later file only draws a
  // warning when its format differs: with .yaml and .yml both present, the .yml file is ignored
  // silently.
  for (const char* name : kConfigFileNames) {
    stdfs::path candidate = root / name;
    if (!fs::exists(candidate)) continue;
    if (!found) {
      found = candidate;
    } else if ((found->extension() == ".toml") != (candidate.extension() == ".toml")) {
      // A file in the other format is easily taken for the one in use.
      common::warn(fmt::format("{} is not read: {} is used", fs::path_text(candidate),
                               fs::path_text(*found)));
    }
  }
  if (!found) {
    // Without a file every member keeps its initial value, and config_path points at the first
    // name so that write() creates the file there.
    config.config_path = root / kConfigFileNames[0];
    return config;
  }
  config.config_path = *found;
  std::string shown = fs::path_text(*found);
  // with_context puts "read <path>" over any error from reading the file.
  std::string text =
      common::with_context(fmt::format("read {}", shown), [&] { return fs::read_utf8(*found); });
  ConfigFormat format =
      found->filename() == "tolvex-test.toml" ? ConfigFormat::Toml : ConfigFormat::Yaml;
  RawConfig raw = common::with_context(fmt::format("parse {}", shown),
                                       [&] { return parse_raw_config(text, format); });

  // This has to run while raw.packages still exists, because that map is not moved into the config
  // below.
  hand_out_packages(root, raw);
  for (auto& [key, project] : raw.projects) {
    if (!project.path) project.path = key;
  }
  // This is a textual check, so a commented-out `report_dir:` also warns, while TOML written as
  // `report_dir=` (no space) does not.
  if (text.find("report_dir:") != std::string::npos ||
      text.find("report_dir =") != std::string::npos) {
    common::warn(kReportDirWarning);
  }

  // raw.packages is left behind here, so top-level packages that no project took are dropped at
  // this point.
  config.adapters = std::move(raw.adapters);
  config.defaults = std::move(raw.defaults);
  config.auth = std::move(raw.auth);
  config.projects = std::move(raw.projects);
  config.scopes = std::move(raw.scopes);
  return config;
}

// ---- writing ------------------------------------------------------------------------------

namespace {

void put(Value& mapping, std::string_view key, Value value) {
  // Members are appended, so the output key order is the call order; a repeated key is not
  // detected.
  mapping.members.push_back(common::Member{common::make_string(std::string(key)),
                                           std::move(value)});
}

Value text_value(const std::string& s) { return common::make_string(s); }

Value path_value(const stdfs::path& p) {
  // A path whose native text is not valid UTF-8 throws; inside render_config_yaml this surfaces
  // under "serialize tolvex-test.yaml".
  if (!fs::is_valid_utf8(p.native())) throw Error("path contains invalid UTF-8 characters");
  return common::make_string(p.native());
}

template <class T, class F>
Value or_null(const std::optional<T>& v, F render) {
  // An unset optional still writes its key, with the empty Value that json_value also uses for
  // JSON null.
  return v ? render(*v) : Value();
}

Value texts_value(const std::vector<std::string>& list) {
  Value seq(ValueKind::Sequence);
  for (const auto& s : list) seq.items.push_back(text_value(s));
  return seq;
}

Value json_value(const nlohmann::json& j) {
  // Recurses through arrays and objects; object members come in the order nlohmann::json iterates
  // them, which for the default type is sorted by key.
  switch (j.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
      return Value();
    case nlohmann::json::value_t::boolean:
      return common::make_bool(j.get<bool>());
    case nlohmann::json::value_t::number_integer:
      // Signed and unsigned integers stay distinct, so a value above the int64 range keeps its
      // exact number.
      return common::make_int(j.get<int64_t>());
    case nlohmann::json::value_t::number_unsigned:
      return common::make_uint(j.get<uint64_t>());
    case nlohmann::json::value_t::number_float:
      return common::make_float(j.get<double>());
    case nlohmann::json::value_t::string:
      return text_value(j.get<std::string>());
    case nlohmann::json::value_t::binary:
      // Binary JSON has no YAML form, so rendering the whole document fails here.
      throw Error("binary values cannot be written as YAML");
    case nlohmann::json::value_t::array: {
      Value seq(ValueKind::Sequence);
      for (const auto& item : j) seq.items.push_back(json_value(item));
      return seq;
    }
    case nlohmann::json::value_t::object: {
      Value map(ValueKind::Mapping);
      for (const auto& [k, item] : j.items()) put(map, k, json_value(item));
      return map;
    }
  }
  return Value();
}

Value options_value(const Options& options) {
  Value map(ValueKind::Mapping);
  for (const auto& [k, v] : options) put(map, k, json_value(v));
  return map;
}

Value mode_value(ExecutionMode mode) {
  return common::make_string(std::string(common::to_string(mode)));
}

// adapter, scope, options and command are always written, with null for unset optionals; args and
// cwd are written only when non-empty or set.
Value runner_value(const ExternalRunner& r) {
  Value m(ValueKind::Mapping);
  put(m, "adapter", or_null(r.adapter, text_value));
  put(m, "scope", or_null(r.scope, text_value));
  put(m, "options", options_value(r.options));
  put(m, "command", text_value(r.command));
  if (!r.args.empty()) put(m, "args", texts_value(r.args));
  if (r.cwd) put(m, "cwd", path_value(*r.cwd));
  return m;
}

Value service_value(const ServiceConfig& s) {
  Value m(ValueKind::Mapping);
  put(m, "service", text_value(s.service));
  put(m, "port", common::make_uint(s.port));
  if (s.health) put(m, "health", text_value(*s.health));
  if (s.kind) put(m, "kind", text_value(*s.kind));
  return m;
}

Value package_value(const PackageConfig& p) {
  Value m(ValueKind::Mapping);
  put(m, "adapter", or_null(p.adapter, text_value));
  put(m, "execution", or_null(p.execution, mode_value));
  put(m, "options", options_value(p.options));
  put(m, "integration", or_null(p.integration, runner_value));
  put(m, "visual", or_null(p.visual, runner_value));
  // Rust is the member's initial value, so only Node is written out.
  if (p.runtime == PackageRuntime::Node) put(m, "runtime", text_value("node"));
  if (!p.kinds.empty()) put(m, "kinds", texts_value(p.kinds));
  if (p.manifest) put(m, "manifest", path_value(*p.manifest));
  if (p.unit) put(m, "unit", runner_value(*p.unit));
  if (p.functional) put(m, "functional", runner_value(*p.functional));
  if (p.ui) put(m, "ui", runner_value(*p.ui));
  return m;
}

template <class T, class F>
Value map_value(const std::map<std::string, T>& map, F render) {
  Value m(ValueKind::Mapping);
  for (const auto& [k, v] : map) put(m, k, render(v));
  return m;
}

// Every key here is optional in the output; after load, path is always set and therefore always
// written.
Value project_value(const ProjectConfig& p) {
  Value m(ValueKind::Mapping);
  if (p.path) put(m, "path", text_value(*p.path));
  if (p.diff_base) put(m, "diff_base", text_value(*p.diff_base));
  if (p.compose) put(m, "compose", text_value(*p.compose));
  if (!p.services.empty()) put(m, "services", map_value(p.services, service_value));
  if (!p.packages.empty()) put(m, "packages", map_value(p.packages, package_value));
  if (p.functional) put(m, "functional", runner_value(*p.functional));
  if (p.ui) put(m, "ui", runner_value(*p.ui));
  return m;
}

// projects is always written, because its table marks the key required on reading.
Value scope_value(const ScopeConfig& s) {
  Value m(ValueKind::Mapping);
  put(m, "projects", texts_value(s.projects));
  if (!s.services.empty()) put(m, "services", map_value(s.services, texts_value));
  return m;
}

Value auth_value(const AuthProfileConfig& a) {
  Value m(ValueKind::Mapping);
  put(m, "profile", text_value(a.profile));
  put(m, "issuer", text_value(a.issuer));
  put(m, "client_id", text_value(a.client_id));
  put(m, "client_secret", text_value(a.client_secret));
  put(m, "audience", text_value(a.audience));
  put(m, "email", text_value(a.email));
  put(m, "access_ttl_secs", common::make_uint(a.access_ttl_secs));
  put(m, "refresh_ttl_secs", common::make_uint(a.refresh_ttl_secs));
  if (a.token_url) put(m, "token_url", text_value(*a.token_url));
  put(m, "cache_path", path_value(a.cache_path));
  if (a.okta_api_project) put(m, "okta_api_project", text_value(*a.okta_api_project));
  if (a.okta_api_service) put(m, "okta_api_service", text_value(*a.okta_api_service));
  return m;
}

Value defaults_value(const Defaults& d) {
  Value m(ValueKind::Mapping);
  put(m, "execution", mode_value(d.execution));
  put(m, "strict", common::make_bool(d.strict));
  put(m, "coverage", common::make_bool(d.coverage));
  put(m, "html_report", common::make_bool(d.html_report));
  put(m, "open_report", common::make_bool(d.open_report));
  put(m, "runs_base", path_value(d.runs_base));
  // Leaving out a default report_dir keeps a rewritten file free of the text "report_dir:", which
  // would otherwise make the next load print the deprecation warning.
  if (!is_default_report_dir(d.report_dir)) put(m, "report_dir", path_value(d.report_dir));
  put(m, "scope", text_value(d.scope));
  put(m, "diff_base", text_value(d.diff_base));
  put(m, "coverage_ignore", path_value(d.coverage_ignore));
  return m;
}

}  // namespace

std::string render_config_yaml(const VemTarConfig& config) {
  // Top-level key order is adapters, defaults, auth (only when non-empty), projects, packages and
  // scopes.
  return common::with_context("serialize tolvex-test.yaml", [&] {
    Value doc(ValueKind::Mapping);
    put(doc, "adapters", map_value(config.adapters, common::adapter_config_to_value));
    put(doc, "defaults", defaults_value(config.defaults));
    if (!config.auth.empty()) put(doc, "auth", map_value(config.auth, auth_value));
    put(doc, "projects", map_value(config.projects, project_value));
    // Always an empty mapping: after load, top-level packages live inside their projects and are
    // written there.
    put(doc, "packages", Value(ValueKind::Mapping));
    put(doc, "scopes", map_value(config.scopes, scope_value));
    return common::write_yaml(doc);
  });
}

void VemTarConfig::write() const {
  // Rendering finishes before the file is touched, so a value that cannot be rendered leaves the
  // existing file unchanged.
  std::string text = render_config_yaml(*this);
  common::with_context(fmt::format("write {}", fs::path_text(config_path)),
                       [&] { fs::write_file_atomic(config_path, text); });
}

bool is_default_report_dir(const stdfs::path& path) {
  static const char* const kDefault[] = {"target", "tolvex-test", "reports"};
  std::vector<std::string> parts;
  // Path iteration already merges repeated separators; a trailing separator yields one empty
  // element, which is skipped below.
  for (const auto& part : path) {
    const std::string& s = part.native();
    if (s.empty()) continue;                    // a trailing separator
    // A leading "." is kept because parts is still empty at that point. So
    // "./target/tolvex-test/reports" has four parts and returns false, while
    // "target//tolvex-test/./reports/" reduces to three parts and returns true.
    if (s == "." && !parts.empty()) continue;  // an inner "." component
    parts.push_back(s);
  }
  if (parts.size() != 3) return false;
  for (size_t i = 0; i < 3; ++i) {
    if (parts[i] != kDefault[i]) return false;
  }
  return true;
}

}  // namespace tolvex::core
