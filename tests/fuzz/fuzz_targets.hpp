// One entry function per reader of outside text. The libFuzzer programs (tests/fuzz/fuzz_main.cpp)
// and the regression test over the stored inputs (tests/fuzz/<target>/) call the same function,
// so an input that once broke a reader is replayed by the normal test run.
#pragma once

#include <cstdlib>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/adapter.hpp"
#include "common/error.hpp"
#include "common/json_text.hpp"
#include "common/toml.hpp"
#include "common/yaml.hpp"
#include "common/git_diff.hpp"
#include "core/auth.hpp"
#include "core/config.hpp"
#include "core/report.hpp"
#include "core/workspace.hpp"
#include "tool/adapters/adapters.hpp"
#include "tool/adapters/formats.hpp"
#include "tool/adapters/lcov.hpp"
#include "tool/coverage_ignore.hpp"
#include "tool/discover.hpp"
#include "tool/node_discover.hpp"
#include "tool/package_discovery.hpp"
#include "tool/preflight.hpp"
#include "tool/runner.hpp"
#include "tool/scaffold.hpp"
#include "tool/report/diff_view.hpp"
#include "tool/report/highlight.hpp"
#include "tool/vitest_report.hpp"

namespace tolvex::fuzz {

/// Runs `f`; the readers' own errors (and the JSON library's) are the expected answer to bad
/// input, anything else escapes and counts as a finding.
template <class F>
void rejecting(F&& f) {
  try {
    f();
  } catch (const common::Error&) {
  } catch (const nlohmann::json::exception&) {
  }
}

/// Aborts when `ok` is false: a property of the reader that must hold for every input.
inline void require(bool ok) {
  if (!ok) std::abort();
}

inline void lcov(std::string_view text) {
  rejecting([&] {
    adapters::lcov::Records first;
    adapters::lcov::read_into(first, text, "fuzz.lcov");
    // The normalised text reads back to itself: merging twice changes nothing. A function name
    // that ends with a carriage return is the one exception (`reads_back`): its written line
    // ends with "\r\n", which reads as the line end.
    if (!adapters::lcov::reads_back(first)) return;
    std::string once = adapters::lcov::write(first);
    adapters::lcov::Records second;
    adapters::lcov::read_into(second, once, "fuzz.lcov");
    require(adapters::lcov::write(second) == once);
  });
}

inline void json_records(std::string_view text) {
  rejecting([&] { common::value_to_json(common::parse_json_text(text)); });
  rejecting([&] { common::request_from_json_text(text); });
  rejecting([&] { common::response_from_json_text(text); });
  // A text the plain reader takes reads the same through the document tree.
  if (std::optional<common::AdapterResponse> plain = common::read_plain_response(text)) {
    require(*plain == common::read_response_tree(text));
  }
}

inline void yaml_config(std::string_view text) {
  rejecting([&] { common::parse_yaml(text); });
  rejecting([&] { core::parse_raw_config(text, core::ConfigFormat::Yaml); });
}

inline void toml_config(std::string_view text) {
  rejecting([&] { common::parse_toml(text); });
  rejecting([&] { core::parse_raw_config(text, core::ConfigFormat::Toml); });
}

inline void junit_xml(std::string_view text) {
  rejecting([&] { adapters::junit(text); });
  rejecting([&] { adapters::ctest_junit(text); });
}

inline void jacoco_xml(std::string_view text) {
  rejecting([&] { adapters::jacoco(text, {"/repo/src/main/java"}); });
}

inline void cargo_text(std::string_view text) {
  rejecting([&] { adapters::rust_test_run(text); });
  rejecting([&] { adapters::cargo_test_targets(text); });
}

inline void vitest_json(std::string_view text) {
  rejecting([&] { adapters::vitest(text); });
  rejecting([&] { parse_vitest_json(text, "unit"); });
}

inline void playwright_json(std::string_view text) {
  rejecting([&] { adapters::playwright(text); });
}

inline void unified_diff(std::string_view text) {
  rejecting([&] { report::parse_unified_diff(text, std::nullopt, false); });
  rejecting(
      [&] { report::parse_unified_diff(text, LineMap{{1, true}, {2, false}, {3, true}}, true); });
}

/// The first byte picks the language, the rest is the source text.
inline void highlight(std::string_view data) {
  if (data.empty()) return;
  auto lang = static_cast<report::HighlightLang>(static_cast<unsigned char>(data[0]) % 4);
  std::string_view text = data.substr(1);
  rejecting([&] {
    report::JumpIndex index;
    std::vector<std::string_view> lines = report::split_source_lines(text);
    std::set<uint64_t> rendered;
    for (uint64_t n = 1; n <= lines.size(); ++n) rendered.insert(n);
    report::record_rendered_definitions(index, "unit", "fuzz.rs", text, rendered);
    for (uint64_t n = 1; n <= lines.size(); ++n) {
      report::highlight_linked(lang, lines[n - 1], index, "unit", "fuzz.rs", n);
    }
  });
}

/// The first line is a pattern, every further line a path it is matched against; the whole
/// text is also read as an ignore file.
inline void coverage_ignore(std::string_view text) {
  rejecting([&] { parse_coverage_ignore(text); });
  size_t nl = text.find('\n');
  std::string_view pattern = text.substr(0, nl);
  std::string_view rest = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
  while (!rest.empty()) {
    size_t end = rest.find('\n');
    coverage_pattern_matches(pattern, rest.substr(0, end));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
}

inline void integration_records(std::string_view text) {
  rejecting([&] { core::parse_record_lines(text); });
}

/// A token endpoint's answer and a token cache file; what a message shows of an answer is one
/// line without terminal controls.
inline void token(std::string_view text) {
  rejecting([&] { core::parse_token_response(text); });
  rejecting([&] { core::parse_oauth_cache(text); });
  std::string shown = core::network_text(text);
  require(shown.find('\n') == std::string::npos && shown.find('\x1b') == std::string::npos);
}

inline void compose_port(std::string_view text) {
  rejecting([&] { core::parse_port_output(text); });
}

/// A ".env.test" text: every value it sets has a key without "=" or NUL.
inline void env_test(std::string_view text) {
  EnvText parsed = parse_env_text(text);
  for (const auto& [key, value] : parsed.values) {
    require(!key.empty() && key.find('=') == std::string::npos &&
            key.find('\0') == std::string::npos && value.find('\0') == std::string::npos);
  }
}

/// The manifests and compose files that generation reads: the first byte picks the kind.
inline void manifests(std::string_view data) {
  if (data.empty()) return;
  std::string text(data.substr(1));
  switch (static_cast<unsigned char>(data[0]) % 4) {
    case 0:
      rejecting([&] { cargo_manifest_name(text); });
      break;
    case 1:
      rejecting([&] { maven_manifest_name(text); });
      break;
    case 2:
      rejecting([&] { npm_manifest_uses_vitest(common::parse_json_text(text)); });
      break;
    default:
      rejecting([&] {
        common::Value compose = common::parse_yaml(text);
        if (!compose.is_mapping()) return;
        for (const common::Member& top : compose.members) {
          if (top.key.text != "services" || !top.value.is_mapping()) continue;
          for (const common::Member& service : top.value.members) {
            extract_compose_port(service.value);
          }
        }
      });
  }
}

inline void cargo_metadata(std::string_view text) {
  rejecting([&] { workspace_members_from_metadata(std::string(text)); });
}

/// Test sources as discovery reads them: Rust test markers and JavaScript test calls.
inline void test_discovery(std::string_view text) {
  rejecting([&] { scan_marked_tests(text); });
  rejecting([&] {
    for (const auto& [name, line] : node_test_names(text)) require(!name.empty() && line >= 1);
  });
}

/// git's "-z" listings and many-file diffs.
inline void git_listings(std::string_view text) {
  rejecting([&] { common::git_z_fields(text); });
  rejecting([&] {
    for (const auto& [header, section] : common::git_diff_sections(text)) {
      require(section.starts_with(header));
    }
  });
}

/// A saved result record read back, and a response written as a record and read again.
inline void result_records(std::string_view text) {
  rejecting([&] { adapters::saved_record_response(std::string(text), "p", "k", "unit"); });
  rejecting([&] {
    common::AdapterResponse response = common::response_from_json_text(text);
    std::string saved = common::result_record_text("p", "k", "unit", response);
    require(adapters::saved_record_response(saved, "p", "k", "unit") == response);
  });
}

struct Target {
  std::string_view name;
  void (*run)(std::string_view);
};

/// Every target by the name of its directory under tests/fuzz/.
inline const std::vector<Target>& targets() {
  static const std::vector<Target> all = {
      {"lcov", lcov},
      {"json", json_records},
      {"yaml", yaml_config},
      {"toml", toml_config},
      {"junit", junit_xml},
      {"jacoco", jacoco_xml},
      {"cargo", cargo_text},
      {"vitest", vitest_json},
      {"playwright", playwright_json},
      {"diff", unified_diff},
      {"highlight", highlight},
      {"coverage_ignore", coverage_ignore},
      {"integration", integration_records},
      {"token", token},
      {"compose_port", compose_port},
      {"env_test", env_test},
      {"manifests", manifests},
      {"cargo_metadata", cargo_metadata},
      {"test_discovery", test_discovery},
      {"git_listings", git_listings},
      {"result_records", result_records},
  };
  return all;
}

}  // namespace tolvex::fuzz
