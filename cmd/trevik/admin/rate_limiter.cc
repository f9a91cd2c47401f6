#include "cmd/trevik/admin/rate_limiter.h"

#include <algorithm>
#include <functional>

#include "absl/strings/str_cat.h"

namespace trevik::admin {
namespace {

// A long text as its start and a hash of the whole: distinct texts stay (almost surely)
// distinct, and none costs more than a short key.
std::string limiterKey(const std::string& address) {
  if (address.size() <= RateLimiter::kMaxKeyBytes) return address;
  const size_t hash = std::hash<std::string>{}(address);
  // Leaves room for "#" and up to 16 hex digits of a 64-bit hash, so the key stays within
  // kMaxKeyBytes.
  return absl::StrCat(address.substr(0, RateLimiter::kMaxKeyBytes - 17), "#", absl::Hex(hash));
}

}  // namespace

RateLimiter::RateLimiter(int64_t max, absl::Duration window, const base::Clock& clock,
                         size_t maxAddresses)
    : max_(max), window_(window), clock_(clock), maxAddresses_(std::max<size_t>(1, maxAddresses)) {}

void RateLimiter::prune(std::vector<absl::Time>& times, absl::Time now) const {
  const absl::Time cutoff = now - window_;
  // Needs ascending times. With a 60 s window at second 100 the cutoff is 40: an attempt at 40 is
  // dropped, one at 41 stays.
  auto keep = std::find_if(times.begin(), times.end(), [&](absl::Time t) { return t > cutoff; });
  times.erase(times.begin(), keep);
}

void RateLimiter::eraseLocked(Table::iterator it) {
  // The list node goes first, since its position is stored in the entry erased next.
  lru_.erase(it->second.lru);
  attempts_.erase(it);
}

bool RateLimiter::Allow(const std::string& address) {
  const absl::Time now = clock_.Now();
  const std::string key = limiterKey(address);
  absl::MutexLock l(&mu_);
  // An address without an entry passes unless the maximum is zero or negative, which refuses
  // everyone. With a maximum of 5, four recent attempts pass and five do not.
  bool ok = max_ > 0;
  if (auto it = attempts_.find(key); it != attempts_.end()) {
    prune(it->second.times, now);
    ok = static_cast<int64_t>(it->second.times.size()) < max_;
    if (it->second.times.empty()) eraseLocked(it);
  }
  if (!ok) refused_.fetch_add(1, std::memory_order_relaxed);
  return ok;
}

void RateLimiter::Record(const std::string& address) {
  const absl::Time now = clock_.Now();
  std::string key = limiterKey(address);
  absl::MutexLock l(&mu_);
  auto it = attempts_.find(key);
  if (it == attempts_.end()) {
    // The constructor's minimum of one address ensures a full table has a last element to evict.
    // The evicted address starts again from zero attempts.
    if (attempts_.size() >= maxAddresses_) eraseLocked(lru_.back());
    it = attempts_.emplace(std::move(key), Entry{}).first;
    lru_.push_front(it);
    it->second.lru = lru_.begin();
  } else {
    // Splicing moves the node without invalidating the stored iterator.
    lru_.splice(lru_.begin(), lru_, it->second.lru);
  }
  auto& times = it->second.times;
  // Times are appended in clock order; a clock stepping back must not break the pruning,
  // which stops at the first time still inside the window.
  if (!times.empty() && now < times.back()) {
    // If the last time is 100 and the clock now says 90, 100 is stored again.
    times.push_back(times.back());
  } else {
    times.push_back(now);
  }
}

absl::Duration RateLimiter::RetryAfter(const std::string& address) {
  const absl::Time now = clock_.Now();
  const std::string key = limiterKey(address);
  absl::MutexLock l(&mu_);
  auto it = attempts_.find(key);
  if (it == attempts_.end() || max_ <= 0) return absl::ZeroDuration();
  auto& times = it->second.times;
  prune(times, now);
  const auto n = static_cast<int64_t>(times.size());
  if (n < max_) return absl::ZeroDuration();
  // Allowed again once all but max-1 attempts have left: the (n-max+1)-th oldest leaves when
  // the window has passed over it (Allow keeps only times strictly after now - window).
  return std::max(absl::ZeroDuration(), times[static_cast<size_t>(n - max_)] + window_ - now);
}

size_t RateLimiter::Sweep() {
  const absl::Time now = clock_.Now();
  absl::MutexLock l(&mu_);
  size_t removed = 0;
  for (auto it = attempts_.begin(); it != attempts_.end();) {
    prune(it->second.times, now);
    if (it->second.times.empty()) {
      // Steps past the entry first, because erasing invalidates its iterator.
      auto gone = it++;
      eraseLocked(gone);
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

std::unique_ptr<RateLimiter> NewRateLimiter(const users::RateLimitConfig& cfg,
                                            const base::Clock& clock) {
  return std::make_unique<RateLimiter>(cfg.LoginMax, absl::Seconds(cfg.LoginWindow), clock);
}

}  // namespace trevik::admin
