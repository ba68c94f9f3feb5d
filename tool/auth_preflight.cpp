/*
 * Checks every auth profile that discovered tests name before those tests run, and marks the tests
 * of an unavailable profile as skipped. run_auth_preflight collects the names into a std::set, so
 * each profile is tried once, in byte order. Each failure goes to mark_auth_skip, which appends
 * SkippedTest entries copied from the discovered tests.
 */
#include "tool/auth_preflight.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <set>

#include "common/cancel.hpp"
#include "common/error.hpp"
#include "core/auth.hpp"
#include "core/config_queries.hpp"

namespace tolvex {

void mark_auth_skip(PreflightPlan& plan, const std::string& profile, const std::string& reason,
                    bool quiet) {
  if (!quiet) {
    fmt::print(stderr, "warning: auth profile `{}` unavailable: {}\n", profile, reason);
  }
  // A test already in skipped_ids keeps its earlier entry; the warning above is printed even when
  // every test is already skipped.
  for (const auto& test : plan.discovered) {
    if (test.auth != profile) continue;
    const auto& ids = plan.skipped_ids;
    if (std::find(ids.begin(), ids.end(), test.id) != ids.end()) continue;
    if (!quiet) fmt::print(stderr, "  - {} (auth={})\n", test.id, profile);
    plan.skipped_ids.push_back(test.id);
    SkippedTest skipped;
    skipped.package = test.package;
    skipped.id = test.id;
    skipped.scope = test.scope;
    skipped.project = test.project;
    skipped.suite = test.suite;
    skipped.test = test.test;
    skipped.reason = "auth unavailable";
    plan.skipped.push_back(std::move(skipped));
  }
  std::fflush(stderr);
}

void run_auth_preflight(const std::filesystem::path& root, const core::VemTarConfig& config,
                        PreflightPlan& plan, bool quiet) {
  std::set<std::string> names;
  for (const auto& test : plan.discovered) {
    if (test.auth) names.insert(*test.auth);
  }
  for (const auto& name : names) {
    // Checked before each profile, so no new token request starts after a cancel.
    common::cancel::throw_if_requested();
    std::optional<std::string> reason;
    try {
      const core::AuthProfileConfig& profile = core::auth_profile(config, name);
      try {
        core::ensure_profile_token_blocking(root, name, profile);
      } catch (const std::exception& e) {
        // A failed token fetch reports its whole joined chain, while the outer catch, reached when
        // the profile lookup throws, keeps only the top message.
        reason = common::to_error(e).joined();
      }
    } catch (const std::exception& e) {
      reason = common::to_error(e).message();
    }
    // A request ended by a cancel says nothing about the profile: the run stops here.
    common::cancel::throw_if_requested();
    if (reason) {
      mark_auth_skip(plan, name, *reason, quiet);
    } else if (!quiet) {
      fmt::print(stdout, "auth preflight: profile `{}` ready\n", name);
      std::fflush(stdout);
    }
  }
}

}  // namespace tolvex
