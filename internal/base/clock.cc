/*
 * Supplies the time behind the Clock interface, either from the system or from a stored value
 * whose reads and moves take the same mutex.
 */
#include "internal/base/clock.h"

namespace trevik::base {
namespace {
class SystemClock final : public Clock {
 public:
  absl::Time Now() const override { return absl::Now(); }
};
}  // namespace

const Clock& RealClock() {
  static const SystemClock* clock = new SystemClock();  // never destroyed: usable at exit
  return *clock;
}

absl::Time FakeClock::Now() const {
  absl::MutexLock lock(&mu_);
  return now_;
}

// A negative `d` moves the clock back.
void FakeClock::Advance(absl::Duration d) {
  absl::MutexLock lock(&mu_);
  now_ += d;
}

void FakeClock::Set(absl::Time t) {
  absl::MutexLock lock(&mu_);
  now_ = t;
}

}  // namespace trevik::base
