// A process-wide budget for busy-waiting. On a virtual machine a thread that sleeps on a socket
// and is woken by its peer pays a wake-up of tens of microseconds (the waker's interrupt, the
// sleeper's CPU leaving its idle state); a thread that expects its next event within a few
// hundred microseconds does better to poll for it. Spinning costs a CPU per spinner, so only a
// few threads may spin at once (half the CPUs this process may run on, between 1 and 4).
// Spinning also pays only while what it waits for comes in time: when the host is contended
// (steal time), events arrive late, spins run out and only burn the CPU the peer needs.
// Spinners report whether they caught their event; after a run of misses spinning stays off,
// tried again on one wait in kProbeEvery, until spins catch again.
//
// Thread-safe; every function may be called from any thread.
#pragma once

#include "absl/time/time.h"

namespace trevik::base {

// How long one wait may spin before it sleeps.
inline constexpr absl::Duration kSpinLimit = absl::Microseconds(200);

// Holds one of the spinning slots while it lives, if one was free and spins have been
// catching their events lately.
class SpinSlot {
 public:
  SpinSlot();
  ~SpinSlot();
  SpinSlot(const SpinSlot&) = delete;
  SpinSlot& operator=(const SpinSlot&) = delete;

  explicit operator bool() const { return held_; }
  // How the spin ended: its event came (true) or the spin gave up (false).
  void Report(bool caught);
  static constexpr int kProbeEvery = 32;

 private:
  bool held_;
};

// The number of spinning slots (for tests and benchmarks).
int SpinSlots();

// The body of a spin loop: gives the CPU to any thread waiting for it here. A peer woken by
// this thread's last send is usually queued on this very CPU (the scheduler expects a sender to
// go to sleep next), so a spin that kept the CPU would hold up the event it waits for.
void SpinPause();

}  // namespace trevik::base
