/*
 * Installs spdlog's process-wide default logger. When SPDLOG_LEVEL is absent it installs a null
 * sink at level off; otherwise it installs a stdout or stderr sink with UTC timestamps, whose
 * levels spdlog's environment loader reads from that variable.
 */
#include "tool/logging.hpp"

#include <spdlog/cfg/env.h>
#include <spdlog/sinks/null_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include "common/env.hpp"

namespace tolvex {

bool install_logging(LogTarget target) {
  if (!common::env::is_set("SPDLOG_LEVEL")) {
    auto quiet = std::make_shared<spdlog::logger>("tolvex-test",
                                                  std::make_shared<spdlog::sinks::null_sink_mt>());
    quiet->set_level(spdlog::level::off);
    spdlog::set_default_logger(quiet);
    return false;
  }
  std::shared_ptr<spdlog::sinks::sink> sink;
  if (target == LogTarget::Stderr) {
    sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
  } else {
    sink = std::make_shared<spdlog::sinks::stdout_sink_mt>();
  }
  auto logger = std::make_shared<spdlog::logger>("tolvex-test", sink);
  logger->set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %5l %v", spdlog::pattern_time_type::utc);
  // An empty or unparsable filter shows errors only, as an empty directive list would.
  logger->set_level(spdlog::level::err);
  // Flushes after every event, so no log line waits in the sink's buffer.
  logger->flush_on(spdlog::level::trace);
  spdlog::set_default_logger(logger);
  // Runs after set_default_logger so the variable's levels apply to the installed logger,
  // replacing the err default.
  spdlog::cfg::load_env_levels();
  return true;
}

}  // namespace tolvex
