#pragma once

// git for tests that make repositories: a fixed author and no signing, so that commits work
// on any machine; a failed git fails the test.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/test_support.hpp"

namespace tolvex::testing {

inline void git(const std::filesystem::path& dir, const std::vector<std::string>& args) {
  std::vector<std::string> argv{"git",         "-c", "user.email=t@example.com", "-c",
                                "user.name=T", "-c", "commit.gpgsign=false"};
  argv.insert(argv.end(), args.begin(), args.end());
  RunOptions opts;
  opts.cwd = dir;
  Ran ran = run_program(argv, opts);
  ASSERT_EQ(ran.status, 0) << ran.err;
}

}  // namespace tolvex::testing
