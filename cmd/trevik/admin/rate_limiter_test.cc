#include "cmd/trevik/admin/rate_limiter.h"

#include <gtest/gtest.h>

namespace trevik::admin {
namespace {

TEST(RateLimiter, RefusesTheSixthAttemptAndForgetsEachOneAfterTheWindow) {
  base::FakeClock clock(absl::FromUnixSeconds(1'700'000'000));
  RateLimiter limiter(5, absl::Seconds(60), clock);
  const std::string a = "127.0.0.2";
  for (int i = 0; i < 5; i++) {
    ASSERT_TRUE(limiter.Allow(a)) << "attempt " << i + 1;
    limiter.Record(a);
    clock.Advance(absl::Seconds(1));
  }
  EXPECT_FALSE(limiter.Allow(a));
  // Another address is counted on its own.
  EXPECT_TRUE(limiter.Allow("127.0.0.3"));

  // The first attempt was made at t0; at t0+60s it is not strictly after now-60s any more.
  clock.Set(absl::FromUnixSeconds(1'700'000'000 + 59));
  // The five attempts lie at t0 to t0+4s and the cutoff is now t0-1s, so all five still count.
  EXPECT_FALSE(limiter.Allow(a));
  clock.Set(absl::FromUnixSeconds(1'700'000'000 + 60));
  EXPECT_TRUE(limiter.Allow(a));
  limiter.Record(a);
  // Only the attempt at t0 has left: the four others and the new one make five again.
  EXPECT_FALSE(limiter.Allow(a));
}

TEST(RateLimiter, RetryAfterIsTheTimeUntilTheOldestCountedAttemptLeaves) {
  base::FakeClock clock(absl::FromUnixSeconds(1'700'000'000));
  RateLimiter limiter(3, absl::Seconds(60), clock);
  const std::string a = "127.0.0.2";
  EXPECT_EQ(limiter.RetryAfter(a), absl::ZeroDuration());  // never seen
  for (int i = 0; i < 3; i++) {
    limiter.Record(a);
    clock.Advance(absl::Seconds(10));
  }
  // Attempts at t0, t0+10, t0+20; now t0+30: the first leaves at t0+60.
  ASSERT_FALSE(limiter.Allow(a));
  EXPECT_EQ(limiter.RetryAfter(a), absl::Seconds(30));
  clock.Advance(absl::Seconds(30) - absl::Milliseconds(1));
  EXPECT_FALSE(limiter.Allow(a));
  EXPECT_EQ(limiter.RetryAfter(a), absl::Milliseconds(1));
  clock.Advance(absl::Milliseconds(1));
  EXPECT_TRUE(limiter.Allow(a));
  EXPECT_EQ(limiter.RetryAfter(a), absl::ZeroDuration());
  // Over the limit (attempts recorded past it count too): the wait runs to the attempt whose
  // leaving brings the count under the limit.
  limiter.Record(a);                                    // t0+60
  limiter.Record(a);                                    // t0+60
  EXPECT_EQ(limiter.RetryAfter(a), absl::Seconds(20));  // t0+20 leaves at t0+80
}

TEST(RateLimiter, SweepDropsOnlyAddressesThatWentQuiet) {
  base::FakeClock clock(absl::FromUnixSeconds(1'000));
  RateLimiter limiter(5, absl::Seconds(60), clock);
  limiter.Record("10.0.0.1");
  clock.Advance(absl::Seconds(30));
  limiter.Record("10.0.0.2");
  EXPECT_EQ(limiter.size(), 2u);
  clock.Advance(absl::Seconds(31));
  // The clock reads 1061, so the cutoff is 1001: the attempt at 1000 is out, the one at 1030
  // stays.
  EXPECT_EQ(limiter.Sweep(), 1u);
  EXPECT_EQ(limiter.size(), 1u);
  clock.Advance(absl::Seconds(30));
  EXPECT_EQ(limiter.Sweep(), 1u);
  EXPECT_EQ(limiter.size(), 0u);
}

TEST(RateLimiter, ClockSteppingBackKeepsTheLimit) {
  base::FakeClock clock(absl::FromUnixSeconds(10'000));
  RateLimiter limiter(2, absl::Seconds(60), clock);
  limiter.Record("a");
  clock.Advance(absl::Seconds(-30));
  // The clock now reads 9970, earlier than the first attempt at 10000. Both lie after the cutoff
  // of 9910, so together they reach the limit of two.
  limiter.Record("a");
  EXPECT_FALSE(limiter.Allow("a"));
}

TEST(RateLimiter, AFullTableForgetsTheAddressQuietForLongest) {
  base::FakeClock clock(absl::FromUnixSeconds(5'000));
  RateLimiter limiter(1, absl::Seconds(60), clock, 3);
  for (const char* a : {"a", "b", "c"}) {
    limiter.Record(a);
    clock.Advance(absl::Seconds(1));
  }
  limiter.Record("a");  // a is now the most recent
  limiter.Record("d");  // and b, the quietest, makes room
  EXPECT_EQ(limiter.size(), 3u);
  EXPECT_TRUE(limiter.Allow("b"));
  for (const char* kept : {"a", "c", "d"}) EXPECT_FALSE(limiter.Allow(kept)) << kept;
  // A sweep keeps the bookkeeping whole: what it drops no longer counts toward the bound.
  clock.Advance(absl::Seconds(120));
  EXPECT_EQ(limiter.Sweep(), 3u);
  for (const char* a : {"e", "f", "g", "h"}) limiter.Record(a);
  EXPECT_EQ(limiter.size(), 3u);
  // Four addresses went into three places, so e, the oldest, was forgotten.
  EXPECT_TRUE(limiter.Allow("e"));
  EXPECT_FALSE(limiter.Allow("h"));
}

TEST(RateLimiter, LongAddressTextsAreCountedApartAndLimited) {
  base::FakeClock clock(absl::FromUnixSeconds(5'000));
  RateLimiter limiter(2, absl::Seconds(60), clock);
  // Far beyond kMaxKeyBytes, so the texts below share their kept start and only the hash tells
  // them apart.
  const std::string common(5000, 'x');
  const std::string one = common + "1", two = common + "2";
  limiter.Record(one);
  limiter.Record(one);
  EXPECT_FALSE(limiter.Allow(one));
  EXPECT_TRUE(limiter.Allow(two));
  EXPECT_TRUE(limiter.Allow(common));
}

}  // namespace
}  // namespace trevik::admin
