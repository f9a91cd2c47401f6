// Where a service's connections should sit among its event loops, from how busy each loop
// was over the last moments.
//
// A loop that waits between every exchange pays a wake-up each time: on a virtual machine
// tens of microseconds of CPU, more than the exchange itself. Eight loops that serve one
// client each therefore spend most of their CPU going to sleep and waking up, where two loops
// that serve four clients each find work waiting when they come round. So connections are
// gathered onto as few loops as keep up with them, and spread out again as soon as one loop
// is close to full. The plan only names moves; the server moves a connection between two of
// its exchanges.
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

// Connections of loop From go to loop To: half of its active ones, or all of them (All) when
// the loop is being emptied.
struct LoopMove {
  int From = 0;
  int To = 0;
  bool All = false;
  bool operator==(const LoopMove&) const = default;
};

// A loop above this share is close to full: half of its connections go to an idle loop.
inline constexpr double kLoopHot = 0.75;
// Below it a loop counts as idle (a place to spread to).
inline constexpr double kLoopCold = 0.25;
// Loops are gathered while the active ones would stay under this share with one loop less...
inline constexpr double kLoopFill = 0.5;
// ...and the two merged would stay under this one.
inline constexpr double kLoopMerge = 0.6;

// Spreading first: every hot loop that has an idle one to go to. Otherwise at most one loop is
// emptied into another, the least busy into the next least busy, when the load fits.
std::vector<LoopMove> PlanLoopMoves(const std::vector<LoopLoad>& loads);

}  // namespace trevik::protocol
