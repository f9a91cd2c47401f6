// Host names of the apps' databases, looked up away from the event loops. The system's
// resolver (getaddrinfo) blocks, for seconds when a name server does not answer, and a loop
// that waited on it would hold up every client and database connection it drives, those of
// other apps too. A few workers of their own look names up instead; answers are kept for a
// while, so that a pool opening another connection does not ask again.
//
// Thread-safety: every function may be called from any thread.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/statusor.h"
#include "absl/time/time.h"

namespace trevik::db {

class HostResolver {
 public:
  static constexpr int kWorkers = 2;
  static constexpr size_t kMaxQueued = 256;
  // How long an answer is reused; a failure is not kept.
  static constexpr absl::Duration kKeep = absl::Seconds(30);

  using Done = std::function<void(absl::StatusOr<std::vector<std::string>>)>;

  // An IPv4 or IPv6 address written out, which needs no lookup.
  static bool IsNumeric(std::string_view host);

  // The addresses of `host` for TCP, in the order the system prefers them. `done` runs on the
  // caller's thread when the answer is at hand, otherwise on one of the resolver's workers;
  // failures are kUnavailable ("Unknown server host '<host>' (<cause>)") or kResourceExhausted
  // when too many lookups wait already.
  static void Resolve(const std::string& host, Done done);

  // At shutdown: later lookups fail at once, and the workers (if a lookup ever started them)
  // are joined within `grace`; one still inside the system's resolver is left to end with the
  // process.
  static void Stop(absl::Duration grace);
};

}  // namespace trevik::db
