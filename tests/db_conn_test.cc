// One database connection of trevik-db against the harness MariaDB, where the client library's
// own handling of a lost connection meets ours.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <future>
#include <thread>
#include <vector>

#include "cmd/trevik/db/conn.h"
#include "internal/protocol/framing.h"
#include "internal/protocol/loop.h"
#include "tests/db_support.h"

namespace trevik::testing {
namespace {

int openDescriptors() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (readdir(d) != nullptr) n++;
    closedir(d);
  }
  return n;
}

// Whether the server runs the connection's SLEEP statement now.
bool sleeping(const std::string& thread) {
  MySQLSettings m = HarnessMySQL();
  TempDir dir;
  std::string cmd =
      "mariadb --no-defaults -N -uroot --socket='" + m.Socket +
      "' -e \"SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE ID = " + thread +
      " AND INFO LIKE 'SELECT SLEEP%'\" > '" + dir / "out.txt" + "' 2>&1";
  return std::system(cmd.c_str()) == 0 && ReadFile(dir / "out.txt").rfind("1", 0) == 0;
}

// Drives one connection on a loop of its own, waiting here for each outcome.
class Driver : public db::ConnOwner {
 public:
  Driver() : loops_(1) {}
  ~Driver() override {
    if (conn_ != nullptr) onLoop([this] { conn_->Close(); });
    loops_.Stop();
  }
  absl::Status Open(const db::ConnParams& params) {
    std::promise<absl::Status> opened;
    opened_ = &opened;
    loop().Post(
        [&] { conn_ = db::Conn::Open(&loop(), params, absl::Now() + absl::Seconds(20), this); });
    return opened.get_future().get();
  }
  absl::StatusOr<db::QueryResult> Run(const std::string& sql) {
    db::Task task;
    task.SQL = sql;
    task.MaxBytes = protocol::kMaxMessageSize;
    task.Deadline = absl::Now() + absl::Seconds(10);
    std::promise<void> done;
    finished_ = &done;
    onLoop([&] {
      if (!conn_->Run(&task)) {
        task.Result = absl::UnavailableError("closed while idle");
        done.set_value();
      }
    });
    done.get_future().get();
    return task.Result;
  }
  void onLoop(std::function<void()> f) {
    std::promise<void> ran;
    loop().Post([&] {
      f();
      ran.set_value();
    });
    ran.get_future().get();
  }
  db::Conn& conn() { return *conn_; }
  void Opened(db::Conn*, absl::Status s) override { opened_->set_value(s); }
  void Finished(db::Conn*, db::Task*) override { finished_->set_value(); }

 private:
  protocol::EventLoop& loop() { return loops_.at(0); }
  protocol::LoopSet loops_;
  db::Conn* conn_ = nullptr;
  std::promise<absl::Status>* opened_ = nullptr;
  std::promise<void>* finished_ = nullptr;
};

// A name is looked up away from the loop, and every address it has is tried in turn: the
// server listens on 127.0.0.1 only, which "localhost" names after ::1 where IPv6 is set up.
TEST(DBConnTest, ConnectsByNameOrAddressAndSaysWhichNameIsUnknown) {
  AppDatabase app("names");
  struct Case {
    std::string host;
    std::string error;  // the start of the failure's message; empty: opens and runs
  };
  const std::vector<Case> cases = {
      {"127.0.0.1", ""},
      {"localhost", ""},
      {"", ""},  // the library's default, localhost
      {"no-such-host.invalid", "Unknown server host 'no-such-host.invalid'"},
  };
  for (const Case& c : cases) {
    db::ConnParams params{c.host, HarnessMySQL().Port, app.user(), app.password(), app.name()};
    Driver d;
    absl::Status opened = d.Open(params);
    if (!c.error.empty()) {
      EXPECT_EQ(opened.code(), absl::StatusCode::kUnavailable) << c.host << ": " << opened;
      EXPECT_EQ(opened.message().rfind(c.error, 0), 0u) << c.host << ": " << opened;
      continue;
    }
    ASSERT_TRUE(opened.ok()) << c.host << ": " << opened;
    auto r = d.Run("SELECT 1 AS x");
    EXPECT_TRUE(r.ok()) << c.host << ": " << r.status();
  }
}

// The library closes its socket when it finds the connection lost, and the next socket the
// process opens may get that number. Stopping the connection afterwards (as the service does
// when it stops) must not shut that other socket down.
TEST(DBConnTest, AbortAfterALostConnectionLeavesTheNextSocketAlone) {
  AppDatabase app("conn");
  db::ConnParams params{"127.0.0.1", HarnessMySQL().Port, app.user(), app.password(), app.name()};
  Driver d;
  ASSERT_TRUE(d.Open(params).ok());
  ASSERT_TRUE(d.Run("SELECT 1 AS x").ok());

  // Killed on the server while a statement runs: the library reads the loss in the middle of
  // its call and closes its descriptor.
  const int before = openDescriptors();
  auto running = std::async(std::launch::async, [&] { return d.Run("SELECT SLEEP(20) AS s"); });
  const std::string thread = std::to_string(d.conn().serverThread());
  for (int i = 0; i < 500; ++i) {
    if (sleeping(thread)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  MySQLExec("KILL " + thread);
  EXPECT_FALSE(running.get().ok());
  ASSERT_EQ(openDescriptors(), before - 1) << "the library kept its socket open";

  // The freed number is among the lowest free ones, so one of these pairs gets it.
  std::vector<std::array<int, 2>> pairs(32);
  for (auto& p : pairs) ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, p.data()), 0);
  d.onLoop([&] { d.conn().Abort(); });
  for (const auto& p : pairs) {
    char c = 'x';
    EXPECT_EQ(send(p[0], &c, 1, MSG_NOSIGNAL), 1) << "descriptor " << p[0];
    EXPECT_EQ(recv(p[1], &c, 1, MSG_DONTWAIT), 1) << "descriptor " << p[1];
    close(p[0]);
    close(p[1]);
  }
}

}  // namespace
}  // namespace trevik::testing
