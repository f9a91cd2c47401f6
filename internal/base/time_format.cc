#include "internal/base/time_format.h"

#include "absl/time/civil_time.h"

namespace trevik::base {
namespace {
// absl writes "+00:00" for a zero offset; the wire wants "Z". %E4Y keeps year 1 as "0001".
std::string format(absl::Time t, absl::TimeZone zone, const char* utcForm, const char* zoned) {
  if (IsZeroTime(t)) zone = absl::UTCTimeZone();
  return absl::FormatTime(zone.At(t).offset == 0 ? utcForm : zoned, t, zone);
}
}  // namespace

absl::Time ZeroTime() {
  return absl::FromCivil(absl::CivilSecond(1, 1, 1, 0, 0, 0), absl::UTCTimeZone());
}

bool IsZeroTime(absl::Time t) { return t == ZeroTime(); }

std::string FormatRFC3339(absl::Time t, absl::TimeZone zone) {
  return format(t, zone, "%E4Y-%m-%dT%H:%M:%SZ", "%E4Y-%m-%dT%H:%M:%S%Ez");
}

std::string FormatRFC3339Nano(absl::Time t, absl::TimeZone zone) {
  return format(t, zone, "%E4Y-%m-%dT%H:%M:%E*SZ", "%E4Y-%m-%dT%H:%M:%E*S%Ez");
}

}  // namespace trevik::base
