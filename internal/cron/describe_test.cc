/*
 * Checks the wording in two ways: tables that pair an input with its exact French text, and random
 * schedules that must satisfy a few general properties. Both schedule tests go through
 * ParseSchedule, so DescribeSchedule sees value lists just as the parser builds them, repeats
 * included. The relative times are measured from a fixed instant, so no result depends on the
 * clock.
 */
#include "internal/cron/describe.h"

#include <random>

#include "absl/strings/str_cat.h"
#include "gtest/gtest.h"

namespace trevik::cron {
namespace {

TEST(DescribeSchedule, CommonShapesReadAsAnOperatorSaysThem) {
  const struct {
    const char* expr;
    const char* words;
  } cases[] = {
      {"* * * * *", "toutes les minutes"},
      {"*/15 * * * *", "toutes les 15 minutes"},
      {"5 * * * *", "toutes les heures à la minute 5"},
      {"0,30 * * * *", "toutes les 30 minutes"},
      {"0,20 * * * *", "toutes les heures aux minutes 0 et 20"},
      {"0 3 * * *", "tous les jours à 03:00"},
      {"30 8,18 * * *", "tous les jours à 08:30 et 18:30"},
      {"0 9 * * 1-5", "du lundi au vendredi à 09:00"},
      {"0 10 * * 0,6", "le samedi et le dimanche à 10:00"},
      {"0 0 * * 0", "le dimanche à 00:00"},
      {"0 7 * * 1,3,5", "le lundi, le mercredi et le vendredi à 07:00"},
      {"0 6 1 * *", "le 1er de chaque mois à 06:00"},
      {"0 6 1,15 * *", "le 1er et 15 de chaque mois à 06:00"},
      {"0 0 1 * 1", "le 1er de chaque mois ou le lundi à 00:00"},
      // 1-31 is every day: only the weekday decides, as the schedule search reads it.
      {"0 0 1-31 * 1", "le lundi à 00:00"},
      {"0 12 25 12 *", "le 25 à 12:00, en décembre"},
      {"0 4 * 3-6 *", "tous les jours à 04:00, de mars à juin"},
      {"*/15 9-17 * * 1-5", "toutes les 15 minutes, de 9 h à 17 h 59, du lundi au vendredi"},
      {"0 */6 * * *", "tous les jours à 00:00, 06:00, 12:00 et 18:00"},
      {"0 */2 * * *", "à la minute 0, toutes les 2 heures"},
      {"5,35 1,13 * * *", "aux minutes 5 et 35, à 1 h et 13 h"},
  };
  for (const auto& c : cases) {
    auto s = ParseSchedule(c.expr);
    // Has to stop the test here, because reading the value of a failed StatusOr on the next line
    // would abort the program.
    ASSERT_TRUE(s.ok()) << c.expr;
    EXPECT_EQ(DescribeSchedule(*s), c.words) << c.expr;
  }
}

// Whatever the expression, its description is a sentence: never empty, never a stray separator.
TEST(DescribeSchedule, EveryParsedScheduleGetsWords) {
  // The constant seed repeats the same random numbers on each run, so a failure can be reproduced.
  std::mt19937 rng(7);
  auto field = [&](int min, int max) {
    switch (rng() % 4) {
      case 0:
        return std::string("*");
      case 1:
        return absl::StrCat("*/", 1 + rng() % (max - min + 1));
      case 2: {
        // The end is drawn from the start upwards, since the parser refuses a reversed range. For
        // a start of 50 in 0-59, the end lies between 50 and 59.
        const int a = min + rng() % (max - min + 1), b = a + rng() % (max - a + 1);
        return absl::StrCat(a, "-", b);
      }
      default:
        // The two values may be equal or descending, which exercises the sorting and the removal
        // of repeats.
        return absl::StrCat(min + rng() % (max - min + 1), ",", min + rng() % (max - min + 1));
    }
  };
  for (int i = 0; i < 2000; ++i) {
    const std::string expr = absl::StrCat(field(0, 59), " ", field(0, 23), " ", field(1, 31), " ",
                                          field(1, 12), " ", field(0, 6));
    auto s = ParseSchedule(expr);
    ASSERT_TRUE(s.ok()) << expr;
    const std::string words = DescribeSchedule(*s);
    EXPECT_FALSE(words.empty()) << expr;
    // A doubled comma, like a leading one or a trailing space below, would mean that an empty part
    // had been joined with its separator.
    EXPECT_EQ(words.find(",,"), std::string::npos) << expr << " -> " << words;
    EXPECT_NE(words.front(), ',') << expr;
    EXPECT_NE(words.back(), ' ') << expr;
  }
}

TEST(DescribeFromNow, ToTheMinuteBothWays) {
  const absl::Time now = absl::FromUnixSeconds(1'800'000'000);
  const struct {
    // Added to now, so a negative offset lies in the past. Amounts are cut, not rounded: 80 hours
    // is 3 days and 8 hours and reads as 3 days.
    absl::Duration offset;
    const char* words;
  } cases[] = {
      {absl::Seconds(20), "dans moins d'une minute"},
      {absl::Minutes(3) + absl::Seconds(10), "dans 3 min"},
      {absl::Minutes(59), "dans 59 min"},
      {absl::Hours(2), "dans 2 h"},
      {absl::Hours(2) + absl::Minutes(5), "dans 2 h 05"},
      {absl::Hours(24), "dans 1 jour"},
      {absl::Hours(80), "dans 3 jours"},
      {-absl::Minutes(4), "il y a 4 min"},
      {-absl::Seconds(5), "il y a moins d'une minute"},
      {-absl::Hours(49), "il y a 2 jours"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DescribeFromNow(now + c.offset, now), c.words) << c.offset;
  }
}

}  // namespace
}  // namespace trevik::cron
