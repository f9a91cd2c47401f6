/*
 * Turns host names into lists of address texts without holding up the caller on a slow lookup.
 * Resolve answers from a process-wide cache while the entry is fresh; otherwise a bounded group of
 * workers runs the blocking getaddrinfo, stores a success for kKeep and passes on the result. The
 * callback may therefore run on the caller's thread before Resolve returns, or later on a worker.
 * Failures are not cached, so the next call looks the name up again.
 */
#include "cmd/trevik/db/resolver.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <map>
#include <memory>

#include "absl/strings/str_cat.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/clock.h"
#include "internal/base/task_group.h"

namespace trevik::db {
namespace {

struct Cache {
  absl::Mutex mu;
  struct Entry {
    std::vector<std::string> addresses;
    absl::Time until;
  };
  // Expired entries are not removed; the next successful lookup of the host overwrites them.
  std::map<std::string, Entry, std::less<>> entries ABSL_GUARDED_BY(mu);
};

Cache& cache() {
  // Never destroyed: a worker may still be inside getaddrinfo when the process exits.
  static auto* c = new Cache();
  return *c;
}

// Started with the first lookup: a service whose apps all name addresses has no workers.
std::atomic<bool> started{false};

base::TaskGroup& workers() {
  static auto* g = [] {
    auto* group =
        new base::TaskGroup("db-resolve", HostResolver::kWorkers, HostResolver::kMaxQueued);
    // Set only here, so that Stop can tell whether a group exists without creating one.
    started = true;
    return group;
  }();
  return *g;
}

absl::StatusOr<std::vector<std::string>> lookUp(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // One socket type, or getaddrinfo would list each address once per type.
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_ADDRCONFIG;
  addrinfo* found = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
  if (rc != 0) {
    return absl::UnavailableError(
        absl::StrCat("Unknown server host '", host, "' (", ::gai_strerror(rc), ")"));
  }
  std::vector<std::string> out;
  for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
    char text[INET6_ADDRSTRLEN] = {};
    const void* raw =
        a->ai_family == AF_INET
            ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr)
            : static_cast<const void*>(
                  &reinterpret_cast<const sockaddr_in6*>(a->ai_addr)->sin6_addr);
    if ((a->ai_family == AF_INET || a->ai_family == AF_INET6) &&
        ::inet_ntop(a->ai_family, raw, text, sizeof text) != nullptr) {
      std::string s = text;
      bool seen = false;
      // Drops repeats but keeps the order getaddrinfo gave.
      for (const auto& o : out) seen = seen || o == s;
      if (!seen) out.push_back(std::move(s));
    }
  }
  ::freeaddrinfo(found);
  if (out.empty()) {
    return absl::UnavailableError(
        absl::StrCat("Unknown server host '", host, "' (no address for TCP)"));
  }
  return out;
}

}  // namespace

void HostResolver::Stop(absl::Duration grace) {
  if (started.load()) workers().Stop(grace);
}

bool HostResolver::IsNumeric(std::string_view host) {
  // inet_pton needs a terminating NUL, which a string_view does not promise.
  const std::string h(host);
  in_addr v4;
  in6_addr v6;
  return ::inet_pton(AF_INET, h.c_str(), &v4) == 1 || ::inet_pton(AF_INET6, h.c_str(), &v6) == 1;
}

void HostResolver::Resolve(const std::string& host, Done done) {
  Cache& c = cache();
  std::vector<std::string> known;
  {
    absl::MutexLock lock(&c.mu);
    auto it = c.entries.find(host);
    if (it != c.entries.end() && it->second.until > absl::Now()) known = it->second.addresses;
  }
  // Called after the lock is released, so `done` may itself call Resolve.
  if (!known.empty()) return done(std::move(known));
  // One Done shared between the task and the refusal path, so that it runs exactly once.
  auto shared = std::make_shared<Done>(std::move(done));
  // Misses are not merged: two calls for one uncached host queue two lookups.
  const bool queued = workers().TrySubmit([host, shared](std::stop_token) {
    auto result = lookUp(host);
    if (result.ok()) {
      Cache& c = cache();
      absl::MutexLock lock(&c.mu);
      c.entries[host] = {*result, absl::Now() + kKeep};
    }
    (*shared)(std::move(result));
  });
  if (!queued) {
    (*shared)(absl::ResourceExhaustedError(
        absl::StrCat("cannot look up '", host, "': too many host lookups under way")));
  }
}

}  // namespace trevik::db
