// trevik-infra-add-server as a real process: it stores what the console's new-server form
// would store, and a taken name or bad options store nothing.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>

#include "internal/infra/store.h"
#include "tests/support/support.h"

namespace trevik::testing {
namespace {

using ::testing::HasSubstr;

// One database file ties the steps together: a first run adds a server, seven refused runs follow,
// and the store is then opened directly to see what is left. The order matters, since the
// taken-name case needs the row from the first run.
TEST(InfraAddServerTest, StoresTheServerOrRefuses) {
  TempDir dir;
  const std::string db = dir / "infra.db";
  // `args` is a copy, so the prepended option never reaches the caller's list. Output is read only
  // after the wait.
  auto run = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"-infra-db", db});
    Process p(TREVIK_INFRA_ADD_SERVER_BIN, args);
    const int status = p.Wait(std::chrono::seconds(20));
    return std::pair<int, std::string>(status, p.Output());
  };

  auto [status, out] = run({"-name", "demo", "-host", "127.0.0.1", "-ssh-port", "2222", "-ssh-user",
                            "deploy", "-ssh-key-file", "/keys/demo", "-incus", "true"});
  ASSERT_EQ(status, 0) << out;
  EXPECT_THAT(out, HasSubstr("added server demo (id 1)"));

  struct Bad {
    std::vector<std::string> args;
    // 1 when the insert itself fails, 2 when the options are refused. Ports 0 and 65536 sit just
    // outside 1 to 65535, and "22a" would pass as 22 if parsing stopped at the first non-digit.
    int status;
    std::string says;
  } bad[] = {
      {{"-name", "demo", "-host", "10.0.0.2"}, 1, "insert server: "},  // the name is taken
      {{"-name", "", "-host", "h"}, 2, "-name and -host are required"},
      {{"-name", "x", "-host", ""}, 2, "-name and -host are required"},
      {{"-name", "x", "-host", "h", "-ssh-port", "0"}, 2, "-ssh-port takes a number"},
      {{"-name", "x", "-host", "h", "-ssh-port", "65536"}, 2, "-ssh-port takes a number"},
      {{"-name", "x", "-host", "h", "-ssh-port", "22a"}, 2, "-ssh-port takes a number"},
      {{"-name", "x", "-host", "h", "-nginx", "yes"}, 2, "-nginx takes true or false"},
  };
  for (const Bad& b : bad) {
    auto [st, text] = run(b.args);
    EXPECT_EQ(st, b.status) << text;
    EXPECT_THAT(text, HasSubstr(b.says));
  }

  auto store = infra::Store::Open(db);
  ASSERT_TRUE(store.ok()) << store.status();
  auto servers = (*store)->ListServers();
  ASSERT_TRUE(servers.ok()) << servers.status();
  // A single row settles all seven refusals at once.
  ASSERT_EQ(servers->size(), 1u);
  const infra::Server& s = servers->front();
  EXPECT_EQ(s.Name, "demo");
  EXPECT_EQ(s.Host, "127.0.0.1");
  EXPECT_EQ(s.SSHPort, 2222);
  EXPECT_EQ(s.SSHUser, "deploy");
  EXPECT_EQ(s.SSHKeyFile, "/keys/demo");
  EXPECT_TRUE(s.HasIncus);
  // `-nginx` was left out of the first run.
  EXPECT_FALSE(s.HasNginx);
  EXPECT_EQ(s.Status, "unknown");
}

}  // namespace
}  // namespace trevik::testing
