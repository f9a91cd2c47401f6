#include "internal/provision/gateway.h"

#include <gtest/gtest.h>

#include "tests/stand-ins/gateway_standin.h"
#include "tests/support/support.h"

namespace trevik::provision {
namespace {

using testing::GatewayStandIn;
using namespace std::chrono_literals;

struct AnswerCase {
  std::string name;
  std::vector<std::string> parts;
  std::string wantError;  // "" = success
};

TEST(ReloadGateway, JudgesTheAnswer) {
  testing::TempDir dir;
  GatewayStandIn gateway(dir / "trevctl.sock");
  // 7 + 293 = 300 bytes, 44 more than are read.
  const std::string longError = "error: " + std::string(293, 'a');
  const std::vector<AnswerCase> cases = {
      {"ok", {"ok\n"}, ""},
      {"any other text", {"reloaded, 3 apps\n"}, ""},
      {"error with blank", {"error: invalid config\n"}, "invalid config\n"},
      {"error without blank", {"error:x"}, "error:x"},
      {"split error", {"err", "or: bro", "ken\n"}, "broken\n"},
      {"split success", {"o", "k\n"}, ""},
      {"error after the line", {"ok\n", "error: late\n"}, ""},
      // Only the first 256 bytes count: 7 of the prefix and 249 of the text.
      {"long error", {longError}, std::string(249, 'a')},
      {"error beyond 256 bytes", {std::string(256, 'x') + "error: no"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    gateway.Set({.Parts = c.parts});
    absl::Status s = ReloadGateway(base::Context::Background(), gateway.socketPath());
    if (c.wantError.empty()) {
      EXPECT_TRUE(s.ok()) << s;
    } else {
      EXPECT_FALSE(s.ok());
      EXPECT_EQ(s.message(), c.wantError);
    }
  }
  ASSERT_TRUE(gateway.WaitFor(cases.size(), 10s));
  for (const auto& cmd : gateway.Received()) EXPECT_EQ(cmd, "reload trevway\n");
}

// The stream ends before a single byte arrives, which is an error; had some bytes come first, they
// would have been judged as the answer.
TEST(ReloadGateway, PeerClosingWithoutAnswerIsAReadError) {
  testing::TempDir dir;
  GatewayStandIn gateway(dir / "trevctl.sock", {.Parts = {}});
  absl::Status s = ReloadGateway(base::Context::Background(), gateway.socketPath());
  EXPECT_EQ(s.message(), "read response: EOF");
}

TEST(ReloadGateway, SilentPeerRunsIntoTheReadLimit) {
  testing::TempDir dir;
  GatewayStandIn gateway(dir / "trevctl.sock", {.Parts = {}, .Silent = true});
  absl::Status s = ReloadGateway(base::Context::Background(), gateway.socketPath());
  // The outer "read response" comes from ReloadGateway, the inner "read" from the time-out in
  // readAnswer.
  EXPECT_EQ(s.message(), "read response: read: i/o timeout");
  EXPECT_EQ(s.code(), absl::StatusCode::kDeadlineExceeded);
  // A shorter context shortens the wait; one already stopped never connects.
  std::stop_source stop;
  stop.request_stop();
  // The context still has a second to run, so it is the stop and not the time that ends this call.
  EXPECT_EQ(ReloadGateway(base::Context::WithTimeout(absl::Seconds(1), stop.get_token()),
                          gateway.socketPath())
                .message(),
            "connect to trevctl: cancelled");
  s = ReloadGateway(base::Context::WithTimeout(absl::Milliseconds(200)), gateway.socketPath());
  EXPECT_EQ(s.message(), "read response: read: i/o timeout");
  // Three calls but two commands: the stopped one returned before opening a socket.
  ASSERT_TRUE(gateway.WaitFor(2, 10s));
  EXPECT_EQ(gateway.Received(), (std::vector<std::string>{"reload trevway\n", "reload trevway\n"}));
}

TEST(ReloadGateway, NoSocketIsAConnectError) {
  testing::TempDir dir;
  absl::Status s = ReloadGateway(base::Context::Background(), dir / "absent.sock");
  // The text shows both layers: ReloadGateway names the step, dial adds the path, and the system's
  // text for ENOENT follows.
  EXPECT_EQ(s.message(),
            "connect to trevctl: dial " + (dir / "absent.sock") + ": No such file or directory");
}

}  // namespace
}  // namespace trevik::provision
