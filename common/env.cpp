/*
 * Every read and change of the process environment goes through one shared_mutex: `get`, `is_set`,
 * `all` and `block` take it shared, `set` and `unset` take it exclusively. `block` copies each
 * "NAME=value" string while holding the lock, then builds the null-terminated pointer array over
 * those copies after releasing it.
 */
#include "common/env.hpp"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <shared_mutex>

#include "common/error.hpp"

extern char** environ;

namespace tolvex::common::env {

namespace {
// The phase loop sets variables on the main thread while git and other children start on
// worker threads; every reader and writer of the environment goes through this lock.
std::shared_mutex& lock() {
  static std::shared_mutex m;
  return m;
}
}  // namespace

std::optional<std::string> get(const std::string& name) {
  std::shared_lock hold(lock());
  const char* v = std::getenv(name.c_str());
  if (!v) return std::nullopt;
  return std::string(v);
}

bool is_set(const std::string& name) {
  std::shared_lock hold(lock());
  return std::getenv(name.c_str()) != nullptr;
}

void set(const std::string& name, const std::string& value) {
  std::unique_lock hold(lock());
  // A failing setenv, for instance EINVAL for a name holding '=', becomes an Error whose outer
  // line names the variable.
  if (::setenv(name.c_str(), value.c_str(), 1) != 0) {
    throw Error(os_error_text(errno)).context(fmt::format("set environment variable {}", name));
  }
}

void unset(const std::string& name) {
  std::unique_lock hold(lock());
  ::unsetenv(name.c_str());
}

std::map<std::string, std::string> all() {
  std::shared_lock hold(lock());
  std::map<std::string, std::string> out;
  for (char** e = environ; e && *e; ++e) {
    const char* eq = std::strchr(*e, '=');
    // An entry without '=' has no name to key it by and is skipped.
    if (!eq) continue;
    // If a name appears twice in environ, insert_or_assign keeps the later value.
    out.insert_or_assign(std::string(static_cast<const char*>(*e), eq), std::string(eq + 1));
  }
  return out;
}

Block block() {
  Block out;
  {
    std::shared_lock hold(lock());
    for (char** e = environ; e && *e; ++e) out.entries.emplace_back(*e);
  }
  // Pointers are taken only after `entries` stops growing: a regrowth would move short strings,
  // whose characters live inside the string object, and leave earlier pointers dangling.
  out.pointers.reserve(out.entries.size() + 1);
  for (std::string& entry : out.entries) out.pointers.push_back(entry.data());
  out.pointers.push_back(nullptr);
  return out;
}

std::filesystem::path current_dir() { return std::filesystem::current_path(); }

}  // namespace tolvex::common::env
