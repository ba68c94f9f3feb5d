#include "tool/scaffold.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <set>

#include "common/error.hpp"
#include "common/fs.hpp"
#include "common/regex.hpp"
#include "common/unicode.hpp"
#include "common/yaml.hpp"
#include "tool/adapters/maven_pom.hpp"

namespace tolvex {

namespace fs = common::fs;
using common::Error;
using common::Value;
using common::ValueKind;

namespace {

constexpr std::string_view kScopeAttributePattern =
    R"re(#\[tolvex_test\s*\(\s*scope\s*=\s*"([^"]+)"\s*\)\])re";
constexpr std::string_view kProjectCallPattern = R"re(\.project\s*\(\s*"([^"]+)"\s*\))re";

// YAML scalars are untyped in the tree: a string is a quoted scalar or a plain one that would
// not read as null, a boolean or a number.
bool yaml_is_string(const Value& v) {
  if (v.kind == ValueKind::String) return true;
  return v.kind == ValueKind::Scalar && (!v.plain || !common::yaml_plain_is_typed(v.text));
}

// The value of a plain YAML integer scalar (decimal with optional sign, 0x, 0o, 0b), when it is
// not negative and fits in 64 bits.
std::optional<uint64_t> yaml_unsigned(const Value& v) {
  if (v.kind == ValueKind::Integer) {
    if (v.negative) return std::nullopt;
    return v.uint;
  }
  if (v.kind != ValueKind::Scalar || !v.plain) return std::nullopt;
  std::string_view t = v.text;
  bool negative = false;
  if (!t.empty() && (t[0] == '+' || t[0] == '-')) {
    negative = t[0] == '-';
    t.remove_prefix(1);
  }
  int base = 10;
  if (t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'o' || t[1] == 'b')) {
    base = t[1] == 'x' ? 16 : t[1] == 'o' ? 8 : 2;
    t.remove_prefix(2);
  }
  if (t.empty()) return std::nullopt;
  uint64_t value = 0;
  auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), value, base);
  if (ec != std::errc() || ptr != t.data() + t.size()) return std::nullopt;
  if (negative && value != 0) return std::nullopt;
  return value;
}

// The member `key` of a YAML mapping (the first of repeated keys), or null.
const Value* yaml_member(const Value& mapping, std::string_view key) {
  if (!mapping.is_mapping()) return nullptr;
  for (const auto& m : mapping.members) {
    if (yaml_is_string(m.key) && m.key.text == key) return &m.value;
  }
  return nullptr;
}

// A decimal u16 as text: digits after one optional "+".
std::optional<uint16_t> parse_port_text(std::string_view text) {
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint16_t port = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), port, 10);
  if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return port;
}

// The path of the first healthcheck test element that holds an "http://" address.
std::optional<std::string> health_path(const Value& service) {
  const Value* check = yaml_member(service, "healthcheck");
  const Value* test = check ? yaml_member(*check, "test") : nullptr;
  if (test == nullptr || !test->is_sequence()) return std::nullopt;
  for (const auto& item : test->items) {
    if (!yaml_is_string(item)) continue;
    size_t scheme = item.text.find("http://");
    if (scheme == std::string::npos) continue;
    size_t slash = item.text.find('/', scheme + 7);
    if (slash == std::string::npos) continue;
    return item.text.substr(slash);
  }
  return std::nullopt;
}

// The "db" and "api" services that a Docker Compose document offers; the last of each wins.
// A service with its YAML merge keys ("<<: *base", "<<: [*a, *b]") applied, as Compose reads
// it: the service's own keys win, then the merged mappings in order.
Value with_merge_keys(const Value& mapping) {
  Value out(ValueKind::Mapping);
  out.pos = mapping.pos;
  std::vector<const Value*> merged;
  for (const auto& m : mapping.members) {
    if (yaml_is_string(m.key) && m.key.plain && m.key.text == "<<") {
      if (m.value.is_mapping()) merged.push_back(&m.value);
      if (m.value.is_sequence()) {
        for (const Value& item : m.value.items) {
          if (item.is_mapping()) merged.push_back(&item);
        }
      }
      continue;
    }
    out.members.push_back(m);
  }
  for (const Value* source : merged) {
    for (const auto& m : with_merge_keys(*source).members) {
      if (!yaml_is_string(m.key) || yaml_member(out, m.key.text) == nullptr) {
        out.members.push_back(m);
      }
    }
  }
  return out;
}

std::map<std::string, core::ServiceConfig> compose_services(const Value& doc) {
  std::map<std::string, core::ServiceConfig> out;
  const Value* services = yaml_member(doc, "services");
  if (services == nullptr || !services->is_mapping()) return out;
  for (const auto& entry : services->members) {
    if (!yaml_is_string(entry.key) || !entry.value.is_mapping()) continue;
    const Value service = with_merge_keys(entry.value);
    const Value* image_value = yaml_member(service, "image");
    std::string image = image_value && yaml_is_string(*image_value)
                            ? common::to_lower_ascii(image_value->text)
                            : std::string();
    if (image.find("postgres") != std::string::npos) {
      core::ServiceConfig db;
      db.service = entry.key.text;
      db.port = 5432;
      db.kind = "postgres";
      out["db"] = db;
    } else if (yaml_member(service, "build") != nullptr) {
      std::optional<std::string> health = health_path(service);
      if (std::optional<uint16_t> port = extract_compose_port(service)) {
        core::ServiceConfig api;
        api.service = entry.key.text;
        api.port = *port;
        api.health = health.value_or("/health");
        out["api"] = api;
      }
    }
  }
  return out;
}

// The leading components shared by every package directory of a project, "." when none.
std::string common_path(const std::vector<const DiscoveredPackage*>& packages) {
  std::vector<stdfs::path> shared;
  for (const auto& c : packages.front()->dir) {
    if (!c.empty()) shared.push_back(c);
  }
  for (size_t i = 1; i < packages.size(); ++i) {
    std::vector<stdfs::path> other;
    for (const auto& c : packages[i]->dir) {
      if (!c.empty()) other.push_back(c);
    }
    size_t n = 0;
    while (n < shared.size() && n < other.size() && shared[n] == other[n]) ++n;
    shared.resize(n);
  }
  if (shared.empty()) return ".";
  stdfs::path joined;
  for (const auto& c : shared) joined /= c;
  return fs::path_text(joined);
}

bool uses_pnpm(const stdfs::path& root, const stdfs::path& dir) {
  if (fs::exists(root / "pnpm-lock.yaml") || fs::exists(root / "pnpm-workspace.yaml")) return true;
  auto first = dir.begin();
  if (first == dir.end() || first->empty()) return false;
  stdfs::path top = root / *first;
  return fs::exists(top / "pnpm-lock.yaml") || fs::exists(top / "pnpm-workspace.yaml");
}

std::optional<std::string> adapter_for(const stdfs::path& manifest) {
  std::string file = manifest.filename().string();
  if (file == "pom.xml") return "maven";
  if (file == "build.gradle" || file == "build.gradle.kts") return "gradle";
  if (file == "CMakeLists.txt") return "cmake";
  return std::nullopt;
}

// A runner that the package manager starts from the package directory: "npx {tool} ..." or,
// in a pnpm repository, "pnpm exec {tool} ...".
core::ExternalRunner node_runner(bool pnpm, const stdfs::path& dir, std::vector<std::string> args) {
  core::ExternalRunner runner;
  runner.command = pnpm ? "pnpm" : "npx";
  if (pnpm) args.insert(args.begin(), "exec");
  runner.args = std::move(args);
  runner.cwd = dir;
  return runner;
}

bool has_kind(const DiscoveredPackage& pkg, std::string_view kind) {
  return std::find(pkg.kinds.begin(), pkg.kinds.end(), kind) != pkg.kinds.end();
}

core::PackageConfig package_config(const stdfs::path& root, const DiscoveredPackage& pkg) {
  core::PackageConfig config;
  config.kinds = pkg.kinds;
  config.manifest = pkg.manifest;
  config.adapter = adapter_for(pkg.manifest);
  if (pkg.node) {
    config.runtime = core::PackageRuntime::Node;
    bool pnpm = uses_pnpm(root, pkg.dir);
    if (has_kind(pkg, "unit"))
      config.unit = node_runner(pnpm, pkg.dir, {"vitest", "run", "--coverage"});
    if (has_kind(pkg, "ui")) config.ui = node_runner(pnpm, pkg.dir, {"playwright", "test"});
  }
  return config;
}

// Sets the project's compose file and services from "docker-compose.test.yml" or
// "docker-compose.yml" in its directory.
void add_compose(const stdfs::path& root, core::ProjectConfig& project) {
  const std::string& path = *project.path;
  stdfs::path dir = root / path;
  std::string file;
  if (fs::is_file(dir / "docker-compose.test.yml")) {
    file = "docker-compose.test.yml";
  } else if (fs::is_file(dir / "docker-compose.yml")) {
    file = "docker-compose.yml";
  } else {
    return;
  }
  std::string compose = path == "." ? file : fmt::format("{}/{}", path, file);
  project.compose = compose;
  stdfs::path full = root / compose;
  std::string text = common::with_context(fmt::format("read {}", fs::path_text(full)),
                                          [&] { return fs::read_utf8(full); });
  project.services = compose_services(common::parse_yaml(text));
}

// Copies an existing configuration file to "{file name}.bak" beside it, with its permission
// bits, so that a hand-written or edited configuration survives its regeneration; the tool's
// own output unchanged is not copied, so that it never replaces an earlier copy. Returns the
// copy's path, or nothing when nothing was copied. Errors: "keep {} as {}" with the system's
// cause.
std::optional<stdfs::path> keep_backup(const stdfs::path& config_path) {
  struct stat st{};
  if (::stat(config_path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  stdfs::path backup = config_path;
  backup += ".bak";
  const std::string context =
      fmt::format("keep {} as {}", fs::path_text(config_path), fs::path_text(backup));
  std::string text = common::with_context(context, [&] { return fs::read_bytes(config_path); });
  if (is_unchanged_generated(text)) return std::nullopt;
  common::with_context(context,
                       [&] { fs::write_file_atomic(backup, text, st.st_mode & 07777); });
  return backup;
}

uint64_t fnv1a(std::string_view text) {
  uint64_t hash = 0xcbf29ce484222325ULL;
  for (unsigned char c : text) {
    hash ^= c;
    hash *= 0x100000001b3ULL;
  }
  return hash;
}

}  // namespace

bool config_needs_scaffold(const core::VemTarConfig& config, const stdfs::path& root) {
  if (config.projects.empty()) return true;
  for (const auto& [key, project] : config.projects) {
    if (!fs::is_dir(root / project.path.value_or(key))) return true;
    for (const auto& [name, package] : project.packages) {
      if (package.manifest && !fs::is_file(root / *package.manifest)) return true;
    }
  }
  return false;
}

std::optional<uint16_t> extract_compose_port(const Value& service) {
  const Value* ports = yaml_member(service, "ports");
  if (ports == nullptr || !ports->is_sequence()) return std::nullopt;
  for (const auto& item : ports->items) {
    if (yaml_is_string(item)) {
      std::string_view text = item.text;
      size_t colon = text.rfind(':');
      if (colon != std::string_view::npos) text = text.substr(colon + 1);
      // "8080:80/tcp": the container port is written before its protocol.
      size_t slash = text.find('/');
      if (slash != std::string_view::npos) text = text.substr(0, slash);
      if (auto port = parse_port_text(common::trim_unicode(text))) return port;
    } else if (std::optional<uint64_t> n = yaml_unsigned(item)) {
      if (*n <= UINT16_MAX) return static_cast<uint16_t>(*n);
    }
  }
  return std::nullopt;
}

std::map<std::string, core::ScopeConfig> infer_scopes(
    const stdfs::path& root, const std::vector<DiscoveredPackage>& packages,
    const std::map<std::string, core::ProjectConfig>& projects) {
  common::Regex attribute = common::compile_regex(kScopeAttributePattern);
  common::Regex project_call = common::compile_regex(kProjectCallPattern);
  std::map<std::string, std::set<std::string>> found;
  for (const auto& pkg : packages) {
    if (pkg.node) continue;
    stdfs::path tests = root / pkg.dir / "tests";
    if (!fs::is_dir(tests)) continue;
    for (const auto& file : walk_rs_files(tests)) {
      std::string text = fs::read_utf8(file);
      std::string_view view = text;
      for (const auto& m : common::regex_find_all(attribute, view)) {
        std::string scope(m.group(view, 1));
        if (common::equals_ignore_ascii_case(scope, "none")) continue;
        // The window of a test starts at its body: the first "{" after its "async fn".
        size_t start = m.start();
        size_t fn = view.find("async fn", start);
        if (fn != std::string_view::npos) start = fn;
        size_t brace = view.find('{', start);
        if (brace != std::string_view::npos) start = brace;
        std::set<std::string>& ids = found[scope];
        std::string_view window = view.substr(start);
        for (const auto& call : common::regex_find_all(project_call, window)) {
          ids.emplace(call.group(window, 1));
        }
      }
    }
  }
  std::vector<std::string> with_compose;
  for (const auto& [id, project] : projects) {
    if (project.compose) with_compose.push_back(id);
  }
  std::map<std::string, core::ScopeConfig> scopes;
  for (const auto& [name, ids] : found) {
    core::ScopeConfig scope;
    scope.projects = ids.empty() ? with_compose : std::vector<std::string>(ids.begin(), ids.end());
    scopes[name] = scope;
  }
  return scopes;
}

core::VemTarConfig scaffold_config(const stdfs::path& root) {
  std::vector<DiscoveredPackage> packages;
  walk_packages(root, root, 0, packages);
  if (packages.empty()) {
    throw common::error("no supported test packages found under {}", fs::path_text(root));
  }
  std::stable_sort(packages.begin(), packages.end(),
                   [](const auto& a, const auto& b) { return a.name < b.name; });

  std::map<std::string, std::vector<const DiscoveredPackage*>> groups;
  for (const auto& pkg : packages) groups[pkg.project].push_back(&pkg);

  core::VemTarConfig config;
  config.root = root;
  config.config_path = root / "tolvex-test.yaml";
  for (const auto& [id, members] : groups) {
    core::ProjectConfig project;
    project.path = common_path(members);
    project.diff_base = "main";
    std::map<std::string, const DiscoveredPackage*> by_name;
    for (const DiscoveredPackage* pkg : members) {
      // One key per package: a second package of the same name would silently replace the
      // first, so the generation stops and names both manifests instead.
      auto [first, fresh] = by_name.emplace(pkg->name, pkg);
      if (!fresh) {
        throw common::error("two packages named `{}` in project `{}`: {} and {}", pkg->name, id,
                            fs::path_text(first->second->manifest), fs::path_text(pkg->manifest));
      }
      project.packages[pkg->name] = package_config(root, *pkg);
    }
    config.projects[id] = std::move(project);
  }
  for (auto& [id, project] : config.projects) add_compose(root, project);
  config.scopes = infer_scopes(root, packages, config.projects);
  return config;
}

std::string generated_header(std::string_view body) {
  return fmt::format("# generated by tolvex-test ({:016x}); edit freely: an edited file is kept "
                     "as .bak when regenerated\n",
                     fnv1a(body));
}

bool is_unchanged_generated(std::string_view text) {
  size_t end = text.find('\n');
  if (end == std::string_view::npos) return false;
  std::string_view body = text.substr(end + 1);
  return text.substr(0, end + 1) == generated_header(body);
}

namespace {

// How to keep the generated configuration out of a licence check that a package's build runs
// (Apache RAT refuses every file without a known licence header), or empty when none does.
std::string licence_notice(const core::VemTarConfig& config) {
  std::string file = fs::path_text(config.config_path.filename());
  for (const auto& [id, project] : config.projects) {
    for (const auto& [name, package] : project.packages) {
      if (!package.manifest) continue;
      stdfs::path manifest = config.root / *package.manifest;
      if (package.adapter == "maven" && adapters::maven_checks_licences(manifest)) {
        return fmt::format(
            "{}: {} checks licence headers with Apache RAT, which refuses {}: add "
            "<exclude>{}</exclude> to the <excludes> of apache-rat-plugin's <configuration>",
            "tolvex-test", fs::path_text(*package.manifest), file, file);
      }
      if (package.adapter == "gradle" && fs::is_file(manifest)) {
        std::string script;
        try {
          script = fs::read_utf8(manifest);
        } catch (const std::exception&) {
          continue;
        }
        if (script.find("org.nosphere.apache.rat") != std::string::npos) {
          return fmt::format(
              "{}: {} checks licence headers with Apache RAT, which refuses {}: add `exclude "
              "'{}'` to its rat task",
              "tolvex-test", fs::path_text(*package.manifest), file, file);
        }
      }
    }
  }
  return "";
}

}  // namespace

core::VemTarConfig scaffold_and_write(const stdfs::path& root, bool quiet) {
  core::VemTarConfig config = scaffold_config(root);
  // Rendered before anything is touched: a configuration that cannot be written keeps the
  // old file as it is.
  std::string body = core::render_config_yaml(config);
  std::optional<stdfs::path> backup = keep_backup(config.config_path);
  common::with_context(fmt::format("write {}", fs::path_text(config.config_path)), [&] {
    fs::write_file_atomic(config.config_path, generated_header(body) + body);
  });
  if (!quiet) {
    size_t packages = 0;
    for (const auto& [id, project] : config.projects) packages += project.packages.size();
    fmt::print("{}: created {} ({} projects, {} packages)", "tolvex-test",
               fs::path_text(config.config_path), config.projects.size(), packages);
    if (backup) fmt::print("; the old file is kept as {}", fs::path_text(*backup));
    fmt::print("\n");
    std::string notice = licence_notice(config);
    if (!notice.empty()) fmt::print("{}\n", notice);
    std::fflush(stdout);
  }
  return config;
}

}  // namespace tolvex
