// Replays every input stored under tests/fuzz/<target>/ through its target's entry function:
// the inputs that once crashed, hung or broke a property of a reader, and the seeds. The test
// build's sanitizers turn a relapse into a failure.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/fuzz/fuzz_targets.hpp"
#include "tests/support/test_support.hpp"

namespace tolvex {
namespace {

using testing::slurp;

namespace stdfs = std::filesystem;

TEST(FuzzRegression, EveryStoredInputPassesItsTarget) {
  const stdfs::path base = testing::source_dir() / "tests" / "fuzz";
  size_t replayed = 0;
  for (const fuzz::Target& target : fuzz::targets()) {
    stdfs::path dir = base / std::string(target.name);
    ASSERT_TRUE(stdfs::is_directory(dir)) << dir;
    std::vector<stdfs::path> inputs;
    for (const auto& entry : stdfs::directory_iterator(dir)) {
      if (entry.is_regular_file()) inputs.push_back(entry.path());
    }
    std::sort(inputs.begin(), inputs.end());
    EXPECT_FALSE(inputs.empty()) << dir;
    for (const stdfs::path& input : inputs) {
      SCOPED_TRACE(input.string());
      target.run(slurp(input));
      ++replayed;
    }
  }
  EXPECT_GT(replayed, fuzz::targets().size());
}

}  // namespace
}  // namespace tolvex
