// Configuration re-reads asked for by signals, run one at a time on a thread of their own.
//
// A storm of SIGHUPs must not keep a service busy re-reading, nor keep its requests waiting
// behind the re-reads: requests that arrive while one runs or is already waiting merge into
// that waiting one, so any number of them costs at most one more re-read, and a caller that
// needs a read of its own (a handler that has just written files) goes ahead of the waiting
// re-read, so it waits for at most the one that runs.
//
// Thread-safety: every method may be called from any thread; `reload` and the functions given
// to RunAhead never run at the same time as each other.
#pragma once

#include <cstdint>
#include <functional>
#include <thread>

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"

namespace trevik::base {

class Reloads {
 public:
  explicit Reloads(std::function<void()> reload);
  // Stop(): a re-read that runs is waited for, one only asked for is dropped.
  ~Reloads();
  Reloads(const Reloads&) = delete;
  Reloads& operator=(const Reloads&) = delete;

  // Asks for a re-read and returns at once. It starts once the one that runs (if any) and the
  // callers of RunAhead waiting then are done; while it waits, further requests merge into it.
  void Request();
  // Runs `read` on the calling thread with no re-read beside it, ahead of a waiting one: waits
  // at most for the re-read that runs now (and for other RunAhead callers).
  void RunAhead(const std::function<void()>& read);
  // Re-reads finished so far.
  int64_t Completed() const;
  // RunAhead callers waiting for their turn now.
  int WaitingAhead() const;
  // Ends the thread; requests after it are ignored. Called by the destructor.
  void Stop();

 private:
  void loop();

  const std::function<void()> reload_;
  mutable absl::Mutex mu_;
  bool pending_ ABSL_GUARDED_BY(mu_) = false;  // a re-read is asked for and not started
  bool busy_ ABSL_GUARDED_BY(mu_) = false;     // a re-read or a RunAhead read runs
  int ahead_ ABSL_GUARDED_BY(mu_) = 0;         // RunAhead callers waiting for their turn
  bool stopping_ ABSL_GUARDED_BY(mu_) = false;
  int64_t completed_ ABSL_GUARDED_BY(mu_) = 0;
  std::thread worker_;
};

}  // namespace trevik::base
