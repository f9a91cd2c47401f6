// What bounds a wait on a peer: a deadline and a stop token, passed down by value. Copies are
// cheap and independent; a Context is immutable, so any thread may read it.
//
//   auto ctx = base::Context::WithTimeout(absl::Seconds(5), stop);
//   auto inner = ctx.Within(absl::Seconds(1));  // the earlier deadline, the same token
//   if (absl::Status s = ctx.Err(); !s.ok()) return s;
#pragma once

#include <stop_token>

#include "absl/status/status.h"
#include "absl/time/time.h"

namespace trevik::base {

class Context {
 public:
  // No deadline and a token that is never stopped.
  Context() = default;
  static Context Background() { return Context(); }
  static Context WithTimeout(absl::Duration timeout, std::stop_token token = {});
  static Context WithDeadline(absl::Time deadline, std::stop_token token = {});

  // A context ending at the earlier of this deadline and now + `timeout`, with the same token.
  // (A member cannot share the name WithTimeout with the static one: calls would be ambiguous.)
  Context Within(absl::Duration timeout) const;

  absl::Time deadline() const { return deadline_; }
  // Time left before the deadline; zero once it has passed, InfiniteDuration without one.
  absl::Duration Remaining() const;
  bool Expired() const;
  bool StopRequested() const { return token_.stop_requested(); }
  // Expired or stopped.
  bool Done() const { return StopRequested() || Expired(); }
  const std::stop_token& stop_token() const { return token_; }
  // OK while neither; Cancelled("cancelled") once stop is requested (checked first), else
  // DeadlineExceeded("deadline exceeded") once the deadline has passed.
  absl::Status Err() const;

 private:
  Context(absl::Time deadline, std::stop_token token)
      : deadline_(deadline), token_(std::move(token)) {}

  absl::Time deadline_ = absl::InfiniteFuture();
  std::stop_token token_;
};

}  // namespace trevik::base
