// The one source of "now" for code that must be testable: production code takes a Clock&
// (RealClock() by default) and tests pass a FakeClock they move by hand.
// Thread-safety: both clocks may be read and, for FakeClock, moved from any thread.
#pragma once

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/time.h"

namespace trevik::base {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual absl::Time Now() const = 0;
};

// The system clock; lives for the whole process.
const Clock& RealClock();

// A clock that stands still until told otherwise.
class FakeClock : public Clock {
 public:
  explicit FakeClock(absl::Time start) : now_(start) {}
  absl::Time Now() const override;
  void Advance(absl::Duration d);
  void Set(absl::Time t);

 private:
  mutable absl::Mutex mu_;
  absl::Time now_ ABSL_GUARDED_BY(mu_);
};

}  // namespace trevik::base
