/*
 * Turns socket paths into connection pools and sends single requests through them, waiting for the
 * answer. A null pool stands for a service that is not configured, so both queries test the
 * pointer before they use it. Failures are treated differently: a failed health call becomes data
 * in the returned status, while a failed job listing is returned as an error.
 */
#include "cmd/trevik/admin/services.h"

#include "absl/time/clock.h"
#include "internal/base/context.h"

namespace trevik::admin {
namespace {

std::shared_ptr<protocol::Pool> poolFor(const std::string& socket) {
  if (socket.empty()) return nullptr;
  return protocol::NewPool(socket, kServicePoolSize);
}

}  // namespace

ServicePool NewServicePool(const std::string& dbSocket, const std::string& logsSocket,
                           const std::string& cronSocket) {
  return ServicePool{poolFor(dbSocket), poolFor(logsSocket), poolFor(cronSocket)};
}

ServiceStatus ServicePool::checkService(const std::string& name, protocol::Pool& pool,
                                        std::stop_token stop) {
  const absl::Time start = absl::Now();
  protocol::Request req = protocol::NewRequest("health");
  // The time limit is read from the request itself, so `req` has to be built before the context.
  auto resp = pool.Call(base::Context::WithTimeout(absl::Milliseconds(req.TimeoutMs), stop), req);
  ServiceStatus st;
  st.Name = name;
  st.LatencyMs = absl::ToInt64Milliseconds(absl::Now() - start);
  // ok() is tested first because reading a failed StatusOr through -> ends the program. An answer
  // with a status other than "success" also counts as unavailable.
  st.Available = resp.ok() && resp->Status == "success";
  return st;
}

std::vector<ServiceStatus> ServicePool::HealthCheck(std::stop_token stop) const {
  std::vector<ServiceStatus> out;
  if (DB) out.push_back(checkService("trevik-db", *DB, stop));
  if (Logs) out.push_back(checkService("trevik-logs", *Logs, stop));
  if (Cron) out.push_back(checkService("trevik-cron", *Cron, stop));
  return out;
}

absl::StatusOr<std::vector<protocol::Json>> ServicePool::GetCronJobs(std::stop_token stop) const {
  std::vector<protocol::Json> jobs;
  if (!Cron) return jobs;
  protocol::Request req = protocol::NewRequest("list");
  auto resp = Cron->Call(base::Context::WithTimeout(absl::Milliseconds(req.TimeoutMs), stop), req);
  if (!resp.ok()) return resp.status();
  if (resp->Status != "success" || !resp->Result || !resp->Result->is_object()) return jobs;
  auto it = resp->Result->find("jobs");
  if (it == resp->Result->end() || !it->is_array()) return jobs;
  for (const protocol::Json& job : *it) {
    // Elements that are not objects are dropped one by one: [{"a":1}, 3, null] gives one job.
    if (job.is_object()) jobs.push_back(job);
  }
  return jobs;
}

}  // namespace trevik::admin
