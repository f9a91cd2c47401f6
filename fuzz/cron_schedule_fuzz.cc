// Fuzz target: a time-zone name, a cron expression and a starting instant, as cron.yaml and
// the scheduler meet them.
//   - A zone name that is accepted is "UTC", "Local", a file of the zone database, or a POSIX
//     rule the zone library reads from the name itself: no name may make it read a file
//     elsewhere.
//   - A schedule's next firing lies strictly after the minute it started from, falls on a whole
//     local minute whose fields the schedule accepts, and no instant between is a firing: the
//     search's jumps are checked minute by minute against the plain walk over instants (for
//     answers within three days; further ones are checked for their fields only).
// Input: zone NUL expression NUL eight bytes of instant.
#include <sys/stat.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "absl/strings/ascii.h"
#include "absl/time/civil_time.h"
#include "absl/time/time.h"
#include "fuzz/check.h"
#include "internal/cron/cron_config.h"
#include "internal/cron/scheduler.h"

namespace {

using trevik::cron::Schedule;
using trevik::fuzz::Check;

constexpr char kZoneDir[] = "/usr/share/zoneinfo/";

bool isZoneFile(const std::string& name) {
  struct stat st;
  return ::stat((kZoneDir + name).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// A zone written as a POSIX rule without transitions ("UTC0", "ABC-3"), which the zone library
// builds from the text itself: no file is read, and the text cannot be a path.
bool isPosixRule(const std::string& name) {
  for (char c : name) {
    if (!absl::ascii_isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-') return false;
  }
  return true;
}

bool contains(const std::vector<int>& list, int v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

// The schedule's rule on the local minute holding `c`: minute, hour and month listed, and the day
// rule (both day fields restricted: either suffices; a field listing all its values is no
// restriction).
bool fires(const Schedule& s, absl::CivilSecond c) {
  if (!contains(s.Minute, c.minute()) || !contains(s.Hour, c.hour()) ||
      !contains(s.Month, c.month())) {
    return false;
  }
  const int weekday = (static_cast<int>(absl::GetWeekday(absl::CivilDay(c))) + 1) % 7;  // Sun 0
  const bool domAll = s.DayOfMonth.size() == 31, dowAll = s.DayOfWeek.size() == 7;
  const bool dom = contains(s.DayOfMonth, c.day()), dow = contains(s.DayOfWeek, weekday);
  if (domAll && dowAll) return true;
  if (domAll) return dow;
  if (dowAll) return dom;
  return dom || dow;
}

std::string describe(const absl::Time t, const absl::TimeZone& tz) {
  return absl::FormatTime(absl::RFC3339_full, t, tz) + " (" +
         std::to_string(absl::ToUnixSeconds(t)) + ")";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<std::string> f = trevik::fuzz::Fields(data, size, 2);
  const std::string& zoneName = f[0];
  const std::string& expr = f[1];
  if (zoneName.size() > 256 || expr.size() > 4096) return 0;

  absl::TimeZone tz = absl::UTCTimeZone();
  if (!zoneName.empty()) {
    absl::StatusOr<absl::TimeZone> z = trevik::cron::ResolveZone(zoneName);
    if (z.ok()) {
      Check(
          zoneName == "UTC" || zoneName == "Local" || isZoneFile(zoneName) || isPosixRule(zoneName),
          "an accepted zone is a file of the zone database", zoneName);
      tz = *z;
    }
  }

  absl::StatusOr<Schedule> s = trevik::cron::ParseSchedule(expr, tz);
  if (!s.ok()) {
    Check(!s.status().message().empty(), "a refused expression says why");
    return 0;
  }

  // The instant: from 1850 to 2450 mostly, so zone history (local mean time, wars, recent
  // rules) is crossed; the raw value sometimes, for the search's own bounds.
  uint64_t raw = 0;
  std::memcpy(&raw, f[2].data(), std::min<size_t>(f[2].size(), sizeof raw));
  int64_t fromSec;
  if (f[2].size() > sizeof raw) {
    fromSec = static_cast<int64_t>(raw);
  } else {
    constexpr int64_t kStart = -3786825600;             // 1850-01-01
    constexpr int64_t kSpan = int64_t{600} * 31556952;  // 600 years
    fromSec = kStart + static_cast<int64_t>(raw % kSpan);
  }
  const absl::Time from = absl::FromUnixSeconds(fromSec);
  const absl::Time next = s->Next(from);
  if (trevik::cron::IsZeroTime(next)) {
    if (f[2].size() > sizeof raw) return 0;
  }
  // The first instant the walk may answer: the start of the next local minute.
  const int64_t secondsIn = tz.At(from).cs.second();
  const absl::Time first = absl::FromUnixSeconds(fromSec - secondsIn + 60);
  const absl::Time horizon = first + absl::Hours(72);
  if (!trevik::cron::IsZeroTime(next)) {
    Check(next >= first, "the next firing lies after the starting minute", describe(next, tz));
    const absl::TimeZone::CivilInfo at = tz.At(next);
    Check(fires(*s, at.cs), "the next firing is a firing of the schedule",
          expr + " at " + describe(next, tz));
    // Zones kept local mean time (offsets with seconds) before 1900 or so; there a minute
    // does not start on a whole UTC minute.
    Check(at.offset % 60 != 0 || at.cs.second() == 0, "the next firing starts its minute",
          describe(next, tz));
  }
  if (f[2].size() > sizeof raw) return 0;
  const absl::Time end = trevik::cron::IsZeroTime(next) ? horizon : std::min(next, horizon);
  for (absl::Time t = first; t < end; t += absl::Minutes(1)) {
    // The minute grid of the walk and of this loop part where an offset with seconds begins.
    if (tz.At(t).offset % 60 != 0) break;
    Check(!fires(*s, tz.At(t).cs), "no firing is skipped",
          expr + " fires at " + describe(t, tz) + ", search answered " +
              (trevik::cron::IsZeroTime(next) ? std::string("none") : describe(next, tz)));
  }
  if (!trevik::cron::IsZeroTime(next)) {
    // The one after may lie beyond the search's window (29 February): then there is none.
    const absl::Time after = s->Next(next);
    Check(trevik::cron::IsZeroTime(after) || after > next, "the search moves on from a firing",
          describe(next, tz));
  }
  return 0;
}
