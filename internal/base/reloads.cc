#include "internal/base/reloads.h"

#include <utility>

namespace trevik::base {

Reloads::Reloads(std::function<void()> reload) : reload_(std::move(reload)) {
  worker_ = std::thread([this] { loop(); });
}

Reloads::~Reloads() { Stop(); }

void Reloads::Stop() {
  {
    absl::MutexLock lock(&mu_);
    stopping_ = true;
  }
  if (worker_.joinable()) worker_.join();
}

void Reloads::Request() {
  absl::MutexLock lock(&mu_);
  if (!stopping_) pending_ = true;
}

void Reloads::RunAhead(const std::function<void()>& read) {
  {
    absl::MutexLock lock(&mu_);
    ++ahead_;
    // Await evaluates the condition with mu_ held, which the analysis cannot see through.
    auto free = [this]() ABSL_NO_THREAD_SAFETY_ANALYSIS { return !busy_; };
    mu_.Await(absl::Condition(&free));
    --ahead_;
    busy_ = true;
  }
  read();
  absl::MutexLock lock(&mu_);
  busy_ = false;
}

int64_t Reloads::Completed() const {
  absl::MutexLock lock(&mu_);
  return completed_;
}

int Reloads::WaitingAhead() const {
  absl::MutexLock lock(&mu_);
  return ahead_;
}

void Reloads::loop() {
  // A re-read starts only when nothing runs and no RunAhead caller waits for its turn.
  auto ready = [this]() ABSL_NO_THREAD_SAFETY_ANALYSIS {
    return stopping_ || (pending_ && !busy_ && ahead_ == 0);
  };
  for (;;) {
    {
      absl::MutexLock lock(&mu_);
      mu_.Await(absl::Condition(&ready));
      if (stopping_) return;
      pending_ = false;
      busy_ = true;
    }
    reload_();
    absl::MutexLock lock(&mu_);
    busy_ = false;
    ++completed_;
  }
}

}  // namespace trevik::base
