// Reports to the logs service when it accepts connections and never answers: bounded queue,
// counted drops, and a stop that does not wait for the service. A binary of its own, since
// stopping reports is for the whole process.
#include "internal/protocol/logs.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "tests/support/support.h"

namespace trevik::protocol {
namespace {

TEST(LogsTest, AFullQueueDropsAndCountsAndStopDoesNotWaitForTheService) {
  testing::TempDir dir;
  const std::string path = dir / "logs.sock";
  int lfd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
  ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(lfd, 4096), 0);  // connects succeed; nothing is ever answered

  auto pool = NewPool(path, 3);
  const int64_t before = DroppedReports();
  const int extra = 10;
  for (size_t i = 0; i < kMaxQueuedReports + kReportWorkers + extra; ++i) {
    LogError(pool, "app", "query_failed", Json{{"i", i}});
  }
  // The workers may not have taken their first reports yet: up to that many more drops.
  const int64_t dropped = DroppedReports() - before;
  EXPECT_GE(dropped, extra);
  EXPECT_LE(dropped, extra + kReportWorkers);
  EXPECT_FALSE(WaitForReports(absl::Milliseconds(100)));  // stuck on the silent service

  // Each pending call would wait 5 s for its answer; stopping interrupts them.
  EXPECT_TRUE(StopReports(absl::Seconds(3)));
  const int64_t afterStop = DroppedReports();
  LogEvent(pool, "app", "cron_x", Json::object());
  EXPECT_EQ(DroppedReports(), afterStop + 1);
  EXPECT_TRUE(WaitForReports(absl::Seconds(1)));
  ::close(lfd);
}

}  // namespace
}  // namespace trevik::protocol
