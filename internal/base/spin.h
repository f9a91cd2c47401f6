// A process-wide budget for busy-waiting. On a virtual machine a thread that sleeps on a socket
// and is woken by its peer pays a wake-up of tens of microseconds (the waker's interrupt, the
// sleeper's CPU leaving its idle state); a thread that expects an answer within a few hundred
// microseconds does better to poll for it. Spinning costs a CPU per spinner, so only a few
// threads may spin at once (half the CPUs this process may run on, between 1 and 4), and none
// while work is queued or more threads are at work than there are slots: then the CPUs are
// better spent on that work. Spinning also pays only while what it waits for comes in time:
// when the host is contended (steal time), answers arrive late, spins run out and only burn
// the CPU the peer needs. Spinners report whether they caught their event; after a run of
// misses spinning stays off, tried again on one wait in kProbeEvery, until spins catch again.
//
// Thread-safe; every function may be called from any thread.
#pragma once

#include <atomic>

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
  // False once queued work appeared: the spinner should go to sleep.
  static bool StillWanted();
  // How the spin ended: its event came (true) or the spin gave up (false).
  void Report(bool caught);
  static constexpr int kProbeEvery = 32;

 private:
  bool held_;
};

// Counts work waiting for a resource (a statement waiting for a connection); spinning is off
// while any waits.
void AddQueued(int delta);
// True while some work waits (see AddQueued).
bool WorkQueued();

// Counts threads at work for a peer (serving a connection); spinning is off while there are
// more of them than spinning slots.
void AddActive(int delta);

// The number of spinning slots (for tests and benchmarks).
int SpinSlots();

// The body of a spin loop: gives the CPU to any thread waiting for it here. A peer woken by
// this thread's last send is usually queued on this very CPU (the scheduler expects a sender to
// go to sleep next), so a spin that kept the CPU would hold up the answer it waits for.
void SpinPause();

}  // namespace trevik::base
