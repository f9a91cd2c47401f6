// A bounded home for background work: a fixed set of worker threads started once, a queue of
// at most `max_queued` tasks (ready ones and timers together) and a counter of what was turned
// away. Nothing else in a service starts threads for tasks, so the number of threads and the
// memory held by waiting work stay bounded whatever the load.
//
// Timers (SubmitAt) sit on one heap that the idle workers watch with a deadline: no thread
// sleeps per timer. A task receives a stop token that is requested at Stop; long tasks should
// watch it (or pass it down in a base::Context).
//
// Thread-safety: every method may be called from any thread, tasks included, except Stop and
// the destructor, which must not be called from one of the group's own tasks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/time.h"

namespace trevik::base {

class TaskGroup {
 public:
  using Task = std::function<void(std::stop_token)>;

  // `workers` threads (at least one) named after `name` in the thread list.
  TaskGroup(std::string name, int workers, size_t max_queued);
  // Stop(absl::Seconds(10)).
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Queues `task` to run as soon as a worker is free. False (and counted in dropped()) when
  // the queue is full or the group is stopping.
  bool TrySubmit(Task task);
  // Runs `task` on a worker once `when` has passed, in the order of `when` (then of
  // submission). Counted against the same bound as TrySubmit.
  bool SubmitAt(absl::Time when, Task task);

  // Refuses new work, drops what is still queued (counted in dropped()), requests stop on the
  // running tasks' tokens and waits up to `grace` for them. True if every task has finished
  // and the workers are gone. A task that ignores its token keeps its worker: the worker is
  // left to finish on its own, holding only the group's shared state.
  bool Stop(absl::Duration grace);

  int64_t dropped() const;
  size_t queued() const;
  int running() const;

 private:
  struct State;
  static void work(const std::shared_ptr<State>& state);

  // Shared with the workers, so a worker stuck in a task past the destructor stays valid.
  const std::shared_ptr<State> state_;
  absl::Mutex joinMu_;  // serialises concurrent Stop calls over workers_
  std::vector<std::thread> workers_ ABSL_GUARDED_BY(joinMu_);
};

}  // namespace trevik::base
