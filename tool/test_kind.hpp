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

/// Whether one of the configured texts names `kind` as `parse_test_kind` reads it, so that a
/// package configured with "Unit" runs in the unit phase, as its summary line says.
bool has_kind(const std::vector<std::string>& kinds, TestKind kind);

}  // namespace tolvex
