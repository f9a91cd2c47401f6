// trevik-db under hostile and idle peers, side by side for the given binaries (the current
// build and, optionally, an earlier one) in one table, each figure on a freshly started
// service:
//   - RSS and threads with 5,000 and 20,000 idle connections (fewer when the descriptor
//     limit of a process does not allow them: the row above says how many were held);
//   - p50/p99 of a normal client's health calls while 200 peers hold a started frame (a
//     10 MiB header and 1 MiB of its body), RSS meanwhile and 3 s after those peers left;
//   - RSS with 50 peers that send requests with 1 MiB answers and never read;
//   - time from SIGTERM to exit under load, with such peers connected.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/support.h"

namespace {

using namespace trevik::bench;
using Clock = std::chrono::steady_clock;

bool roundTrip(int fd, const std::string& frame) {
  std::string answer;
  return WriteFull(fd, frame.data(), frame.size()) && ReadFrame(fd, answer);
}

struct Service {
  pid_t pid = -1;
  std::string sock;
};

Service start(const std::string& binary, const std::string& dir) {
  Service s;
  s.sock = dir + "/db.sock";
  s.pid = ::fork();
  if (s.pid == 0) {
    int devnull = ::open("/dev/null", O_WRONLY);
    ::dup2(devnull, 1);
    ::dup2(devnull, 2);
    ::execl(binary.c_str(), binary.c_str(), "-socket", s.sock.c_str(), "-config",
            (dir + "/config").c_str(), "-logs-socket", (dir + "/logs.sock").c_str(), nullptr);
    ::_exit(127);
  }
  for (int i = 0; i < 1000; ++i) {
    int fd = DialUnix(s.sock, 5);
    if (fd >= 0) {
      ::close(fd);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return s;
}

// SIGTERM, then the time until the process is gone (SIGKILL after 60 s).
double stop(Service& s) {
  auto t0 = Clock::now();
  ::kill(s.pid, SIGTERM);
  for (;;) {
    if (::waitpid(s.pid, nullptr, WNOHANG) == s.pid) break;
    if (Clock::now() - t0 > std::chrono::seconds(60)) {
      ::kill(s.pid, SIGKILL);
      ::waitpid(s.pid, nullptr, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

const std::string kHealth = Frame(R"({"id":"h","action":"health","timeout_ms":5000})");

// One build's figures, in the order of the table's rows; -1 where there is none.
using Figures = std::vector<double>;
const std::vector<std::string> kRows = {
    "idle conns held (of 5,000)",
    "  RSS MiB",
    "  threads",
    "idle conns held (of 20,000)",
    "  RSS MiB",
    "  threads",
    "slow-frame peers connected",
    "  RSS MiB before them",
    "  health p50 us",
    "  health p99 us",
    "  RSS MiB with them",
    "  RSS MiB 3 s after they left",
    "  threads",
    "50 peers that never read: RSS MiB",
    "  threads",
    "SIGTERM -> exit s (load, 5 non-readers)",
};

double mib(long kib) { return kib < 0 ? -1 : static_cast<double>(kib) / 1024; }

void idleFigures(const std::string& binary, const std::string& dir, int n, Figures& f) {
  Service s = start(binary, dir);
  std::vector<int> fds;
  for (int i = 0; i < n; ++i) {
    int fd = DialUnix(s.sock, 5);
    if (fd < 0) break;
    if (!roundTrip(fd, kHealth)) {
      ::close(fd);
      break;
    }
    fds.push_back(fd);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  f.push_back(static_cast<double>(fds.size()));
  f.push_back(mib(StatusField(s.pid, "VmRSS:")));
  f.push_back(static_cast<double>(StatusField(s.pid, "Threads:")));
  for (int fd : fds) ::close(fd);
  stop(s);
}

void slowFrames(const std::string& binary, const std::string& dir, int peers, Figures& f) {
  Service s = start(binary, dir);
  const double before = mib(StatusField(s.pid, "VmRSS:"));
  const std::string slowStart =
      std::string("\x00\xa0\x00\x00{\"id\":\"", 11) + std::string((1 << 20) - 7, 'x');
  std::vector<int> slow;
  for (int i = 0; i < peers; ++i) {
    int fd = DialUnix(s.sock, 5);
    if (fd < 0) break;
    // 10 MiB announced, 1 MiB of it sent.
    if (!WriteFull(fd, slowStart.data(), slowStart.size())) {
      ::close(fd);
      break;
    }
    slow.push_back(fd);
  }
  int fd = DialUnix(s.sock, 5);
  std::vector<double> us;
  for (int i = 0; i < 3000; ++i) {
    auto t0 = Clock::now();
    if (!roundTrip(fd, kHealth)) break;
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  std::sort(us.begin(), us.end());
  auto pct = [&](double p) {
    return us.empty() ? -1.0 : us[static_cast<size_t>(p * (us.size() - 1))];
  };
  f.push_back(static_cast<double>(slow.size()));
  f.push_back(before);
  f.push_back(pct(0.5));
  f.push_back(pct(0.99));
  f.push_back(mib(StatusField(s.pid, "VmRSS:")));
  const double threads = static_cast<double>(StatusField(s.pid, "Threads:"));
  ::close(fd);
  for (int x : slow) ::close(x);
  std::this_thread::sleep_for(std::chrono::seconds(3));
  f.push_back(mib(StatusField(s.pid, "VmRSS:")));
  f.push_back(threads);
  stop(s);
}

// Peers that send whole requests whose answers are 1 MiB (an unknown action is echoed), up to
// eight each, and never read. Sends do not block: each peer takes what its socket accepts,
// round after round, until no peer has made progress for a second (the service has stopped
// reading them, as it should while their answers wait).
std::vector<int> deafPeers(const std::string& sock, int n) {
  const std::string req = Frame(R"({"id":"r","action":")" + std::string(1 << 20, 'a') + "\"}");
  const size_t total = 8 * req.size();
  std::vector<int> fds;
  std::vector<size_t> sent;
  for (int i = 0; i < n; ++i) {
    int fd = DialUnix(sock, 5);
    if (fd < 0) break;
    fds.push_back(fd);
    sent.push_back(0);
  }
  auto lastProgress = Clock::now();
  while (Clock::now() - lastProgress < std::chrono::seconds(1)) {
    bool pending = false;
    for (size_t i = 0; i < fds.size(); ++i) {
      while (sent[i] < total) {
        const size_t off = sent[i] % req.size();
        ssize_t w = ::send(fds[i], req.data() + off, req.size() - off, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (w <= 0) break;
        sent[i] += static_cast<size_t>(w);
        lastProgress = Clock::now();
      }
      pending = pending || sent[i] < total;
    }
    if (!pending) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return fds;
}

void nonReaders(const std::string& binary, const std::string& dir, Figures& f) {
  Service s = start(binary, dir);
  auto fds = deafPeers(s.sock, 50);
  std::this_thread::sleep_for(std::chrono::seconds(2));
  f.push_back(mib(StatusField(s.pid, "VmRSS:")));
  f.push_back(static_cast<double>(StatusField(s.pid, "Threads:")));
  for (int x : fds) ::close(x);
  stop(s);
}

void sigtermUnderLoad(const std::string& binary, const std::string& dir, Figures& f) {
  Service s = start(binary, dir);
  auto deaf = deafPeers(s.sock, 5);
  std::atomic<bool> quit{false};
  std::vector<std::thread> load;
  for (int i = 0; i < 8; ++i) {
    load.emplace_back([&] {
      int fd = DialUnix(s.sock, 5);
      while (!quit && fd >= 0 && roundTrip(fd, kHealth)) {
      }
      if (fd >= 0) ::close(fd);
    });
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));
  f.push_back(stop(s));  // -1: no exit within 60 s (then killed)
  quit = true;
  for (auto& t : load) t.join();
  for (int x : deaf) ::close(x);
}

std::string cell(double v) {
  char b[32];
  if (v < 0) return "-";  // none: for the SIGTERM row, no exit within 60 s (then killed)
  std::snprintf(b, sizeof b, v >= 100 || v == static_cast<long>(v) ? "%.0f" : "%.2f", v);
  return b;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <trevik-db> [<earlier trevik-db>]\n", argv[0]);
    return 2;
  }
  ::signal(SIGPIPE, SIG_IGN);
  struct rlimit lim;
  ::getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = lim.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &lim);
  char tmpl[] = "/tmp/trevik-hostile-XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  std::filesystem::create_directories(dir + "/config/apps");
  std::vector<std::pair<std::string, std::string>> bins;
  if (argc > 2) bins.emplace_back("earlier", argv[2]);
  bins.emplace_back("current", argv[1]);
  // An earlier build reserves each announced 10 MiB (2 GiB for 200 peers):
  // TREVIK_BENCH_EARLIER_SLOW lowers its count of slow-frame peers.
  const char* few = std::getenv("TREVIK_BENCH_EARLIER_SLOW");
  std::vector<Figures> all;
  for (auto& [name, bin] : bins) {
    std::fprintf(stderr, "hostile_bench: %s (%s)\n", name.c_str(), bin.c_str());
    Figures f;
    // Both ends count against the descriptor limit of their process: stay under it.
    for (int n : {5000, 20000}) idleFigures(bin, dir, std::min<int>(n, lim.rlim_cur - 100), f);
    slowFrames(bin, dir, name == "earlier" && few ? std::atoi(few) : 200, f);
    nonReaders(bin, dir, f);
    sigtermUnderLoad(bin, dir, f);
    all.push_back(std::move(f));
  }
  std::printf(
      "trevik-db under idle and hostile peers (each figure on a freshly started service;\n"
      "descriptor limit %ld per process)\n\n",
      static_cast<long>(lim.rlim_cur));
  std::printf("%-40s", "");
  for (auto& [name, bin] : bins) std::printf(" %10s", name.c_str());
  if (all.size() == 2) std::printf(" %16s", "current/earlier");
  std::printf("\n");
  for (size_t r = 0; r < kRows.size(); ++r) {
    std::printf("%-40s", kRows[r].c_str());
    for (auto& f : all) std::printf(" %10s", cell(f[r]).c_str());
    if (all.size() == 2 && all[0][r] > 0 && all[1][r] >= 0) {
      std::printf(" %16.2f", all[1][r] / all[0][r]);
    }
    std::printf("\n");
  }
  std::printf("(- : no figure; in the SIGTERM row, no exit within 60 s, then killed)\n");
  std::filesystem::remove_all(dir);
  return 0;
}
