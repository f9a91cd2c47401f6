// Where a service's connections should sit among its event loops, from how busy each loop
// was over the last moments. Connections are handed to the loops in turn as they come, but
// they do not all work alike: a few busy ones can meet on one loop while others idle. A loop
// that is close to full then hands half of its active connections to an idle loop, between
// two of their exchanges.
//
// Spinning is sized here as well: a loop that sleeps between exchanges pays a wake-up for each
// (tens of microseconds on a virtual machine), one that polls for its next event does not, and
// polling is worth the CPU time only while that time would otherwise go unused.
//
// (Gathering light load onto fewer loops was tried as well: it spares wake-ups, but clients
// that wait for each answer then wait for each other, and `health` at 8 connections lost a
// quarter of its rate for no gain of CPU worth the name. So connections are only spread.)
//
// Thread-safety: pure functions.
#pragma once

#include <vector>

namespace trevik::protocol {

// One loop over the last period.
struct LoopLoad {
  double Busy = 0;      // share of the period spent at work, 0 to 1
  bool Active = false;  // some connection of it had a request
};

// Half of the active connections of loop From go to loop To.
struct LoopMove {
  int From = 0;
  int To = 0;
  bool operator==(const LoopMove&) const = default;
};

// A loop above this share is close to full: half of its connections go to an idle loop.
inline constexpr double kLoopHot = 0.75;
// Below it a loop counts as idle (a place to spread to).
inline constexpr double kLoopCold = 0.25;

// Every hot loop gets an idle one of its own to spread to, the busiest first, the idlest
// targets first (loops with no request at all before quiet ones).
std::vector<LoopMove> PlanLoopMoves(const std::vector<LoopLoad>& loads);

// How many loops may spin for their next event at once (base/spin.h), given the CPUs' worth
// of time that went unused over the last moments: the CPUs' idle time plus the loops' own
// spinning, which gives way to any thread that wants its CPU. One spare CPU is kept back for
// the wake-ups of everyone else; never more than `loops`.
int SpinBudget(double spare, int loops);

}  // namespace trevik::protocol
