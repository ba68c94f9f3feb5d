#include "tool/package_discovery.hpp"

#include <functional>
#include <optional>
#include <pugixml.hpp>
#include <system_error>

#include "common/cancel.hpp"
#include "common/error.hpp"
#include "common/fs.hpp"
#include "common/json_text.hpp"
#include "common/regex.hpp"
#include "common/toml.hpp"
#include "common/unicode.hpp"
#include "common/value.hpp"
#include "tool/adapters/cargo.hpp"
#include "tool/discover.hpp"
#include "tool/node_runtime.hpp"

namespace tolvex {

namespace fs = common::fs;
using common::Error;

namespace {

constexpr std::string_view kMarker = "#[tolvex_test";
constexpr std::string_view kGradleSettingsPattern = R"(rootProject\.name\s*=\s*['"]([^'"]+)['"])";
constexpr std::string_view kCmakeProjectPattern = R"((?i)project\s*\(\s*["]?([A-Za-z0-9_.-]+))";
constexpr size_t kDepthLimit = 7;

// Calls `fn` with every entry of `dir` in the order the system lists them. Errors opening the
// directory or reading an entry are thrown with the system's message.
void for_each_entry(const stdfs::path& dir, const std::function<void(const stdfs::path&)>& fn) {
  std::error_code ec;
  stdfs::directory_iterator it(dir, ec);
  if (ec) throw Error(common::os_error_text(ec));
  for (stdfs::directory_iterator end; it != end;) {
    stdfs::path entry = it->path();
    fn(entry);
    it.increment(ec);
    if (ec) throw Error(common::os_error_text(ec));
  }
}

// The final component as UTF-8 text, or none when it is not valid UTF-8 or there is none.
std::optional<std::string> final_name(const stdfs::path& p) {
  std::optional<std::string> last;
  for (const auto& c : p) {
    std::string s = c.string();
    if (s.empty() || s == ".") continue;
    last = s;
  }
  if (!last || *last == ".." || *last == "/" || !fs::is_valid_utf8(*last)) return std::nullopt;
  return last;
}

// Components as a path iterates them, minus empty ones (a trailing separator) and inner ".".
std::vector<stdfs::path> components(const stdfs::path& p) {
  std::vector<stdfs::path> out;
  for (const auto& c : p) {
    std::string s = c.string();
    if (s.empty() || (s == "." && !out.empty())) continue;
    out.push_back(c);
  }
  return out;
}

// The value of one TOML assignment's right-hand side when it is a string.
std::optional<std::string> toml_string(std::string_view value) {
  try {
    common::Value doc = common::parse_toml(fmt::format("name = {}\n", value), false);
    if (doc.members.size() == 1 && doc.members[0].value.kind == common::ValueKind::String) {
      return doc.members[0].value.text;
    }
  } catch (const Error&) {
    // Not a TOML value: the line gives no name.
  }
  return std::nullopt;
}

bool has_extension_rs(const stdfs::path& p) { return p.extension() == ".rs" && p.stem() != ""; }

// The name a Cargo manifest gives: the first line of the form `name = value`, whatever
// section it stands in, whose value TOML reads as a non-empty string (either quote style, a
// trailing comment no part of it).
std::optional<std::string> cargo_name(std::string_view text) {
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? text.npos : nl - pos);
    pos = nl == std::string_view::npos ? text.size() + 1 : nl + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = common::trim_unicode(line);
    if (line.empty() || line.front() == '[' || line.substr(0, 4) != "name") continue;
    std::string_view rest = common::trim_unicode(line.substr(4));
    if (rest.empty() || rest.front() != '=') continue;
    std::optional<std::string> value = toml_string(rest.substr(1));
    if (!value || value->empty()) continue;
    return value;
  }
  return std::nullopt;
}

// The last member named `key` of a JSON object (a JSON reader keeps the last of repeated keys).
const common::Value* member(const common::Value& object, std::string_view key) {
  if (!object.is_mapping()) return nullptr;
  const common::Value* found = nullptr;
  for (const auto& m : object.members) {
    if (m.key.text == key) found = &m.value;
  }
  return found;
}

bool is_string(const common::Value* v) {
  return v != nullptr && v->kind == common::ValueKind::String;
}

// A dependency of the package, runtime or development.
bool depends_on(const common::Value& package, std::string_view name) {
  for (std::string_view deps : {"devDependencies", "dependencies"}) {
    const common::Value* d = member(package, deps);
    if (d != nullptr && is_string(member(*d, name))) return true;
  }
  return false;
}

bool uses_vitest(const common::Value& package) {
  if (depends_on(package, "vitest")) return true;
  const common::Value* scripts = member(package, "scripts");
  if (scripts != nullptr && scripts->is_mapping()) {
    for (const auto& m : scripts->members) {
      if (m.value.kind == common::ValueKind::String &&
          m.value.text.find("vitest") != std::string::npos) {
        return true;
      }
    }
  }
  return false;
}

// A package whose browser tests Playwright runs: it depends on @playwright/test and has a
// Playwright configuration beside its package.json.
bool uses_playwright(const common::Value& package, const stdfs::path& dir) {
  return depends_on(package, "@playwright/test") &&
         node_runtime::find_playwright_config(dir).has_value();
}

// The root of an npm, yarn or pnpm workspace: its members below are the packages, so the
// walk goes on into them even when the root lists the tools they share.
bool is_workspace_root(const common::Value& package, const stdfs::path& dir) {
  if (member(package, "workspaces") != nullptr) return true;
  // pnpm keeps its settings in this file too; only a list of packages makes a workspace.
  stdfs::path pnpm = dir / "pnpm-workspace.yaml";
  if (!fs::is_file(pnpm)) return false;
  static const common::Regex packages = common::compile_regex(R"re((?m)^packages\s*:)re");
  try {
    return common::regex_find(packages, fs::read_utf8(pnpm)).has_value();
  } catch (const Error&) {
    return false;
  }
}

std::string_view local_name(std::string_view qualified) {
  size_t colon = qualified.find(':');
  return colon == std::string_view::npos ? qualified : qualified.substr(colon + 1);
}

// The line and column (1-based) of a byte offset.
std::pair<size_t, size_t> line_column(std::string_view text, size_t offset) {
  size_t line = 1, column = 1;
  for (size_t i = 0; i < offset && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 1;
    } else {
      ++column;
    }
  }
  return {line, column};
}

// Runs `read` on one manifest; its errors get the manifest's path as their first line.
template <class F>
auto naming(const stdfs::path& file, F&& read) {
  return common::with_context(fs::path_text(file), std::forward<F>(read));
}

std::string maven_artifact_id(const std::string& text) {
  pugi::xml_document doc;
  // Whitespace-only text, comments and processing instructions are kept as nodes, so the
  // artifactId's first child is the node as written.
  unsigned options = pugi::parse_default | pugi::parse_ws_pcdata | pugi::parse_doctype |
                     pugi::parse_comments | pugi::parse_pi;
  pugi::xml_parse_result result =
      doc.load_buffer(text.data(), text.size(), options, pugi::encoding_utf8);
  if (!result) {
    auto [line, column] = line_column(text, static_cast<size_t>(result.offset));
    Error e(fmt::format("{} at line {} column {}", result.description(), line, column));
    throw e.context("parse Maven manifest");
  }
  for (pugi::xml_node n = doc.first_child(); n; n = n.next_sibling()) {
    if (n.type() == pugi::node_doctype) {
      Error e("document type declarations are not allowed");
      throw e.context("parse Maven manifest");
    }
  }
  pugi::xml_node project = doc.document_element();
  for (pugi::xml_node child = project.first_child(); child; child = child.next_sibling()) {
    if (child.type() != pugi::node_element || local_name(child.name()) != "artifactId") continue;
    pugi::xml_node first = child.first_child();
    if (first && (first.type() == pugi::node_pcdata || first.type() == pugi::node_cdata)) {
      return first.value();
    }
    break;
  }
  throw Error("Maven artifactId missing");
}

std::string gradle_name(const stdfs::path& dir) {
  std::optional<stdfs::path> settings;
  if (fs::is_file(dir / "settings.gradle.kts")) {
    settings = dir / "settings.gradle.kts";
  } else if (fs::is_file(dir / "settings.gradle")) {
    settings = dir / "settings.gradle";
  }
  if (settings) {
    std::string text = naming(*settings, [&] { return fs::read_utf8(*settings); });
    static const common::Regex re = common::compile_regex(kGradleSettingsPattern);
    if (auto m = common::regex_find(re, text)) return std::string(m->group(text, 1));
  }
  return final_name(dir).value_or("");
}

std::string cmake_name(const stdfs::path& manifest) {
  std::string text = fs::read_utf8(manifest);
  static const common::Regex re = common::compile_regex(kCmakeProjectPattern);
  auto m = common::regex_find(re, text);
  if (!m) throw Error("CMake project name missing");
  return std::string(m->group(text, 1));
}

struct Found {
  std::string name;
  std::string_view file;
  std::vector<std::string> kinds = {"unit"};
  bool node = false;
  /// A Cargo package whose manifest is also its workspace's root: the members lie below.
  bool workspace_root = false;
};

// The package that the manifests of `dir` declare, tried in their fixed order.
std::optional<Found> package_in(const stdfs::path& dir) {
  stdfs::path cargo = dir / "Cargo.toml";
  if (fs::is_file(cargo)) {
    std::string text;
    std::optional<std::string> name = naming(cargo, [&] {
      text = fs::read_utf8(cargo);
      return cargo_name(text);
    });
    if (name && !is_own_package(*name)) {
      Found f{*name, "Cargo.toml"};
      f.workspace_root = adapters::builtins::declares_workspace(text);
      stdfs::path tests = dir / "tests";
      if (fs::is_dir(tests) && walk_rs_for_marker(tests)) f.kinds.push_back("integration");
      return f;
    }
  }
  stdfs::path npm = dir / "package.json";
  if (fs::is_file(npm)) {
    common::Value package = naming(npm, [&] {
      common::Value parsed = common::parse_json_text(fs::read_utf8(npm));
      if (!is_string(member(parsed, "name"))) throw Error("package.json missing name");
      return parsed;
    });
    const common::Value* name = member(package, "name");
    if (!is_workspace_root(package, dir)) {
      std::vector<std::string> kinds;
      if (uses_vitest(package)) kinds.push_back("unit");
      if (uses_playwright(package, dir)) kinds.push_back("ui");
      if (!kinds.empty()) return Found{name->text, "package.json", std::move(kinds), true};
    }
  }
  if (fs::is_file(dir / "pom.xml")) {
    stdfs::path pom = dir / "pom.xml";
    return Found{naming(pom, [&] { return maven_artifact_id(fs::read_utf8(pom)); }), "pom.xml"};
  }
  for (std::string_view gradle : {"build.gradle.kts", "build.gradle"}) {
    if (fs::is_file(dir / gradle)) {
      // Only the file's existence matters: the name comes from the settings.
      return Found{gradle_name(dir), gradle};
    }
  }
  if (fs::is_file(dir / "CMakeLists.txt")) {
    stdfs::path cmake = dir / "CMakeLists.txt";
    return Found{naming(cmake, [&] { return cmake_name(cmake); }), "CMakeLists.txt"};
  }
  return std::nullopt;
}

bool skipped_below_root(const stdfs::path& root, const stdfs::path& dir) {
  if (std::optional<std::string> name = final_name(dir)) {
    if (*name == "node_modules" || *name == "target" || *name == "dist" || *name == "build" ||
        name->front() == '.') {
      return true;
    }
  }
  return fs::path_text(strip_root(dir, root)).rfind("test/tolvex-test", 0) == 0;
}

}  // namespace

bool is_own_package(std::string_view name) {
  return name == "tolvex-test" || name == "tolvex-test-core" || name == "tolvex-test-macros";
}

namespace {

void walk_dir(const stdfs::path& root, const stdfs::path& dir, size_t depth,
              std::vector<DiscoveredPackage>& out, fs::VisitedDirs& visited) {
  common::cancel::throw_if_requested();
  if (depth >= kDepthLimit) return;
  if (depth > 0 && skipped_below_root(root, dir)) return;
  // A directory reached again (a link to an ancestor, two links to one place) adds nothing.
  if (!fs::first_entry(visited, dir)) return;
  if (std::optional<Found> found = package_in(dir)) {
    DiscoveredPackage pkg;
    pkg.dir = strip_root(dir, root);
    pkg.manifest = pkg.dir / found->file;
    pkg.project = infer_project_id(pkg.dir, found->name);
    pkg.name = std::move(found->name);
    pkg.kinds = std::move(found->kinds);
    pkg.node = found->node;
    out.push_back(std::move(pkg));
    // Packages nested in a package are not looked for, except the members of a workspace
    // whose root manifest is a package too, which cargo finds below it.
    if (!found->workspace_root) return;
  }
  if (!fs::is_dir(dir)) return;
  for_each_entry(dir, [&](const stdfs::path& entry) {
    if (fs::is_dir(entry)) walk_dir(root, entry, depth + 1, out, visited);
  });
}

bool marker_below(const stdfs::path& dir, fs::VisitedDirs& visited) {
  common::cancel::throw_if_requested();
  if (!fs::first_entry(visited, dir)) return false;
  std::error_code ec;
  stdfs::directory_iterator it(dir, ec);
  if (ec) return false;
  // An entry that cannot be read ends the listing; what was searched so far stands.
  for (stdfs::directory_iterator end; it != end && !ec; it.increment(ec)) {
    const stdfs::path& entry = it->path();
    if (fs::is_dir(entry)) {
      if (marker_below(entry, visited)) return true;
    } else if (has_extension_rs(entry)) {
      try {
        if (fs::read_utf8(entry).find(kMarker) != std::string::npos) return true;
      } catch (const Error&) {
        // An unreadable file does not count.
      }
    }
  }
  return false;
}

}  // namespace

void walk_packages(const stdfs::path& root, const stdfs::path& dir, size_t depth,
                   std::vector<DiscoveredPackage>& out) {
  fs::VisitedDirs visited;
  walk_dir(root, dir, depth, out, visited);
}

std::string infer_project_id(const stdfs::path& dir, std::string_view name) {
  std::vector<stdfs::path> parts = components(dir);
  if (parts.size() >= 2) {
    std::string first = parts.front().string();
    if (!fs::is_valid_utf8(first)) return std::string(name);
    return first;
  }
  return std::string(name.substr(0, name.find('-')));
}

bool walk_rs_for_marker(const stdfs::path& dir) {
  fs::VisitedDirs visited;
  return marker_below(dir, visited);
}

std::optional<std::string> cargo_manifest_name(std::string_view text) { return cargo_name(text); }

std::string maven_manifest_name(const std::string& text) { return maven_artifact_id(text); }

bool npm_manifest_uses_vitest(const common::Value& package) { return uses_vitest(package); }

}  // namespace tolvex
