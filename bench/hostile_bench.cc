// trevik-db under hostile and idle peers, side by side for the given binaries (the current
// build and, optionally, an earlier one), each started fresh for each figure:
//   - RSS and threads with 5,000 and 20,000 idle connections;
//   - p50/p99 of a normal client's health calls while 200 peers hold a started frame
//     (a 10 MiB header and a few bytes), and RSS meanwhile (fewer peers for an earlier
//     build, which reserves the announced size);
//   - RSS with 50 peers that send requests with 1 MiB answers and never read;
//   - time from SIGTERM to exit under load, with such a peer connected.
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

namespace {

using Clock = std::chrono::steady_clock;

int dial(const std::string& path) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // A service out of descriptors leaves a connection in its backlog unanswered: give up.
  const timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool readFull(int fd, char* buf, size_t n) {
  while (n > 0) {
    ssize_t r = ::read(fd, buf, n);
    if (r <= 0) return false;
    buf += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

bool writeFull(int fd, const char* buf, size_t n) {
  while (n > 0) {
    ssize_t r = ::send(fd, buf, n, MSG_NOSIGNAL);
    if (r <= 0) return false;
    buf += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

std::string frameOf(const std::string& body) {
  std::string f = {static_cast<char>(body.size() >> 24), static_cast<char>(body.size() >> 16),
                   static_cast<char>(body.size() >> 8), static_cast<char>(body.size())};
  return f + body;
}

bool roundTrip(int fd, const std::string& frame) {
  if (!writeFull(fd, frame.data(), frame.size())) return false;
  unsigned char h[4];
  if (!readFull(fd, reinterpret_cast<char*>(h), 4)) return false;
  size_t n = (size_t{h[0]} << 24) | (size_t{h[1]} << 16) | (size_t{h[2]} << 8) | h[3];
  std::string buf(n, '\0');
  return readFull(fd, buf.data(), n);
}

long statusField(pid_t pid, const char* key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(std::strlen(key)));
  }
  return -1;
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
    int fd = dial(s.sock);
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

const std::string kHealth = frameOf(R"({"id":"h","action":"health","timeout_ms":5000})");

void idleFigures(const std::string& binary, const std::string& dir, int n) {
  Service s = start(binary, dir);
  std::vector<int> fds;
  for (int i = 0; i < n; ++i) {
    int fd = dial(s.sock);
    if (fd < 0) break;
    if (!roundTrip(fd, kHealth)) {
      ::close(fd);
      break;
    }
    fds.push_back(fd);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  std::printf("  %-8s %6zu idle connections: RSS %8ld KiB, %6ld threads\n", "", fds.size(),
              statusField(s.pid, "VmRSS:"), statusField(s.pid, "Threads:"));
  for (int fd : fds) ::close(fd);
  stop(s);
}

void slowFrames(const std::string& binary, const std::string& dir, int peers) {
  Service s = start(binary, dir);
  std::vector<int> slow;
  for (int i = 0; i < peers; ++i) {
    int fd = dial(s.sock);
    if (fd < 0) break;
    writeFull(fd, "\x00\xa0\x00\x00{\"id\":", 10);  // 10 MiB announced, six bytes sent
    slow.push_back(fd);
  }
  int fd = dial(s.sock);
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
  std::printf(
      "  %-8s health with %zu slow-frame peers: p50 %7.0f us, p99 %7.0f us, RSS %8ld KiB, "
      "%ld threads\n",
      "", slow.size(), pct(0.5), pct(0.99), statusField(s.pid, "VmRSS:"),
      statusField(s.pid, "Threads:"));
  ::close(fd);
  for (int f : slow) ::close(f);
  stop(s);
}

// Peers that send requests whose answers are 1 MiB (an unknown action is echoed) and never
// read; they write what the socket takes without blocking.
std::vector<int> deafPeers(const std::string& sock, int n) {
  const std::string req = frameOf(R"({"id":"r","action":")" + std::string(1 << 20, 'a') + "\"}");
  std::vector<int> fds;
  for (int i = 0; i < n; ++i) {
    int fd = dial(sock);
    if (fd < 0) break;
    for (int k = 0; k < 8; ++k) {
      size_t off = 0;
      while (off < req.size()) {
        ssize_t w = ::send(fd, req.data() + off, req.size() - off, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (w <= 0) break;
        off += static_cast<size_t>(w);
      }
    }
    fds.push_back(fd);
  }
  return fds;
}

void nonReaders(const std::string& binary, const std::string& dir) {
  Service s = start(binary, dir);
  auto fds = deafPeers(s.sock, 50);
  std::this_thread::sleep_for(std::chrono::seconds(2));
  std::printf("  %-8s 50 peers that never read: RSS %8ld KiB, %ld threads\n", "",
              statusField(s.pid, "VmRSS:"), statusField(s.pid, "Threads:"));
  for (int f : fds) ::close(f);
  stop(s);
}

void sigtermUnderLoad(const std::string& binary, const std::string& dir) {
  Service s = start(binary, dir);
  auto deaf = deafPeers(s.sock, 5);
  std::atomic<bool> quit{false};
  std::vector<std::thread> load;
  for (int i = 0; i < 8; ++i) {
    load.emplace_back([&] {
      int fd = dial(s.sock);
      while (!quit && fd >= 0 && roundTrip(fd, kHealth)) {
      }
      if (fd >= 0) ::close(fd);
    });
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));
  double took = stop(s);
  quit = true;
  for (auto& t : load) t.join();
  for (int f : deaf) ::close(f);
  if (took < 0) {
    std::printf("  %-8s SIGTERM under load with non-reading peers: no exit after 60 s\n", "");
  } else {
    std::printf("  %-8s SIGTERM under load with non-reading peers: exit after %.2f s\n", "", took);
  }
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
  std::vector<std::pair<std::string, std::string>> bins = {{"trevik-db", argv[1]}};
  if (argc > 2) bins.emplace_back("earlier", argv[2]);
  for (auto& [name, bin] : bins) {
    std::printf("%s (%s)\n", name.c_str(), bin.c_str());
    // Both ends count against the descriptor limit of their process: stay under it.
    for (int n : {5000, 20000}) idleFigures(bin, dir, std::min<int>(n, lim.rlim_cur - 100));
    // An earlier build reserves each announced 10 MiB: its figure is taken with fewer peers
    // (TREVIK_BENCH_EARLIER_SLOW, 20 by default) so the machine does not run out of memory.
    const char* few = std::getenv("TREVIK_BENCH_EARLIER_SLOW");
    slowFrames(bin, dir, name == "earlier" ? (few ? std::atoi(few) : 20) : 200);
    nonReaders(bin, dir);
    sigtermUnderLoad(bin, dir);
    std::fflush(stdout);
  }
  std::filesystem::remove_all(dir);
  return 0;
}
