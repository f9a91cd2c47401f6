// Status helpers shared by every package: wrapping a cause with a short context, the way
// errors read across the system ("load apps: read apps dir: No such file or directory").
#pragma once

#include <cerrno>
#include <string>
#include <string_view>

#include "absl/status/status.h"
#include "absl/status/statusor.h"

namespace trevik::base {

// Returns `cause` with its message prefixed by "context: "; the code is kept, so callers can
// still tell what kind of failure it was. OK stays OK.
absl::Status Wrap(const absl::Status& cause, std::string_view context);

template <typename T>
absl::Status Wrap(const absl::StatusOr<T>& cause, std::string_view context) {
  return Wrap(cause.status(), context);
}

// The message of the system error `err` ("No such file or directory"), as a status.
absl::Status ErrnoStatus(int err, std::string_view context = {});

}  // namespace trevik::base
