#include "internal/infra/ssh.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <random>
#include <thread>

#include "absl/strings/str_cat.h"
#include "tests/support/ssh.h"

namespace trevik::infra {
namespace {

using testing::Env;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::TestServer;

// Copies the text, because message() is a view into the status and some callers pass a temporary.
std::string Msg(const absl::Status& s) { return std::string(s.message()); }

std::string UniqueName(const std::string& base) {
  static std::mt19937_64 rng(std::random_device{}());
  return absl::StrCat(base, "-", getpid(), "-", rng() % 1000000);
}

// Gives each test a fresh pool, so clients and ids used in one test do not carry over to the next.
class SSHTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The macro returns from SetUp on failure, so pool_ stays null. GoogleTest then skips the test
    // body but still runs TearDown, which is why that one checks the pointer.
    REQUIRE_SSH_SERVER();
    pool_ = NewSSHPool(absl::Seconds(10), Env("TREVIK_TEST_SSH_KNOWN_HOSTS"));
  }
  void TearDown() override {
    if (pool_) pool_->CloseAll();
  }
  // Uses EXPECT because ASSERT cannot be used in a function that returns a value. A failed Connect
  // therefore yields null, and the caller has to check the pointer before using it.
  std::shared_ptr<SSHClient> MustConnect(const Server& s) {
    auto c = pool_->Connect(s);
    EXPECT_TRUE(c.ok()) << c.status();
    return c.ok() ? *c : nullptr;
  }
  // Joins host and port without brackets, which matches the pool's error text for a host name or
  // an IPv4 address but not for an IPv6 literal.
  std::string Addr() const {
    return absl::StrCat(Env("TREVIK_TEST_SSH_HOST"), ":", Env("TREVIK_TEST_SSH_PORT"));
  }

  // Null when SetUp failed.
  std::unique_ptr<SSHPool> pool_;
};

// For example KILL is signal 9, so 128 + 9 = 137. USR1 is a real signal outside the list and gives
// plain 128, and so does "kill", since names are matched with their case.
TEST(SignalExitCodeTest, KnownAndUnknownNames) {
  struct {
    const char* name;
    int code;
  } cases[] = {{"ABRT", 134}, {"ALRM", 142}, {"FPE", 136},  {"HUP", 129},  {"ILL", 132},
               {"INT", 130},  {"KILL", 137}, {"PIPE", 141}, {"QUIT", 131}, {"SEGV", 139},
               {"TERM", 143}, {"USR1", 128}, {"", 128},     {"kill", 128}};
  for (const auto& c : cases) EXPECT_EQ(SignalExitCode(c.name), c.code) << c.name;
}

TEST(KnownHostsTest, DefaultIsTheUsersOpenSSHFile) {
  EXPECT_THAT(DefaultKnownHostsPath(), ::testing::EndsWith("/.ssh/known_hosts"));
  EXPECT_THAT(DefaultKnownHostsPath(), StartsWith("/"));
}

TEST_F(SSHTest, ExecCollectsOutputAndStatus) {
  auto c = MustConnect(TestServer());
  ASSERT_NE(c, nullptr);
  // The doubled backslash leaves \n for the remote printf to expand. The output ends without a
  // newline, which shows that Exec hands back the bytes untrimmed.
  auto r = c->Exec(base::Context::WithTimeout(absl::Seconds(10)),
                   "echo out; echo err >&2; printf 'two\\nlines'");
  ASSERT_TRUE(r.ok()) << r.status();
  EXPECT_EQ(r->Stdout, "out\ntwo\nlines");
  EXPECT_EQ(r->Stderr, "err\n");
  EXPECT_EQ(r->ExitCode, 0);
  EXPECT_GT(r->Duration, absl::ZeroDuration());

  // Shell syntax works, standard input is empty (cat ends at once), large output arrives whole.
  auto s = c->ExecSimple(base::Context::WithTimeout(absl::Seconds(10)),
                         "true && echo a | tr a b; cat; echo");
  ASSERT_TRUE(s.ok()) << s.status();
  // The pipe gives "b\n", cat adds nothing and the last echo adds "\n". ExecSimple trims "b\n\n"
  // to "b".
  EXPECT_EQ(*s, "b");
  auto big = c->Exec(base::Context::WithTimeout(absl::Seconds(20)),
                     "head -c 3000000 /dev/zero | tr '\\0' x");
  ASSERT_TRUE(big.ok()) << big.status();
  // Three million bytes come in many SSH packets, so this fails if collecting stops early or loses
  // a piece.
  EXPECT_EQ(big->Stdout, std::string(3000000, 'x'));
}

TEST_F(SSHTest, NonZeroExitIsAResult) {
  auto c = MustConnect(TestServer());
  ASSERT_NE(c, nullptr);
  auto r =
      c->Exec(base::Context::WithTimeout(absl::Seconds(10)), "echo partial; echo bad >&2; exit 3");
  ASSERT_TRUE(r.ok()) << r.status();
  EXPECT_EQ(r->ExitCode, 3);
  // Output written before the failing exit is kept in the result.
  EXPECT_EQ(r->Stdout, "partial\n");
  auto s = c->ExecSimple(base::Context::WithTimeout(absl::Seconds(10)), "echo bad >&2; exit 3");
  // ExecSimple trims standard output on success, but puts standard error into the message as it
  // came, newline included.
  EXPECT_EQ(Msg(s.status()), "command failed (exit 3): bad\n");
  // A command ended by a signal reports 128 + its number.
  auto sig = c->Exec(base::Context::WithTimeout(absl::Seconds(10)), "kill -TERM $$");
  ASSERT_TRUE(sig.ok()) << sig.status();
  // The shell signals itself through $$, so it ends by TERM, number 15: 128 + 15 = 143.
  EXPECT_EQ(sig->ExitCode, 143);
  auto ok = c->ExecSimple(base::Context::WithTimeout(absl::Seconds(10)), "printf 'host\\n'");
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*ok, "host");
}

TEST_F(SSHTest, ConnectReusesALiveClient) {
  auto a = MustConnect(TestServer(1));
  auto b = MustConnect(TestServer(1));
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a, b);
  Server changed = TestServer(1);
  changed.SSHKeyFile = "/no/such/key";  // settings are not compared while the client lives
  auto c = pool_->Connect(changed);
  ASSERT_TRUE(c.ok()) << c.status();
  // Reading the key file would have failed, so success shows that the pooled client was returned
  // before the new settings were used.
  EXPECT_EQ(*c, a);
  auto other = MustConnect(TestServer(2));
  EXPECT_NE(other, a);
  // Ids 1 and 2 name the same host and port, yet get a client each: the pool is keyed by id, not
  // by address.
  EXPECT_EQ(pool_->size(), 2u);

  // Many threads asking at once get the one client.
  std::vector<std::shared_ptr<SSHClient>> got(8);
  {
    // The inner scope joins the threads before the results are read. Each thread writes just its
    // own slot, so the vector needs no lock.
    std::vector<std::jthread> threads;
    for (int i = 0; i < 8; ++i) {
      threads.emplace_back([&, i] {
        auto r = pool_->Connect(TestServer(3));
        if (r.ok()) got[i] = *r;
      });
    }
  }
  for (const auto& g : got) {
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(g, got[0]);
  }
}

TEST_F(SSHTest, CommandsOnOneClientRunOneAfterAnother) {
  auto c = MustConnect(TestServer());
  ASSERT_NE(c, nullptr);
  // One path for all six commands: whichever command finds the file there has overlapped another.
  const std::string marker = testing::StandinDir() + "/" + UniqueName("overlap");
  std::vector<std::string> outs(6);
  {
    // Leaving this scope joins the threads, so outs is complete when it is checked. Run in turn,
    // the six sleeps of 0.1 seconds take about 0.6 seconds, far below each 20-second deadline.
    std::vector<std::jthread> threads;
    for (int i = 0; i < 6; ++i) {
      threads.emplace_back([&, i] {
        // Fails if another command of this client is inside the same section.
        std::string cmd = absl::StrCat("if [ -e ", marker, " ]; then echo overlap; exit 1; fi; ",
                                       "touch ", marker, "; sleep 0.1; rm ", marker, "; echo ", i);
        auto r = c->ExecSimple(base::Context::WithTimeout(absl::Seconds(20)), cmd);
        outs[i] = r.ok() ? *r : Msg(r.status());
      });
    }
  }
  // An overlapping command would exit 1 and leave "command failed (exit 1): " here instead of its
  // own number.
  for (int i = 0; i < 6; ++i) EXPECT_EQ(outs[i], absl::StrCat(i));
}

TEST_F(SSHTest, DeadlineKillsTheCommandAndTheClientGoesOn) {
  auto c = MustConnect(TestServer());
  ASSERT_NE(c, nullptr);
  const std::string pidFile = testing::StandinDir() + "/" + UniqueName("sleeper") + ".pid";
  absl::Time start = absl::Now();
  auto r = c->Exec(base::Context::WithTimeout(absl::Milliseconds(1500)),
                   absl::StrCat("echo $$ > ", pidFile, "; exec sleep 60"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.status().code(), absl::StatusCode::kDeadlineExceeded);
  EXPECT_EQ(Msg(r.status()), "deadline exceeded");
  EXPECT_LT(absl::Now() - start, absl::Seconds(30));  // not the command's 60 seconds
  std::string pid = std::string(absl::StripAsciiWhitespace(testing::ReadFile(pidFile)));
  ASSERT_FALSE(pid.empty());

  // The next command runs normally, and the sleeper is gone (KILL reached it).
  std::string state;
  for (int i = 0; i < 50; ++i) {
    auto s =
        c->ExecSimple(base::Context::WithTimeout(absl::Seconds(10)),
                      absl::StrCat("kill -0 ", pid, " 2>/dev/null && echo alive || echo gone"));
    ASSERT_TRUE(s.ok()) << s.status();
    state = *s;
    if (state == "gone") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(state, "gone");
  std::filesystem::remove(pidFile);
}

TEST_F(SSHTest, CancelStopsACommand) {
  auto c = MustConnect(TestServer());
  ASSERT_NE(c, nullptr);
  // Declared before the thread that refers to it, so it outlives that thread.
  std::stop_source stop;
  std::jthread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    stop.request_stop();
  });
  // The stop request comes after 300 ms and the deadline after 60 seconds, so the error must be
  // "cancelled" and not "deadline exceeded".
  auto r = c->Exec(base::Context::WithTimeout(absl::Seconds(60), stop.get_token()), "sleep 60");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(Msg(r.status()), "cancelled");
  auto next = c->ExecSimple(base::Context::WithTimeout(absl::Seconds(10)), "echo next");
  ASSERT_TRUE(next.ok()) << next.status();
  EXPECT_EQ(*next, "next");
}

TEST_F(SSHTest, DroppedConnectionIsReplaced) {
  auto first = MustConnect(TestServer());
  ASSERT_NE(first, nullptr);
  // The login's own sshd process is the shell's parent: killing it drops the connection.
  auto r = first->Exec(base::Context::WithTimeout(absl::Seconds(10)), "kill -9 $PPID; sleep 5");
  ASSERT_FALSE(r.ok());
  // The prefix marks a failure of the SSH layer. A context that ended first would give its own
  // error without it.
  EXPECT_THAT(Msg(r.status()), StartsWith("exec command: "));
  EXPECT_FALSE(first->isAlive());
  auto second = MustConnect(TestServer());
  ASSERT_NE(second, nullptr);
  // first is still held here, so a new client cannot have the same address and the comparison is
  // reliable.
  EXPECT_NE(second, first);
  auto s = second->ExecSimple(base::Context::WithTimeout(absl::Seconds(10)), "echo back");
  ASSERT_TRUE(s.ok()) << s.status();
  EXPECT_EQ(*s, "back");
  // The new client took the dead one's place under the same id.
  EXPECT_EQ(pool_->size(), 1u);
}

TEST_F(SSHTest, DisconnectAndCloseAll) {
  pool_->Disconnect(77);  // never connected: nothing happens
  // This pool never dials, so its known-hosts path does not matter.
  SSHPool empty(absl::Seconds(1), "/dev/null");
  empty.CloseAll();
  EXPECT_EQ(empty.size(), 0u);

  auto c = MustConnect(TestServer(5));
  ASSERT_NE(c, nullptr);
  EXPECT_TRUE(c->isAlive());
  // The pool drops its reference, but c keeps the object alive. A holder of a closed client gets
  // errors, not a dangling pointer.
  pool_->Disconnect(5);
  EXPECT_EQ(pool_->size(), 0u);
  EXPECT_FALSE(c->isAlive());
  auto r = c->Exec(base::Context::WithTimeout(absl::Seconds(5)), "true");
  EXPECT_EQ(Msg(r.status()), "ssh client not connected");
  EXPECT_TRUE(c->Close().ok());  // closing twice is harmless

  auto d = MustConnect(TestServer(6));
  auto e = MustConnect(TestServer(7));
  ASSERT_NE(d, nullptr);
  pool_->CloseAll();
  EXPECT_EQ(pool_->size(), 0u);
  // CloseAll closes clients that callers still hold, not just the pool's references to them.
  EXPECT_EQ(Msg(d->Exec(base::Context::WithTimeout(absl::Seconds(5)), "true").status()),
            "ssh client not connected");
}

TEST_F(SSHTest, PemKeyAndHashedKnownHostsWork) {
  Server s = TestServer(8);
  s.SSHKeyFile = Env("TREVIK_TEST_SSH_KEY_PEM");
  // The known-hosts path is fixed when a pool is built, so the hashed file needs a pool of its
  // own.
  SSHPool hashed(absl::Seconds(10), Env("TREVIK_TEST_SSH_KNOWN_HOSTS_HASHED"));
  auto c = hashed.Connect(s);
  ASSERT_TRUE(c.ok()) << c.status();
  auto r = (*c)->ExecSimple(base::Context::WithTimeout(absl::Seconds(10)), "id -un");
  ASSERT_TRUE(r.ok()) << r.status();
  EXPECT_EQ(*r, Env("TREVIK_TEST_SSH_USER"));
}

// Every failure of Connect names its step, and leaves no client in the pool.
TEST_F(SSHTest, ConnectFailures) {
  const std::string dir = testing::StandinDir();
  const std::string notAKey = dir + "/" + UniqueName("not-a-key");
  testing::WriteFile(notAKey, "hello, I am not a key\n");
  const std::string emptyKnownHosts = dir + "/" + UniqueName("known_hosts_empty");
  testing::WriteFile(emptyKnownHosts, "");

  // A port with nobody listening.
  int probe = socket(AF_INET, SOCK_STREAM, 0);
  // The zeroed port lets the kernel pick a free one on bind, and getsockname reads it back.
  // Closing the socket leaves that port without a listener.
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(probe, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  socklen_t len = sizeof sa;
  getsockname(probe, reinterpret_cast<sockaddr*>(&sa), &len);
  const int deadPort = ntohs(sa.sin_port);
  close(probe);

  // An empty key, knownHosts or host and a zero port keep the working default, so each row breaks
  // just what it names. An empty wantPart matches any message.
  struct Case {
    const char* what;
    std::string key;
    std::string knownHosts;
    int port;
    std::string host;
    std::string wantPrefix;
    std::string wantPart;
  } cases[] = {
      {"missing key", "/no/such/key", "", 0, "",
       "read ssh key: open /no/such/key: No such file or directory", ""},
      {"pass-phrase key", Env("TREVIK_TEST_SSH_KEY_PASSPHRASE"), "", 0, "",
       "parse ssh key: this private key is passphrase protected", ""},
      {"pass-phrase PEM key", Env("TREVIK_TEST_SSH_KEY_PASSPHRASE_PEM"), "", 0, "",
       "parse ssh key: this private key is passphrase protected", ""},
      {"not a key", notAKey, "", 0, "", "parse ssh key: ", ""},
      {"public key file", Env("TREVIK_TEST_SSH_KEY") + ".pub", "", 0, "", "parse ssh key: ", ""},
      {"unknown host", "", emptyKnownHosts, 0, "", "ssh dial " + Addr() + ": host key unknown",
       emptyKnownHosts},
      {"no known-hosts file", "", dir + "/no-such-known-hosts", 0, "",
       "ssh dial " + Addr() + ": host key unknown", ""},
      {"wrong host key", "", Env("TREVIK_TEST_SSH_KNOWN_HOSTS_WRONG"), 0, "",
       "ssh dial " + Addr() + ": host key mismatch", ""},
      {"unauthorized key", Env("TREVIK_TEST_SSH_KEY_UNAUTHORIZED"), "", 0, "",
       "ssh dial " + Addr() + ": public key authentication as " + Env("TREVIK_TEST_SSH_USER") +
           " refused",
       ""},
      {"unreachable port", "", "", deadPort, "",
       absl::StrCat("ssh dial ", Env("TREVIK_TEST_SSH_HOST"), ":", deadPort, ": "), ""},
      // An IPv6 literal is bracketed in the address, as in known_hosts.
      {"ipv6 literal", "", "", deadPort, "::1", absl::StrCat("ssh dial [::1]:", deadPort, ": "),
       ""},
  };
  for (const Case& c : cases) {
    // A new pool for each row gives it its own known-hosts file and makes the size check below
    // speak for that row alone.
    SSHPool pool(absl::Seconds(10),
                 c.knownHosts.empty() ? Env("TREVIK_TEST_SSH_KNOWN_HOSTS") : c.knownHosts);
    Server s = TestServer(11);
    if (!c.key.empty()) s.SSHKeyFile = c.key;
    if (c.port != 0) s.SSHPort = c.port;
    if (!c.host.empty()) s.Host = c.host;
    auto r = pool.Connect(s);
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_THAT(Msg(r.status()), StartsWith(c.wantPrefix)) << c.what;
    EXPECT_THAT(Msg(r.status()), HasSubstr(c.wantPart)) << c.what;
    EXPECT_EQ(pool.size(), 0u) << c.what;
  }
  std::filesystem::remove(notAKey);
  std::filesystem::remove(emptyKnownHosts);
}

TEST_F(SSHTest, HandshakeIsBoundedByTheTimeout) {
  // A peer that accepts TCP connections (the kernel does, from the backlog) but never speaks.
  int lsock = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(lsock, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(listen(lsock, 4), 0);
  socklen_t len = sizeof sa;
  getsockname(lsock, reinterpret_cast<sockaddr*>(&sa), &len);
  // One second covers connect and handshake together. The connect succeeds at once here, so the
  // handshake is what runs out of time.
  SSHPool pool(absl::Seconds(1), Env("TREVIK_TEST_SSH_KNOWN_HOSTS"));
  Server s = TestServer(12);
  s.SSHPort = ntohs(sa.sin_port);
  absl::Time start = absl::Now();
  auto r = pool.Connect(s);
  // Taken before the checks, so it measures Connect alone.
  absl::Duration took = absl::Now() - start;
  close(lsock);
  ASSERT_FALSE(r.ok());
  // The server's host comes from the environment, so this check needs the harness to use
  // 127.0.0.1.
  EXPECT_THAT(Msg(r.status()), StartsWith(absl::StrCat("ssh dial 127.0.0.1:", s.SSHPort, ": ")));
  EXPECT_THAT(Msg(r.status()), HasSubstr("timed out after 1s"));
  // Without the bound this would wait for the peer forever.
  EXPECT_LT(took, absl::Seconds(15));
}

// Dialling a host that accepts TCP and never speaks holds no lock that other servers need:
// they connect and run commands meanwhile, and a second caller for the silent server waits
// for the first one's attempt instead of dialling again.
TEST_F(SSHTest, SilentHostDelaysNoOtherServer) {
  testing::HeldRelay relay(std::atoi(Env("TREVIK_TEST_SSH_PORT").c_str()));
  // The relay's port is chosen at run time and has no known-hosts entry, so without the added
  // lines Connect would refuse the host key after the release.
  const std::string knownHosts = relay.KnownHostsWithRelay(
      Env("TREVIK_TEST_SSH_KNOWN_HOSTS"), testing::StandinDir() + "/" + UniqueName("kh-relay"));
  // Long enough for the silent handshake to outlast everything done before Release.
  SSHPool pool(absl::Seconds(60), knownHosts);
  Server silent = TestServer(21);
  silent.SSHPort = relay.port();

  std::atomic<bool> firstDone{false};
  // Declared before the threads that write them, and read after both joins, so they need no lock.
  absl::StatusOr<std::shared_ptr<SSHClient>> first, second;
  std::jthread a([&] {
    first = pool.Connect(silent);
    firstDone = true;
  });
  // Without this wait the calls below might run before the first Connect has started and prove
  // nothing.
  ASSERT_TRUE(relay.WaitAccepted(1, absl::Seconds(30)));

  // The first Connect is now inside a handshake that the relay keeps silent.
  auto other = pool.Connect(TestServer(22));
  ASSERT_TRUE(other.ok()) << other.status();
  auto out = (*other)->ExecSimple(base::Context::WithTimeout(absl::Seconds(10)), "echo other");
  ASSERT_TRUE(out.ok()) << out.status();
  EXPECT_EQ(*out, "other");
  // A connection still being made is not counted.
  EXPECT_EQ(pool.size(), 1u);
  // Unknown id: this must return without waiting for the attempt on server 21.
  pool.Disconnect(23);
  // Shows that everything above really ran while the first Connect was pending.
  EXPECT_FALSE(firstDone.load());

  // Whether this call joins the attempt or arrives just after it has succeeded, it must get the
  // same client with no second dial.
  std::jthread b([&] { second = pool.Connect(silent); });
  relay.Release();
  a.join();
  b.join();
  ASSERT_TRUE(first.ok()) << first.status();
  ASSERT_TRUE(second.ok()) << second.status();
  EXPECT_EQ(*first, *second);
  // A second dial would have been counted by the relay as another connection.
  EXPECT_EQ(relay.accepted(), 1);
  auto via = (*first)->ExecSimple(base::Context::WithTimeout(absl::Seconds(10)), "echo relayed");
  ASSERT_TRUE(via.ok()) << via.status();
  EXPECT_EQ(*via, "relayed");
  // Servers 21 and 22.
  EXPECT_EQ(pool.size(), 2u);
  std::filesystem::remove(knownHosts);
}

// A Disconnect or CloseAll that runs while a connection is being made wins over it: the
// connection that completes afterwards is closed, not stored.
TEST_F(SSHTest, DisconnectWhileConnectingWins) {
  // Both ways of disconnecting must give the same outcome. Each round has its own relay and pool,
  // so the counts start from zero.
  for (bool all : {false, true}) {
    SCOPED_TRACE(all ? "CloseAll" : "Disconnect");
    testing::HeldRelay relay(std::atoi(Env("TREVIK_TEST_SSH_PORT").c_str()));
    const std::string knownHosts = relay.KnownHostsWithRelay(
        Env("TREVIK_TEST_SSH_KNOWN_HOSTS"), testing::StandinDir() + "/" + UniqueName("kh-relay"));
    SSHPool pool(absl::Seconds(60), knownHosts);
    Server s = TestServer(31);
    s.SSHPort = relay.port();

    absl::StatusOr<std::shared_ptr<SSHClient>> r;
    std::jthread a([&] { r = pool.Connect(s); });
    // The attempt has to be under way first: a Disconnect before it would find nothing to cancel,
    // and Connect would then succeed.
    ASSERT_TRUE(relay.WaitAccepted(1, absl::Seconds(30)));
    if (all) {
      pool.CloseAll();
    } else {
      pool.Disconnect(31);
    }
    // Released after the disconnect, so the handshake can complete and the pool has to discard a
    // connection that works.
    relay.Release();
    a.join();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(Msg(r.status()),
              absl::StrCat("ssh dial 127.0.0.1:", relay.port(), ": disconnected while connecting"));
    EXPECT_EQ(pool.size(), 0u);

    // The next Connect dials afresh and is kept.
    auto again = pool.Connect(s);
    ASSERT_TRUE(again.ok()) << again.status();
    // One connection for the discarded attempt and one for this call, so the first was not reused.
    EXPECT_EQ(relay.accepted(), 2);
    EXPECT_EQ(pool.size(), 1u);
    std::filesystem::remove(knownHosts);
  }
}

}  // namespace
}  // namespace trevik::infra
