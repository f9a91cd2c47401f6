#include "internal/cron/scheduler.h"

#include <bit>
#include <cstdint>
#include <limits>
#include <string>

#include "absl/status/status.h"
#include "absl/strings/ascii.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "absl/time/civil_time.h"
#include "internal/base/status.h"

namespace trevik::cron {
namespace {

using base::ASV;
using base::SV;

// Optionally signed decimal digits and nothing else, within 64 bits ("+5" and "07" read;
// " 5", "5 ", "", "+" and "0x5" do not).
bool readInt(std::string_view text, int64_t* out) {
  size_t i = 0;
  bool neg = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    neg = text[i] == '-';
    ++i;
  }
  if (i == text.size()) return false;
  uint64_t v = 0;
  const uint64_t limit =
      neg ? uint64_t{1} << 63 : static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (c < '0' || c > '9') return false;
    uint64_t d = static_cast<uint64_t>(c - '0');
    if (v > (limit - d) / 10) return false;
    v = v * 10 + d;
  }
  *out = neg ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
  return true;
}

absl::Status invalid(std::string msg) { return absl::InvalidArgumentError(msg); }

// ---- civil arithmetic on seconds since 1970-01-01T00:00 of the local clock -----------------
// Inside one stretch of constant UTC offset, local time is the instant plus that offset, so
// the walk reads calendar fields with integer arithmetic and asks the zone database only when
// it crosses an offset change.

constexpr int64_t kMinute = 60;
constexpr int64_t kHour = 3600;
constexpr int64_t kDay = 86400;

int64_t floorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// Days since 1970-01-01 of a proleptic Gregorian date; `d` may run past the month's end.
int64_t daysFromCivil(int64_t y, int m, int64_t d) {
  y -= m <= 2;
  const int64_t era = floorDiv(y, 400);
  const int64_t yoe = y - era * 400;
  const int64_t mp = (m + 9) % 12;
  const int64_t doy = (153 * mp + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

struct Fields {
  int64_t year;
  int month;    // 1-12
  int day;      // 1-31
  int hour;     // 0-23
  int minute;   // 0-59
  int second;   // 0-59
  int weekday;  // 0 = Sunday
};

Fields breakDown(int64_t local) {
  Fields f;
  const int64_t days = floorDiv(local, kDay);
  const int64_t sod = local - days * kDay;
  f.hour = static_cast<int>(sod / kHour);
  f.minute = static_cast<int>(sod % kHour / kMinute);
  f.second = static_cast<int>(sod % kMinute);
  f.weekday = static_cast<int>((days % 7 + 11) % 7);  // 1970-01-01 was a Thursday
  const int64_t z = days + 719468;
  const int64_t era = floorDiv(z, 146097);
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  f.day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  f.month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  f.year = yoe + era * 400 + (f.month <= 2);
  return f;
}

int daysInMonth(int64_t y, int m) {
  static constexpr int kLen[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (m != 2) return kLen[m - 1];
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return leap ? 29 : 28;
}

// The smallest set bit above `pos`, or -1.
template <typename T>
int nextBitAfter(T mask, int pos) {
  const uint64_t m = static_cast<uint64_t>(mask) & ~((uint64_t{2} << pos) - 1);
  return m == 0 ? -1 : std::countr_zero(m);
}

int firstBit(uint64_t mask) { return mask == 0 ? -1 : std::countr_zero(mask); }

// Days 1..31 (bits 1..31) of the month starting on weekday `firstWeekday` that the day rule
// accepts.
uint64_t matchingDays(const Schedule::Masks& mk, int firstWeekday, int monthLength) {
  const uint64_t monthDays = (uint64_t{1} << (monthLength + 1)) - 2;
  if (mk.DayOfMonthAll && mk.DayOfWeekAll) return monthDays;
  uint64_t byWeekday = 0;
  if (!mk.DayOfWeekAll) {
    // Day 1+k falls on weekday (firstWeekday + k) % 7: rotate the weekday set so bit k is
    // that day, then repeat the week over the month.
    const unsigned dow = mk.DayOfWeek & 0x7f;
    const unsigned rot =
        firstWeekday == 0 ? dow : ((dow >> firstWeekday) | (dow << (7 - firstWeekday))) & 0x7f;
    const uint64_t week = uint64_t{rot} << 1;
    byWeekday = week | week << 7 | week << 14 | week << 21 | week << 28;
  }
  uint64_t days;
  if (mk.DayOfMonthAll) {
    days = byWeekday;
  } else if (mk.DayOfWeekAll) {
    days = mk.DayOfMonth;
  } else {
    days = byWeekday | mk.DayOfMonth;  // both restricted: either one suffices
  }
  return days & monthDays;
}

// Where the walk stands: the candidate instant (whole seconds) and the UTC offset that holds
// from it up to (not including) `segmentEnd`, the zone's next offset change.
class Walk {
 public:
  explicit Walk(const absl::TimeZone& tz) : tz_(tz) {}

  void load(int64_t t) {
    const absl::Time at = absl::FromUnixSeconds(t);
    offset_ = tz_.At(at).offset;
    segmentEnd_ = std::numeric_limits<int64_t>::max();
    absl::TimeZone::CivilTransition tr;
    if (tz_.NextTransition(at, &tr)) {
      const int64_t end = absl::ToUnixSeconds(tz_.At(tr.to).trans);
      // A transition that is not ahead of us cannot bound the stretch; fall back to asking
      // the zone at every step rather than trusting arithmetic past it.
      segmentEnd_ = end > t ? end : t + 1;
    } else if (t > kTableTrusted) {
      segmentEnd_ = probeChange(t);
    }
  }

  int64_t offset() const { return offset_; }
  int64_t segmentEnd() const { return segmentEnd_; }

  // The instant of local midnight-based time (y, m, d, h):00:00, days and hours past their
  // unit's end carried over, provided it lies strictly after `t` in the current stretch.
  bool fastAt(int64_t t, int64_t y, int m, int64_t d, int h, int64_t* out) const {
    if (m > 12) {
      y += 1;
      m -= 12;
    }
    const int64_t local = daysFromCivil(y, m, d) * kDay + h * kHour;
    const int64_t inst = local - offset_;
    if (inst <= t || inst >= segmentEnd_) return false;
    *out = inst;
    return true;
  }

  // The same construction asked of the zone database, for a local time near an offset change.
  // A local time inside a gap stands for the zone library's choice (absl: the instant the old
  // offset gives, i.e. as far past the gap as the time was into it); a repeated local time
  // stands for its first occurrence. Should that choice not lie ahead of `t` (only possible
  // with offset changes of more than an hour backwards), the later occurrence is taken, and
  // failing that the walk just moves one minute on, so it always advances.
  int64_t zoneAt(int64_t t, int64_t y, int m, int64_t d, int h) const {
    const absl::CivilSecond cs(y, m, d, h, 0, 0);
    const absl::TimeZone::TimeInfo ti = tz_.At(cs);
    int64_t inst = absl::ToUnixSeconds(ti.pre);
    if (inst <= t) inst = absl::ToUnixSeconds(ti.post);
    if (inst <= t) inst = t + kMinute;
    return inst;
  }

 private:
  // The zone library lists transitions a few centuries ahead only (to 2437 for Paris) and
  // answers At() beyond by repeating the last 400 years, while NextTransition there reports
  // none: far ahead, "no transition" does not mean a constant offset. So the next change is
  // looked for: a day at a time over the next 400 days (offsets change months apart), then to
  // the second by bisection. Without a change the stretch ends 400 days on, and is probed again.
  static constexpr int64_t kTableTrusted = 10413792000;  // 2300-01-01T00:00:00Z
  int64_t probeChange(int64_t t) const {
    constexpr int64_t kProbeDays = 400;
    auto offsetAt = [&](int64_t s) { return tz_.At(absl::FromUnixSeconds(s)).offset; };
    for (int64_t d = 1; d <= kProbeDays; ++d) {
      int64_t hi = t + d * kDay;
      if (offsetAt(hi) == offset_) continue;
      int64_t lo = hi - kDay;  // same offset as t; the change lies in (lo, hi]
      while (hi - lo > 1) {
        const int64_t mid = lo + (hi - lo) / 2;
        (offsetAt(mid) == offset_ ? lo : hi) = mid;
      }
      return hi;
    }
    return t + kProbeDays * kDay;
  }

  const absl::TimeZone& tz_;
  int64_t offset_ = 0;
  int64_t segmentEnd_ = 0;
};

// Beyond this many seconds from 1970 the walk's integer arithmetic is not trusted; Next answers
// "none" for such instants (about a billion years either way).
constexpr int64_t kSaneSeconds = int64_t{1} << 55;

}  // namespace

absl::StatusOr<std::vector<int>> parseField(std::string_view field, int min, int max) {
  std::vector<int> values;
  for (absl::string_view piece : absl::StrSplit(ASV(field), ',')) {
    std::string_view elem = SV(absl::StripAsciiWhitespace(piece));

    int64_t step = 1;
    if (size_t slash = elem.find('/'); slash != std::string_view::npos) {
      std::string_view stepText = elem.substr(slash + 1);
      if (!readInt(stepText, &step) || step <= 0) {
        return invalid(absl::StrCat("invalid step: ", ASV(stepText)));
      }
      elem = elem.substr(0, slash);
    }

    int64_t start, end;
    if (elem == "*") {
      start = min;
      end = max;
    } else if (size_t dash = elem.find('-'); dash == std::string_view::npos) {
      if (!readInt(elem, &start)) return invalid(absl::StrCat("invalid value: ", ASV(elem)));
      end = start;
    } else {
      std::string_view a = elem.substr(0, dash), b = elem.substr(dash + 1);
      if (!readInt(a, &start)) return invalid(absl::StrCat("invalid range start: ", ASV(a)));
      if (!readInt(b, &end)) return invalid(absl::StrCat("invalid range end: ", ASV(b)));
    }

    if (start < min || end > max || end < start) {
      return invalid(absl::StrCat("value out of range [", min, "-", max, "]: ", start, "-", end));
    }
    // Bounds are small, the step may not be: stop before an addition could overflow.
    for (int64_t v = start;;) {
      values.push_back(static_cast<int>(v));
      if (step > end - v) break;
      v += step;
    }
  }
  return values;
}

Schedule::Masks BuildMasks(const Schedule& s) {
  Schedule::Masks m;
  for (int v : s.Minute)
    if (v >= 0 && v <= 59) m.Minute |= uint64_t{1} << v;
  for (int v : s.Hour)
    if (v >= 0 && v <= 23) m.Hour |= uint32_t{1} << v;
  for (int v : s.DayOfMonth)
    if (v >= 1 && v <= 31) m.DayOfMonth |= uint32_t{1} << v;
  for (int v : s.Month)
    if (v >= 1 && v <= 12) m.Month |= static_cast<uint16_t>(1u << v);
  for (int v : s.DayOfWeek)
    if (v >= 0 && v <= 6) m.DayOfWeek |= static_cast<uint8_t>(1u << v);
  // The count, not the set, decides: repeats count toward it.
  m.DayOfMonthAll = s.DayOfMonth.size() == 31;
  m.DayOfWeekAll = s.DayOfWeek.size() == 7;
  m.Ready = true;
  return m;
}

absl::StatusOr<Schedule> ParseSchedule(std::string_view expr, absl::TimeZone location) {
  std::vector<absl::string_view> fields =
      absl::StrSplit(ASV(expr), absl::ByAnyChar(" \t\n\v\f\r"), absl::SkipEmpty());
  if (fields.size() != 5) {
    return invalid(absl::StrCat("invalid cron expression: expected 5 fields, got ", fields.size()));
  }
  struct FieldRule {
    const char* name;
    int min, max;
    std::vector<int> Schedule::*list;
  };
  static constexpr FieldRule kFields[] = {
      {"minute", 0, 59, &Schedule::Minute},           {"hour", 0, 23, &Schedule::Hour},
      {"day of month", 1, 31, &Schedule::DayOfMonth}, {"month", 1, 12, &Schedule::Month},
      {"day of week", 0, 6, &Schedule::DayOfWeek},
  };
  Schedule s;
  s.Location = location;
  for (size_t i = 0; i < 5; ++i) {
    absl::StatusOr<std::vector<int>> values =
        parseField(SV(fields[i]), kFields[i].min, kFields[i].max);
    if (!values.ok()) return base::Wrap(values.status(), kFields[i].name);
    s.*(kFields[i].list) = *std::move(values);
  }
  s.masks_ = BuildMasks(s);
  return s;
}

// The search reads every calendar field in Location and moves only forward:
//  - whole months, days and hours are skipped by building the local start of the next
//    candidate unit; minutes advance by elapsed time (60 s per minute);
//  - a local time inside a daylight-saving gap does not exist: building it gives the instant
//    just as far past the gap (02:00 on a spring-forward night in Paris is 03:00 CEST), whose
//    fields are then tested like any other, so a schedule that fires only inside the gap does
//    not fire that day, and one firing at the first hour after it fires once there;
//  - in a repeated hour the minute walk passes both occurrences (02:59 CEST is followed by
//    02:00 CET), so minutes of that hour match on each pass and such a schedule fires twice,
//    once per occurrence; jumping to the hour's top picks its first occurrence;
//  - no step may go backwards or stand still (see Walk::zoneAt), so the walk ends within the
//    8784-hour window.
// Inside a stretch of constant offset the walk jumps straight to the next member of each set,
// which visits exactly the instants the unit-by-unit walk would stop at; near an offset change
// it takes one unit at a time through the zone database.
absl::Time Schedule::Next(absl::Time from) const {
  if (from == absl::InfinitePast() || from == absl::InfiniteFuture()) return ZeroTime();
  const int64_t fromSec = absl::ToUnixSeconds(from);  // rounds toward the past: drops fractions
  if (fromSec > kSaneSeconds || fromSec < -kSaneSeconds) return ZeroTime();

  const Masks mk = masks_.Ready ? masks_ : BuildMasks(*this);
  Walk walk(Location);
  walk.load(fromSec);
  const int64_t secondsIntoMinute = breakDown(fromSec + walk.offset()).second;
  int64_t t = fromSec - secondsIntoMinute + kMinute;
  const int64_t windowEnd = t + 8784 * kHour;

  while (t < windowEnd) {
    if (t >= walk.segmentEnd()) walk.load(t);
    const Fields f = breakDown(t + walk.offset());
    int64_t next;

    if (!(mk.Month >> f.month & 1)) {
      int m = nextBitAfter(mk.Month, f.month);
      int64_t y = f.year;
      if (m < 0) {
        m = firstBit(mk.Month);
        y += 1;
      }
      if (m < 0) return ZeroTime();  // no month at all: hand-made empty list
      if (!walk.fastAt(t, y, m, 1, 0, &next) && !walk.fastAt(t, f.year, f.month + 1, 1, 0, &next))
        next = walk.zoneAt(t, f.year, f.month + 1, 1, 0);
      t = next;
      continue;
    }

    const int length = daysInMonth(f.year, f.month);
    const int firstWeekday = ((f.weekday - (f.day - 1)) % 7 + 7) % 7;
    const uint64_t days = matchingDays(mk, firstWeekday, length);
    if (!(days >> f.day & 1)) {
      const int d = nextBitAfter(days, f.day);
      const int64_t target = d < 0 ? length + 1 : d;  // past the end: 1st of next month
      if (!walk.fastAt(t, f.year, f.month, target, 0, &next) &&
          !walk.fastAt(t, f.year, f.month, f.day + 1, 0, &next))
        next = walk.zoneAt(t, f.year, f.month, f.day + 1, 0);
      t = next;
      continue;
    }

    if (!(mk.Hour >> f.hour & 1)) {
      const int h = nextBitAfter(mk.Hour, f.hour);
      const int target = h < 0 ? 24 : h;  // past 23: midnight of the next day
      if (!walk.fastAt(t, f.year, f.month, f.day, target, &next) &&
          !walk.fastAt(t, f.year, f.month, f.day, f.hour + 1, &next))
        next = walk.zoneAt(t, f.year, f.month, f.day, f.hour + 1);
      t = next;
      continue;
    }

    if (mk.Minute >> f.minute & 1) return absl::FromUnixSeconds(t);
    const int m = nextBitAfter(mk.Minute, f.minute);
    const int64_t jump = (m < 0 ? 60 : m) - f.minute;  // to the match, or to the next hour
    next = t + jump * kMinute;
    t = next < walk.segmentEnd() ? next : t + kMinute;
  }
  return ZeroTime();
}

}  // namespace trevik::cron
