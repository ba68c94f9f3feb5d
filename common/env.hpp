#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvex::common::env {

/// The value of an environment variable, or nothing when it is unset.
std::optional<std::string> get(const std::string& name);
/// True when the variable is set, to any value including the empty one.
bool is_set(const std::string& name);
/// Sets a variable in the process environment (process-wide, never undone by the tool).
void set(const std::string& name, const std::string& value);
/// Removes a variable from the process environment.
void unset(const std::string& name);
/// Every variable of the process environment, in ascending byte order of names.
std::map<std::string, std::string> all();
/// The whole environment as execve takes it, copied under the lock that `set` and `unset`
/// hold: a child started on one thread while another sets a variable must not read an array
/// that setenv is replacing (glibc frees the old one), nor one with half a change in it.
struct Block {
  std::vector<std::string> entries;
  /// Points into `entries`, ends with a null pointer.
  std::vector<char*> pointers;
};
Block block();
/// The process's current directory.
std::filesystem::path current_dir();

}  // namespace tolvex::common::env
