// The shared test support itself: log captures come and go while other threads log; a child
// program's sanitizer report fails the test that started it.
#include "tests/support/support.h"

#include <gmock/gmock.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "absl/strings/str_cat.h"
#include "internal/base/log.h"

namespace trevik::testing {
namespace {

using ::testing::ContainsRegex;

TEST(LogCaptureTest, CapturesComeAndGoWhileOtherThreadsLog) {
  std::atomic<bool> done{false};
  std::vector<std::jthread> loggers;
  for (int t = 0; t < 4; ++t) {
    loggers.emplace_back([&, t] {
      for (int i = 0; !done.load(); ++i) TLOG("[test] background {} line {}", t, i);
    });
  }
  // Each capture sees what is logged during its life, in the logger's own line format, and
  // nothing from before it started.
  for (int round = 0; round < 300; ++round) {
    LogCapture outer;
    const std::string marker = absl::StrCat("[test] round ", round);
    {
      LogCapture inner;
      TLOG("{}", marker);
      ASSERT_TRUE(inner.Has(marker)) << round;
    }
    ASSERT_TRUE(outer.Has(marker)) << round;
    if (round > 0) {
      ASSERT_FALSE(outer.Has(absl::StrCat("[test] round ", round - 1, "\n"))) << round;
    }
  }
  done = true;
  loggers.clear();

  LogCapture last;
  TLOG("[test] the format");
  ASSERT_EQ(last.Lines().size(), 1u);
  EXPECT_THAT(last.Lines()[0],
              ContainsRegex("^[0-9]{2}:[0-9]{2}:[0-9]{2} support_test\\.cc:[0-9]+: "
                            "\\[test\\] the format\n$"));
}

// Under `make tsan` the programs the tests start are instrumented; their reports must not be
// lost when a test only looks at answers, not at the exit status.
TEST(ProcessTest, AThreadSanitizerReportOfTheChildFailsTheTest) {
  EXPECT_NONFATAL_FAILURE(
      {
        Process child("/bin/sh", {"-c",
                                  "echo starting; echo 'WARNING: ThreadSanitizer: data "
                                  "race (pid=1)' >&2; echo '  Write of size 8' >&2"});
        EXPECT_EQ(child.Wait(std::chrono::seconds(10)), 0);
      },
      "reported:\nWARNING: ThreadSanitizer: data race (pid=1)\n  Write of size 8");
  // Output without a report is no failure.
  Process quiet("/bin/sh", {"-c", "echo ThreadSafe"});
  EXPECT_EQ(quiet.Wait(std::chrono::seconds(10)), 0);
}

}  // namespace
}  // namespace trevik::testing
