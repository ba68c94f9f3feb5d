#pragma once

#include <fmt/format.h>

#include <exception>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace tolvex::common {

/// The one error type of the system: a chain of context lines, outermost first.
/// The outermost line names the action ("read {}", "parse {}"); the lines after it
/// are its causes, down to the system's or the reader's own message.
class Error : public std::exception {
 public:
  explicit Error(std::string message) : chain_{std::move(message)} {}
  explicit Error(std::vector<std::string> chain) : chain_(std::move(chain)) {
    if (chain_.empty()) chain_.emplace_back();
  }

  /// Puts a new outermost line in front of the chain.
  Error& context(std::string line) {
    chain_.insert(chain_.begin(), std::move(line));
    return *this;
  }

  /// All lines, outermost first.
  const std::vector<std::string>& chain() const { return chain_; }
  /// The outermost line alone.
  const std::string& message() const { return chain_.front(); }
  /// The whole chain joined by ": ", the form used in warnings and diagnostics.
  std::string joined() const;

  const char* what() const noexcept override { return chain_.front().c_str(); }

 private:
  std::vector<std::string> chain_;
};

/// Builds an error from a format string.
template <class... Args>
Error error(fmt::format_string<Args...> f, Args&&... args) {
  return Error(fmt::format(f, std::forward<Args>(args)...));
}

/// The system's description of an OS error code, e.g. "No such file or directory (os error 2)".
std::string os_error_text(int errnum);
/// Same, for a std::error_code (system category codes get the "(os error N)" suffix).
std::string os_error_text(const std::error_code& ec);

/// Converts whatever was thrown into an Error, keeping an Error's chain as it is.
Error to_error(const std::exception& e);
/// Converts the exception in flight (call inside a catch block).
Error current_error();

/// Runs `f`; an exception escaping it becomes an Error with `line` as its new outermost line.
template <class F>
decltype(auto) with_context(std::string line, F&& f) {
  try {
    return f();
  } catch (Error& e) {
    e.context(std::move(line));
    throw;
  } catch (const std::exception& e) {
    Error wrapped = to_error(e);
    wrapped.context(std::move(line));
    throw wrapped;
  }
}

/// The text that the entry point prints for an error that ends the command:
/// "Error: " and the outermost line, then "Caused by:" and the causes.
std::string format_fatal(const Error& e);

/// Prints "warning: {message}" and a line feed to standard error.
void warn(std::string_view message);

/// While a gate stands, `warn` on the thread that raised it first calls it, so that output that
/// thread left to others is written before the warning. One gate at a time.
class WarningGate {
 public:
  explicit WarningGate(std::function<void()> before);
  WarningGate(const WarningGate&) = delete;
  WarningGate& operator=(const WarningGate&) = delete;
  ~WarningGate();
};

}  // namespace tolvex::common
