#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tool/discover.hpp"

namespace tolvex {

/// The TypeScript and Vue test files (".test.ts", ".spec.ts", ".test.tsx", ".spec.tsx",
/// ".test.vue", ".spec.vue") at or below `dir`, depth first in directory order, "node_modules"
/// directories skipped. Links are followed, but each directory (by device and inode) is
/// entered once, so a link back to an ancestor ends. Empty when `dir` is not a directory. Errors:
/// the operating system's message for a directory or entry that cannot be read.
std::vector<stdfs::path> walk_test_files(const stdfs::path& dir);

/// A test name as it goes into a test id: ASCII letters lower-cased, digits kept, every run of
/// other characters one "_", no "_" at either end; "unnamed" when nothing is left.
std::string sanitize_test_name(std::string_view raw);

/// The names (through `sanitize_test_name`) that a test file's text declares with `it('...')`
/// or `test('...')`, each with its line.
std::vector<std::pair<std::string, size_t>> node_test_names(std::string_view text);

/// The unit tests that the test files of a node package declare with `it('...')` or
/// `test('...')`, without running anything: one record per call, file by file in walk order,
/// with suite "unit", scope "none", the id "{project}_project_unit_suite_{name}_test" and the
/// file relative to `root`. Playwright's specs are not unit tests and give no records: the
/// files below the "testDir" of the package's Playwright configuration and every file that
/// imports "@playwright/test". The package directory is the directory of the member's manifest
/// under `root`; a missing one gives no records. Errors: the operating system's message for an
/// unreadable directory or file, or a test file that is not UTF-8.
std::vector<DiscoveredTest> discover_package_node_tests(const stdfs::path& root,
                                                        const WorkspaceMember& member,
                                                        const std::string& project);

}  // namespace tolvex
