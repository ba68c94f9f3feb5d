/*
 * Tests the Maven pom reader on poms written into temporary directories: the order and guards of
 * the reactor's module walk, the JaCoCo flags and surefire argLine poms it records, and the
 * detection of licence checks. Each case writes its poms, calls the function on them and compares
 * the result field by field.
 */
#include "tool/adapters/maven_pom.hpp"

#include <gtest/gtest.h>

#include "tests/support/test_support.hpp"

namespace tolvex::adapters {
namespace {

using testing::TempDir;
namespace stdfs = std::filesystem;

// Wraps `body` in a minimal project element with a modelVersion and artifactId, so each case
// writes only the part it tests.
std::string pom(const std::string& body) {
  return "<?xml version=\"1.0\"?>\n<project xmlns=\"http://maven.apache.org/POM/4.0.0\">"
         "<modelVersion>4.0.0</modelVersion><artifactId>a</artifactId>" +
         body + "</project>";
}

const char* const kJacoco =
    "<plugin><groupId>org.jacoco</groupId><artifactId>jacoco-maven-plugin</artifactId>"
    "</plugin>";

TEST(MavenPom, ReactorModulesInOrderNestedAndGuarded) {
  TempDir dir;
  stdfs::path root = dir.path() / "repo";
  // Traced: core is read and then its nested module (depth first), " app/pom.xml " is trimmed and
  // names a file so its directory counts, the second core is skipped as seen, ../outside fails
  // lies_within, gone has no pom but is still listed, and extra comes from the profile's list.
  dir.write("repo/pom.xml",
            pom("<modules><module>core</module><module> app/pom.xml </module>"
                "<module>core</module><module>../outside</module><module>gone</module>"
                "</modules><profiles><profile><modules><module>extra</module></modules>"
                "</profile></profiles>"));
  dir.write("repo/core/pom.xml", pom("<modules><module>nested</module></modules>"));
  dir.write("repo/core/nested/pom.xml", pom(""));
  // Unparseable, so app's own modules and plugins go unread, yet read_module has already listed
  // its directory.
  dir.write("repo/app/pom.xml", "<project><unclosed></project>");
  // ".." resolves back to the repo root, which is already seen, so it adds nothing.
  dir.write("repo/extra/pom.xml", pom("<modules><module>..</module></modules>"));
  dir.write("outside/pom.xml", pom(""));

  MavenReactor reactor = read_maven_reactor(root, root);
  // A module named twice or by its own aggregator is read once; one outside the root is left
  // out; a broken pom or a missing one still names its directory, where the build will say
  // what is wrong.
  EXPECT_EQ(reactor.modules,
            (std::vector<stdfs::path>{root, root / "core", root / "core/nested", root / "app",
                                      root / "gone", root / "extra"}));
  EXPECT_FALSE(reactor.jacoco_declared);
  EXPECT_TRUE(reactor.argline_poms.empty());

  // A directory without a pom is the build's one module.
  EXPECT_EQ(read_maven_reactor(dir.path() / "none", dir.path()).modules,
            (std::vector<stdfs::path>{dir.path() / "none"}));
}

TEST(MavenPom, WhatThePomsSayAboutJacocoAndTheArgLine) {
  struct Case {
    std::string top;
    std::string module;
    bool in_top;
    bool declared;
    size_t argline_poms;
  };
  const std::string managed = "<build><pluginManagement><plugins>" + std::string(kJacoco) +
                              "</plugins></pluginManagement></build>";
  const std::string applied = "<build><plugins>" + std::string(kJacoco) + "</plugins></build>";
  const std::string in_profile = "<profiles><profile><build><plugins>" + std::string(kJacoco) +
                                 "</plugins></build>"
                                 "</profile></profiles>";
  // The surefire plugin sits in pluginManagement on purpose: argLine poms are collected whatever
  // the plugin's place, unlike JaCoCo, which must be applied.
  auto surefire = [](const std::string& argline) {
    return "<build><pluginManagement><plugins><plugin><artifactId>maven-surefire-plugin"
           "</artifactId><configuration><argLine>" +
           argline + "</argLine></configuration></plugin></plugins></pluginManagement></build>";
  };
  // Each case is {top pom's extra body, module pom body, jacoco_in_top, jacoco_declared, number of
  // argLine poms}.
  const Case cases[] = {
      {"", "", false, false, 0},
      {applied, "", true, true, 0},
      {"", applied, false, true, 0},
      // Only managed, or only in a profile that may be off: the build attaches no agent.
      {managed, "", false, false, 0},
      {in_profile, "", false, false, 0},
      {surefire("-Xmx256m"), "", false, false, 1},
      {surefire("@{argLine} -Xmx256m"), "", false, false, 0},
      {surefire("${argLine} -Xmx256m"), "", false, false, 0},
      {surefire("-Xmx256m"), surefire("-Xss4m"), false, false, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.top + " | " + c.module);
    TempDir dir;
    // The top pom always aggregates module m, so jacoco_in_top can only come from the top pom's
    // own body (depth 0).
    dir.write("pom.xml", pom("<modules><module>m</module></modules>" + c.top));
    dir.write("m/pom.xml", pom(c.module));
    MavenReactor reactor = read_maven_reactor(dir.path(), dir.path());
    EXPECT_EQ(reactor.jacoco_in_top, c.in_top);
    EXPECT_EQ(reactor.jacoco_declared, c.declared);
    EXPECT_EQ(reactor.argline_poms.size(), c.argline_poms);
  }
}

TEST(MavenPom, LicenceChecks) {
  struct Case {
    std::string text;
    bool checks;
  };
  const Case cases[] = {
      {pom(""), false},
      {pom("<parent><groupId>org.apache</groupId><artifactId>apache</artifactId></parent>"), true},
      {pom("<parent><groupId>org.apache.commons</groupId><artifactId>commons-parent</artifactId>"
           "</parent>"),
       true},
      {pom("<parent><groupId>org.apachefoo</groupId></parent>"), false},
      {pom("<build><plugins><plugin><groupId>org.apache.rat</groupId>"
           "<artifactId>apache-rat-plugin</artifactId></plugin></plugins></build>"),
       true},
      {"<!DOCTYPE project [<!ENTITY x SYSTEM \"/etc/passwd\">]><project>&x;</project>", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    TempDir dir;
    dir.write("pom.xml", c.text);
    EXPECT_EQ(maven_checks_licences(dir.path() / "pom.xml"), c.checks);
  }
}

}  // namespace
}  // namespace tolvex::adapters
