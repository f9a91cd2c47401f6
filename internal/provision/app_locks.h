// One turn at a time per app: two scans of the same app (a double click) run one after the
// other instead of interleaving their writes, while scans of other apps go on unhindered.
//
// No mutex is held while a turn lasts: a turn is a mark in a map, and waiting for one releases
// the map's mutex (absl::Mutex::Await). Thread-safe.
#pragma once

#include <map>
#include <string>

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/time.h"

namespace trevik::provision {

class AppLocks {
 public:
  // The turn of one app, given back when the object goes.
  class Turn {
   public:
    Turn(Turn&& other) noexcept : locks_(other.locks_), app_(std::move(other.app_)) {
      other.locks_ = nullptr;
    }
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;
    Turn& operator=(Turn&&) = delete;
    ~Turn() {
      if (locks_ != nullptr) locks_->release(app_);
    }
    // False when the wait ran out before the turn came.
    bool held() const { return locks_ != nullptr; }

   private:
    friend class AppLocks;
    Turn(AppLocks* locks, std::string app) : locks_(locks), app_(std::move(app)) {}
    AppLocks* locks_;
    std::string app_;
  };

  // Waits until `deadline` for the app's turn.
  Turn Acquire(const std::string& app, absl::Time deadline) {
    absl::MutexLock lock(&mu_);
    Slot& slot = slots_[app];
    ++slot.wanted;
    auto free = [&slot]() { return !slot.busy; };
    const bool got = mu_.AwaitWithDeadline(absl::Condition(&free), deadline);
    if (!got) {
      if (--slot.wanted == 0) slots_.erase(app);
      return Turn(nullptr, app);
    }
    slot.busy = true;
    return Turn(this, app);
  }

  // Callers holding or waiting for the app's turn (for tests).
  int Wanted(const std::string& app) {
    absl::MutexLock lock(&mu_);
    auto it = slots_.find(app);
    return it == slots_.end() ? 0 : it->second.wanted;
  }

 private:
  struct Slot {
    bool busy = false;
    int wanted = 0;  // holder and waiters; the slot goes when it drops to zero
  };

  void release(const std::string& app) {
    absl::MutexLock lock(&mu_);
    auto it = slots_.find(app);
    if (it == slots_.end()) return;
    it->second.busy = false;
    if (--it->second.wanted == 0) slots_.erase(it);
  }

  absl::Mutex mu_;
  // std::map: a Slot stays where it is while others are added, so a waiter's reference holds.
  std::map<std::string, Slot> slots_ ABSL_GUARDED_BY(mu_);
};

}  // namespace trevik::provision
