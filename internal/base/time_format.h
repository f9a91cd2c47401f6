// Instants as the wire and the stores write them. Pure functions, safe from any thread.
#pragma once

#include <string>

#include "absl/time/time.h"

namespace trevik::base {

// 0001-01-01T00:00:00Z: "no instant" (an unset next run, an unreadable timestamp).
absl::Time ZeroTime();
bool IsZeroTime(absl::Time t);

// RFC 3339 to the second in `zone`: "2025-01-15T11:00:30+01:00", with "Z" where the offset is
// zero. The zero instant is always written in UTC ("0001-01-01T00:00:00Z"), whatever the zone.
std::string FormatRFC3339(absl::Time t, absl::TimeZone zone);
// The same with the fraction of the second, up to nine digits, trailing zeros dropped (none
// at all for a whole second): "2025-01-15T10:00:30.5Z".
std::string FormatRFC3339Nano(absl::Time t, absl::TimeZone zone);

}  // namespace trevik::base
