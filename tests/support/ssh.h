// Shared by the SSH tests (the infra library's and the console's Infra pages): the loopback sshd
// that tests/harness/sshd.sh starts, read from its TREVIK_TEST_SSH_* variables, the state of its
// remote stand-ins, a relay that holds connections, and a fixture connected to the server.
#pragma once

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/clock.h"
#include "internal/infra/models.h"
#include "internal/infra/ssh.h"
#include "tests/support/support.h"

namespace trevik::testing {

inline std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

inline bool HaveSSHServer() { return !Env("TREVIK_TEST_SSH_PORT").empty(); }

// Fails (never skips) without the harness's sshd, so a broken harness cannot pass unnoticed.
#define REQUIRE_SSH_SERVER()                                                  \
  do {                                                                        \
    if (!::trevik::testing::HaveSSHServer())                                  \
      GTEST_FAIL() << "no test sshd: run through tests/harness/with-servers"; \
  } while (0)

// The harness's server as a store record, logging in with the unencrypted client key.
inline infra::Server TestServer(int64_t id = 1) {
  infra::Server s;
  s.ID = id;
  s.Name = "loopback";
  s.Host = Env("TREVIK_TEST_SSH_HOST");
  s.SSHPort = std::atoi(Env("TREVIK_TEST_SSH_PORT").c_str());
  s.SSHUser = Env("TREVIK_TEST_SSH_USER");
  s.SSHKeyFile = Env("TREVIK_TEST_SSH_KEY");
  return s;
}

inline std::string StandinDir() { return Env("TREVIK_TEST_SSH_STANDIN_DIR"); }

// Puts the remote stand-ins back as the harness made them: canned Incus list and states,
// commands that succeed, empty nginx site directories.
inline void ResetStandins() {
  namespace fs = std::filesystem;
  const std::string dir = StandinDir();
  if (dir.empty()) return;
  for (const char* f : {"incus-list.json", "incus-list.fail", "incus-state.web", "incus-state.db",
                        "incus-state.vm1", "systemctl-fail", "hostname.fail"}) {
    fs::remove(dir + "/" + f);
  }
  for (const char* d : {"/nginx/sites-available", "/nginx/sites-enabled"}) {
    fs::remove_all(dir + d);
    fs::create_directories(dir + d);
    fs::permissions(dir + d, fs::perms(0755));
  }
}

// The calls a stand-in recorded, each as its argument list.
inline std::vector<std::vector<std::string>> StandinCalls(const std::string& log) {
  std::vector<std::vector<std::string>> calls;
  for (absl::string_view line : absl::StrSplit(ReadFile(StandinDir() + "/" + log), '\n')) {
    if (line.empty()) continue;
    calls.push_back(absl::StrSplit(line, '\x1f'));
  }
  return calls;
}

// A loopback listener that accepts connections and keeps them silent (reads nothing, sends
// nothing) until Release(); from then on it relays every connection to 127.0.0.1:targetPort.
// It stands for a host that accepts TCP and never speaks, and lets a test decide when such a
// host comes to life.
class HeldRelay {
 public:
  explicit HeldRelay(int targetPort) : target_(targetPort) {
    listen_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(listen_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(listen_, 16)) {
      ADD_FAILURE() << "relay: cannot listen";
      return;
    }
    socklen_t len = sizeof sa;
    getsockname(listen_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
  }
  ~HeldRelay() {
    thread_ = {};  // requests stop and joins
    for (Pair& p : pairs_) closePair(p);
    if (listen_ >= 0) close(listen_);
  }
  HeldRelay(const HeldRelay&) = delete;
  HeldRelay& operator=(const HeldRelay&) = delete;

  int port() const { return port_; }
  int accepted() const { return accepted_.load(); }
  void Release() { released_ = true; }
  // Waits until `n` connections have been accepted in all; false after `limit`.
  bool WaitAccepted(int n, absl::Duration limit) const {
    absl::Time end = absl::Now() + limit;
    while (accepted_.load() < n) {
      if (absl::Now() > end) return false;
      absl::SleepFor(absl::Milliseconds(5));
    }
    return true;
  }
  // A known-hosts file that also accepts the relay's address with the target's host key.
  std::string KnownHostsWithRelay(const std::string& knownHosts, const std::string& out) const {
    std::string text = ReadAllText(knownHosts);
    std::string extra;
    for (absl::string_view line : absl::StrSplit(text, '\n', absl::SkipEmpty())) {
      std::vector<absl::string_view> f = absl::StrSplit(line, absl::MaxSplits(' ', 1));
      if (f.size() == 2) absl::StrAppend(&extra, "[127.0.0.1]:", port_, " ", f[1], "\n");
    }
    std::ofstream(out, std::ios::trunc) << text << extra;
    return out;
  }

 private:
  struct Pair {
    int client = -1;
    int server = -1;
  };
  static std::string ReadAllText(const std::string& path) {
    std::ifstream in(path);
    std::ostringstream buf;
    buf << in.rdbuf();
    return buf.str();
  }
  static void closePair(Pair& p) {
    if (p.client >= 0) close(p.client);
    if (p.server >= 0) close(p.server);
    p.client = p.server = -1;
  }
  int dialTarget() const {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(static_cast<uint16_t>(target_));
    if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      close(fd);
      return -1;
    }
    return fd;
  }
  // Copies what is readable on `from` to `to`; false at EOF or on an error.
  static bool pump(int from, int to) {
    char buf[65536];
    ssize_t n = read(from, buf, sizeof buf);
    if (n <= 0) return false;
    for (ssize_t off = 0; off < n;) {
      ssize_t w = write(to, buf + off, static_cast<size_t>(n - off));
      if (w <= 0) return false;
      off += w;
    }
    return true;
  }
  void run(std::stop_token stop) {
    while (!stop.stop_requested()) {
      const bool relaying = released_.load();
      std::vector<pollfd> fds{{listen_, POLLIN, 0}};
      for (Pair& p : pairs_) {
        if (p.client < 0) continue;
        if (relaying && p.server < 0 && (p.server = dialTarget()) < 0) closePair(p);
        if (relaying && p.client >= 0) {
          fds.push_back({p.client, POLLIN, 0});
          fds.push_back({p.server, POLLIN, 0});
        }
      }
      if (poll(fds.data(), fds.size(), 20) <= 0) continue;
      if (fds[0].revents & POLLIN) {
        int c = accept(listen_, nullptr, nullptr);
        if (c >= 0) {
          pairs_.push_back({c, -1});
          accepted_.fetch_add(1);
        }
      }
      for (size_t i = 1; i < fds.size(); ++i) {
        if (fds[i].revents == 0) continue;
        for (Pair& p : pairs_) {
          if (p.client < 0) continue;
          bool ok = true;
          if (fds[i].fd == p.client)
            ok = pump(p.client, p.server);
          else if (fds[i].fd == p.server)
            ok = pump(p.server, p.client);
          if (!ok) closePair(p);
        }
      }
    }
  }

  const int target_;
  int listen_ = -1;
  int port_ = 0;
  std::atomic<int> accepted_{0};
  std::atomic<bool> released_{false};
  std::vector<Pair> pairs_;  // the relay thread's own, until it has been joined
  std::jthread thread_;
};

// A fixture holding a client connected to the harness's sshd, for the remote operations.
class RemoteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_SSH_SERVER();
    pool_ = infra::NewSSHPool(absl::Seconds(10), Env("TREVIK_TEST_SSH_KNOWN_HOSTS"));
    auto c = pool_->Connect(TestServer());
    ASSERT_TRUE(c.ok()) << c.status();
    client_ = *c;
  }
  void TearDown() override {
    if (pool_) pool_->CloseAll();
  }

  std::unique_ptr<infra::SSHPool> pool_;
  std::shared_ptr<infra::SSHClient> client_;
};

}  // namespace trevik::testing
