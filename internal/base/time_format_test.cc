/*
 * Checks both RFC 3339 writers against one table of instants and zones, then the zero instant
 * itself. The table covers winter and summer offsets, fractions of different lengths and years
 * below 1000.
 */
#include "internal/base/time_format.h"

#include <gtest/gtest.h>

#include "absl/time/civil_time.h"

namespace trevik::base {
namespace {

TEST(TimeFormatTest, Texts) {
  absl::TimeZone paris;
  ASSERT_TRUE(absl::LoadTimeZone("Europe/Paris", &paris));
  const absl::TimeZone utc = absl::UTCTimeZone();
  const absl::Time t = absl::FromCivil(absl::CivilSecond(2025, 1, 15, 10, 0, 30), utc);
  // In July Paris is at +02:00, against +01:00 in January, so the offset must come from the
  // instant and not from the zone alone.
  const absl::Time summer = absl::FromCivil(absl::CivilSecond(2025, 7, 15, 10, 0, 0), utc);
  struct Case {
    absl::Time t;
    absl::TimeZone zone;
    const char* seconds;
    const char* nano;
  } cases[] = {
      {t, utc, "2025-01-15T10:00:30Z", "2025-01-15T10:00:30Z"},
      {t + absl::Milliseconds(900), paris, "2025-01-15T11:00:30+01:00",
       "2025-01-15T11:00:30.9+01:00"},
      {summer, paris, "2025-07-15T12:00:00+02:00", "2025-07-15T12:00:00+02:00"},
      {t + absl::Nanoseconds(123456789), utc, "2025-01-15T10:00:30Z",
       "2025-01-15T10:00:30.123456789Z"},
      {t + absl::Microseconds(1), utc, "2025-01-15T10:00:30Z", "2025-01-15T10:00:30.000001Z"},
      // The zero instant reads the same in every zone (Paris had a +00:09:21 offset then).
      {ZeroTime(), paris, "0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z"},
      {ZeroTime(), utc, "0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z"},
      {absl::FromCivil(absl::CivilSecond(999, 3, 1, 0, 0, 0), utc), utc, "0999-03-01T00:00:00Z",
       "0999-03-01T00:00:00Z"},
  };
  for (const Case& c : cases) {
    // The fraction is cut, not rounded: 30.9 seconds is written as 30.
    EXPECT_EQ(FormatRFC3339(c.t, c.zone), c.seconds);
    EXPECT_EQ(FormatRFC3339Nano(c.t, c.zone), c.nano);
  }
}

TEST(TimeFormatTest, ZeroTimeIsYearOne) {
  EXPECT_EQ(ZeroTime(), absl::FromCivil(absl::CivilSecond(1, 1, 1, 0, 0, 0), absl::UTCTimeZone()));
  EXPECT_TRUE(IsZeroTime(ZeroTime()));
  EXPECT_FALSE(IsZeroTime(absl::UnixEpoch()));
  // The comparison is exact, so one nanosecond past the zero instant already counts as a real
  // time.
  EXPECT_FALSE(IsZeroTime(ZeroTime() + absl::Nanoseconds(1)));
}

}  // namespace
}  // namespace trevik::base
