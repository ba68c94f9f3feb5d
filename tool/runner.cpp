#include "tool/runner.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <system_error>

#include "common/env.hpp"
#include "common/error.hpp"
#include "common/fs.hpp"
#include "common/unicode.hpp"
#include "tool/adapters/builtins.hpp"
#include "tool/adapters/lcov.hpp"

namespace tolvex {

namespace {

std::string_view trim(std::string_view text) { return common::trim_unicode(text); }

// Splits text into lines at "\n", dropping a "\r" before it; no empty piece after a final
// line end.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    std::string_view line =
        end == std::string_view::npos ? text.substr(start) : text.substr(start, end - start);
    if (end != std::string_view::npos && !line.empty() && line.back() == '\r') {
      line.remove_suffix(1);
    }
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return lines;
}

// Whether `path` equals `base` or lies below it, compared by whole path components.
bool lies_under(const stdfs::path& path, const stdfs::path& base) {
  auto p = path.begin();
  for (auto b = base.begin(); b != base.end(); ++b, ++p) {
    if (b->empty()) continue;  // a trailing separator of the base
    if (p == path.end() || *p != *b) return false;
  }
  return true;
}

// The root as a canonical path, so sources reached through its own links still count as
// under it; the root as given when it cannot be resolved.
stdfs::path canonical_or_self(const stdfs::path& root) {
  std::error_code ec;
  stdfs::path canonical = stdfs::canonical(root, ec);
  return ec ? root : canonical;
}

}  // namespace

void apply_env_text(std::string_view text) {
  for (std::string_view raw : split_lines(text)) {
    std::string_view line = trim(raw);
    if (line.empty() || line.front() == '#') continue;
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string key(trim(line.substr(0, eq)));
    std::string value(trim(line.substr(eq + 1)));
    if (key.empty()) continue;
    if (key.find('\0') != std::string::npos || value.find('\0') != std::string::npos) continue;
    common::env::set(key, value);
  }
}

void apply_env_file(const stdfs::path& root, std::string_view project) {
  stdfs::path file = root / ".env.test";
  if (!common::fs::is_file(file)) {
    file = root / stdfs::path(std::string(project)) / ".env.test";
    if (!common::fs::is_file(file)) return;
  }
  std::string text;
  try {
    text = common::fs::read_utf8(file);
  } catch (const std::exception&) {
    return;  // an unreadable settings file is passed over
  }
  apply_env_text(text);
}

std::map<std::string, std::string> request_env() {
  std::map<std::string, std::string> out;
  for (auto& [name, value] : common::env::all()) {
    if (name.rfind("TOLVEX_TEST_", 0) != 0) continue;
    if (name.find("AUTH") != std::string::npos || name.find("TOKEN") != std::string::npos ||
        name.find("SECRET") != std::string::npos) {
      continue;
    }
    if (!common::fs::is_valid_utf8(name) || !common::fs::is_valid_utf8(value)) continue;
    out.emplace(name, value);
  }
  return out;
}

void normalize_coverage(const common::AdapterRequest& request,
                        const std::vector<stdfs::path>& coverage, const stdfs::path& target) {
  const stdfs::path canonical_root = canonical_or_self(request.root);
  std::string text;
  bool measured = false;
  for (const stdfs::path& file : coverage) {
    std::string content = common::with_context(fmt::format("read {}", common::fs::path_text(file)),
                                               [&] { return common::fs::read_bytes(file); });
    bool keep = true;
    for (std::string_view line : split_lines(content)) {
      if (line.rfind("SF:", 0) == 0) {
        stdfs::path source = adapters::builtins::source_path(request, line.substr(3));
        if (!lies_under(source, request.root)) {
          keep = false;
          continue;
        }
        std::error_code ec;
        stdfs::path canonical = stdfs::canonical(source, ec);
        if (ec) {
          common::Error e(common::os_error_text(ec));
          e.context(fmt::format("coverage source {}", common::fs::path_text(source)));
          throw e;
        }
        if (!lies_under(canonical, canonical_root)) {
          spdlog::debug("excluding coverage outside selected workspace source={}",
                        common::fs::path_text(canonical));
          keep = false;
          continue;
        }
        text += "SF:";
        text += common::fs::path_text(canonical.lexically_relative(canonical_root));
        text += '\n';
        keep = true;
        continue;
      }
      if (!keep) continue;
      if (line.rfind("DA:", 0) == 0) measured = true;
      text += line;
      text += '\n';
    }
  }
  if (!measured) throw common::Error("no measured source lines inside selected workspace");
  common::with_context(fmt::format("write {}", common::fs::path_text(target)),
                       [&] { common::fs::write_file(target, text); });
  adapters::lcov::merge({target}, target);
}

}  // namespace tolvex
