// Status helpers shared by every package: wrapping a cause with a short context, the way
// errors read across the system ("load apps: read apps dir: No such file or directory").
#pragma once

#include <fmt/format.h>

#include <cerrno>
#include <string>
#include <string_view>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/strings/string_view.h"

// Debian builds Abseil with its own string_view type (absl::string_view is not
// std::string_view here): these bridge the two.
template <>
struct fmt::formatter<absl::string_view> : fmt::formatter<std::string_view> {
  auto format(absl::string_view s, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(std::string_view(s.data(), s.size()), ctx);
  }
};

namespace trevik::base {

inline std::string_view SV(absl::string_view s) { return {s.data(), s.size()}; }
inline absl::string_view ASV(std::string_view s) { return {s.data(), s.size()}; }
// The status's message as a std::string.
inline std::string Message(const absl::Status& s) { return std::string(s.message()); }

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
