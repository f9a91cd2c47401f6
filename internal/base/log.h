// The one process-wide logger. Every line goes to standard error as
//   HH:MM:SS file.cc:LINE: [tag] message
// in local time. Lines carry no level text: the levels below only choose what is written
// (debug lines are compiled out unless SPDLOG_ACTIVE_LEVEL is lowered). Thread-safe: any thread may
// log at any time.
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
// Same line format; a warning reads exactly as an info line ("warning: ..." is in the text).
#define TLOG_WARN(...) SPDLOG_WARN(__VA_ARGS__)
#define TLOG_ERROR(...) SPDLOG_ERROR(__VA_ARGS__)
#define TLOG_DEBUG(...) SPDLOG_DEBUG(__VA_ARGS__)
