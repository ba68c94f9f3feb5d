/*
 * Splits test names of the form {project}_project_{suite}_suite_{test}_test. `match_test_name`
 * does the split and gives nothing on any mismatch; `parse_test_name` reuses it and, on failure,
 * throws one of two messages, chosen by whether the "_test" suffix is there.
 */
#include "core/naming.hpp"

#include "common/error.hpp"

namespace tolvex::core {

std::optional<TestId> match_test_name(std::string_view name) {
  constexpr std::string_view kSuffix = "_test";
  constexpr std::string_view kSuite = "_suite_";
  constexpr std::string_view kProject = "_project_";
  if (!name.ends_with(kSuffix)) return std::nullopt;
  std::string_view stem = name.substr(0, name.size() - kSuffix.size());
  // rfind takes the last "_suite_", so the test part never holds that marker; for
  // "a_project_b_suite_c_suite_d_test" the test is "d".
  size_t suite_at = stem.rfind(kSuite);
  if (suite_at == std::string_view::npos) return std::nullopt;
  std::string_view test = stem.substr(suite_at + kSuite.size());
  std::string_view prefix = stem.substr(0, suite_at);
  // Searching only the prefix before that "_suite_" and taking the first "_project_" lets the
  // suite hold "_project_": "a_project_b_project_c_suite_d_test" gives project "a", suite
  // "b_project_c", test "d".
  size_t project_at = prefix.find(kProject);
  if (project_at == std::string_view::npos) return std::nullopt;
  std::string_view project = prefix.substr(0, project_at);
  std::string_view suite = prefix.substr(project_at + kProject.size());
  // Markers at the very start or back to back leave an empty part, which is rejected here.
  if (project.empty() || suite.empty() || test.empty()) return std::nullopt;
  return TestId{std::string(project), std::string(suite), std::string(test), std::string(name)};
}

TestId parse_test_name(std::string_view name) {
  if (std::optional<TestId> id = match_test_name(name)) return std::move(*id);
  // The doubled braces are fmt escapes and print as single braces in the message.
  if (!name.ends_with("_test")) {
    throw common::error(
        "tolvex-test name `{}` must end with `_test`; expected "
        "{{project}}_project_{{suite}}_suite_{{test}}_test",
        name);
  }
  throw common::error(
      "tolvex-test name `{}` must match {{project}}_project_{{suite}}_suite_{{test}}_test", name);
}

}  // namespace tolvex::core
