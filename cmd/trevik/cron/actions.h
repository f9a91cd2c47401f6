// The four actions of trevik-cron (health, list, status, trigger) and the exact form of their
// results. Dispatch is safe to call from any number of connection tasks at once: it touches
// the manager only through ListJobs, GetHistory and TriggerJob, which take its lock.
#pragma once

#include <memory>

#include "cmd/trevik/cron/manager.h"
#include "internal/protocol/message.h"

namespace trevik::cron_service {

protocol::Response Dispatch(CronManager& manager, const protocol::Request& req);

// Dispatch for a server loop, which must not wait: `health` and actions the service does not
// know are answered at once, on the caller's thread; list, status and trigger wait on the
// manager's locks, so they run on `workers` and are answered from there. A request the workers
// refuse (their queue is full) is answered UNHEALTHY at once.
void Serve(CronManager& manager, base::TaskGroup& workers, protocol::Request req,
           std::function<void(protocol::Response)> respond);

// The wire form of one execution; start and end times in the service's local zone.
protocol::OrderedJson ExecutionJSON(const JobExecution& e);

}  // namespace trevik::cron_service
