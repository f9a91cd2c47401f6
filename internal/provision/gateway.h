// Asking the platform's HTTP gateway (outside this system) to reload its configuration after
// the console changed an app's files: one text command over the control socket of its control
// program, on a fresh connection that is closed again in every case.
//
// Thread-safe: no state is kept; any number of callers may reload at once.
#pragma once

#include <string>
#include <string_view>

#include "absl/status/status.h"
#include "internal/base/context.h"

namespace trevik::provision {

inline constexpr char kDefaultTrevctlSocket[] = "/run/trevctl.sock";

// Connects (within 2 s), sends the 15 bytes "reload trevway\n" in one write, then reads the
// answer until a line feed, the end of the stream, 256 bytes or 2 s after the command went
// out, and judges what arrived: an answer beginning with "error: " fails with the rest after
// those 7 bytes, one beginning with "error:" fails with the whole answer, anything else is
// success. An answer split over several reads is judged whole. Errors read
// "connect to trevctl: ...", "send command: ...", "read response: ..." (no byte arrived) or
// the gateway's own text (FailedPrecondition). A `ctx` ending sooner shortens both limits.
absl::Status ReloadGateway(const base::Context& ctx, const std::string& socketPath);

// The judgement of an answer, exposed for tests.
absl::Status JudgeGatewayAnswer(std::string_view answer);

}  // namespace trevik::provision
