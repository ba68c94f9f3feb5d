/*
 * Converts the five test kinds to and from their lower-case names. Parsing lower-cases the text
 * and compares it with each kind's name in phase order, and the list helpers keep or test only
 * texts that parse.
 */
#include "tool/test_kind.hpp"

#include "common/unicode.hpp"

namespace tolvex {

std::string_view to_string(TestKind kind) {
  switch (kind) {
    case TestKind::Unit: return "unit";
    case TestKind::Integration: return "integration";
    case TestKind::Functional: return "functional";
    case TestKind::Ui: return "ui";
    case TestKind::Visual: return "visual";
  }
  // Reached only for a value outside the five enumerators, which the switch does not cover.
  return "unit";
}

std::optional<TestKind> parse_test_kind(std::string_view text) {
  std::string lower = common::to_lower_unicode(text);
  for (TestKind k : kAllTestKinds) {
    if (lower == to_string(k)) return k;
  }
  return std::nullopt;
}

std::vector<std::string> known_kind_names(const std::vector<std::string>& kinds) {
  std::vector<std::string> out;
  for (const auto& k : kinds) {
    // For example {"Unit", "bogus", "unit"} gives {"unit", "unit"}.
    if (auto kind = parse_test_kind(k)) out.emplace_back(to_string(*kind));
  }
  return out;
}

bool has_kind(const std::vector<std::string>& kinds, TestKind kind) {
  for (const std::string& text : kinds) {
    // A text that does not parse gives nullopt, which never equals a kind.
    if (parse_test_kind(text) == kind) return true;
  }
  return false;
}

}  // namespace tolvex
