/*
 * Drives run_auth_preflight with one profile that is ready from its cache, one that cannot get a
 * token, and tests naming an unknown profile or none. It checks the exported token, the skipped
 * list and what each mode prints. run wraps the call in gtest captures of standard output and
 * error.
 */
#include "tool/auth_preflight.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/env.hpp"
#include "core/auth.hpp"
#include "tests/support/test_support.hpp"

namespace tolvex {
namespace {

// Every field except id and auth is fixed, so a SkippedTest built from it can be compared whole;
// test is the id plus "-t".
DiscoveredTest marked(const std::string& id, const std::optional<std::string>& auth) {
  DiscoveredTest t;
  t.package = "cart";
  t.id = id;
  t.auth = auth;
  t.requested_scope = "api";
  t.scope = "api";
  t.project = "shop";
  t.suite = "cart";
  t.test = id + "-t";
  t.file = "crates/cart/tests/it.rs";
  t.line = 7;
  return t;
}

// A configuration with a profile "ready" whose cache holds a fresh token, so no request is
// made, and a profile "broken" that has no token endpoint at all.
core::VemTarConfig config_in(const testing::TempDir& root) {
  // Both timestamps lie one and two hours ahead of now, so the cached token counts as fresh.
  root.write("ready.json", core::cache_text({"tok-ready", "ref", core::now_secs() + 3600,
                                             core::now_secs() + 7200}));
  core::VemTarConfig config;
  config.root = root.path();
  core::AuthProfileConfig ready;
  ready.cache_path = "ready.json";
  ready.token_url = "http://127.0.0.1:9/unused";
  config.auth["ready"] = ready;
  core::AuthProfileConfig broken;
  broken.cache_path = "broken.json";
  config.auth["broken"] = broken;
  return config;
}

struct Printed {
  std::string out, err;
};

Printed run(const std::filesystem::path& root, const core::VemTarConfig& config,
            PreflightPlan& plan, bool quiet) {
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  run_auth_preflight(root, config, plan, quiet);
  Printed p;
  p.out = ::testing::internal::GetCapturedStdout();
  p.err = ::testing::internal::GetCapturedStderr();
  return p;
}

TEST(AuthPreflight, ReadyProfilesExportAndUnavailableOnesSkipTheirTests) {
  testing::TempDir root;
  core::VemTarConfig config = config_in(root);
  // With this unset, the broken profile has no service URL to fall back on, which gives the
  // expected error text.
  common::env::unset("TOLVEX_TEST_VORN_OKTA_API_URL");
  PreflightPlan plan;
  plan.discovered = {marked("a_test", "ready"),  marked("b_test", "broken"),
                     marked("c_test", "ghost"),  marked("d_test", std::nullopt),
                     marked("e_test", "broken"), marked("f_test", "ghost")};
  // Already skipped for Docker: not skipped again.
  plan.skipped_ids = {"e_test"};
  plan.skipped = {{"cart", "e_test", "api", "shop", "cart", "e_test-t", "no docker"}};

  for (bool quiet : {false, true}) {
    SCOPED_TRACE(quiet);
    // Unset before each pass, so the export is shown in both modes rather than left over from the
    // first.
    common::env::unset("TOLVEX_TEST_AUTH_READY_ACCESS_TOKEN");
    // Each pass works on a fresh copy, so the quiet pass starts from the same skipped state.
    PreflightPlan copy = plan;
    Printed printed = run(root.path(), config, copy, quiet);

    EXPECT_EQ(common::env::get("TOLVEX_TEST_AUTH_READY_ACCESS_TOKEN"), "tok-ready");
    // e_test stays first and is not added again. Next come the tests by profile byte order, broken
    // then ghost, each in discovery order; d_test names no profile and a_test's profile is ready.
    EXPECT_EQ(copy.skipped_ids,
              (std::vector<std::string>{"e_test", "b_test", "c_test", "f_test"}));
    ASSERT_EQ(copy.skipped.size(), 4u);
    // The entry copies package, id, scope, project, suite and test from the discovered test.
    EXPECT_EQ(copy.skipped[1], (SkippedTest{"cart", "b_test", "api", "shop", "cart", "b_test-t",
                                            "auth unavailable"}));
    EXPECT_EQ(copy.skipped[3].reason, "auth unavailable");
    if (quiet) {
      EXPECT_EQ(printed.out, "");
      EXPECT_EQ(printed.err, "");
      continue;
    }
    EXPECT_EQ(printed.out, "auth preflight: profile `ready` ready\n");
    // Profiles in byte order: broken, ghost, ready. A failed fetch shows its whole chain, an
    // unknown profile the lookup's message.
    EXPECT_EQ(printed.err,
              "warning: auth profile `broken` unavailable: token_url missing and okta_api "
              "service URL unavailable\n"
              "  - b_test (auth=broken)\n"
              "warning: auth profile `ghost` unavailable: unknown auth profile `ghost` in "
              "tolvex-test.yaml\n"
              "  - c_test (auth=ghost)\n"
              "  - f_test (auth=ghost)\n");
  }
  // The token and token-type variables are cleared so later tests do not inherit them.
  common::env::unset("TOLVEX_TEST_AUTH_READY_ACCESS_TOKEN");
  common::env::unset("TOLVEX_TEST_AUTH_READY_TOKEN_TYPE");
}

TEST(AuthPreflight, WarnsEvenWhenNoTestIsLeftToSkip) {
  PreflightPlan plan;
  plan.discovered = {marked("a_test", "ghost")};
  plan.skipped_ids = {"a_test"};
  ::testing::internal::CaptureStderr();
  mark_auth_skip(plan, "ghost", "some reason", false);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "warning: auth profile `ghost` unavailable: some reason\n");
  // a_test was already skipped, so nothing is appended even though the warning is printed.
  EXPECT_EQ(plan.skipped_ids, std::vector<std::string>{"a_test"});
  EXPECT_TRUE(plan.skipped.empty());
}

}  // namespace
}  // namespace tolvex
