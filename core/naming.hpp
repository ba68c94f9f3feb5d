#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tolvex::core {

/// An integration test's name split by the rule "{project}_project_{suite}_suite_{test}_test".
/// The preflight checks marked tests with it; the reports group saved results by its parts.
struct TestId {
  std::string project;
  std::string suite;
  std::string test;
  /// The whole name, "_test" suffix included.
  std::string full_name;

  bool operator==(const TestId&) const = default;
};

/// Splits `name` into its project, suite and test parts. The suite runs from the first
/// "_project_" to the last "_suite_", so project names stay free of the marker while suites
/// and tests may hold underscores. Throws `common::Error` (one line) when `name` does not end
/// with "_test" or any part is missing or empty.
TestId parse_test_name(std::string_view name);
/// The same without the error: none where `parse_test_name` throws. For names that are mostly
/// not integration names, as an adapter's results are.
std::optional<TestId> match_test_name(std::string_view name);

}  // namespace tolvex::core
