// The login rate limit: per client address, the times of its recent attempts within a
// sliding window. Password and second-factor attempts share one limiter and one list per
// address; successful attempts count too.
//
// Thread-safe: one lock, held only while one address's list is pruned or extended (or during
// a sweep). Memory: an address keeps at most about `max` times (Allow refuses beyond), and
// Sweep drops addresses whose attempts have all left the window, so addresses that have gone
// quiet do not accumulate.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/time.h"
#include "internal/admin/config.h"
#include "internal/base/clock.h"

namespace trevik::admin {

class RateLimiter {
 public:
  // `max` attempts per `window`; `clock` must outlive the limiter.
  RateLimiter(int64_t max, absl::Duration window, const base::Clock& clock = base::RealClock());

  // Drops the address's attempts that are not strictly after now - window, and answers
  // whether fewer than `max` remain.
  bool Allow(const std::string& address);
  // Counts one attempt now.
  void Record(const std::string& address);
  // Removes every address none of whose attempts is still inside the window. Returns how
  // many went.
  size_t Sweep();
  size_t size() const;
  // Times Allow has refused so far (for the metrics).
  int64_t refusals() const { return refused_.load(std::memory_order_relaxed); }

 private:
  void prune(std::deque<absl::Time>& times, absl::Time now) const;

  const int64_t max_;
  const absl::Duration window_;
  const base::Clock& clock_;
  mutable absl::Mutex mu_;
  std::map<std::string, std::deque<absl::Time>> attempts_ ABSL_GUARDED_BY(mu_);
  std::atomic<int64_t> refused_{0};
};

// The limiter on the user file's rate_limit settings (login_max per login_window seconds).
std::unique_ptr<RateLimiter> NewRateLimiter(const RateLimitConfig& cfg,
                                            const base::Clock& clock = base::RealClock());

}  // namespace trevik::admin
