#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvex {

/// The five test kinds, which are also the phases of a run, in the order phases run.
enum class TestKind { Unit, Integration, Functional, Ui, Visual };

/// Every kind in phase order.
inline constexpr std::array<TestKind, 5> kAllTestKinds = {
    TestKind::Unit, TestKind::Integration, TestKind::Functional, TestKind::Ui, TestKind::Visual};

/// The kind's lower-case name ("unit", "integration", ...).
std::string_view to_string(TestKind kind);

/// The kind whose name equals `text` after full Unicode lower-casing, or nothing.
std::optional<TestKind> parse_test_kind(std::string_view text);

/// The kind names of those configured texts that parse, in input order, duplicates kept.
std::vector<std::string> known_kind_names(const std::vector<std::string>& kinds);

}  // namespace tolvex
