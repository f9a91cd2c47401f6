// Memory of trevik-db after hostile peers have left: peers that announce the largest frame,
// send megabytes of it and close must not leave the service holding what their buffers took.
//
// This runs an unsanitized trevik-db (the clang build that `make test` compiles anyway, given
// as TREVIK_PLAIN_DB_BIN): the fault it guards against lives in glibc's allocator, which the
// sanitizers replace with their own (and their quarantine holds freed memory on purpose).
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <thread>

#include "tests/db_support.h"

namespace trevik::testing {
namespace {

using namespace std::chrono_literals;

long rssKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// Blocking sends; the number of bytes the service took before an error.
size_t sendAll(int fd, const std::string& bytes) {
  size_t off = 0;
  while (off < bytes.size()) {
    ssize_t w = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (w <= 0) break;
    off += static_cast<size_t>(w);
  }
  return off;
}

TEST(DBMemory, ReturnsWhatPartialFramesHeldAfterTheirPeersLeave) {
  const std::string binary = HarnessEnv("TREVIK_PLAIN_DB_BIN");
  ASSERT_FALSE(binary.empty());
  struct rlimit lim;
  ::getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = std::min<rlim_t>(lim.rlim_max, 4096);
  ::setrlimit(RLIMIT_NOFILE, &lim);
  TempDir dir;
  WriteFile(dir / "config/apps/.keep", "");
  const std::string sock = dir / "db.sock";
  // A budget for incomplete bodies above what the peers send: this measures what is given back,
  // not how the budget holds peers back.
  Process db(binary, {"-socket", sock, "-config", dir / "config", "-logs-socket", dir / "logs.sock",
                      "-body-budget", "1024"});
  ASSERT_TRUE(db.WaitForOutput("trevik-db started on " + sock, 20s)) << db.Output();
  RawConn bystander(sock);
  ASSERT_TRUE(bystander.Call(R"({"id":"h","action":"health"})").ok());
  const long baseline = rssKiB(db.pid());

  // 10 MiB announced, 1.5 MB of it sent: 200 peers hold ~300 MiB of buffers between them.
  // Rounds, because an allocator that keeps what it freed shows it as growth from round to
  // round (measured without the fix: +20, +100, +200 MiB after the first three).
  constexpr int kRounds = 3, kPeers = 200;
  constexpr size_t kSent = 1'500'000;
  const std::string started =
      std::string("\x00\xa0\x00\x00", 4) + "{\"id\":\"" + std::string(kSent - 7, 'x');
  // Room for the service's own working set touched by 200 peers at once (measured: a few
  // hundred KiB), small against what the peers made it take.
  constexpr long kSlackKiB = 16 * 1024;
  for (int round = 0; round < kRounds; ++round) {
    std::vector<std::unique_ptr<RawConn>> peers;
    for (int i = 0; i < kPeers; ++i) {
      peers.push_back(std::make_unique<RawConn>(sock));
      ASSERT_TRUE(peers.back()->ok());
      // A blocking send returns once the service has read all but a socket buffer of it.
      ASSERT_EQ(sendAll(peers.back()->fd(), started), started.size()) << "peer " << i;
    }
    const long during = rssKiB(db.pid());
    for (auto& p : peers) p->Close();
    long after = rssKiB(db.pid());
    for (auto end = std::chrono::steady_clock::now() + 15s;
         after > baseline + kSlackKiB && std::chrono::steady_clock::now() < end;) {
      std::this_thread::sleep_for(100ms);
      after = rssKiB(db.pid());
    }
    EXPECT_LE(after, baseline + kSlackKiB)
        << "round " << round << ": baseline " << baseline << " KiB, with the peers " << during
        << " KiB, after they left " << after << " KiB";
    ASSERT_TRUE(bystander.Call(R"({"id":"h","action":"health"})").ok()) << "round " << round;
  }
}

// Peers that announce the largest frame and send most of it, a thousand at once: what the
// services hold for them stays within the body budget (here 64 MiB) plus a small constant,
// the peers beyond it waiting with their bytes in the kernel's buffers, and other clients are
// still answered. Both servers of the protocol, trevik-db's and trevik-cron's.
TEST(DBMemory, IncompleteBodiesStayWithinTheirBudget) {
  const std::string plainDB = HarnessEnv("TREVIK_PLAIN_DB_BIN");
  ASSERT_FALSE(plainDB.empty());
  // The cron program of the same unsanitized build.
  const std::string plainCron =
      plainDB.substr(0, plainDB.rfind("/db/trevik-db")) + "/cron/trevik-cron";
  struct rlimit lim;
  ::getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = std::min<rlim_t>(lim.rlim_max, 8192);
  ::setrlimit(RLIMIT_NOFILE, &lim);

  constexpr int kPeers = 1000;
  constexpr long kBudgetKiB = 64 * 1024;
  // The services' own growth with a thousand connections open (records, first small reads,
  // per-thread buffers): measured at a few MiB.
  constexpr long kConstantKiB = 24 * 1024;
  constexpr size_t kEach = 2 * 1024 * 1024;  // 2 GB wanted in all
  struct Case {
    const char* name;
    std::string binary;
    const char* started;
  } cases[] = {{"trevik-db", plainDB, "trevik-db started on "},
               {"trevik-cron", plainCron, "trevik-cron started on "}};
  for (const Case& c : cases) {
    TempDir dir;
    WriteFile(dir / "config/apps/.keep", "");
    const std::string sock = dir / "s.sock";
    Process p(c.binary, {"-socket", sock, "-config", dir / "config", "-logs-socket",
                         dir / "logs.sock", "-body-budget", "64", "-watch-config", "false"});
    ASSERT_TRUE(p.WaitForOutput(c.started + sock, 20s)) << p.Output();
    RawConn bystander(sock);
    ASSERT_TRUE(bystander.Call(R"({"id":"h","action":"health"})").ok()) << c.name;
    const long baseline = rssKiB(p.pid());

    std::vector<std::unique_ptr<RawConn>> peers;
    std::vector<size_t> sent(kPeers, 0);
    const std::string chunk =
        std::string("\x00\x9f\xff\xff", 4) + "{\"id\":\"" + std::string(64 * 1024, 'x');
    const std::string filler(64 * 1024, 'y');
    for (int i = 0; i < kPeers; ++i) {
      peers.push_back(std::make_unique<RawConn>(sock));
      ASSERT_TRUE(peers.back()->ok()) << c.name << " peer " << i;
    }
    // Every peer sends as long as the service takes its bytes; once nothing moves for a
    // while, the service holds what it is going to hold.
    long peak = 0;
    auto lastProgress = std::chrono::steady_clock::now();
    const auto end = lastProgress + 60s;
    while (std::chrono::steady_clock::now() < end &&
           std::chrono::steady_clock::now() - lastProgress < 2s) {
      bool moved = false;
      for (int i = 0; i < kPeers; ++i) {
        if (sent[i] >= kEach) continue;
        const std::string& bytes = sent[i] == 0 ? chunk : filler;
        ssize_t w = ::send(peers[i]->fd(), bytes.data(), std::min(bytes.size(), kEach - sent[i]),
                           MSG_NOSIGNAL | MSG_DONTWAIT);
        if (w > 0) {
          sent[i] += static_cast<size_t>(w);
          moved = true;
        }
      }
      if (moved) lastProgress = std::chrono::steady_clock::now();
      peak = std::max(peak, rssKiB(p.pid()));
      std::this_thread::sleep_for(5ms);
    }
    size_t total = 0;
    for (size_t n : sent) total += n;
    peak = std::max(peak, rssKiB(p.pid()));
    std::printf("%s: %d peers offered %zu MiB; RSS %ld KiB before, %ld KiB at the peak\n", c.name,
                kPeers, total >> 20, baseline, peak);
    EXPECT_LE(peak, baseline + kBudgetKiB + kConstantKiB)
        << c.name << ": baseline " << baseline << " KiB, peak " << peak << " KiB with "
        << total / (1024 * 1024) << " MiB sent by the peers";
    // Far more was offered than the budget: the peers beyond it were held back, not refused.
    EXPECT_GT(total, static_cast<size_t>(2 * kBudgetKiB) * 1024) << c.name;
    // Small requests still get through.
    RawConn late(sock);
    EXPECT_TRUE(late.Call(R"({"id":"h","action":"health"})").ok()) << c.name;
    EXPECT_TRUE(bystander.Call(R"({"id":"h","action":"health"})").ok()) << c.name;
    for (auto& peer : peers) peer->Close();
  }
}

// Answers of about 10 MB, a few in a row: the service gives back what it built them in.
TEST(DBMemory, ReturnsWhatLargeAnswersTook) {
  const std::string binary = HarnessEnv("TREVIK_PLAIN_DB_BIN");
  ASSERT_FALSE(binary.empty());
  AppDatabase app("mem");
  TempDir dir;
  WriteConfig(dir / "config", {EntryFor("app", app)});
  const std::string sock = dir / "db.sock";
  Process db(binary, {"-socket", sock, "-config", dir / "config", "-logs-socket", dir / "logs.sock",
                      "-watch-config", "false"});
  ASSERT_TRUE(db.WaitForOutput("trevik-db started on " + sock, 20s)) << db.Output();
  RawConn conn(sock);
  auto query = [&](const std::string& sql) {
    return Exchange(conn, json{{"id", "m"},
                               {"action", "query"},
                               {"timeout_ms", 60000},
                               {"params", {{"app_id", "app"}, {"query", sql}}}}
                              .dump());
  };
  ASSERT_TRUE(query("SELECT 1 AS x").ok());
  const long baseline = rssKiB(db.pid());
  // Just under the frame limit (answered), and just over it (RESPONSE_TOO_LARGE), as text
  // and as prepared statements build them.
  const std::string big = "SELECT REPEAT('x', 1000000) AS v FROM seq_1_to_10";
  const std::string over = "SELECT REPEAT('x', 1000000) AS v FROM seq_1_to_11";
  for (int round = 0; round < 4; ++round) {
    auto a = query(big);
    ASSERT_TRUE(a.ok()) << a.status();
    ASSERT_TRUE(a->ok()) << a->Raw.substr(0, 300);
    auto b = query(over);
    ASSERT_TRUE(b.ok()) << b.status();
    EXPECT_EQ(b->code(), "RESPONSE_TOO_LARGE") << b->Raw.substr(0, 300);
  }
  // Measured without the fix: near 265 MiB kept after a few such answers.
  constexpr long kSlackKiB = 24 * 1024;
  long after = rssKiB(db.pid());
  for (auto end = std::chrono::steady_clock::now() + 15s;
       after > baseline + kSlackKiB && std::chrono::steady_clock::now() < end;) {
    std::this_thread::sleep_for(100ms);
    after = rssKiB(db.pid());
  }
  EXPECT_LE(after, baseline + kSlackKiB) << "baseline " << baseline << " KiB, after " << after;
}

}  // namespace
}  // namespace trevik::testing
