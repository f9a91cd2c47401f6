// The login rate limit: per client address, the times of its recent attempts within a
// sliding window. Password and second-factor attempts share one limiter and one list per
// address; successful attempts count too.
//
// Thread-safe: one lock, held only while one address's list is pruned or extended (or during
// a sweep). Memory: an address keeps at most about `max` times (Allow refuses beyond), and
// Sweep drops addresses whose attempts have all left the window, so addresses that have gone
// quiet do not accumulate. Between sweeps the table is bounded too, since addresses are what
// clients (or the proxies we trust) say: at most `maxAddresses` are kept, the one whose last
// attempt is the oldest making room for a new one, and an address text longer than
// kMaxKeyBytes is kept as its start and a hash of the whole. An attacker who controls more
// addresses than the table holds within one window could make it forget the oldest, but with
// that many addresses the per-address limit no longer holds such an attacker back anyway.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/time.h"
#include "internal/base/clock.h"
#include "internal/users/config.h"

namespace trevik::admin {

class RateLimiter {
 public:
  static constexpr size_t kDefaultMaxAddresses = 20000;
  static constexpr size_t kMaxKeyBytes = 64;

  // `max` attempts per `window`; `clock` must outlive the limiter.
  RateLimiter(int64_t max, absl::Duration window, const base::Clock& clock = base::RealClock(),
              size_t maxAddresses = kDefaultMaxAddresses);

  // Drops the address's attempts that are not strictly after now - window, and answers
  // whether fewer than `max` remain.
  bool Allow(const std::string& address);
  // Counts one attempt now.
  void Record(const std::string& address);
  // How long until Allow(address) would answer true again: zero when it already does. What
  // a refused user is told to wait.
  absl::Duration RetryAfter(const std::string& address);
  // Removes every address none of whose attempts is still inside the window. Returns how
  // many went.
  size_t Sweep();
  size_t size() const;
  // Times Allow has refused so far (for the metrics).
  int64_t refusals() const { return refused_.load(std::memory_order_relaxed); }

 private:
  struct Entry;
  using Table = std::map<std::string, Entry>;
  struct Entry {
    std::vector<absl::Time> times;             // oldest first
    std::list<Table::iterator>::iterator lru;  // this entry's place in lru_
  };

  void prune(std::vector<absl::Time>& times, absl::Time now) const;
  void eraseLocked(Table::iterator it) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);

  const int64_t max_;
  const absl::Duration window_;
  const base::Clock& clock_;
  const size_t maxAddresses_;
  mutable absl::Mutex mu_;
  Table attempts_ ABSL_GUARDED_BY(mu_);
  // Every entry, the most recently attempted first.
  std::list<Table::iterator> lru_ ABSL_GUARDED_BY(mu_);
  std::atomic<int64_t> refused_{0};
};

// The limiter on the user file's rate_limit settings (login_max per login_window seconds).
std::unique_ptr<RateLimiter> NewRateLimiter(const users::RateLimitConfig& cfg,
                                            const base::Clock& clock = base::RealClock());

}  // namespace trevik::admin
