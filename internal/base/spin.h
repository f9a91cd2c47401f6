// A process-wide budget for busy-waiting. On a virtual machine a thread that sleeps on a socket
// and is woken by its peer pays a wake-up of tens of microseconds (the waker's interrupt, the
// sleeper's CPU leaving its idle state); a thread that expects its next event within a few
// hundred microseconds does better to poll for it. Spinning costs a CPU per spinner, so only a
// few threads may spin at once: at first half the CPUs this process may run on (between 1 and
// 4), then as many as its owner sets, who sizes the budget to the CPUs that sit idle (IdleCPUs),
// so that spinning only ever takes CPU time nobody else wanted.
//
// Whether spinning pays for a given thread (its events come in time) is that thread's own
// reckoning (SpinCredit).
//
// SpinSlot, SpinSlots and SetSpinSlots are thread-safe; a SpinCredit or an IdleCPUs belongs
// to one thread.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>

#include "absl/time/time.h"

namespace trevik::base {

// How long one wait may spin before it sleeps.
inline constexpr absl::Duration kSpinLimit = absl::Microseconds(200);

// Holds one of the spinning slots while it lives, if one was free.
class SpinSlot {
 public:
  SpinSlot();
  ~SpinSlot();
  SpinSlot(const SpinSlot&) = delete;
  SpinSlot& operator=(const SpinSlot&) = delete;

  explicit operator bool() const { return held_; }

 private:
  bool held_;
};

// One spinner's reckoning of whether spinning pays: it does while the events come in time. A
// spin that caught its event earns credit (up to kMax), one that gave up costs two; without
// credit the spinner sleeps at once but on one wait in kProbeEvery, and spins again once a
// probe catches. Not thread-safe: each spinner has its own.
class SpinCredit {
 public:
  static constexpr int kMax = 8;
  static constexpr unsigned kProbeEvery = 32;
  // Whether this wait may spin.
  bool MaySpin() { return credit_ > 0 || refused_++ % kProbeEvery == 0; }
  void Report(bool caught) {
    credit_ = caught ? std::min(credit_ + 1, kMax) : std::max(credit_ - 2, 0);
  }

 private:
  int credit_ = kMax;
  unsigned refused_ = 0;
};

// The number of spinning slots now.
int SpinSlots();
// Sets it (0: nobody spins). Slots held beyond a lowered number are kept until let go.
void SetSpinSlots(int n);

// The body of a spin loop: gives the CPU to any thread waiting for it here. A peer woken by
// this thread's last send is usually queued on this very CPU (the scheduler expects a sender to
// go to sleep next), so a spin that kept the CPU would hold up the event it waits for.
void SpinPause();

// How many of the CPUs this process may run on sat idle, from the kernel's counts
// (/proc/stat). Not thread-safe: one reader per instance.
class IdleCPUs {
 public:
  // The CPUs' worth of idle time since the last call (2.5: two and a half CPUs idle on
  // average); nullopt on the first call, or when the counts cannot be read.
  std::optional<double> Read();

 private:
  double lastTicks_ = -1;
  int64_t lastNanos_ = 0;
};

}  // namespace trevik::base
