#include "common/env.hpp"

#include <cstdlib>
#include <cstring>

#include "common/error.hpp"

extern char** environ;

namespace tolvex::common::env {

std::optional<std::string> get(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (!v) return std::nullopt;
  return std::string(v);
}

bool is_set(const std::string& name) { return std::getenv(name.c_str()) != nullptr; }

void set(const std::string& name, const std::string& value) {
  if (::setenv(name.c_str(), value.c_str(), 1) != 0) {
    throw Error(os_error_text(errno)).context(fmt::format("set environment variable {}", name));
  }
}

void unset(const std::string& name) { ::unsetenv(name.c_str()); }

std::map<std::string, std::string> all() {
  std::map<std::string, std::string> out;
  for (char** e = environ; e && *e; ++e) {
    const char* eq = std::strchr(*e, '=');
    if (!eq) continue;
    out.insert_or_assign(std::string(static_cast<const char*>(*e), eq), std::string(eq + 1));
  }
  return out;
}

std::filesystem::path current_dir() { return std::filesystem::current_path(); }

}  // namespace tolvex::common::env
