/*
 * Runs the console's requests to the three services over their pools and turns each answer into a
 * status, a list or an error. A health check takes one wait slot, picks up or starts a shared call
 * per configured service, then waits for the answers in a fixed order. The calls run on the task
 * group's workers and hand back their result through a HealthCall under its mutex. The cron
 * methods instead call on the request's own thread, holding a WaitSlot until they return.
 */
#include "cmd/trevik/admin/services.h"

#include <array>

#include "absl/time/clock.h"
#include "internal/base/context.h"
#include "internal/base/task_group.h"

namespace trevik::admin {
namespace {

// One of the service waits for the length of a call; none to take without a bound.
class WaitSlot {
 public:
  // waits_ stays null both without a bound and when the bound is reached, so ok_ tells the two
  // apart: null `waits` gives true, a refused Enter gives false. The destructor then gives back
  // only a place that was really taken.
  explicit WaitSlot(ServiceWaits* waits) : waits_(waits && waits->Enter() ? waits : nullptr) {
    ok_ = waits == nullptr || waits_ != nullptr;
  }
  ~WaitSlot() {
    if (waits_) waits_->Leave();
  }
  WaitSlot(const WaitSlot&) = delete;
  WaitSlot& operator=(const WaitSlot&) = delete;
  bool ok() const { return ok_; }

 private:
  ServiceWaits* const waits_;
  bool ok_ = true;
};

std::shared_ptr<protocol::Pool> poolFor(const std::string& socket) {
  if (socket.empty()) return nullptr;
  return protocol::NewPool(socket, kServicePoolSize);
}

}  // namespace

bool ServiceWaits::Enter() {
  absl::MutexLock l(&mu_);
  // With a bound of 16, the sixteenth caller finds 15 inside and enters; the seventeenth finds 16
  // and is refused without waiting.
  if (inside_ >= max_) return false;
  ++inside_;
  return true;
}

// Must be paired with an Enter that returned true: a surplus call would lower the count and admit
// more than max_.
void ServiceWaits::Leave() {
  absl::MutexLock l(&mu_);
  --inside_;
}

// One health call of one service, and its answer once it has come.
struct HealthCall {
  absl::Mutex mu;
  // Set last, under the same lock as the two fields below, which mean nothing until it is true.
  bool done ABSL_GUARDED_BY(mu) = false;
  ServiceStatus status ABSL_GUARDED_BY(mu);
  absl::Time answered ABSL_GUARDED_BY(mu);
};

// The calls in flight (or answered lately) of each service, made on a task group of one worker
// per service: at most one call per service is ever in flight.
class HealthChecks {
 public:
  HealthChecks() : calls_("admin-health", 3, 3) {}

  // The call whose answer a check now takes: the one in flight or answered within
  // kHealthReuse, else a new one.
  std::shared_ptr<HealthCall> Call(size_t slot, const std::string& name,
                                   const std::shared_ptr<protocol::Pool>& pool) {
    std::shared_ptr<HealthCall> call;
    {
      // Held from the look at the slot to its replacement, so two checks arriving together cannot
      // both start a call. Lock order is mu_, then the call's mu.
      absl::MutexLock l(&mu_);
      std::shared_ptr<HealthCall>& current = current_[slot];
      if (current != nullptr) {
        absl::MutexLock c(&current->mu);
        // An answer 400 ms old is reused; at exactly one second a new call is made.
        if (!current->done || absl::Now() - current->answered < kHealthReuse) return current;
      }
      current = std::make_shared<HealthCall>();
      call = current;
    }
    // The task holds its own references to the call and the pool, so both outlive a check that
    // gave up. Its context has no caller's deadline, since one impatient request must not cut the
    // answer short for others; checkService sets the limit.
    const bool submitted = calls_.TrySubmit([call, name, pool](std::stop_token stop) {
      ServiceStatus st = ServicePool::checkService(
          base::Context::WithDeadline(absl::InfiniteFuture(), stop), name, *pool);
      // Locked only after the service has answered, so that waiting checks can still look at
      // `done` and give up meanwhile.
      absl::MutexLock c(&call->mu);
      call->status = std::move(st);
      call->answered = absl::Now();
      call->done = true;
    });
    if (!submitted) {
      // Only while the console stops: the check reads as unavailable.
      absl::MutexLock c(&call->mu);
      call->status = ServiceStatus{name, false, 0};
      call->answered = absl::Now();
      call->done = true;
    }
    return call;
  }

 private:
  absl::Mutex mu_;
  std::array<std::shared_ptr<HealthCall>, 3> current_ ABSL_GUARDED_BY(mu_);
  base::TaskGroup calls_;
};

ServicePool NewServicePool(const std::string& dbSocket, const std::string& logsSocket,
                           const std::string& cronSocket) {
  // Positional: the three pools share one type, so a changed member order in ServicePool would
  // swap services without a compile error.
  return ServicePool{poolFor(dbSocket), poolFor(logsSocket), poolFor(cronSocket),
                     std::make_shared<HealthChecks>(),
                     std::make_shared<ServiceWaits>(kServiceWaiters)};
}

ServiceStatus ServicePool::checkService(const base::Context& ctx, const std::string& name,
                                        protocol::Pool& pool) {
  const absl::Time start = absl::Now();
  protocol::Request req = protocol::NewRequest("health");
  auto resp = pool.Call(ctx.Within(absl::Milliseconds(req.TimeoutMs)), req);
  ServiceStatus st;
  st.Name = name;
  st.LatencyMs = absl::ToInt64Milliseconds(absl::Now() - start);
  // A failed call and an answer other than "success" both read as unavailable.
  st.Available = resp.ok() && resp->Status == "success";
  return st;
}

std::vector<ServiceStatus> ServicePool::HealthCheck(const base::Context& ctx) const {
  // The position here is also the service's slot in HealthChecks, so it must stay the same from
  // one check to the next.
  const std::array<std::pair<const char*, const std::shared_ptr<protocol::Pool>*>, 3> services = {
      {{"trevik-db", &DB}, {"trevik-logs", &Logs}, {"trevik-cron", &Cron}}};
  std::vector<ServiceStatus> out;
  if (!Health || !Waits) {
    // A pool put together by hand (tests): each call on this thread, in turn.
    for (const auto& [name, pool] : services) {
      if (*pool) out.push_back(checkService(ctx, name, **pool));
    }
    return out;
  }
  // Taken by hand, one place for the whole panel: every path from here on must reach Leave below,
  // or the place is lost for good.
  if (!Waits->Enter()) {
    for (const auto& [name, pool] : services) {
      if (*pool) out.push_back(ServiceStatus{name, false, 0});
    }
    return out;
  }
  std::vector<std::shared_ptr<HealthCall>> calls;
  for (size_t i = 0; i < services.size(); ++i) {
    if (*services[i].second)
      calls.push_back(Health->Call(i, services[i].first, *services[i].second));
  }
  // Each call ends within its own deadline; the wait is bounded by it too, and by `ctx`.
  const absl::Time start = absl::Now();
  // One deadline for all the services, fixed before the loop: waiting on them in turn takes 5 s in
  // total, not 15.
  const absl::Time deadline =
      ctx.Within(absl::Milliseconds(protocol::NewRequest("health").TimeoutMs)).deadline();
  // Counts configured services only, as `calls` does: without Logs, Cron is services[2] but
  // calls[1].
  size_t k = 0;
  for (const auto& [name, pool] : services) {
    if (!*pool) continue;
    HealthCall& call = *calls[k++];
    absl::MutexLock c(&call.mu);
    auto done = [&call]() ABSL_NO_THREAD_SAFETY_ANALYSIS { return call.done; };
    // The end of `ctx` does not wake the mutex wait, so it is cut into steps of 100 ms to notice a
    // stop. The wait releases call.mu, which lets the worker store its answer.
    while (!call.done && !ctx.StopRequested() && absl::Now() < deadline) {
      call.mu.AwaitWithDeadline(absl::Condition(&done),
                                std::min(deadline, absl::Now() + absl::Milliseconds(100)));
    }
    // The latency of an answered call is the call's own, not this check's wait: joining a 300 ms
    // call after 250 ms still reports 300. A call given up on goes on, and its answer can serve a
    // later check.
    out.push_back(call.done
                      ? call.status
                      : ServiceStatus{name, false, absl::ToInt64Milliseconds(absl::Now() - start)});
  }
  Waits->Leave();
  return out;
}

absl::StatusOr<std::vector<protocol::Json>> ServicePool::GetCronJobs(
    const base::Context& ctx) const {
  std::vector<protocol::Json> jobs;
  if (!Cron) return jobs;
  WaitSlot slot(Waits.get());
  if (!slot.ok()) return absl::ResourceExhaustedError("too many requests waiting on services");
  protocol::Request req = protocol::NewRequest("list");
  auto resp = Cron->Call(ctx.Within(absl::Milliseconds(req.TimeoutMs)), req);
  if (!resp.ok()) return resp.status();
  if (resp->Status != "success" || !resp->Result || !resp->Result->is_object()) return jobs;
  auto it = resp->Result->find("jobs");
  if (it == resp->Result->end() || !it->is_array()) return jobs;
  for (const protocol::Json& job : *it) {
    // Entries of another type are dropped, so callers may read each job as an object.
    if (job.is_object()) jobs.push_back(job);
  }
  return jobs;
}

absl::StatusOr<std::vector<protocol::Json>> ServicePool::GetCronHistory(const base::Context& ctx,
                                                                        const std::string& appID,
                                                                        const std::string& job,
                                                                        int limit) const {
  std::vector<protocol::Json> execs;
  if (!Cron) return execs;
  WaitSlot slot(Waits.get());
  if (!slot.ok()) return absl::ResourceExhaustedError("too many requests waiting on services");
  protocol::Request req = protocol::NewRequest("status");
  // The limit is applied by the service; the list that comes back is neither cut nor sorted here.
  req.Params = {{"app_id", appID}, {"job", job}, {"limit", limit}};
  auto resp = Cron->Call(ctx.Within(absl::Milliseconds(req.TimeoutMs)), req);
  if (!resp.ok()) return resp.status();
  if (resp->Status != "success") {
    return absl::UnavailableError(resp->Error ? resp->Error->Message : "status failed");
  }
  // A success without a usable result counts as no executions, not as an error.
  if (!resp->Result || !resp->Result->is_object()) return execs;
  auto it = resp->Result->find("executions");
  if (it == resp->Result->end() || !it->is_array()) return execs;
  for (const protocol::Json& e : *it) {
    if (e.is_object()) execs.push_back(e);
  }
  return execs;
}

absl::Status ServicePool::TriggerCronJob(const base::Context& ctx, const std::string& appID,
                                         const std::string& job) const {
  // An error here, where the two reads return an empty list: the caller must not take a run that
  // was never requested for a started one.
  if (!Cron) return absl::UnavailableError("cron service not configured");
  WaitSlot slot(Waits.get());
  if (!slot.ok()) return absl::ResourceExhaustedError("too many requests waiting on services");
  protocol::Request req = protocol::NewRequest("trigger");
  req.Params = {{"app_id", appID}, {"job", job}};
  auto resp = Cron->Call(ctx.Within(absl::Milliseconds(req.TimeoutMs)), req);
  if (!resp.ok()) return resp.status();
  if (resp->Status != "success") {
    return absl::FailedPreconditionError(resp->Error ? resp->Error->Message : "trigger failed");
  }
  return absl::OkStatus();
}

}  // namespace trevik::admin
