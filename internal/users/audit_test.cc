#include "internal/users/audit.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "absl/strings/match.h"
#include "absl/time/civil_time.h"
#include "internal/base/time_format.h"
#include "tests/support/support.h"

namespace trevik::users {
namespace {

using namespace std::chrono_literals;
using testing::LogCapture;
using testing::StandIn;
using testing::TempDir;

const absl::Time kAt =
    absl::FromCivil(absl::CivilSecond(2026, 3, 1, 12, 30, 5), absl::UTCTimeZone());

TEST(AuditLogger, SendsEachKindOfRecord) {
  TempDir dir;
  StandIn logs(dir / "logs.sock");
  auto pool = protocol::NewPool(logs.socketPath(), 2);
  base::FakeClock clock(kAt);
  AuditLogger audit(pool, "admin", clock);

  audit.LogLogin(true, "alice", "10.0.0.1", "curl/8", "");
  audit.LogLogin(false, "", "10.0.0.2", "ua", "rate_limited");
  audit.LogLogout("alice", "10.0.0.1");
  audit.LogAction("alice", "scan_db", "shop", protocol::Json{{"ip", "10.0.0.1"}, {"tables", 3}});
  audit.LogAction("alice", "delete_server", "srv1");
  audit.Log("custom", "bob", protocol::Json{{"username", "spoofed"}, {"k", "v"}});

  auto got = logs.WaitFor("log_event", 6, 10s);
  ASSERT_EQ(got.size(), 6u);
  // Records may arrive in any order: index them by event type and username.
  auto find = [&](const std::string& type, const std::string& user) -> const protocol::Json* {
    for (const auto& r : got) {
      if (r.Params["event_type"] == type && r.Params["data"]["username"] == user) {
        return &r.Params;
      }
    }
    return nullptr;
  };
  const std::string stamp =
      base::FormatRFC3339(kAt, absl::LocalTimeZone());  // local time, whole seconds

  const protocol::Json* ok = find("audit_login_success", "alice");
  ASSERT_NE(ok, nullptr);
  EXPECT_EQ((*ok)["app_id"], "admin");
  EXPECT_EQ((*ok)["data"], (protocol::Json{{"username", "alice"},
                                           {"event", "login_success"},
                                           {"timestamp", stamp},
                                           {"ip", "10.0.0.1"},
                                           {"user_agent", "curl/8"}}));

  const protocol::Json* failed = find("audit_login_failed", "");
  ASSERT_NE(failed, nullptr);
  EXPECT_EQ((*failed)["data"]["reason"], "rate_limited");

  const protocol::Json* out = find("audit_logout", "alice");
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(
      (*out)["data"],
      (protocol::Json{
          {"username", "alice"}, {"event", "logout"}, {"timestamp", stamp}, {"ip", "10.0.0.1"}}));

  int actions = 0;
  for (const auto& r : got) {
    if (r.Params["event_type"] != "audit_action_performed") continue;
    actions++;
    const auto& d = r.Params["data"];
    EXPECT_EQ(d["event"], "action_performed");
    if (d["action"] == "scan_db") {
      EXPECT_EQ(d["app_id"], "shop");
      EXPECT_EQ(d["details"]["tables"], 3.0);
    } else {
      EXPECT_EQ(d["action"], "delete_server");
      EXPECT_TRUE(d.contains("details"));
      EXPECT_TRUE(d["details"].is_null());
    }
  }
  EXPECT_EQ(actions, 2);

  const protocol::Json* custom = find("audit_custom", "bob");
  ASSERT_NE(custom, nullptr) << "the username argument replaces one in the data";
  EXPECT_EQ((*custom)["data"]["k"], "v");
  EXPECT_EQ(audit.dropped(), 0u);
}

TEST(AuditLogger, WithoutPoolDoesNothing) {
  AuditLogger audit(nullptr, "admin");
  for (int i = 0; i < 1000; i++) audit.LogLogin(true, "a", "ip", "ua", "");
  EXPECT_EQ(audit.dropped(), 0u);
}

TEST(AuditLogger, AbsentServiceLosesRecordsQuietly) {
  TempDir dir;
  auto pool = protocol::NewPool(dir / "nobody-listens.sock", 2);
  LogCapture logs;
  {
    AuditLogger audit(pool, "admin");
    audit.LogLogout("alice", "1.2.3.4");
    audit.Stop(absl::Seconds(10));
  }
  EXPECT_FALSE(logs.Has("audit")) << logs.Text();
}

// A logs service that accepts connections and never answers: every send hangs for its full
// time limit. A flood of records must then be dropped, counted and reported once, instead of
// piling up threads or memory.
int hangingListener(const std::string& path) {
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", path.c_str());
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      listen(fd, 64) != 0) {
    ADD_FAILURE() << "listen on " << path;
  }
  return fd;
}

size_t warnings(const LogCapture& logs) {
  size_t n = 0;
  for (const auto& line : logs.Lines()) n += absl::StrContains(line, "audit queue full");
  return n;
}

// A logs service that accepts connections and never answers: every send hangs for its full
// time limit. A flood of records must then be dropped, counted and reported once per burst,
// instead of piling up threads or memory.
TEST(AuditLogger, HangingServiceDropsWithOneWarningPerBurst) {
  TempDir dir;
  const std::string path = dir / "hang.sock";
  int listener = hangingListener(path);

  auto pool = protocol::NewPool(path, 2);
  LogCapture logs;
  base::FakeClock clock(kAt);
  AuditLogger audit(pool, "admin", clock, {.Workers = 2, .MaxQueued = 4});
  for (int i = 0; i < 500; i++) audit.LogLogin(false, "u", "ip", "ua", "wrong_password");
  // At most two records are being sent (hanging) and four wait; nothing else fits.
  EXPECT_GE(audit.dropped(), 494u);
  EXPECT_EQ(warnings(logs), 1u) << logs.Text();

  // The service goes away: the hanging sends fail, the queue drains and records are taken
  // again, which ends the burst.
  close(listener);
  unlink(path.c_str());
  for (auto until = std::chrono::steady_clock::now() + 20s;
       audit.queued() > 0 && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_EQ(audit.queued(), 0u) << "the queue never drained";
  const size_t before = audit.dropped();
  audit.LogLogout("u", "ip");
  EXPECT_EQ(audit.dropped(), before);
  EXPECT_EQ(warnings(logs), 1u);

  // A second flood against a hanging service is a second burst with its own warning.
  listener = hangingListener(path);
  for (int i = 0; i < 500; i++) audit.LogLogout("u", "ip");
  EXPECT_EQ(warnings(logs), 2u) << logs.Text();
  // Stopping cuts the hanging sends short instead of waiting out their 5 s limit.
  EXPECT_TRUE(audit.Stop(absl::Seconds(3)));
  close(listener);
}

}  // namespace
}  // namespace trevik::users
