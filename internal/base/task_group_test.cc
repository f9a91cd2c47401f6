/*
 * Exercises the task group's queue bound, timer order, stopping and survival of failed tasks.
 * Several cases park a worker inside a task, so that what is queued or running stays fixed while
 * it is checked. Where the group is declared before the locals its tasks capture by reference, it
 * is destroyed after them, so those tasks must have run or been dropped before the test returns.
 */
#include "internal/base/task_group.h"

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "absl/synchronization/blocking_counter.h"
#include "absl/synchronization/mutex.h"
#include "absl/synchronization/notification.h"

namespace trevik::base {
namespace {

// A task that holds its worker until released, telling when it has started.
struct Gate {
  absl::Notification started;
  absl::Notification release;
  TaskGroup::Task task() {
    // Captures this, so the Gate must outlive the task. A Notification may be notified only once,
    // so each Gate serves a single run.
    return [this](std::stop_token) {
      started.Notify();
      release.WaitForNotification();
    };
  }
};

TEST(TaskGroupTest, QueueIsBoundedAndRefusalsAreCounted) {
  TaskGroup group("bound", 1, 2);
  Gate gate;
  ASSERT_TRUE(group.TrySubmit(gate.task()));
  gate.started.WaitForNotification();  // the worker is busy; the queue is empty
  EXPECT_EQ(group.running(), 1);

  std::atomic<int> ran{0};
  // Two tasks accepted while the worker is held and one after the drain; the refused ones must
  // never run.
  absl::BlockingCounter done(3);
  auto count = [&](std::stop_token) {
    ++ran;
    done.DecrementCount();
  };
  EXPECT_TRUE(group.TrySubmit(count));
  EXPECT_TRUE(group.SubmitAt(absl::Now(), count));  // timers share the bound
  EXPECT_FALSE(group.TrySubmit(count));
  EXPECT_FALSE(group.SubmitAt(absl::Now(), count));
  EXPECT_EQ(group.queued(), 2u);
  EXPECT_EQ(group.dropped(), 2);

  gate.release.Notify();
  // Room again once the worker drains the queue.
  for (int i = 0; i < 60000 && group.queued() > 0; ++i) absl::SleepFor(absl::Milliseconds(1));
  // An empty queue means the tasks were taken, not that they have finished, so ran is read only
  // after done.Wait().
  ASSERT_EQ(group.queued(), 0u);
  EXPECT_TRUE(group.TrySubmit(count));
  done.Wait();
  EXPECT_EQ(ran.load(), 3);
  EXPECT_EQ(group.dropped(), 2);
  EXPECT_TRUE(group.Stop(absl::Seconds(5)));
}

TEST(TaskGroupTest, TimersRunInOrderOfTimeNeverEarlyAndDoNotHoldReadyWork) {
  // One worker: the order the tasks record is the order they were handed out, however late
  // a loaded (or sanitized) machine lets the worker run them.
  TaskGroup group("timers", 1, 100);
  absl::Mutex mu;
  std::vector<int> order;
  std::vector<bool> early;
  absl::BlockingCounter done(6);
  // The earliest pending timer is due 50 ms from now, which leaves time to queue the others out of
  // order first.
  const absl::Time base = absl::Now() + absl::Milliseconds(50);
  auto at = [&](int label, absl::Time when) {
    return group.SubmitAt(when, [&, label, when](std::stop_token) {
      // Read before taking mu, since time spent waiting for the lock could hide an early start.
      const bool tooEarly = absl::Now() < when;
      {
        absl::MutexLock lock(&mu);
        order.push_back(label);
        early.push_back(tooEarly);
      }
      // Comes last, after mu is released: once the count reaches zero the test reads the results
      // and its locals go away.
      done.DecrementCount();
    });
  };
  ASSERT_TRUE(at(4, base + absl::Milliseconds(60)));
  ASSERT_TRUE(at(1, base));
  ASSERT_TRUE(at(3, base + absl::Milliseconds(30)));
  ASSERT_TRUE(at(2, base + absl::Milliseconds(15)));
  ASSERT_TRUE(at(5, absl::InfinitePast()));  // already due
  // Ready work is not held behind pending timers.
  absl::Notification readyRan;
  ASSERT_TRUE(group.TrySubmit([&](std::stop_token) {
    {
      absl::MutexLock lock(&mu);
      order.push_back(0);
      early.push_back(false);
    }
    readyRan.Notify();
    done.DecrementCount();
  }));
  done.Wait();
  absl::MutexLock lock(&mu);
  // Asserted first because begin() + 2 below needs at least two entries.
  ASSERT_EQ(order.size(), 6u);
  // 0 and 5 are due at once and may run in either order; then the timers.
  EXPECT_EQ(std::vector<int>(order.begin() + 2, order.end()), (std::vector<int>{1, 2, 3, 4}));
  for (bool e : early) EXPECT_FALSE(e);
}

TEST(TaskGroupTest, ManyTimersOnFewWorkersEachRunOnce) {
  TaskGroup group("many", 3, 10000);
  constexpr int kTimers = 2000;
  std::vector<std::atomic<int>> runs(kTimers);
  absl::BlockingCounter done(kTimers);
  const absl::Time now = absl::Now();
  // 7919 shares no factor with 20000, so the delays all differ and arrive unsorted within 20 ms: i
  // = 1 gives 7919 microseconds, i = 2 gives 15838, i = 3 gives 3757.
  for (int i = 0; i < kTimers; ++i) {
    ASSERT_TRUE(
        group.SubmitAt(now + absl::Microseconds((i * 7919) % 20000), [&, i](std::stop_token) {
          ++runs[i];
          done.DecrementCount();
        }));
  }
  done.Wait();
  // The counter alone would also reach zero if one timer ran twice and another was lost, hence a
  // count per timer.
  for (int i = 0; i < kTimers; ++i) EXPECT_EQ(runs[i].load(), 1) << i;
  EXPECT_TRUE(group.Stop(absl::Seconds(5)));
}

TEST(TaskGroupTest, StopRequestsStopAndDropsQueuedWork) {
  TaskGroup group("stop", 1, 10);
  absl::Notification started;
  std::atomic<bool> sawStop{false};
  ASSERT_TRUE(group.TrySubmit([&](std::stop_token token) {
    started.Notify();
    while (!token.stop_requested()) absl::SleepFor(absl::Milliseconds(1));
    sawStop = true;
  }));
  started.WaitForNotification();
  std::atomic<int> ran{0};
  // The only worker is busy, so this task and the timer below stay queued until Stop drops both;
  // the submission refused afterwards brings dropped() to 3.
  ASSERT_TRUE(group.TrySubmit([&](std::stop_token) { ++ran; }));
  ASSERT_TRUE(group.SubmitAt(absl::Now() + absl::Hours(1), [&](std::stop_token) { ++ran; }));

  EXPECT_TRUE(group.Stop(absl::Seconds(10)));
  EXPECT_TRUE(sawStop);
  EXPECT_EQ(ran.load(), 0);
  EXPECT_EQ(group.dropped(), 2);
  EXPECT_EQ(group.queued(), 0u);
  EXPECT_FALSE(group.TrySubmit([&](std::stop_token) { ++ran; }));
  EXPECT_EQ(group.dropped(), 3);
}

TEST(TaskGroupTest, StopGivesUpAfterGraceOnATaskThatIgnoresItsToken) {
  auto gate = std::make_shared<Gate>();
  absl::Notification finished;
  {
    TaskGroup group("stubborn", 2, 10);
    // The inner task holds only a raw pointer to the Gate; the shared_ptr captured here keeps it
    // alive while the worker is inside.
    ASSERT_TRUE(group.TrySubmit([gate, &finished](std::stop_token t) {
      gate->task()(t);
      finished.Notify();
    }));
    gate->started.WaitForNotification();
    // The idle worker leaves at once but the gated one cannot, so the grace runs out with one task
    // still running.
    EXPECT_FALSE(group.Stop(absl::Milliseconds(50)));
    EXPECT_EQ(group.running(), 1);
    EXPECT_FALSE(group.TrySubmit([](std::stop_token) {}));

    gate->release.Notify();
    // Calling Stop again is allowed: the queue is already empty, so it just waits for the last
    // worker and joins the threads.
    EXPECT_TRUE(group.Stop(absl::Seconds(10)));  // once the task returns, stop completes
    EXPECT_EQ(group.running(), 0);
  }
  EXPECT_TRUE(finished.HasBeenNotified());
}

TEST(TaskGroupTest, DestructorWaitsForARunningTask) {
  auto gate = std::make_shared<Gate>();
  // Shared rather than local, because a destructor that gave up would leave behind a worker still
  // using it.
  auto finished = std::make_shared<absl::Notification>();
  std::thread releaser;
  {
    TaskGroup group("leftover", 1, 10);
    ASSERT_TRUE(group.TrySubmit([gate, finished](std::stop_token t) {
      gate->task()(t);
      finished->Notify();
    }));
    gate->started.WaitForNotification();
    ASSERT_FALSE(group.Stop(absl::Milliseconds(10)));
    // The release comes about 20 ms later, well within the ten seconds the destructor grants in
    // its own Stop.
    releaser = std::thread([gate] {
      absl::SleepFor(absl::Milliseconds(20));
      gate->release.Notify();
    });
  }
  EXPECT_TRUE(finished->HasBeenNotified());
  releaser.join();
}

TEST(TaskGroupTest, ThrowingTaskDoesNotKillItsWorker) {
  TaskGroup group("throws", 1, 10);
  absl::Notification after;
  ASSERT_TRUE(group.TrySubmit([](std::stop_token) { throw std::runtime_error("boom"); }));
  // With a single worker, this task runs only if that thread survived the exception before it.
  ASSERT_TRUE(group.TrySubmit([&](std::stop_token) { after.Notify(); }));
  EXPECT_TRUE(after.WaitForNotificationWithTimeout(absl::Seconds(30)));
}

}  // namespace
}  // namespace trevik::base
