#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/adapter.hpp"

namespace tolvex::adapters {

/// Makes the names of one package's tests unique, so that real runner output (one test name
/// in several targets, classes or files, loop-made tests with one title) never fails the
/// package nor loses a result. A name that is unique stays as it is. Every test whose name
/// repeats takes its `qualified` form (the name joined with its target, class or file), and
/// where two results still share a name the later ones get " #2", " #3", ... in order.
/// `qualified` holds one entry per test (an empty entry keeps the plain name); `told_apart_by`
/// says what the qualified form adds ("test target", "class", "file") for the warning.
/// Returns one warning line per repeated name, in the order the names first appear.
std::vector<std::string> make_names_unique(std::vector<common::TestResult>& tests,
                                           const std::vector<std::string>& qualified,
                                           std::string_view told_apart_by);

}  // namespace tolvex::adapters
