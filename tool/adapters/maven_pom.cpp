#include "tool/adapters/maven_pom.hpp"

#include <algorithm>
#include <pugixml.hpp>
#include <set>
#include <string_view>
#include <system_error>

#include "common/fs.hpp"
#include "common/unicode.hpp"

namespace tolvex::adapters {

namespace {

namespace stdfs = std::filesystem;

constexpr int kMaxModuleDepth = 16;
// Poms are small; a larger file is no pom a build of people's own would hold.
constexpr uint64_t kMaxPomBytes = 16 * 1024 * 1024;

std::string_view local_name(const pugi::xml_node& node) {
  std::string_view name = node.name();
  size_t colon = name.rfind(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

pugi::xml_node child(const pugi::xml_node& node, std::string_view name) {
  for (pugi::xml_node c = node.first_child(); c; c = c.next_sibling()) {
    if (c.type() == pugi::node_element && local_name(c) == name) return c;
  }
  return {};
}

std::string text_of(const pugi::xml_node& node) {
  return std::string(common::trim_unicode(node.child_value()));
}

// A pom parsed with document type declarations refused (entities could otherwise pull in
// other files); false when it cannot be read or is no well-formed XML.
bool load_pom(const stdfs::path& pom, pugi::xml_document& doc) {
  std::string text;
  try {
    text = common::fs::read_regular(pom, kMaxPomBytes);
  } catch (const std::exception&) {
    return false;
  }
  pugi::xml_parse_result parsed = doc.load_buffer(
      text.data(), text.size(), pugi::parse_default | pugi::parse_doctype, pugi::encoding_utf8);
  if (!parsed) return false;
  for (pugi::xml_node n = doc.first_child(); n; n = n.next_sibling()) {
    if (n.type() == pugi::node_doctype) return false;
  }
  return local_name(doc.document_element()) == "project";
}

// Every element below `top` named `name`, in document order, without recursion (a deep
// document cannot exhaust the stack).
template <typename Visit>
void each_element(const pugi::xml_node& top, std::string_view name, Visit visit) {
  pugi::xml_node node = top.first_child();
  while (node) {
    if (node.type() == pugi::node_element && local_name(node) == name) visit(node);
    if (node.first_child()) {
      node = node.first_child();
      continue;
    }
    while (node && node != top && !node.next_sibling()) node = node.parent();
    if (!node || node == top) break;
    node = node.next_sibling();
  }
}

// A plugin that the build always applies: listed in the project's own `<build><plugins>`, not
// in `<pluginManagement>`, `<reporting>` or a profile, which may be off.
bool applied(const pugi::xml_node& plugin, const pugi::xml_node& project) {
  pugi::xml_node plugins = plugin.parent();
  return local_name(plugins) == "plugins" && local_name(plugins.parent()) == "build" &&
         plugins.parent().parent() == project;
}

bool keeps_agent(std::string_view argline) {
  return argline.find("@{argLine}") != std::string_view::npos ||
         argline.find("${argLine}") != std::string_view::npos;
}

// The module directories below `dir` named by its pom's `<modules>` lists (the project's and
// every profile's), in document order.
std::vector<stdfs::path> module_dirs(const pugi::xml_node& project, const stdfs::path& dir) {
  std::vector<stdfs::path> dirs;
  each_element(project, "module", [&](const pugi::xml_node& module) {
    if (local_name(module.parent()) != "modules") return;
    std::string name = text_of(module);
    if (name.empty()) return;
    stdfs::path path = dir / name;
    // A module may name its pom file instead of its directory.
    if (common::fs::is_file(path)) path = path.parent_path();
    dirs.push_back(path.lexically_normal());
  });
  return dirs;
}

void read_module(const stdfs::path& dir, const stdfs::path& root, int depth,
                 std::set<stdfs::path>& seen, MavenReactor& reactor) {
  std::error_code ec;
  stdfs::path real = stdfs::weakly_canonical(dir, ec);
  if (ec || !seen.insert(real).second) return;
  reactor.modules.push_back(dir);
  pugi::xml_document doc;
  stdfs::path pom = dir / "pom.xml";
  if (!load_pom(pom, doc)) return;
  pugi::xml_node project = doc.document_element();

  each_element(project, "plugin", [&](const pugi::xml_node& plugin) {
    std::string artifact = text_of(child(plugin, "artifactId"));
    if (artifact == "jacoco-maven-plugin" && applied(plugin, project)) {
      reactor.jacoco_declared = true;
      if (depth == 0) reactor.jacoco_in_top = true;
    }
    if (artifact == "maven-surefire-plugin" || artifact == "maven-failsafe-plugin") {
      bool replaced = false;
      each_element(plugin, "argLine", [&](const pugi::xml_node& argline) {
        if (!keeps_agent(argline.child_value())) replaced = true;
      });
      if (replaced && (reactor.argline_poms.empty() || reactor.argline_poms.back() != pom)) {
        reactor.argline_poms.push_back(pom);
      }
    }
  });

  if (depth >= kMaxModuleDepth) return;
  for (const stdfs::path& module : module_dirs(project, dir)) {
    if (lies_within(module, root)) read_module(module, root, depth + 1, seen, reactor);
  }
}

}  // namespace

MavenReactor read_maven_reactor(const stdfs::path& dir, const stdfs::path& root) {
  MavenReactor reactor;
  std::set<stdfs::path> seen;
  read_module(dir, root, 0, seen, reactor);
  if (reactor.modules.empty()) reactor.modules.push_back(dir);
  return reactor;
}

bool lies_within(const stdfs::path& path, const stdfs::path& root) {
  std::error_code ec;
  stdfs::path real = stdfs::weakly_canonical(path, ec);
  if (ec) return false;
  stdfs::path top = stdfs::weakly_canonical(root, ec);
  if (ec) return false;
  auto [end, ignored] = std::mismatch(top.begin(), top.end(), real.begin(), real.end());
  return end == top.end();
}

bool maven_checks_licences(const stdfs::path& pom) {
  pugi::xml_document doc;
  if (!load_pom(pom, doc)) return false;
  pugi::xml_node project = doc.document_element();
  std::string parent_group = text_of(child(child(project, "parent"), "groupId"));
  if (parent_group == "org.apache" || parent_group.starts_with("org.apache.")) return true;
  bool rat = false;
  each_element(project, "plugin", [&](const pugi::xml_node& plugin) {
    if (text_of(child(plugin, "artifactId")) == "apache-rat-plugin") rat = true;
  });
  return rat;
}

}  // namespace tolvex::adapters
