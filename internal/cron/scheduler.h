// Five-field cron expressions (minute hour day-of-month month day-of-week, numbers only) and
// the search for the next firing minute in the schedule's time zone. A Schedule is immutable
// once parsed and safe to share between threads.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "absl/status/statusor.h"
#include "absl/time/time.h"
#include "internal/base/time_format.h"

namespace trevik::cron {

struct Schedule {
  std::vector<int> Minute;
  std::vector<int> Hour;
  std::vector<int> DayOfMonth;
  std::vector<int> Month;
  std::vector<int> DayOfWeek;
  absl::TimeZone Location;  // UTC unless given

  // Membership sets derived from the lists above by ParseSchedule, so Next tests a bit instead
  // of scanning a list. The lists stay the record of what was written (order, repeats); only
  // their lengths feed the day rule. A Schedule assembled by hand (masks not ready) still
  // works: Next then derives the sets from the lists on each call.
  struct Masks {
    uint64_t Minute = 0;         // bit m for minute m
    uint32_t Hour = 0;           // bit h for hour h
    uint32_t DayOfMonth = 0;     // bit d for day d (1-31)
    uint16_t Month = 0;          // bit m for month m (1-12)
    uint8_t DayOfWeek = 0;       // bit w for weekday w (0 = Sunday)
    bool DayOfMonthAll = false;  // list holds exactly 31 values
    bool DayOfWeekAll = false;   // list holds exactly 7 values
    bool Ready = false;
  };
  Masks masks_;

  // The first firing minute strictly after the minute holding `from`; absl::UniversalEpoch()
  // is not used for "none": the zero instant is ZeroTime() (00:00:00 UTC, 1 January of year 1).
  absl::Time Next(absl::Time from) const;
};

// The zero instant returned by Next when nothing matches within the search window.
using base::IsZeroTime;
using base::ZeroTime;

absl::StatusOr<Schedule> ParseSchedule(std::string_view expr,
                                       absl::TimeZone location = absl::UTCTimeZone());
absl::StatusOr<std::vector<int>> parseField(std::string_view field, int min, int max);

// The sets Next works from, built from the schedule's lists (values outside a field's bounds
// are ignored).
Schedule::Masks BuildMasks(const Schedule& s);

}  // namespace trevik::cron
