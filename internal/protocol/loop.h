// Event loops: each one thread waiting on its own epoll set, running what becomes ready on it,
// the timers that come due on it and the tasks other threads post to it. Services that must not
// hold a thread per peer (trevik-db's clients and database connections) put their descriptors on
// a loop and keep every piece of state that a descriptor drives on that loop's thread.
//
// Thread-safety: Post, Wake and Current may be called from any thread. Watch, Unwatch, timers
// (Arm, Cancel) and DeleteLater only on the loop's own thread (InLoop()), before Run returns.
// Tasks posted from one thread to one loop run in the order posted; posts made while the loop
// is busy reach it together, with one wake-up of its eventfd for the whole batch.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/time.h"
#include "internal/base/spin.h"
#include "internal/base/unique_fd.h"

struct epoll_event;

namespace trevik::protocol {

class EventLoop;

// Something with a descriptor on a loop: OnEvents runs on the loop's thread with the epoll
// events that came.
class Watcher {
 public:
  virtual ~Watcher() = default;
  virtual void OnEvents(uint32_t events) = 0;
};

// A one-shot timer of one loop, embedded in what it belongs to. Armed and cancelled only on the
// loop's thread; cancelled (or fired) before it is destroyed.
class Timer {
 public:
  Timer() = default;
  explicit Timer(std::function<void()> fire) : fire_(std::move(fire)) {}
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;
  void SetCallback(std::function<void()> fire) { fire_ = std::move(fire); }
  bool armed() const { return index_ >= 0; }
  absl::Time when() const { return when_; }

 private:
  friend class EventLoop;
  std::function<void()> fire_;
  absl::Time when_ = absl::InfiniteFuture();
  int index_ = -1;  // position in the loop's heap; -1 when not armed
};

class EventLoop {
 public:
  EventLoop();
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // Runs until Quit; on the calling thread, which becomes the loop's thread.
  void Run();
  // From any thread: Run returns after the tasks already posted.
  void Quit();

  // From any thread: runs `task` on the loop's thread.
  void Post(std::function<void()> task);
  bool InLoop() const { return std::this_thread::get_id() == thread_.load(); }
  // The loop whose thread calls this; nullptr on other threads.
  static EventLoop* Current();

  // Edge-triggered registration of `fd` for `events` (EPOLLIN, EPOLLOUT, ...; EPOLLET is
  // added). False with errno set when epoll refuses it.
  bool Watch(int fd, uint32_t events, Watcher* w);
  void Unwatch(int fd);
  // A watcher that events of the current round may still name is destroyed after the round.
  void DeleteLater(std::unique_ptr<Watcher> w);

  void Arm(Timer* t, absl::Time when);
  void Cancel(Timer* t);

  // Tasks and timers run since the start, for tests of batching.
  uint64_t wakeups() const { return wakeups_.load(std::memory_order_relaxed); }
  // From any thread: whether the loop, after a round of work, polls for more for a short while
  // (within the process's spinning budget, base/spin.h) before it sleeps. Worth it while
  // CPUs sit idle, where every exchange would otherwise wake a sleeping loop.
  void AllowSpin(bool on) { spin_.store(on, std::memory_order_relaxed); }
  // Nanoseconds the loop has spent at work (neither waiting for events nor spinning for
  // them) since it started; from any thread, for spreading work by load.
  int64_t busyNanos() const { return busyNs_.load(std::memory_order_relaxed); }
  // Nanoseconds the loop has spent spinning for events since it started; from any thread.
  int64_t spinNanos() const { return spinNs_.load(std::memory_order_relaxed); }

 private:
  void runTasks();
  void runTimers();
  void buryDead();
  void heapSwap(int a, int b);
  void heapUp(int i);
  void heapDown(int i);
  int pollTimeoutMs();
  // Polls for events for up to the spinning limit, if the loop's credit and a slot allow
  // (`spun` says whether it did); the number that came.
  int spinFor(epoll_event* events, int max, bool* spun);

  base::UniqueFd epfd_;
  base::UniqueFd wakeFd_;
  std::atomic<std::thread::id> thread_{};
  std::atomic<bool> quit_{false};
  std::atomic<uint64_t> wakeups_{0};
  // Written by the loop's thread only (a store, never a read-modify-write of a shared line).
  std::atomic<int64_t> busyNs_{0};
  std::atomic<int64_t> spinNs_{0};
  std::atomic<bool> spin_{false};
  // The loop's own: how well its spins have been catching their events lately.
  base::SpinCredit spinCredit_;

  absl::Mutex mu_;
  std::vector<std::function<void()>> tasks_ ABSL_GUARDED_BY(mu_);
  // Set while a wake-up is written and not yet consumed: later posts of the batch add none.
  bool wakePending_ ABSL_GUARDED_BY(mu_) = false;

  // Loop-thread state.
  std::vector<Timer*> heap_;
  std::vector<std::unique_ptr<Watcher>> graveyard_;
};

// A fixed set of loops, each on a thread of its own.
class LoopSet {
 public:
  explicit LoopSet(int n);
  ~LoopSet();  // Stop
  // Ends every loop (after the tasks posted so far) and joins the threads.
  void Stop();
  int size() const { return static_cast<int>(loops_.size()); }
  EventLoop& at(int i) { return *loops_[static_cast<size_t>(i)]; }
  // Turn by turn, for spreading new peers.
  EventLoop& Next();

  // The default count: one loop per CPU this process may use, at most kMaxDefault.
  static constexpr int kMaxDefault = 8;
  static int DefaultCount();

 private:
  std::vector<std::unique_ptr<EventLoop>> loops_;
  std::vector<std::thread> threads_;
  std::atomic<uint32_t> next_{0};
  bool stopped_ = false;
};

}  // namespace trevik::protocol
