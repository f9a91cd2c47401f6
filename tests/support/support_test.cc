// The shared test support itself: log captures come and go while other threads log; a child
// program's sanitizer report fails the test that started it.
#include "tests/support/support.h"

#include <gmock/gmock.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <iterator>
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

TEST(ProcessTest, TheChildGetsItsOwnEnvironment) {
  ASSERT_EQ(std::getenv("TREVIK_SUPPORT_ONLY_CHILD"), nullptr);
  Process child("/bin/sh", {"-c", "echo \"only=$TREVIK_SUPPORT_ONLY_CHILD path=${PATH:+set}\""},
                {"TREVIK_SUPPORT_ONLY_CHILD=yes", "PATH=/nowhere"});
  ASSERT_EQ(child.Wait(std::chrono::seconds(30)), 0) << child.Output();
  // Set for the child, replaced where the test has it, and the test's own left as it was.
  EXPECT_EQ(child.Output(), "only=yes path=set\n");
  EXPECT_EQ(std::getenv("TREVIK_SUPPORT_ONLY_CHILD"), nullptr);
  Process path("/bin/sh", {"-c", "echo \"$PATH\""}, {"PATH=/nowhere"});
  ASSERT_EQ(path.Wait(std::chrono::seconds(30)), 0);
  EXPECT_EQ(path.Output(), "/nowhere\n");
  EXPECT_NE(std::string(std::getenv("PATH")), "/nowhere");
}

// Whether `pid` still runs (a zombie waiting for whoever adopted it does not). A process reaped
// between the open and the read fails the read with ESRCH, which the stream throws: gone too.
bool runs(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  try {
    stat.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  } catch (const std::ios_base::failure&) {
    return false;
  }
  const size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// A test that ends without running its destructors (killed at its time-out, or exiting from
// inside) takes the programs it started with it.
TEST(ProcessTest, AChildDoesNotOutliveItsTest) {
  struct Case {
    const char* name;
    void (*end)();
  };
  const Case cases[] = {
      {"killed", [] { ::kill(::getpid(), SIGKILL); }},
      {"exits without unwinding", [] { ::_exit(3); }},
  };
  for (const Case& c : cases) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t test = ::fork();
    ASSERT_GE(test, 0);
    if (test == 0) {
      ::close(fds[0]);
      auto* server = new Process("/bin/sleep", {"600"});
      const pid_t pid = server->pid();
      if (::write(fds[1], &pid, sizeof pid) != sizeof pid) ::_exit(1);
      c.end();
      ::_exit(1);
    }
    ::close(fds[1]);
    pid_t server = -1;
    ASSERT_EQ(::read(fds[0], &server, sizeof server), static_cast<ssize_t>(sizeof server))
        << c.name;
    ::close(fds[0]);
    ASSERT_EQ(::waitpid(test, nullptr, 0), test) << c.name;
    EXPECT_TRUE(WaitUntil([&] { return !runs(server); }, std::chrono::seconds(60))) << c.name;
    if (runs(server)) ::kill(server, SIGKILL);
  }
}

}  // namespace
}  // namespace trevik::testing
