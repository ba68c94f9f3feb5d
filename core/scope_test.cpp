/*
 * Table tests for the scope functions: which names count as none or global, the fallback to the
 * configured default scope, how resolve_projects ranks special words, scope keys and project keys
 * and what it reports for unknown names, and which services service_filter admits. scope_of builds
 * a ScopeConfig holding only a project list.
 */
#include "core/scope.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "common/error.hpp"

namespace tolvex::core {
namespace {

using Names = std::vector<std::string>;

ScopeConfig scope_of(Names projects) {
  ScopeConfig s;
  s.projects = std::move(projects);
  return s;
}

TEST(Scope, NoneAndGlobalNamesIgnoreAsciiCaseOnly) {
  struct Case {
    std::string name;
    bool docker, global;
  };
  // Spaces and non-ASCII letters break the match: "none " still needs Docker, " global" is not
  // global, and the empty name needs Docker without being global.
  std::vector<Case> cases = {
      {"none", false, false},   {"NONE", false, false},      {"None", false, false},
      {"none ", true, false},   {"", true, false},           {"global", true, true},
      {"Workspace", true, true}, {"ALL", true, true},        {" global", true, false},
      {"alls", true, false},    {"\xC3\x80LL", true, false},  // a non-ASCII capital is no A
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("[" + c.name + "]");
    EXPECT_EQ(needs_docker(c.name), c.docker);
    EXPECT_EQ(is_global(c.name), c.global);
  }
}

TEST(Scope, EffectiveScopeFallsBackToTheConfiguredDefault) {
  VemTarConfig config;
  // A default-constructed config's defaults.scope is "global".
  EXPECT_EQ(effective_scope(config, std::nullopt), "global");
  config.defaults.scope = "e2e";
  EXPECT_EQ(effective_scope(config, std::nullopt), "e2e");
  // A named scope wins even when empty or "NONE"; effective_scope does no normalizing.
  EXPECT_EQ(effective_scope(config, std::string("")), "");
  EXPECT_EQ(effective_scope(config, std::string("NONE")), "NONE");
}

TEST(Scope, ResolveProjectsTable) {
  // The example configuration: scopes e2e and smoke over the projects api and web.
  VemTarConfig small;
  // operator[] inserts default-constructed projects, since only their keys matter to
  // resolve_projects.
  small.projects["web"];
  small.projects["api"];
  small.scopes["e2e"] = scope_of({"web", "api"});
  small.scopes["smoke"] = scope_of({"api"});

  // Scopes that shadow special words are never reached; "shared" is a scope and a project.
  VemTarConfig big = small;
  big.projects["Zeta"];
  big.projects["shared"];
  big.scopes["shared"] = scope_of({"web"});
  // The duplicate and the unconfigured "ghost" are kept, as resolve_projects returns a scope's
  // list as written.
  big.scopes["smoke"] = scope_of({"api", "api", "ghost"});
  // The "none" and "ALL" scopes are never reached, because the special words are matched before
  // scope keys.
  big.scopes["none"] = scope_of({"web"});
  big.scopes["ALL"] = scope_of({"api"});

  VemTarConfig empty;

  // The known list follows std::string ordering, so capitalized "ALL" and "Zeta" sort before
  // lowercase "api".
  const std::string big_known = "ALL, Zeta, api, e2e, none, shared, smoke, web";
  struct Case {
    const VemTarConfig* config;
    std::string scope;
    std::optional<Names> projects;  // nothing: the error below
    std::string known;              // the known list of the error
  };
  // Exact-key lookups make "zeta" and "E2E" unknown although "Zeta" and "e2e" exist. The empty
  // config reports an empty known list for an unknown name and gives no projects for a global one.
  std::vector<Case> cases = {
      {&small, "x", std::nullopt, "api, e2e, smoke, web"},
      {&small, "Workspace", Names{"api", "web"}, ""},
      {&small, "e2e", Names{"web", "api"}, ""},
      {&small, "web", Names{"web"}, ""},
      {&big, "none", Names{}, ""},
      {&big, "NoNe", Names{}, ""},
      {&big, "all", Names{"Zeta", "api", "shared", "web"}, ""},
      {&big, "GLOBAL", Names{"Zeta", "api", "shared", "web"}, ""},
      {&big, "smoke", Names{"api", "api", "ghost"}, ""},
      {&big, "shared", Names{"web"}, ""},
      {&big, "Zeta", Names{"Zeta"}, ""},
      {&big, "zeta", std::nullopt, big_known},
      {&big, "E2E", std::nullopt, big_known},
      {&big, "none ", std::nullopt, big_known},
      {&big, " global", std::nullopt, big_known},
      {&big, "", std::nullopt, big_known},
      {&empty, "x", std::nullopt, ""},
      {&empty, "workspace", Names{}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("[" + c.scope + "]");
    if (c.projects) {
      EXPECT_EQ(resolve_projects(*c.config, c.scope), *c.projects);
      continue;
    }
    try {
      resolve_projects(*c.config, c.scope);
      ADD_FAILURE() << "resolved";
    } catch (const common::Error& e) {
      // A chain of one entry equal to the whole message shows no context was wrapped around the
      // error.
      EXPECT_EQ(e.chain(), Names{"unknown tolvex-test scope `" + c.scope +
                                 "`; known scopes/projects: " + c.known});
    }
  }
}

TEST(Scope, ServiceFilterTable) {
  VemTarConfig config;
  config.projects["api"];
  config.projects["web"];
  config.projects["shared"];
  // db-only narrows api to db and lists nothing for web, nothing gives api an empty list, open has
  // no services map, shared is also a project key, and the "none" scope is shadowed by the special
  // word.
  ScopeConfig db_only = scope_of({"api", "web"});
  db_only.services["api"] = {"db"};
  config.scopes["db-only"] = db_only;
  ScopeConfig nothing = scope_of({"api"});
  nothing.services["api"] = {};
  config.scopes["nothing"] = nothing;
  config.scopes["open"] = scope_of({"api"});
  ScopeConfig shared = scope_of({"api"});
  shared.services["api"] = {};
  config.scopes["shared"] = shared;
  config.scopes["none"] = nothing;

  struct Case {
    std::string scope, project, service;
    bool admitted;
  };
  // Service keys compare exactly, so "DB" is refused. Scope names are exact keys too, so "DB-ONLY"
  // is not configured and admits everything.
  std::vector<Case> cases = {
      {"db-only", "api", "db", true},
      {"db-only", "api", "cache", false},
      {"db-only", "api", "DB", false},
      {"db-only", "web", "ui", true},       // the scope lists nothing for web
      {"nothing", "api", "db", false},      // an empty list admits no service
      {"open", "api", "cache", true},       // no services map at all
      {"shared", "api", "cache", true},     // also a project key: every service
      {"none", "api", "db", true},
      {"NONE", "api", "db", true},
      {"Global", "api", "db", true},
      {"DB-ONLY", "api", "cache", true},    // not a configured scope
      {"unknown", "api", "cache", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scope + "/" + c.project + "/" + c.service);
    EXPECT_EQ(service_filter(config, c.scope, c.project, c.service), c.admitted);
  }
}

}  // namespace
}  // namespace tolvex::core
