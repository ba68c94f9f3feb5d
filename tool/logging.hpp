#pragma once

namespace tolvex {

/// Where log events go.
enum class LogTarget { Stdout, Stderr };

/// Installs the global log sink when the variable SPDLOG_LEVEL is present (any value,
/// the empty one included), with its level filter taken from that variable. Without it no
/// sink exists and events are dropped. Returns whether a sink was installed.
bool install_logging(LogTarget target);

}  // namespace tolvex
