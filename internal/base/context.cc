/*
 * Fixes a timeout as an absolute deadline when the context is made, so handing the context down
 * does not restart the wait.
 */
#include "internal/base/context.h"

#include <algorithm>

namespace trevik::base {

Context Context::WithTimeout(absl::Duration timeout, std::stop_token token) {
  return Context(absl::Now() + timeout, std::move(token));
}

Context Context::WithDeadline(absl::Time deadline, std::stop_token token) {
  return Context(deadline, std::move(token));
}

Context Context::Within(absl::Duration timeout) const {
  // With 2 s left, Within(5 s) keeps the outer deadline, so an inner wait cannot extend its
  // caller's.
  return Context(std::min(deadline_, absl::Now() + timeout), token_);
}

absl::Duration Context::Remaining() const {
  if (deadline_ == absl::InfiniteFuture()) return absl::InfiniteDuration();
  return std::max(deadline_ - absl::Now(), absl::ZeroDuration());
}

bool Context::Expired() const {
  // The exact instant of the deadline counts as expired, in line with a Remaining() of zero.
  return deadline_ != absl::InfiniteFuture() && absl::Now() >= deadline_;
}

absl::Status Context::Err() const {
  if (StopRequested()) return absl::CancelledError("cancelled");
  if (Expired()) return absl::DeadlineExceededError("deadline exceeded");
  return absl::OkStatus();
}

}  // namespace trevik::base
