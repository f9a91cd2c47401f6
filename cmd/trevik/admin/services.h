// The console's clients of the other services: one pool per service, each absent (null)
// when its socket option is empty. Pools are safe for concurrent use; ServicePool itself is
// set up at start-up and never changed afterwards.
#pragma once

#include <memory>
#include <string>

#include "internal/protocol/client.h"

namespace trevik::admin {

// Connections kept idle per service.
inline constexpr size_t kServicePoolSize = 2;

struct ServicePool {
  std::shared_ptr<protocol::Pool> DB;
  std::shared_ptr<protocol::Pool> Logs;
  std::shared_ptr<protocol::Pool> Cron;
};

// Pools for the non-empty socket paths; no connection is attempted here.
ServicePool NewServicePool(const std::string& dbSocket, const std::string& logsSocket,
                           const std::string& cronSocket);

}  // namespace trevik::admin
