/*
 * Builds the default spdlog logger once and lets further sinks join it. AddLogSink initialises
 * first, so the sink lands on this logger and not on the one it replaces.
 */
#include "internal/base/log.h"

#include <spdlog/sinks/stdout_sinks.h>

#include <mutex>

namespace trevik::base {
namespace {
constexpr const char* kPattern = "%H:%M:%S %s:%#: %v";
std::once_flag init_once;
}  // namespace

void InitLogging() {
  std::call_once(init_once, [] {
    // A synchronised sink, so lines from concurrent tasks never interleave.
    auto logger = std::make_shared<spdlog::logger>(
        "trevik", std::make_shared<spdlog::sinks::stderr_sink_mt>());
    logger->set_pattern(kPattern, spdlog::pattern_time_type::local);
    logger->set_level(spdlog::level::info);
    logger->flush_on(spdlog::level::info);
    spdlog::set_default_logger(logger);
  });
}

void AddLogSink(std::shared_ptr<spdlog::sinks::sink> sink) {
  InitLogging();
  // The logger's own set_pattern reached only the sinks it had then, so a later one needs the
  // pattern itself.
  sink->set_pattern(kPattern);
  spdlog::default_logger()->sinks().push_back(std::move(sink));
}

void RemoveLogSink(const std::shared_ptr<spdlog::sinks::sink>& sink) {
  auto& sinks = spdlog::default_logger()->sinks();
  std::erase(sinks, sink);
}

}  // namespace trevik::base
