#include "internal/base/spin.h"

#include <sched.h>

#include <algorithm>
#include <atomic>

namespace trevik::base {
namespace {

int computeSlots() {
  cpu_set_t set;
  int cpus = 0;
  if (::sched_getaffinity(0, sizeof set, &set) == 0) cpus = CPU_COUNT(&set);
  return std::clamp(cpus / 2, 1, 4);
}

std::atomic<int> spinners{0};
// Recent success of spins: a hit adds one (up to kMaxCredit), a miss takes two; at zero spins
// are off but for probes.
constexpr int kMaxCredit = 8;
std::atomic<int> credit{kMaxCredit};
std::atomic<unsigned> refused{0};

}  // namespace

int SpinSlots() {
  static const int slots = computeSlots();
  return slots;
}

SpinSlot::SpinSlot() : held_(false) {
  const int max = SpinSlots();
  if (credit.load(std::memory_order_relaxed) <= 0 &&
      refused.fetch_add(1, std::memory_order_relaxed) % kProbeEvery != 0) {
    return;
  }
  int n = spinners.load(std::memory_order_relaxed);
  while (n < max) {
    if (spinners.compare_exchange_weak(n, n + 1, std::memory_order_acquire)) {
      held_ = true;
      return;
    }
  }
}

SpinSlot::~SpinSlot() {
  if (held_) spinners.fetch_sub(1, std::memory_order_release);
}

void SpinSlot::Report(bool caught) {
  int c = credit.load(std::memory_order_relaxed);
  int next;
  do {
    next = caught ? std::min(c + 1, kMaxCredit) : std::max(c - 2, 0);
  } while (next != c && !credit.compare_exchange_weak(c, next, std::memory_order_relaxed));
}

void SpinPause() { ::sched_yield(); }

}  // namespace trevik::base
