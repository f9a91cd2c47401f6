/*
 * Checks deadlines and stop tokens without sleeping: expired contexts are made with a zero,
 * negative or past limit, and live ones get hours or no limit.
 */
#include "internal/base/context.h"

#include <gtest/gtest.h>

namespace trevik::base {
namespace {

TEST(ContextTest, BackgroundNeverEnds) {
  const Context ctx = Context::Background();
  EXPECT_EQ(ctx.deadline(), absl::InfiniteFuture());
  EXPECT_EQ(ctx.Remaining(), absl::InfiniteDuration());
  EXPECT_FALSE(ctx.Done());
  EXPECT_TRUE(ctx.Err().ok());
  EXPECT_FALSE(ctx.stop_token().stop_possible());
}

TEST(ContextTest, DeadlinePassed) {
  // A zero timeout is already over at the first check, because Expired() compares with >=.
  for (const Context& ctx :
       {Context::WithTimeout(absl::ZeroDuration()), Context::WithTimeout(-absl::Seconds(3)),
        Context::WithDeadline(absl::Now() - absl::Milliseconds(1))}) {
    EXPECT_TRUE(ctx.Expired());
    EXPECT_TRUE(ctx.Done());
    EXPECT_FALSE(ctx.StopRequested());
    EXPECT_EQ(ctx.Remaining(), absl::ZeroDuration());
    EXPECT_EQ(ctx.Err(), absl::DeadlineExceededError("deadline exceeded"));
  }
  const Context live = Context::WithTimeout(absl::Hours(1));
  EXPECT_FALSE(live.Done());
  // A range, not an exact hour, since time passes between making the context and reading it.
  EXPECT_GT(live.Remaining(), absl::Minutes(59));
  EXPECT_LE(live.Remaining(), absl::Hours(1));
}

TEST(ContextTest, StopWinsOverDeadline) {
  std::stop_source source;
  // This context is expired from the start, so once stop is requested both causes hold and Err()
  // has to choose; `open` can end only through the token.
  const Context ctx = Context::WithTimeout(absl::ZeroDuration(), source.get_token());
  const Context open = Context::WithDeadline(absl::InfiniteFuture(), source.get_token());
  EXPECT_FALSE(open.Done());
  source.request_stop();
  EXPECT_EQ(ctx.Err(), absl::CancelledError("cancelled"));
  EXPECT_TRUE(open.StopRequested());
  EXPECT_TRUE(open.Done());
  EXPECT_EQ(open.Err(), absl::CancelledError("cancelled"));
}

TEST(ContextTest, WithinTakesTheEarlierDeadlineAndKeepsTheToken) {
  std::stop_source source;
  const absl::Time far = absl::Now() + absl::Hours(2);
  const Context outer = Context::WithDeadline(far, source.get_token());

  const Context shorter = outer.Within(absl::Seconds(1));
  EXPECT_LT(shorter.deadline(), far);
  EXPECT_LE(shorter.deadline(), absl::Now() + absl::Seconds(1));
  const Context longer = outer.Within(absl::Hours(5));
  EXPECT_EQ(longer.deadline(), far);
  // Without a deadline of its own, Background takes now + 5 h, which lies beyond `far` at about 2
  // h.
  EXPECT_EQ(Context::Background().Within(absl::Hours(5)).deadline() > far, true);

  // One request must reach both derived contexts, whichever deadline each of them took.
  source.request_stop();
  EXPECT_TRUE(shorter.StopRequested());
  EXPECT_TRUE(longer.StopRequested());
}

}  // namespace
}  // namespace trevik::base
