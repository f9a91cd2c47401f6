// Five-field cron expressions (minute hour day-of-month month day-of-week, numbers only) and
// the search for the next firing minute in the schedule's time zone. A Schedule is immutable
// once parsed and safe to share between threads.
#pragma once

#include <string_view>
#include <vector>

#include "absl/status/statusor.h"
#include "absl/time/time.h"

namespace trevik::cron {

struct Schedule {
  std::vector<int> Minute;
  std::vector<int> Hour;
  std::vector<int> DayOfMonth;
  std::vector<int> Month;
  std::vector<int> DayOfWeek;
  absl::TimeZone Location;  // UTC unless given

  // The first firing minute strictly after the minute holding `from`; absl::UniversalEpoch()
  // is not used for "none": the zero instant is ZeroTime() (00:00:00 UTC, 1 January of year 1).
  absl::Time Next(absl::Time from) const;
};

// The zero instant returned by Next when nothing matches within the search window.
absl::Time ZeroTime();
bool IsZeroTime(absl::Time t);

absl::StatusOr<Schedule> ParseSchedule(std::string_view expr,
                                       absl::TimeZone location = absl::UTCTimeZone());
absl::StatusOr<std::vector<int>> parseField(std::string_view field, int min, int max);

}  // namespace trevik::cron
