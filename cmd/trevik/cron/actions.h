// The four actions of trevik-cron (health, list, status, trigger) and the exact form of their
// results. Dispatch is safe to call from any number of connection tasks at once: it touches
// the manager only through ListJobs, GetHistory and TriggerJob, which take its lock.
#pragma once

#include <memory>

#include "cmd/trevik/cron/manager.h"
#include "internal/protocol/message.h"

namespace trevik::cron_service {

protocol::Response Dispatch(CronManager& manager, const protocol::Request& req);

// The wire form of one execution; start and end times in the service's local zone.
protocol::OrderedJson ExecutionJSON(const JobExecution& e);

}  // namespace trevik::cron_service
