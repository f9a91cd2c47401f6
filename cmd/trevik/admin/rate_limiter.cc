#include "cmd/trevik/admin/rate_limiter.h"

namespace trevik::admin {

RateLimiter::RateLimiter(int64_t max, absl::Duration window, const base::Clock& clock)
    : max_(max), window_(window), clock_(clock) {}

void RateLimiter::prune(std::deque<absl::Time>& times, absl::Time now) const {
  const absl::Time cutoff = now - window_;
  while (!times.empty() && times.front() <= cutoff) times.pop_front();
}

bool RateLimiter::Allow(const std::string& address) {
  const absl::Time now = clock_.Now();
  absl::MutexLock l(&mu_);
  bool ok = max_ > 0;
  if (auto it = attempts_.find(address); it != attempts_.end()) {
    prune(it->second, now);
    ok = static_cast<int64_t>(it->second.size()) < max_;
    if (it->second.empty()) attempts_.erase(it);
  }
  if (!ok) refused_.fetch_add(1, std::memory_order_relaxed);
  return ok;
}

void RateLimiter::Record(const std::string& address) {
  const absl::Time now = clock_.Now();
  absl::MutexLock l(&mu_);
  auto& times = attempts_[address];
  // Times are appended in clock order; a clock stepping back must not break the pruning,
  // which stops at the first time still inside the window.
  if (!times.empty() && now < times.back()) {
    times.push_back(times.back());
  } else {
    times.push_back(now);
  }
}

size_t RateLimiter::Sweep() {
  const absl::Time now = clock_.Now();
  absl::MutexLock l(&mu_);
  size_t removed = 0;
  for (auto it = attempts_.begin(); it != attempts_.end();) {
    prune(it->second, now);
    if (it->second.empty()) {
      it = attempts_.erase(it);
      removed++;
    } else {
      ++it;
    }
  }
  return removed;
}

size_t RateLimiter::size() const {
  absl::MutexLock l(&mu_);
  return attempts_.size();
}

std::unique_ptr<RateLimiter> NewRateLimiter(const RateLimitConfig& cfg, const base::Clock& clock) {
  return std::make_unique<RateLimiter>(cfg.LoginMax, absl::Seconds(cfg.LoginWindow), clock);
}

}  // namespace trevik::admin
