// The three job kinds of trevik-cron: query-and-mail digests, HTTP calls and calls to other
// services. One call of a kind is one attempt of a run; the scheduler decides about retries.
//
// Thread-safety: a JobRunner is immutable after construction and may run any number of
// attempts at once; the pools it calls hand out one connection per call.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "absl/status/statusor.h"
#include "absl/time/time.h"
#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/cron/cron_config.h"
#include "internal/protocol/client.h"
#include "internal/protocol/message.h"

namespace trevik::cron_service {

using protocol::Json;

// The clients of the services a job may call; each may be absent (its socket option empty).
struct Services {
  std::shared_ptr<protocol::Pool> DB, SMTP, Logs;
};

// The groups of a query_email result: key text and rows, in the order in which each key
// first arrived. A null group_by value forms a group of its own (IsNull), distinct from any
// text, even the text "null".
struct RowGroup {
  std::string Key;
  bool IsNull = false;
  std::vector<Json> Rows;
};
std::vector<RowGroup> groupRows(const Json& rows, const std::string& groupBy);

// The canonical form of a header name: first letter and every letter after a hyphen upper
// case, the others lower case. Names holding anything but token characters stay unchanged.
std::string CanonicalHeaderKey(const std::string& name);

// Initialises libcurl once for the process; call before threads start (runHTTP calls it too).
void InitHTTP();

class JobRunner {
 public:
  // `clock` gives the date of the mail digests; it must outlive the runner.
  explicit JobRunner(Services services, const base::Clock& clock = base::RealClock(),
                     absl::Duration httpTimeout = absl::Seconds(30));

  // One attempt, chosen by the job's type (case matters); "unknown job type: <type>" for any
  // other. `ctx` bounds the calls to the services (each also by its request's own time limit);
  // its stop ends an HTTP transfer early and fails the attempt.
  absl::StatusOr<std::string> runJob(const base::Context& ctx, const std::string& appID,
                                     const cron::JobConfig& job) const;

  absl::StatusOr<std::string> runQueryEmail(const base::Context& ctx, const std::string& appID,
                                            const cron::JobConfig& job) const;
  absl::Status sendGroupEmail(const base::Context& ctx, const std::string& appID,
                              const cron::JobConfig& job, const std::string& groupKey,
                              const std::vector<Json>& rows) const;
  absl::StatusOr<std::string> runHTTP(const base::Context& ctx, const cron::JobConfig& job) const;
  absl::StatusOr<std::string> runService(const base::Context& ctx, const std::string& appID,
                                         const cron::JobConfig& job) const;

  const Services& services() const { return services_; }

 private:
  const Services services_;
  const base::Clock& clock_;
  const absl::Duration httpTimeout_;
};

}  // namespace trevik::cron_service
