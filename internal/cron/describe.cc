/*
 * Puts a parsed schedule into a French phrase, and an instant into its distance from now.
 * DescribeSchedule reduces each field to sorted distinct values, words the time and the days
 * separately, then joins them: days come before clock times such as "à 09:00" but after any other
 * time phrase, and a month restriction comes last. The helpers choose between a range, a step and
 * a list, and rely on getting sorted, distinct, non-empty values within the field's limits, which
 * is what a schedule from ParseSchedule gives after distinct.
 */
#include "internal/cron/describe.h"

#include <algorithm>
#include <set>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/strings/str_join.h"

namespace trevik::cron {

namespace {

// Indexed by the cron weekday, where 0 is Sunday.
constexpr const char* kWeekdays[] = {"dimanche", "lundi",    "mardi", "mercredi",
                                     "jeudi",    "vendredi", "samedi"};
// The empty first entry lets months 1 to 12 index the table directly.
constexpr const char* kMonths[] = {"",        "janvier",  "février", "mars", "avril",
                                   "mai",     "juin",     "juillet", "août", "septembre",
                                   "octobre", "novembre", "décembre"};

// The distinct values of a field, in order.
std::vector<int> distinct(const std::vector<int>& list) {
  // The parser keeps values in written order with repeats: "5,1-2,1" arrives as 5, 1, 2, 1 and
  // leaves here as 1, 2, 5.
  std::set<int> s(list.begin(), list.end());
  return {s.begin(), s.end()};
}

// "a, b et c".
std::string enumerate(const std::vector<std::string>& items) {
  // Must come before the split below, since end() - 1 and back() are undefined on an empty list.
  if (items.size() <= 1) return items.empty() ? "" : items[0];
  std::vector<std::string> head(items.begin(), items.end() - 1);
  return absl::StrCat(absl::StrJoin(head, ", "), " et ", items.back());
}

// Values lo, lo+1, …, hi without a gap.
bool contiguous(const std::vector<int>& v) {
  // With sorted distinct values, the span equals the count only when nothing is missing: 9 to 17
  // spans 9 and holds 9 values. Two neighbours are left to be listed by name.
  return v.size() >= 3 && v.back() - v.front() + 1 == static_cast<int>(v.size());
}

// The step of min, min+step, … covering the field's whole range from its minimum; 0 if the
// values are not such a progression.
int everyStep(const std::vector<int>& v, int min, int max) {
  if (v.size() < 2 || v.front() != min) return 0;
  const int step = v[1] - v[0];
  for (size_t i = 1; i < v.size(); ++i) {
    if (v[i] - v[i - 1] != step) return 0;
  }
  // One more step has to leave the range, otherwise the progression stops early. For minutes,
  // 0,15,30,45 gives 45 + 15 = 60 > 59, so 15; 0,20 gives 40, which still fits, so 0.
  return v.back() + step > max ? step : 0;
}

std::string hhmm(int h, int m) { return absl::StrFormat("%02d:%02d", h, m); }
std::string hour(int h) { return absl::StrCat(h, " h"); }
std::string dayOfMonth(int d) { return d == 1 ? "1er" : absl::StrCat(d); }

std::string weekdays(const std::vector<int>& w) {
  if (contiguous(w)) {
    return absl::StrCat("du ", kWeekdays[w.front()], " au ", kWeekdays[w.back()]);
  }
  // Sorted order would put Sunday first; this case names the weekend in its usual order.
  if (w == std::vector<int>{0, 6}) return "le samedi et le dimanche";
  std::vector<std::string> names;
  for (int d : w) names.push_back(absl::StrCat("le ", kWeekdays[d]));
  return enumerate(names);
}

std::string monthDays(const std::vector<int>& d) {
  // Only the start can be the 1st, because a range here has at least three days, so the end needs
  // no ordinal form.
  if (contiguous(d)) return absl::StrCat("du ", dayOfMonth(d.front()), " au ", d.back());
  std::vector<std::string> names;
  for (int x : d) names.push_back(dayOfMonth(x));
  return absl::StrCat("le ", enumerate(names));
}

std::string months(const std::vector<int>& m) {
  if (contiguous(m)) return absl::StrCat("de ", kMonths[m.front()], " à ", kMonths[m.back()]);
  std::vector<std::string> names;
  for (int x : m) names.push_back(kMonths[x]);
  return absl::StrCat("en ", enumerate(names));
}

}  // namespace

std::string DescribeSchedule(const Schedule& s) {
  const std::vector<int> mi = distinct(s.Minute), h = distinct(s.Hour),
                         dom = distinct(s.DayOfMonth), mo = distinct(s.Month),
                         dow = distinct(s.DayOfWeek);
  // The day rule counts the values as written, repeats included.
  const bool domAll = s.DayOfMonth.size() == 31, dowAll = s.DayOfWeek.size() == 7;
  const bool allMinutes = mi.size() == 60, allHours = h.size() == 24, allMonths = mo.size() == 12;

  // The time of day.
  std::string time;
  bool atTimes = false;  // "à 03:00": reads after the days ("tous les jours à 03:00")
  if (mi.size() == 1 && !allHours && h.size() <= 4) {
    std::vector<std::string> times;
    for (int x : h) times.push_back(hhmm(x, mi[0]));
    time = absl::StrCat("à ", enumerate(times));
    atTimes = true;
  } else {
    std::string minutes;
    // Tested before the step, because all sixty minutes also form a progression with step 1.
    if (allMinutes) {
      minutes = "toutes les minutes";
    } else if (int step = everyStep(mi, 0, 59); step > 0) {
      minutes = absl::StrCat("toutes les ", step, " minutes");
    } else if (mi.size() == 1) {
      minutes = allHours ? absl::StrFormat("toutes les heures à la minute %d", mi[0])
                         : absl::StrFormat("à la minute %d", mi[0]);
    } else {
      std::vector<std::string> names;
      for (int x : mi) names.push_back(absl::StrCat(x));
      minutes = absl::StrCat(allHours ? "toutes les heures aux minutes " : "aux minutes ",
                             enumerate(names));
    }
    std::string hours;
    if (allHours) {
      // Every hour: already said by the minutes.
    } else if (int step = everyStep(h, 0, 23); step > 0) {
      hours = absl::StrCat("toutes les ", step, " heures");
    } else if (contiguous(h)) {
      // The last hour is included up to its final minute, so hours 9-17 end at 17 h 59.
      hours = absl::StrCat("de ", hour(h.front()), " à ", hour(h.back()), " 59");
    } else {
      std::vector<std::string> names;
      for (int x : h) names.push_back(hour(x));
      hours = absl::StrCat("à ", enumerate(names));
    }
    time = hours.empty() ? minutes : absl::StrCat(minutes, ", ", hours);
  }

  // The days.
  std::string days;
  if (domAll && dowAll) {
    // Without clock times the phrase stands alone, and the empty string also drops the separator
    // when the parts are joined.
    days = atTimes ? "tous les jours" : "";
  } else if (domAll) {
    days = weekdays(dow);
  } else if (dowAll) {
    // "de chaque mois" would contradict a month restriction, so it is left out when months are
    // appended at the end.
    days = absl::StrCat(monthDays(dom), allMonths ? " de chaque mois" : "");
  } else {
    // With both day fields restricted, a day matching either one is enough, as in matchingDays,
    // hence "ou".
    days = absl::StrCat(monthDays(dom), allMonths ? " de chaque mois" : "", " ou ", weekdays(dow));
  }
  std::string out;
  if (atTimes) {
    out = days.empty() ? time : absl::StrCat(days, " ", time);
  } else {
    out = days.empty() ? time : absl::StrCat(time, ", ", days);
  }
  if (!allMonths) absl::StrAppend(&out, ", ", months(mo));
  return out;
}

std::string DescribeFromNow(absl::Time when, absl::Time now) {
  const bool past = when < now;
  // The difference is taken so that it is not negative, then cut to whole minutes: 3 min 10 s
  // counts as 3 in both directions.
  const int64_t minutes = absl::ToInt64Minutes(past ? now - when : when - now);
  std::string amount;
  if (minutes < 1) return past ? "il y a moins d'une minute" : "dans moins d'une minute";
  if (minutes < 60) {
    amount = absl::StrCat(minutes, " min");
  } else if (minutes < 24 * 60) {
    // 125 minutes gives 125 / 60 = 2 and 125 % 60 = 5, padded to "2 h 05"; an exact 120 drops the
    // minutes.
    amount = minutes % 60 == 0 ? absl::StrCat(minutes / 60, " h")
                               : absl::StrFormat("%d h %02d", minutes / 60, minutes % 60);
  } else {
    // Whole days only, rounded down: 60 hours is 3600 / 1440 = 2 days.
    const int64_t days = minutes / (24 * 60);
    amount = absl::StrCat(days, days == 1 ? " jour" : " jours");
  }
  return absl::StrCat(past ? "il y a " : "dans ", amount);
}

}  // namespace trevik::cron
