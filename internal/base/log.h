// The one process-wide logger. Every line goes to standard error as
//   HH:MM:SS file.cc:LINE: [tag] message
// in local time, with no levels. Thread-safe: any thread may log at any time.
#pragma once

#include <spdlog/spdlog.h>

#include <memory>

#include "internal/base/status.h"  // fmt support for absl::string_view

namespace trevik::base {

// Installs the line format on the default logger. Call once, early in main().
void InitLogging();

// Adds a sink that receives every line as well (tests capture log lines through it).
void AddLogSink(std::shared_ptr<spdlog::sinks::sink> sink);
void RemoveLogSink(const std::shared_ptr<spdlog::sinks::sink>& sink);

}  // namespace trevik::base

// TLOG("[db] connected to database for app: {}", app) — fmt-style formatting.
#define TLOG(...) SPDLOG_INFO(__VA_ARGS__)
