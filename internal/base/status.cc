/*
 * Builds statuses whose text puts the context before the cause, with a code callers can branch on.
 */
#include "internal/base/status.h"

#include <cstring>

#include "absl/strings/str_cat.h"

namespace trevik::base {

absl::Status Wrap(const absl::Status& cause, std::string_view context) {
  if (cause.ok()) return cause;
  std::string msg(context);
  msg.append(": ");
  msg.append(cause.message().data(), cause.message().size());
  return absl::Status(cause.code(), msg);
}

absl::Status ErrnoStatus(int err, std::string_view context) {
  char buf[256];
  // GNU strerror_r may return a string outside buf, so only the returned pointer is used.
  const char* text = strerror_r(err, buf, sizeof buf);
  std::string msg = context.empty() ? std::string(text) : std::string(context) + ": " + text;
  return absl::Status(absl::ErrnoToStatusCode(err), msg);
}

}  // namespace trevik::base
