#include "internal/base/task_group.h"

#include <pthread.h>

#include <algorithm>
#include <deque>
#include <exception>
#include <system_error>

#include "internal/base/log.h"

namespace trevik::base {

struct TaskGroup::State {
  struct Timer {
    absl::Time when;
    uint64_t seq;
    Task task;
  };
  // Heap order: the earliest timer (then the first submitted) on top.
  static bool later(const Timer& a, const Timer& b) {
    return a.when != b.when ? a.when > b.when : a.seq > b.seq;
  }

  State(std::string n, size_t max) : name(std::move(n)), maxQueued(max) {}

  bool submit(absl::Time when, Task task, bool timer) {
    absl::MutexLock lock(&mu);
    if (stopping || ready.size() + timers.size() >= maxQueued) {
      ++dropped;
      return false;
    }
    if (timer) {
      timers.push_back(Timer{when, nextSeq++, std::move(task)});
      std::push_heap(timers.begin(), timers.end(), later);
    } else {
      ready.push_back(std::move(task));
    }
    // One waiting worker is enough: it takes the task or re-arms its wait on the new earliest
    // timer; busy workers look at the queue before they wait again.
    work.Signal();
    return true;
  }

  const std::string name;
  const size_t maxQueued;
  std::stop_source stop;

  mutable absl::Mutex mu;
  absl::CondVar work;  // a task is ready, a timer moved earlier, or stopping
  absl::CondVar idle;  // a task or a worker has finished while stopping
  std::deque<Task> ready ABSL_GUARDED_BY(mu);
  std::vector<Timer> timers ABSL_GUARDED_BY(mu);  // a heap ordered by `later`
  uint64_t nextSeq ABSL_GUARDED_BY(mu) = 0;
  bool stopping ABSL_GUARDED_BY(mu) = false;
  int running ABSL_GUARDED_BY(mu) = 0;
  int liveWorkers ABSL_GUARDED_BY(mu) = 0;
  int64_t dropped ABSL_GUARDED_BY(mu) = 0;
};

TaskGroup::TaskGroup(std::string name, int workers, size_t max_queued)
    : state_(std::make_shared<State>(std::move(name), max_queued)) {
  absl::MutexLock join(&joinMu_);
  for (int i = 0; i < std::max(workers, 1); ++i) {
    {
      absl::MutexLock lock(&state_->mu);
      ++state_->liveWorkers;
    }
    try {
      workers_.emplace_back([s = state_] { work(s); });
    } catch (const std::system_error& e) {
      // The system refused a thread: run with the workers we have rather than abort.
      absl::MutexLock lock(&state_->mu);
      --state_->liveWorkers;
      TLOG_WARN("[base] task group {}: started {} of {} workers: {}", state_->name, i, workers,
                e.what());
      break;
    }
    // Thread names are at most 15 characters; they show in top and /proc.
    pthread_setname_np(workers_.back().native_handle(), state_->name.substr(0, 15).c_str());
  }
}

TaskGroup::~TaskGroup() {
  if (!Stop(absl::Seconds(10))) {
    TLOG_WARN("[base] task group {}: {} tasks still running after 10s, left behind", state_->name,
              running());
  }
  absl::MutexLock join(&joinMu_);
  for (auto& t : workers_) t.detach();  // only those stuck in a task are left
}

void TaskGroup::work(const std::shared_ptr<State>& s) {
  const std::stop_token token = s->stop.get_token();
  s->mu.Lock();
  while (!s->stopping) {
    const absl::Time now = absl::Now();
    while (!s->timers.empty() && s->timers.front().when <= now) {
      std::pop_heap(s->timers.begin(), s->timers.end(), State::later);
      s->ready.push_back(std::move(s->timers.back().task));
      s->timers.pop_back();
    }
    if (s->ready.empty()) {
      if (s->timers.empty()) {
        s->work.Wait(&s->mu);
      } else {
        s->work.WaitWithDeadline(&s->mu, s->timers.front().when);
      }
      continue;
    }
    Task task = std::move(s->ready.front());
    s->ready.pop_front();
    if (!s->ready.empty()) s->work.Signal();  // several timers may have come due at once
    ++s->running;
    s->mu.Unlock();
    try {
      task(token);
    } catch (const std::exception& e) {
      TLOG_WARN("[base] task group {}: task failed: {}", s->name, e.what());
    } catch (...) {
      TLOG_WARN("[base] task group {}: task failed", s->name);
    }
    task = nullptr;  // release what the task captured before taking the lock
    s->mu.Lock();
    --s->running;
  }
  --s->liveWorkers;
  s->idle.SignalAll();
  s->mu.Unlock();
}

bool TaskGroup::TrySubmit(Task task) {
  return state_->submit(absl::InfinitePast(), std::move(task), false);
}

bool TaskGroup::SubmitAt(absl::Time when, Task task) {
  return state_->submit(when, std::move(task), true);
}

bool TaskGroup::Stop(absl::Duration grace) {
  const absl::Time deadline = absl::Now() + grace;
  std::deque<Task> ready;
  std::vector<State::Timer> timers;
  {
    absl::MutexLock lock(&state_->mu);
    state_->stopping = true;
    state_->dropped += static_cast<int64_t>(state_->ready.size() + state_->timers.size());
    ready.swap(state_->ready);
    timers.swap(state_->timers);
    state_->work.SignalAll();
  }
  ready.clear();  // outside the lock: what they captured may take locks of its own
  timers.clear();
  state_->stop.request_stop();

  bool finished;
  {
    absl::MutexLock lock(&state_->mu);
    while (state_->liveWorkers > 0) {
      if (state_->idle.WaitWithDeadline(&state_->mu, deadline)) break;
    }
    finished = state_->liveWorkers == 0;
  }
  if (finished) {
    absl::MutexLock join(&joinMu_);
    for (auto& t : workers_) t.join();  // each has left its loop; joining is immediate
    workers_.clear();
  }
  return finished;
}

int64_t TaskGroup::dropped() const {
  absl::MutexLock lock(&state_->mu);
  return state_->dropped;
}

size_t TaskGroup::queued() const {
  absl::MutexLock lock(&state_->mu);
  return state_->ready.size() + state_->timers.size();
}

int TaskGroup::running() const {
  absl::MutexLock lock(&state_->mu);
  return state_->running;
}

}  // namespace trevik::base
