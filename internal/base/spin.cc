/*
 * Keeps a process-wide count of spinning threads within a limit and measures how much CPU time sat
 * idle. Taking a slot never waits: a thread that finds no room gets a SpinSlot that tests false.
 * The limit is an atomic of its own, read once per attempt, so a change touches later attempts
 * only.
 */
#include "internal/base/spin.h"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>

#include "absl/time/clock.h"

namespace trevik::base {
namespace {

int computeSlots() {
  cpu_set_t set;
  int cpus = 0;
  if (::sched_getaffinity(0, sizeof set, &set) == 0) cpus = CPU_COUNT(&set);
  // A failed affinity call leaves cpus at 0 and still yields one slot; 6 CPUs give 3, 16 give 4.
  return std::clamp(cpus / 2, 1, 4);
}

std::atomic<int>& slots() {
  static std::atomic<int> n{computeSlots()};
  return n;
}

std::atomic<int> spinners{0};

}  // namespace

int SpinSlots() { return slots().load(std::memory_order_relaxed); }

void SetSpinSlots(int n) { slots().store(std::max(0, n), std::memory_order_relaxed); }

SpinSlot::SpinSlot() : held_(false) {
  const int max = SpinSlots();
  int n = spinners.load(std::memory_order_relaxed);
  while (n < max) {
    // A failed exchange reloads n, so the limit is tested again against the fresh count.
    if (spinners.compare_exchange_weak(n, n + 1, std::memory_order_acquire)) {
      held_ = true;
      return;
    }
  }
}

SpinSlot::~SpinSlot() {
  if (held_) spinners.fetch_sub(1, std::memory_order_release);
}

void SpinPause() { ::sched_yield(); }

namespace {

// The idle and iowait ticks of the CPUs in `mine`; -1 when /proc/stat cannot be read.
double idleTicks(const cpu_set_t& mine) {
  FILE* f = std::fopen("/proc/stat", "re");
  if (f == nullptr) return -1;
  // Lines "cpuN user nice system idle iowait ...", after the total's line "cpu ...".
  double ticks = 0;
  char line[512];
  while (std::fgets(line, sizeof line, f) != nullptr) {
    if (std::strncmp(line, "cpu", 3) != 0) break;
    int cpu = -1;
    unsigned long long user, nice, system, idle, iowait;
    if (std::sscanf(line, "cpu%d %llu %llu %llu %llu %llu", &cpu, &user, &nice, &system, &idle,
                    &iowait) != 6 ||
        cpu < 0 || cpu >= CPU_SETSIZE || !CPU_ISSET(cpu, &mine)) {
      continue;
    }
    ticks += static_cast<double>(idle + iowait);
  }
  std::fclose(f);
  return ticks;
}

}  // namespace

std::optional<double> IdleCPUs::Read() {
  cpu_set_t mine;
  CPU_ZERO(&mine);
  if (::sched_getaffinity(0, sizeof mine, &mine) != 0) return std::nullopt;
  const double ticks = idleTicks(mine);
  const int64_t now = absl::GetCurrentTimeNanos();
  const double was = lastTicks_;
  const int64_t wasAt = lastNanos_;
  // Stored before the checks, so a failed tick read (-1) also makes the next call return nullopt.
  lastTicks_ = ticks;
  lastNanos_ = now;
  if (ticks < 0 || was < 0 || now <= wasAt) return std::nullopt;
  static const double perSecond = static_cast<double>(::sysconf(_SC_CLK_TCK));
  // At 100 ticks a second, 500 more ticks over 2 s give 2.5. The floor covers a sum that fell, as
  // when the CPU mask shrank.
  return std::max(0.0, (ticks - was) / perSecond / (static_cast<double>(now - wasAt) / 1e9));
}

}  // namespace trevik::base
