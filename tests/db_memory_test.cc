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

#include <fstream>
#include <memory>
#include <thread>

#include "tests/support/support.h"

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

}  // namespace
}  // namespace trevik::testing
