/*
 * Turns a parsed request into a reply by calling the cron manager and shaping what it returns.
 * Serve is the entry for a server loop: it sends the actions that may wait to the worker group and
 * answers the rest on the caller's thread, and both ways end in Dispatch. Dispatch compares the
 * action name exactly and hands over to one handler per manager action. The code keeps no state of
 * its own, so the manager, held by reference, must outlive queued work.
 */
#include "cmd/trevik/cron/actions.h"

#include <algorithm>
#include <cmath>

#include "internal/protocol/codes.h"

namespace trevik::cron_service {
namespace {

// An absent parameter reads as empty text, so one emptiness test in handleTrigger covers both
// cases.
std::string textParam(const protocol::Request& req, const char* key) {
  return req.StringParam(key).value_or("");
}

using protocol::OrderedJson;

// An empty list goes out as null: readers treat null as empty. The records inside keep their
// declared key order on the wire.
protocol::Response listResult(const std::string& id, const char* key, OrderedJson list) {
  return protocol::SuccessRecord(
      id, OrderedJson{{key, list.empty() ? OrderedJson(nullptr) : std::move(list)}});
}

protocol::Response handleList(CronManager& m, const protocol::Request& req) {
  OrderedJson jobs = OrderedJson::array();
  for (OrderedJson& j : m.ListJobs()) jobs.push_back(std::move(j));
  return listResult(req.ID, "jobs", std::move(jobs));
}

protocol::Response handleStatus(CronManager& m, const protocol::Request& req) {
  // Any limit beyond what the history can hold selects the same records, so it is clamped
  // there (1e18 means "all"); a fraction is cut toward zero, 0 or less gives none.
  const double cap = static_cast<double>(m.historyCapacity());
  // Used when the limit is absent or is not a number.
  int64_t limit = 50;
  if (const Json* l = req.Param("limit"); l != nullptr && l->is_number()) {
    // Read as a double so that 2.9 gives 2. The cap is applied before the cast because converting
    // a double beyond int64 is undefined.
    const double d = std::trunc(l->get<double>());
    limit = d <= 0 ? 0 : static_cast<int64_t>(std::min(d, cap));
  }
  OrderedJson execs = OrderedJson::array();
  for (const JobExecution& e :
       m.GetHistory(textParam(req, "app_id"), textParam(req, "job"), limit)) {
    execs.push_back(ExecutionJSON(e));
  }
  return listResult(req.ID, "executions", std::move(execs));
}

protocol::Response handleTrigger(CronManager& m, const protocol::Request& req) {
  const std::string app = textParam(req, "app_id");
  const std::string job = textParam(req, "job");
  if (app.empty() || job.empty()) {
    return protocol::Failure(req.ID, protocol::codes::kMissingParams,
                             "app_id and job are required");
  }
  if (auto s = m.TriggerJob(app, job); !s.ok()) {
    return protocol::Failure(req.ID, protocol::codes::kTriggerError, std::string(s.message()));
  }
  return protocol::Success(req.ID, Json{{"triggered", true}});
}

}  // namespace

OrderedJson ExecutionJSON(const JobExecution& e) {
  const absl::TimeZone local = absl::LocalTimeZone();
  OrderedJson j{{"job_name", e.JobName},
                {"app_id", e.AppID},
                {"start_time", base::FormatRFC3339Nano(e.StartTime, local)},
                {"end_time", base::FormatRFC3339Nano(e.EndTime, local)},
                {"success", e.Success},
                {"attempt", e.Attempt},
                {"result", e.Result}};
  // The key is present only for an execution that has an error text.
  if (!e.Error.empty()) j["error"] = e.Error;
  return j;
}

protocol::Response Dispatch(CronManager& manager, const protocol::Request& req) {
  if (req.Action == "health") return protocol::Success(req.ID, Json{{"status", "ok"}});
  if (req.Action == "list") return handleList(manager, req);
  if (req.Action == "status") return handleStatus(manager, req);
  if (req.Action == "trigger") return handleTrigger(manager, req);
  return protocol::Failure(req.ID, protocol::codes::kUnknownAction,
                           "unknown action: " + req.Action);
}

void Serve(CronManager& manager, base::TaskGroup& workers, protocol::Request req,
           std::function<void(protocol::Response)> respond) {
  // Must name each action of Dispatch that can wait on the manager; one left out would run on the
  // caller's thread and hold up its loop.
  if (req.Action != "list" && req.Action != "status" && req.Action != "trigger") {
    return respond(Dispatch(manager, req));
  }
  // Copied before req is moved into the task, since a refusal still has to carry the request's id.
  const std::string id = req.ID;
  // respond is captured by copy because the refusal branch below needs it too.
  auto work = [&manager, req = std::move(req), respond](std::stop_token) {
    respond(Dispatch(manager, req));
  };
  if (!workers.TrySubmit(std::move(work))) {
    respond(protocol::Failure(id, protocol::codes::kUnhealthy, "too many requests under way"));
  }
}

}  // namespace trevik::cron_service
