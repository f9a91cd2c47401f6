/*
 * Runs a thread's event loop over epoll: each round collects ready events, hands them to their
 * watchers, destroys watchers let go of, then runs posted tasks and due timers. Other threads hand
 * over work through a mutex-guarded queue and an eventfd that wakes the loop. Timers sit in a
 * min-heap that, like the graveyard, has no lock and belongs to the loop's thread. A set of such
 * loops gives each its own thread and deals them out in turn.
 */
#include "internal/protocol/loop.h"

#include <sched.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "absl/time/clock.h"
#include "internal/base/log.h"
#include "internal/base/spin.h"

namespace trevik::protocol {
namespace {

thread_local EventLoop* currentLoop = nullptr;

int64_t monotonicNanos() {
  timespec ts;
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}
constexpr int kMaxEvents = 256;

}  // namespace

EventLoop::EventLoop()
    : epfd_(::epoll_create1(EPOLL_CLOEXEC)), wakeFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  // The null pointer marks the wake-up descriptor, so Watch must not be given a null watcher.
  // Without EPOLLET it stays ready until runTasks reads it.
  epoll_event e{EPOLLIN, {.ptr = nullptr}};
  if (!epfd_ || !wakeFd_ || ::epoll_ctl(epfd_.Get(), EPOLL_CTL_ADD, wakeFd_.Get(), &e) != 0) {
    TLOG("[loop] cannot set up an event loop: {}", std::strerror(errno));
    std::abort();
  }
}

EventLoop::~EventLoop() = default;

EventLoop* EventLoop::Current() { return currentLoop; }

void EventLoop::Post(std::function<void()> task) {
  bool wake = false;
  {
    absl::MutexLock lock(&mu_);
    tasks_.push_back(std::move(task));
    // Of three posts made before the loop takes its batch, the first writes the eventfd and the
    // other two only join the queue.
    if (!wakePending_) {
      wakePending_ = true;
      wake = true;
    }
  }
  if (wake) {
    const uint64_t one = 1;
    (void)!::write(wakeFd_.Get(), &one, sizeof one);
  }
}

void EventLoop::Quit() {
  // quit_ is set by a task so that a sleeping loop wakes for it and tasks queued earlier run
  // first.
  Post([this] { quit_.store(true, std::memory_order_relaxed); });
}

bool EventLoop::Watch(int fd, uint32_t events, Watcher* w) {
  // Edge-triggered: readiness already reported is not repeated, so a watcher has to read or write
  // until EAGAIN.
  epoll_event e{events | EPOLLET, {.ptr = w}};
  return ::epoll_ctl(epfd_.Get(), EPOLL_CTL_ADD, fd, &e) == 0;
}

void EventLoop::Unwatch(int fd) { ::epoll_ctl(epfd_.Get(), EPOLL_CTL_DEL, fd, nullptr); }

void EventLoop::DeleteLater(std::unique_ptr<Watcher> w) { graveyard_.push_back(std::move(w)); }

void EventLoop::buryDead() {
  // Taken out first: a watcher's destructor may hand another one over for the next round.
  auto dead = std::move(graveyard_);
  graveyard_.clear();
}

// Keeps index_ equal to the heap position, which lets Cancel find a timer without a search.
void EventLoop::heapSwap(int a, int b) {
  std::swap(heap_[a], heap_[b]);
  heap_[a]->index_ = a;
  heap_[b]->index_ = b;
}

void EventLoop::heapUp(int i) {
  while (i > 0) {
    int p = (i - 1) / 2;
    if (heap_[p]->when_ <= heap_[i]->when_) break;
    heapSwap(i, p);
    i = p;
  }
}

void EventLoop::heapDown(int i) {
  const int n = static_cast<int>(heap_.size());
  for (;;) {
    int l = 2 * i + 1, r = l + 1, m = i;
    if (l < n && heap_[l]->when_ < heap_[m]->when_) m = l;
    if (r < n && heap_[r]->when_ < heap_[m]->when_) m = r;
    if (m == i) return;
    heapSwap(i, m);
    i = m;
  }
}

void EventLoop::Arm(Timer* t, absl::Time when) {
  if (t->index_ >= 0) Cancel(t);
  t->when_ = when;
  t->index_ = static_cast<int>(heap_.size());
  heap_.push_back(t);
  heapUp(t->index_);
}

void EventLoop::Cancel(Timer* t) {
  if (t->index_ < 0) return;
  const int i = t->index_;
  const int last = static_cast<int>(heap_.size()) - 1;
  if (i != last) heapSwap(i, last);
  heap_.pop_back();
  t->index_ = -1;
  if (i < last) {
    // The timer moved into the gap may be due earlier than its new parent or later than its new
    // children; at most one of these two calls moves anything.
    heapUp(i);
    heapDown(i);
  }
}

int EventLoop::pollTimeoutMs() {
  // -1 sleeps until an event. With 0.2 ms left the result is 1; waits beyond 1,000,000 ms are cut
  // there, and the loop then finds nothing due and waits again.
  if (heap_.empty()) return -1;
  absl::Duration left = heap_[0]->when_ - absl::Now();
  if (left <= absl::ZeroDuration()) return 0;
  // Rounded up: a timer never fires before its time.
  return static_cast<int>(std::min<int64_t>(
      absl::ToInt64Milliseconds(absl::Ceil(left, absl::Milliseconds(1))), 1000 * 1000));
}

int EventLoop::spinFor(epoll_event* events, int max, bool* spun) {
  *spun = false;
  if (!spinCredit_.MaySpin()) return 0;
  base::SpinSlot slot;
  if (!slot) return 0;
  *spun = true;
  const absl::Time until = absl::Now() + base::kSpinLimit;
  for (;;) {
    int n = ::epoll_wait(epfd_.Get(), events, max, 0);
    if (n != 0) {
      // An epoll error counts as a miss and is returned as 0, so Run goes on to its blocking wait.
      spinCredit_.Report(n > 0);
      return std::max(n, 0);
    }
    const absl::Time now = absl::Now();
    // A timer due ends the spin as an event would.
    if (!heap_.empty() && heap_[0]->when_ <= now) return 0;
    if (now >= until) {
      spinCredit_.Report(false);
      return 0;
    }
    base::SpinPause();
  }
}

void EventLoop::runTimers() {
  if (heap_.empty()) return;
  // Read once for the pass, so a callback that re-arms its timer for later than this moment cannot
  // keep the pass going.
  const absl::Time now = absl::Now();
  while (!heap_.empty() && heap_[0]->when_ <= now) {
    Timer* t = heap_[0];
    Cancel(t);
    wakeups_.fetch_add(1, std::memory_order_relaxed);
    // The callback may free the timer's owner: nothing of it is used afterwards.
    std::function<void()> fire = t->fire_;
    fire();
  }
}

void EventLoop::runTasks() {
  // Drained before the batch is taken: a post after the take writes a wake-up of its own,
  // which this read can then no longer swallow.
  uint64_t drained;
  (void)!::read(wakeFd_.Get(), &drained, sizeof drained);
  std::vector<std::function<void()>> batch;
  {
    // Taking the batch and clearing the flag under one lock means a concurrent post either joins
    // this batch or writes a new wake-up.
    absl::MutexLock lock(&mu_);
    batch.swap(tasks_);
    wakePending_ = false;
  }
  wakeups_.fetch_add(1, std::memory_order_relaxed);
  for (auto& task : batch) task();
}

void EventLoop::Run() {
  thread_.store(std::this_thread::get_id());
  currentLoop = this;
  epoll_event events[kMaxEvents];
  int64_t busy = 0, spinning = 0;
  int64_t woke = monotonicNanos();
  bool worked = false;
  while (!quit_.load(std::memory_order_relaxed)) {
    int n = 0;
    if (worked && spin_.load(std::memory_order_relaxed)) {
      const int64_t from = monotonicNanos();
      bool spun = false;
      n = spinFor(events, kMaxEvents, &spun);
      if (spun) {
        // Time spent spinning is time without work.
        busy += from - woke;
        busyNs_.store(busy, std::memory_order_relaxed);
        woke = monotonicNanos();
        spinning += woke - from;
        spinNs_.store(spinning, std::memory_order_relaxed);
      }
    }
    if (n == 0) {
      const int timeout = pollTimeoutMs();
      // After a spin, woke stands at the spin's end, so spinning is not counted as work here.
      busy += monotonicNanos() - woke;
      busyNs_.store(busy, std::memory_order_relaxed);
      n = ::epoll_wait(epfd_.Get(), events, kMaxEvents, timeout);
      woke = monotonicNanos();
    }
    worked = n > 0;
    if (n < 0 && errno != EINTR) TLOG("[loop] poll error: {}", std::strerror(errno));
    bool tasks = false;
    for (int i = 0; i < n; ++i) {
      Watcher* w = static_cast<Watcher*>(events[i].data.ptr);
      if (w == nullptr) {
        tasks = true;
        continue;
      }
      w->OnEvents(events[i].events);
    }
    // Destroyed before tasks run: a task never sees a watcher its round let go of.
    buryDead();
    if (tasks) runTasks();
    runTimers();
    buryDead();
  }
  // Whatever was posted before Quit still runs.
  runTasks();
  buryDead();
  currentLoop = nullptr;
}

LoopSet::LoopSet(int n) {
  // With no loop at all, Next would divide by zero.
  n = std::max(1, n);
  for (int i = 0; i < n; ++i) loops_.push_back(std::make_unique<EventLoop>());
  for (int i = 0; i < n; ++i) threads_.emplace_back([l = loops_[i].get()] { l->Run(); });
}

LoopSet::~LoopSet() { Stop(); }

void LoopSet::Stop() {
  if (stopped_) return;
  stopped_ = true;
  // Every loop is told to quit before the first join, so they wind down side by side. A loop's
  // thread cannot join itself, so Stop has to come from outside the set.
  for (auto& l : loops_) l->Quit();
  for (auto& t : threads_) t.join();
}

EventLoop& LoopSet::Next() {
  return *loops_[next_.fetch_add(1, std::memory_order_relaxed) % loops_.size()];
}

int LoopSet::DefaultCount() {
  cpu_set_t set;
  int cpus = 1;
  if (::sched_getaffinity(0, sizeof set, &set) == 0) cpus = CPU_COUNT(&set);
  return std::clamp(cpus, 1, kMaxDefault);
}

}  // namespace trevik::protocol
