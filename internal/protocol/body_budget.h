// A process-wide bound on the bytes the socket servers hold for request bodies that have not
// fully arrived. A peer can announce a 10 MiB frame and send it slowly; a thousand of them
// would otherwise take 10 GiB. While the budget is spent, connections inside an incomplete body
// are not read any further (they wait, their frame deadline still running) and resume, oldest
// first, as other bodies complete or their connections close. A connection with nothing
// buffered may still read a small first piece, so that ordinary small requests keep flowing.
//
// Thread-safety: every method may be called from any thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"

namespace trevik::protocol {

class BodyBudget {
 public:
  static constexpr size_t kDefaultBytes = size_t{256} << 20;
  // What a connection with an empty buffer may read while the budget is spent.
  static constexpr size_t kSmallRead = 4096;

  explicit BodyBudget(size_t bytes = kDefaultBytes) : limit_(bytes) {}

  size_t limit() const { return limit_; }
  size_t used() const { return static_cast<size_t>(used_.load(std::memory_order_relaxed)); }
  bool Spent() const { return used() >= limit_; }

  // A connection's held bytes went from `from` to `to`. When bytes come free, parked
  // connections are resumed (their callbacks run here, outside the lock).
  void Change(size_t from, size_t to);

  // Parks a connection until bytes come free: `resume` runs once, from Change (or at once if
  // the budget is no longer spent). Returns an id for Forget.
  uint64_t Park(std::function<void()> resume);
  // A parked connection that closed: it is not resumed.
  void Forget(uint64_t id);

  // Connections parked now (for tests and metrics).
  size_t parked();

 private:
  void resumeSome(size_t freed);
  const size_t limit_;
  std::atomic<int64_t> used_{0};
  absl::Mutex mu_;
  std::deque<std::pair<uint64_t, std::function<void()>>> parked_ ABSL_GUARDED_BY(mu_);
  uint64_t nextID_ ABSL_GUARDED_BY(mu_) = 1;
};

}  // namespace trevik::protocol
