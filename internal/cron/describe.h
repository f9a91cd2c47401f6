// Schedules and due times in words, for the console's cron pages: an operator reads "du lundi
// au vendredi à 09:00" faster than "0 9 * * 1-5", and "dans 3 min" faster than a time stamp.
// The words are French, as the console is.
//
// Example:
//   auto s = cron::ParseSchedule("*/15 9-17 * * 1-5");
//   cron::DescribeSchedule(*s);  // "toutes les 15 minutes, de 9 h à 17 h 59, du lundi au vendredi"
//   cron::DescribeFromNow(next, absl::Now());  // "dans 3 min"
//
// Thread-safety: pure functions.
#pragma once

#include <string>

#include "absl/time/time.h"
#include "internal/cron/scheduler.h"

namespace trevik::cron {

// The schedule in words. Every schedule gets a description; one whose values follow no simple
// pattern is spelt out field by field ("aux minutes 5 et 35, à 1 h et 13 h, …").
std::string DescribeSchedule(const Schedule& s);

// `when` relative to `now`, to the minute: "dans moins d'une minute", "dans 3 min",
// "dans 2 h 05", "dans 3 jours", and for a past instant "il y a 4 min", "il y a 2 jours".
std::string DescribeFromNow(absl::Time when, absl::Time now);

}  // namespace trevik::cron
