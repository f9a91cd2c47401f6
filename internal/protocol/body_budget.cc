#include "internal/protocol/body_budget.h"

#include <algorithm>
#include <vector>

namespace trevik::protocol {

// A parked connection reads at least this much when it resumes: resuming one per freed byte
// would only park it again at once.
static constexpr size_t kResumeUnit = 64 * 1024;

void BodyBudget::Change(size_t from, size_t to) {
  if (from == to) return;
  used_.fetch_add(static_cast<int64_t>(to) - static_cast<int64_t>(from), std::memory_order_relaxed);
  if (to < from) resumeSome(from - to);
}

void BodyBudget::resumeSome(size_t freed) {
  std::vector<std::function<void()>> run;
  {
    absl::MutexLock lock(&mu_);
    if (parked_.empty()) return;
    size_t n = std::max<size_t>(1, freed / kResumeUnit);
    // Once the budget has room again, every parked connection may try.
    if (!Spent()) n = parked_.size();
    while (n-- > 0 && !parked_.empty()) {
      run.push_back(std::move(parked_.front().second));
      parked_.pop_front();
    }
  }
  for (auto& r : run) r();
}

uint64_t BodyBudget::Park(std::function<void()> resume) {
  uint64_t id;
  {
    absl::MutexLock lock(&mu_);
    id = nextID_++;
    parked_.emplace_back(id, std::move(resume));
  }
  // Bytes freed between the caller's check and the park would otherwise wake no one.
  if (!Spent()) resumeSome(limit_);
  return id;
}

void BodyBudget::Forget(uint64_t id) {
  absl::MutexLock lock(&mu_);
  for (auto it = parked_.begin(); it != parked_.end(); ++it) {
    if (it->first == id) {
      parked_.erase(it);
      return;
    }
  }
}

size_t BodyBudget::parked() {
  absl::MutexLock lock(&mu_);
  return parked_.size();
}

}  // namespace trevik::protocol
