#include "internal/cron/scheduler.h"

#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "absl/time/civil_time.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace trevik::cron {
namespace {

using ::testing::ElementsAreArray;

absl::TimeZone Zone(const std::string& name) {
  absl::TimeZone tz;
  EXPECT_TRUE(absl::LoadTimeZone(name, &tz)) << name;
  return tz;
}

absl::Time ParseInstant(const std::string& text) {
  absl::Time t;
  std::string err;
  EXPECT_TRUE(absl::ParseTime(absl::RFC3339_full, text, &t, &err)) << text << ": " << err;
  return t;
}

std::string Format(absl::Time t, absl::TimeZone tz) {
  if (IsZeroTime(t)) return "zero";
  return absl::FormatTime("%E4Y-%m-%dT%H:%M:%S%Ez", t, tz);
}

TEST(ParseScheduleTest, ErrorTexts) {
  struct Case {
    std::string expr;
    std::string want;
  } cases[] = {
      {"*/0 * * * *", "minute: invalid step: 0"},
      {"*/-2 * * * *", "minute: invalid step: -2"},
      {"*/x * * * *", "minute: invalid step: x"},
      {"*/ * * * *", "minute: invalid step: "},
      {"1-5/2/3 * * * *", "minute: invalid step: 2/3"},
      {"*/99999999999999999999 * * * *", "minute: invalid step: 99999999999999999999"},
      {"a/0 * * * *", "minute: invalid step: 0"},  // the step is read before the range
      {"5-1 * * * *", "minute: value out of range [0-59]: 5-1"},
      {"60 * * * *", "minute: value out of range [0-59]: 60-60"},
      {"+60 * * * *", "minute: value out of range [0-59]: 60-60"},
      {"a * * * *", "minute: invalid value: a"},
      {"1,,2 * * * *", "minute: invalid value: "},
      {"1, * * * *", "minute: invalid value: "},
      {"0x5 * * * *", "minute: invalid value: 0x5"},
      {"99999999999999999999 * * * *", "minute: invalid value: 99999999999999999999"},
      {"-5 * * * *", "minute: invalid range start: "},
      {"+-5 * * * *", "minute: invalid range start: +"},
      {"*-5 * * * *", "minute: invalid range start: *"},
      {"1-x * * * *", "minute: invalid range end: x"},
      {"1-2-3 * * * *", "minute: invalid range end: 2-3"},
      {"1- * * * *", "minute: invalid range end: "},
      {"x y * * *", "minute: invalid value: x"},  // the first failing field ends parsing
      {"0 24 * * *", "hour: value out of range [0-23]: 24-24"},
      {"0 -1 * * *", "hour: invalid range start: "},
      {"0 0 0 * *", "day of month: value out of range [1-31]: 0-0"},
      {"0 0 32 * *", "day of month: value out of range [1-31]: 32-32"},
      {"0 0 ? * *", "day of month: invalid value: ?"},
      {"0 0 L * *", "day of month: invalid value: L"},
      {"0 0 15W * *", "day of month: invalid value: 15W"},
      {"0 0 * 0 *", "month: value out of range [1-12]: 0-0"},
      {"0 0 * 13 *", "month: value out of range [1-12]: 13-13"},
      {"0 0 * JAN *", "month: invalid value: JAN"},
      {"0 0 * * 7", "day of week: value out of range [0-6]: 7-7"},
      {"0 0 * * 0-7", "day of week: value out of range [0-6]: 0-7"},
      {"0 9 * * MON", "day of week: invalid value: MON"},
      {"0 0 * * 5#3", "day of week: invalid value: 5#3"},
      {"0 0 * * 5L", "day of week: invalid value: 5L"},
      {"0 12 * *", "invalid cron expression: expected 5 fields, got 4"},
      {"0 12 * * * *", "invalid cron expression: expected 5 fields, got 6"},
      {"", "invalid cron expression: expected 5 fields, got 0"},
      {"   \t ", "invalid cron expression: expected 5 fields, got 0"},
      {"@daily", "invalid cron expression: expected 5 fields, got 1"},
  };
  for (const Case& c : cases) {
    absl::StatusOr<Schedule> s = ParseSchedule(c.expr);
    ASSERT_FALSE(s.ok()) << c.expr;
    EXPECT_EQ(s.status().message(), c.want) << c.expr;
    EXPECT_EQ(s.status().code(), absl::StatusCode::kInvalidArgument) << c.expr;
  }
}

TEST(ParseFieldTest, ValuesInExpressionOrder) {
  struct Case {
    std::string field;
    int min, max;
    std::vector<int> want;
  } cases[] = {
      {"*/15", 0, 59, {0, 15, 30, 45}},
      {"10-20/5", 0, 59, {10, 15, 20}},
      {"5/10", 0, 59, {5}},         // a step applies only inside its own range
      {"1-5/10", 0, 59, {1}},       // a step larger than the range gives the start
      {"5,1,5", 0, 59, {5, 1, 5}},  // neither sorted nor de-duplicated
      {"20-22,*/10", 0, 59, {20, 21, 22, 0, 10, 20, 30, 40, 50}},
      {"+5,07", 0, 59, {5, 7}},
      {" 3 , 4 ", 0, 59, {3, 4}},
      {"*", 0, 6, {0, 1, 2, 3, 4, 5, 6}},
      {"*/2", 1, 12, {1, 3, 5, 7, 9, 11}},
      {"0-23/9223372036854775807", 0, 23, {0}},
      {"59", 0, 59, {59}},
  };
  for (const Case& c : cases) {
    absl::StatusOr<std::vector<int>> got = parseField(c.field, c.min, c.max);
    ASSERT_TRUE(got.ok()) << c.field << ": " << got.status();
    EXPECT_THAT(*got, ElementsAreArray(c.want)) << c.field;
  }
}

TEST(ParseScheduleTest, FieldsAndLocation) {
  absl::TimeZone paris = Zone("Europe/Paris");
  absl::StatusOr<Schedule> s = ParseSchedule("  0,30\t9-17/4 1,15  */3 1-5 ", paris);
  ASSERT_TRUE(s.ok()) << s.status();
  EXPECT_THAT(s->Minute, ElementsAreArray({0, 30}));
  EXPECT_THAT(s->Hour, ElementsAreArray({9, 13, 17}));
  EXPECT_THAT(s->DayOfMonth, ElementsAreArray({1, 15}));
  EXPECT_THAT(s->Month, ElementsAreArray({1, 4, 7, 10}));
  EXPECT_THAT(s->DayOfWeek, ElementsAreArray({1, 2, 3, 4, 5}));
  EXPECT_EQ(s->Location, paris);

  absl::StatusOr<Schedule> utc = ParseSchedule("* * * * *");
  ASSERT_TRUE(utc.ok());
  EXPECT_EQ(utc->Location, absl::UTCTimeZone());
  EXPECT_EQ(utc->DayOfMonth.size(), 31u);
}

TEST(ZeroTimeTest, IsYearOneUtc) {
  EXPECT_EQ(absl::FormatTime("%E4Y-%m-%dT%H:%M:%S%Ez", ZeroTime(), absl::UTCTimeZone()),
            "0001-01-01T00:00:00+00:00");
  EXPECT_TRUE(IsZeroTime(ZeroTime()));
  EXPECT_FALSE(IsZeroTime(absl::UnixEpoch()));
}

struct NextCase {
  std::string expr;
  std::string zone;
  std::string from;
  std::string want;  // in the zone, or "zero"
};

void CheckNext(const NextCase& c) {
  absl::TimeZone tz = Zone(c.zone);
  absl::StatusOr<Schedule> s = ParseSchedule(c.expr, tz);
  ASSERT_TRUE(s.ok()) << c.expr << ": " << s.status();
  EXPECT_EQ(Format(s->Next(ParseInstant(c.from)), tz), c.want)
      << c.expr << " in " << c.zone << " from " << c.from;
}

TEST(NextTest, Basics) {
  const std::string thirtyOneOnes = absl::StrJoin(std::vector<std::string>(31, "1"), ",");
  const NextCase cases[] = {
      {"* * * * *", "UTC", "2026-03-10T10:00:30Z", "2026-03-10T10:01:00+00:00"},
      {"* * * * *", "UTC", "2026-03-10T10:01:00Z", "2026-03-10T10:02:00+00:00"},
      {"* * * * *", "UTC", "2026-03-10T10:00:59.999999Z", "2026-03-10T10:01:00+00:00"},
      {"* * * * *", "UTC", "2026-12-31T23:59:30Z", "2027-01-01T00:00:00+00:00"},
      {"0 0 1 1 *", "UTC", "2026-01-01T00:00:00Z", "2027-01-01T00:00:00+00:00"},
      {"0 * * * *", "UTC", "2026-03-10T10:00:00Z", "2026-03-10T11:00:00+00:00"},
      {"59 23 31 12 *", "UTC", "2026-12-31T23:59:00Z", "2027-12-31T23:59:00+00:00"},
      {"*/20 3 * * *", "UTC", "2026-03-10T03:45:10Z", "2026-03-11T03:00:00+00:00"},
      // Monday to Friday only: from a Friday after 09:00 to the Monday.
      {"0 9 * * 1-5", "UTC", "2026-03-13T10:00:00Z", "2026-03-16T09:00:00+00:00"},
      {"0 9 * * 1-5", "UTC", "2026-03-13T08:00:00Z", "2026-03-13T09:00:00+00:00"},
      // Sundays; 2026-03-01 is one, and its own midnight is not "after".
      {"0 0 * * 0", "UTC", "2026-03-01T00:00:00Z", "2026-03-08T00:00:00+00:00"},
      // Both day fields restricted: either suffices (06-29 is a Monday, 06-30 a Tuesday).
      {"0 0 1 * 1", "UTC", "2026-06-29T12:00:00Z", "2026-07-01T00:00:00+00:00"},
      {"0 0 1 * 1", "UTC", "2026-07-01T12:00:00Z", "2026-07-06T00:00:00+00:00"},
      {"0 0 1 * 0,1,2,3,4,5", "UTC", "2026-06-02T12:00:00Z", "2026-06-03T00:00:00+00:00"},
      // Whole-field rule: 31 day-of-month values (however written) leave only the weekday.
      {"0 0 1-31 * 1", "UTC", "2026-06-29T12:00:00Z", "2026-07-06T00:00:00+00:00"},
      {"0 0 */1 * 1", "UTC", "2026-06-29T12:00:00Z", "2026-07-06T00:00:00+00:00"},
      {"0 0 " + thirtyOneOnes + " * 1", "UTC", "2026-06-29T12:00:00Z", "2026-07-06T00:00:00+00:00"},
      // ... and 7 weekday values leave only the day of month.
      {"0 0 1 * 0-6", "UTC", "2026-06-02T12:00:00Z", "2026-07-01T00:00:00+00:00"},
      {"0 0 1 * 0,0,0,0,0,0,0", "UTC", "2026-06-02T12:00:00Z", "2026-07-01T00:00:00+00:00"},
      // Nothing within the 8784-hour window.
      {"0 0 30 2 *", "UTC", "2026-03-10T10:00:00Z", "zero"},
      {"0 0 31 4,6,9,11 *", "Europe/Paris", "2026-03-10T10:00:00Z", "zero"},
      {"0 0 29 2 *", "UTC", "2026-03-01T00:00:00Z", "zero"},  // 2028-02-29 is too far
      {"0 0 29 2 *", "UTC", "2027-03-01T00:00:00Z", "2028-02-29T00:00:00+00:00"},
      // The window ends 8784 hours after the first candidate: 2027-02-28T00:00 + 8784 h is
      // exactly 2028-02-29T00:00, which is left out; a minute later it is inside.
      {"0 0 29 2 *", "UTC", "2027-02-27T23:59:00Z", "zero"},
      {"0 0 29 2 *", "UTC", "2027-02-28T00:00:00Z", "2028-02-29T00:00:00+00:00"},
      // Calendar fields are read in the schedule's zone.
      {"0 9 * * *", "Europe/Paris", "2026-01-15T12:00:00Z", "2026-01-16T09:00:00+01:00"},
      {"0 9 * * *", "Europe/Paris", "2026-07-15T12:00:00Z", "2026-07-16T09:00:00+02:00"},
      {"0 9 * * *", "Europe/Paris", "2026-07-15T06:59:59Z", "2026-07-15T09:00:00+02:00"},
      {"30 5 * * *", "Asia/Kolkata", "2026-07-14T23:00:00Z", "2026-07-15T05:30:00+05:30"},
      {"0 0 * * 1", "America/New_York", "2026-06-01T03:00:00Z", "2026-06-01T00:00:00-04:00"},
  };
  for (const NextCase& c : cases) CheckNext(c);
}

TEST(NextTest, DaylightSavingChanges) {
  // Paris: 2026-03-29 02:00 CET becomes 03:00 CEST; 2026-10-25 03:00 CEST becomes 02:00 CET.
  const NextCase cases[] = {
      // Gap: a time inside it does not exist; the walk lands past the gap and goes on.
      {"* * * * *", "Europe/Paris", "2026-03-29T01:59:00+01:00", "2026-03-29T03:00:00+02:00"},
      {"0 * * * *", "Europe/Paris", "2026-03-29T01:30:00+01:00", "2026-03-29T03:00:00+02:00"},
      {"30 2 * * *", "Europe/Paris", "2026-03-28T12:00:00Z", "2026-03-30T02:30:00+02:00"},
      {"0 3 * * *", "Europe/Paris", "2026-03-29T00:00:00+01:00", "2026-03-29T03:00:00+02:00"},
      {"0 2,4 * * *", "Europe/Paris", "2026-03-29T00:00:00+01:00", "2026-03-29T04:00:00+02:00"},
      // Repeated hour: minutes of it match on both passes, each occurrence once.
      {"30 2 * * *", "Europe/Paris", "2026-10-25T00:00:00+02:00", "2026-10-25T02:30:00+02:00"},
      {"30 2 * * *", "Europe/Paris", "2026-10-25T02:30:00+02:00", "2026-10-25T02:30:00+01:00"},
      {"30 2 * * *", "Europe/Paris", "2026-10-25T02:30:00+01:00", "2026-10-26T02:30:00+01:00"},
      {"0 * * * *", "Europe/Paris", "2026-10-25T02:00:00+02:00", "2026-10-25T02:00:00+01:00"},
      {"0 * * * *", "Europe/Paris", "2026-10-25T02:00:00+01:00", "2026-10-25T03:00:00+01:00"},
      {"0 3 * * *", "Europe/Paris", "2026-10-25T02:10:00+02:00", "2026-10-25T03:00:00+01:00"},
      // New York: the gap is 02:00-03:00 on 2026-03-08.
      {"30 2 * * *", "America/New_York", "2026-03-08T01:00:00-05:00", "2026-03-09T02:30:00-04:00"},
      // Lord Howe moves by half an hour: 02:00 becomes 02:30 on 2026-10-04.
      {"15 2 * * *", "Australia/Lord_Howe", "2026-10-04T01:00:00+10:30",
       "2026-10-05T02:15:00+11:00"},
      // Troll goes back two hours (03:00 +02 to 01:00 +00): the top of the next hour in the
      // second pass is taken there, not in the first pass, which lies behind.
      {"0 2 * * *", "Antarctica/Troll", "2026-10-25T01:30:00+00:00", "2026-10-25T02:00:00+00:00"},
      {"45 2 * * *", "Australia/Lord_Howe", "2026-10-04T01:00:00+10:30",
       "2026-10-04T02:45:00+11:00"},
      // Samoa skipped 2011-12-30 entirely.
      {"0 12 30 12 *", "Pacific/Apia", "2011-12-29T12:00:00-10:00", "2012-12-30T12:00:00+14:00"},
      {"0 12 * * *", "Pacific/Apia", "2011-12-29T13:00:00-10:00", "2011-12-31T12:00:00+14:00"},
  };
  for (const NextCase& c : cases) CheckNext(c);
}

// The rules taken literally: one unit per step, every calendar move built through the zone
// database, minutes added as 60 seconds. The fast search must land on the same instant.
absl::Time LiteralNext(const Schedule& s, absl::Time from) {
  auto in = [](const std::vector<int>& v, int x) {
    return std::find(v.begin(), v.end(), x) != v.end();
  };
  const absl::TimeZone& tz = s.Location;
  auto build = [&](absl::Time t, absl::CivilSecond cs) {
    absl::TimeZone::TimeInfo ti = tz.At(cs);
    if (ti.pre > t) return ti.pre;
    if (ti.post > t) return ti.post;
    return t + absl::Minutes(1);
  };
  const absl::CivilSecond c0 = absl::ToCivilSecond(from, tz);
  absl::Time t = absl::FromUnixSeconds(absl::ToUnixSeconds(from)) - absl::Seconds(c0.second()) +
                 absl::Minutes(1);
  const absl::Time end = t + absl::Hours(8784);
  const bool domAll = s.DayOfMonth.size() == 31, dowAll = s.DayOfWeek.size() == 7;
  while (t < end) {
    const absl::CivilSecond c = absl::ToCivilSecond(t, tz);
    if (!in(s.Month, c.month())) {
      t = build(t, absl::CivilSecond(c.year(), c.month() + 1, 1, 0, 0, 0));
      continue;
    }
    const bool dom = in(s.DayOfMonth, c.day());
    const int wd = (static_cast<int>(absl::GetWeekday(absl::CivilDay(c))) + 1) % 7;
    const bool dow = in(s.DayOfWeek, wd);
    const bool dayOK = domAll && dowAll ? true : domAll ? dow : dowAll ? dom : (dom || dow);
    if (!dayOK) {
      t = build(t, absl::CivilSecond(c.year(), c.month(), c.day() + 1, 0, 0, 0));
      continue;
    }
    if (!in(s.Hour, c.hour())) {
      t = build(t, absl::CivilSecond(c.year(), c.month(), c.day(), c.hour() + 1, 0, 0));
      continue;
    }
    if (in(s.Minute, c.minute())) return t;
    t += absl::Minutes(1);
  }
  return ZeroTime();
}

TEST(NextTest, MatchesUnitByUnitWalk) {
  const char* zones[] = {"UTC",           "Europe/Paris",        "America/New_York",
                         "Asia/Kolkata",  "Australia/Lord_Howe", "Antarctica/Troll",
                         "Pacific/Apia",  "America/Sao_Paulo",   "Asia/Tehran",
                         "America/Havana"};
  const char* exprs[] = {
      "* * * * *",   "0 * * * *",       "*/7 */5 * * *",   "30 2 * * *",
      "0 0 * * *",   "0 9 * * 1-5",     "0 0 1 * 1",       "0 0 30 2 *",
      "0 0 29 2 *",  "15,45 1-3 * * 0", "0 0 1-31 * 1",    "59 23 31 * *",
      "0 12 13 * 5", "5 4 * 3,10 *",    "0 0,1,2,3 * * 6", "1-59/29 0-23/2 */2 */3 0,3"};
  std::mt19937_64 rng(20261025);
  // 1995..2040, in seconds, so past and future rule tables are both exercised.
  std::uniform_int_distribution<int64_t> when(788918400, 2240611200);
  int checked = 0;
  for (const char* zone : zones) {
    absl::TimeZone tz = Zone(zone);
    for (const char* expr : exprs) {
      absl::StatusOr<Schedule> s = ParseSchedule(expr, tz);
      ASSERT_TRUE(s.ok()) << expr;
      for (int i = 0; i < 40; ++i) {
        absl::Time from = absl::FromUnixSeconds(when(rng)) + absl::Milliseconds(rng() % 1000);
        absl::Time got = s->Next(from);
        ASSERT_EQ(got, LiteralNext(*s, from))
            << expr << " in " << zone << " from " << absl::FormatTime(from, tz);
        if (!IsZeroTime(got)) {
          ASSERT_GT(got, from);
          // A firing minute reads as whole minutes in the zone (all these zones have offsets
          // of whole minutes since 1995).
          ASSERT_EQ(absl::ToCivilSecond(got, tz).second(), 0);
        }
        ++checked;
      }
    }
  }
  EXPECT_EQ(checked, 10 * 16 * 40);
}

TEST(NextTest, SuccessiveRunsMoveStrictlyForwardAcrossChanges) {
  // Walk a schedule's runs from just before each change through the days after it; each run
  // must come after the one before, and none may be lost or repeated except by the rules.
  struct Case {
    std::string zone, expr, from;
    int runs;
    std::string last;
  } cases[] = {
      // 24 hours after 00:00 CET on the gap day contain 23 hourly runs (02:00 does not exist).
      {"Europe/Paris", "0 * * * *", "2026-03-28T23:30:00+01:00", 23, "2026-03-29T23:00:00+02:00"},
      // ... and 25 on the day with the repeated hour.
      {"Europe/Paris", "0 * * * *", "2026-10-24T23:30:00+02:00", 25, "2026-10-25T23:00:00+01:00"},
      {"Antarctica/Troll", "0 * * * *", "2026-10-24T23:30:00+02:00", 26,
       "2026-10-25T23:00:00+00:00"},
      {"Antarctica/Troll", "30 * * * *", "2026-03-28T23:00:00+00:00", 23,
       "2026-03-29T23:30:00+02:00"},
  };
  for (const Case& c : cases) {
    absl::TimeZone tz = Zone(c.zone);
    absl::StatusOr<Schedule> s = ParseSchedule(c.expr, tz);
    ASSERT_TRUE(s.ok());
    absl::Time t = ParseInstant(c.from);
    for (int i = 0; i < c.runs; ++i) {
      absl::Time n = s->Next(t);
      ASSERT_GT(n, t) << c.zone << " run " << i;
      t = n;
    }
    EXPECT_EQ(Format(t, tz), c.last) << c.zone << " " << c.expr;
  }
}

// Centuries ahead the zone library still keeps summer time but reports no transition any more
// (for Paris, after 2437): every daily run must stay on its local hour through both changes.
TEST(NextTest, FarFutureKeepsTheZoneRules) {
  struct Case {
    std::string zone, from;
  } cases[] = {{"Europe/Paris", "2500-01-01T00:00:00+01:00"},
               {"America/New_York", "3000-02-01T00:00:00-05:00"},
               {"Australia/Lord_Howe", "2600-01-01T00:00:00+11:00"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.zone);
    absl::TimeZone tz = Zone(c.zone);
    absl::StatusOr<Schedule> s = ParseSchedule("30 12 * * *", tz);
    ASSERT_TRUE(s.ok());
    absl::Time t = ParseInstant(c.from);
    std::set<int> offsets;
    for (int day = 0; day < 400; ++day) {
      t = s->Next(t);
      const absl::TimeZone::CivilInfo local = tz.At(t);
      ASSERT_EQ(local.cs.hour() * 60 + local.cs.minute(), 12 * 60 + 30) << Format(t, tz);
      offsets.insert(local.offset);
    }
    EXPECT_EQ(offsets.size(), 2u);  // both seasons were crossed
  }
}

TEST(NextTest, HandBuiltScheduleUsesItsLists) {
  Schedule s;
  s.Minute = {15};
  s.Hour = {6};
  s.DayOfMonth.resize(31);
  for (int d = 1; d <= 31; ++d) s.DayOfMonth[d - 1] = d;
  s.Month = {7};
  s.DayOfWeek = {0, 1, 2, 3, 4, 5, 6};
  EXPECT_EQ(Format(s.Next(ParseInstant("2026-03-10T10:00:00Z")), absl::UTCTimeZone()),
            "2026-07-01T06:15:00+00:00");
}

TEST(NextTest, ExtremeInstantsFindNothing) {
  absl::StatusOr<Schedule> s = ParseSchedule("* * * * *");
  ASSERT_TRUE(s.ok());
  EXPECT_TRUE(IsZeroTime(s->Next(absl::InfiniteFuture())));
  EXPECT_TRUE(IsZeroTime(s->Next(absl::InfinitePast())));
  EXPECT_EQ(Format(s->Next(ZeroTime()), absl::UTCTimeZone()), "0001-01-01T00:01:00+00:00");
}

}  // namespace
}  // namespace trevik::cron
