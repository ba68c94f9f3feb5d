/*
 * Turns Error chains into text: it joins them, gives system messages with their number, converts
 * other exceptions, lays out the fatal report and prints warnings. A WarningGate keeps its
 * callback and its thread id in file-level state, and `warn` runs that callback only on the same
 * thread before writing.
 */
#include "common/error.hpp"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <thread>

namespace tolvex::common {

std::string Error::joined() const {
  std::string out;
  for (size_t i = 0; i < chain_.size(); ++i) {
    // For example, the chain "a", "b" joins to "a: b".
    if (i) out += ": ";
    out += chain_[i];
  }
  return out;
}

std::string os_error_text(int errnum) {
  char buf[256];
  // GNU strerror_r returns the message pointer, which may or may not be `buf`.
  const char* text = strerror_r(errnum, buf, sizeof buf);
  return fmt::format("{} (os error {})", text, errnum);
}

std::string os_error_text(const std::error_code& ec) {
  // Codes of any other category, such as a library's own, keep that category's message without the
  // os error suffix.
  if (ec.category() == std::system_category() || ec.category() == std::generic_category()) {
    return os_error_text(ec.value());
  }
  return ec.message();
}

Error to_error(const std::exception& e) {
  // Error is tested first so its chain survives unchanged. filesystem_error is tested before its
  // base system_error; either way only the code's text is kept, not what(), which also holds the
  // paths.
  if (auto* err = dynamic_cast<const Error*>(&e)) return *err;
  if (auto* fe = dynamic_cast<const std::filesystem::filesystem_error*>(&e)) {
    return Error(os_error_text(fe->code()));
  }
  if (auto* se = dynamic_cast<const std::system_error*>(&e)) {
    return Error(os_error_text(se->code()));
  }
  return Error(e.what());
}

Error current_error() {
  try {
    // Rethrows the exception in flight; with none in flight this calls std::terminate.
    throw;
  } catch (const std::exception& e) {
    return to_error(e);
  } catch (...) {
    return Error("unknown error");
  }
}

namespace {

// Appends `text` with every line after its first indented by `indent` spaces.
void append_indented(std::string& out, std::string_view text, size_t indent) {
  size_t start = 0;
  bool first = true;
  while (true) {
    size_t nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? nl : nl - start);
    if (!first) out.append(indent, ' ');
    out += line;
    first = false;
    if (nl == std::string_view::npos) break;
    out += '\n';
    start = nl + 1;
  }
}

}  // namespace

std::string format_fatal(const Error& e) {
  const auto& chain = e.chain();
  // front() cannot fail, because an Error's constructors never leave the chain empty.
  std::string out = "Error: " + chain.front();
  if (chain.size() > 1) {
    out += "\n\nCaused by:";
    // A single cause gets a plain four-space indent. Several causes are numbered from 0 and
    // right-aligned in five columns, so cause index 10 prints as "   10: ", and continuation lines
    // are indented 7 to sit under the text.
    if (chain.size() == 2) {
      out += "\n    ";
      append_indented(out, chain[1], 4);
    } else {
      for (size_t i = 1; i < chain.size(); ++i) {
        out += fmt::format("\n{:>5}: ", i - 1);
        append_indented(out, chain[i], 7);
      }
    }
  }
  out += '\n';
  return out;
}

namespace {

// Read and changed only on the thread that raised the gate.
std::function<void()> gate_before;
// This is atomic because `warn` reads it on any thread, while the callback itself is touched only
// after the id matches.
std::atomic<std::thread::id> gate_thread{};

}  // namespace

WarningGate::WarningGate(std::function<void()> before) {
  gate_before = std::move(before);
  gate_thread.store(std::this_thread::get_id());
}

WarningGate::~WarningGate() {
  gate_thread.store(std::thread::id{});
  gate_before = nullptr;
}

void warn(std::string_view message) {
  if (gate_thread.load() == std::this_thread::get_id() && gate_before) gate_before();
  std::string line = fmt::format("warning: {}\n", message);
  // stdout is flushed first so that earlier standard output appears before the warning when both
  // go to one terminal.
  std::fflush(stdout);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace tolvex::common
