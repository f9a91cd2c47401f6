// One database connection of trevik-db against the harness MariaDB, where the client library's
// own handling of a lost connection meets ours.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <vector>

#include "cmd/trevik/db/conn.h"
#include "internal/protocol/framing.h"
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

// The library closes its socket when it finds the connection lost, and the next socket the
// process opens may get that number. Stopping the connection afterwards (as the service does
// from another thread when it stops) must not shut that other socket down.
TEST(DBConnTest, AbortAfterALostConnectionLeavesTheNextSocketAlone) {
  AppDatabase app("conn");
  db::ConnParams params{"127.0.0.1", HarnessMySQL().port, app.user(), app.password(), app.name()};
  auto conn = db::Conn::Open(params, absl::Now() + absl::Seconds(20));
  ASSERT_TRUE(conn.ok()) << conn.status();
  auto run = [&] {
    return (*conn)->Exec("SELECT 1 AS x", {}, db::RowForm::kObjects,
                         absl::Now() + absl::Seconds(10), protocol::kMaxMessageSize);
  };
  ASSERT_TRUE(run().ok());

  MySQLExec("KILL " + std::to_string((*conn)->serverThread()));
  const int before = openDescriptors();
  // The first statement reads the server's kill notice; by the second at the latest the
  // library has found the connection gone and closed its descriptor.
  for (int i = 0; i < 2; ++i) EXPECT_FALSE(run().ok());
  ASSERT_EQ(openDescriptors(), before - 1) << "the library kept its socket open";

  // The freed number is among the lowest free ones, so one of these pairs gets it.
  std::vector<std::array<int, 2>> pairs(32);
  for (auto& p : pairs) ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, p.data()), 0);
  (*conn)->Abort();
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
