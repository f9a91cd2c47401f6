// Round trips of `health` through the real trevik-db, side by side with a minimal raw
// Unix-socket echo server (the floor: one thread per connection, frame in, same frame out),
// at 1, 8 and 64 concurrent connections; then the memory and threads of trevik-db idle and
// with 1,000 idle connections open. Given a second binary (an earlier build), both are
// measured in the same run, cell by cell, against the same echo.
//
// Cells are measured in interleaved rounds (each round runs every side once per connection
// count, the order turning with the round) and the medians are reported, with the host's steal
// time per round and the service's CPU time per request. HEALTH_BENCH_ROUNDS sets the rounds
// (default 5), HEALTH_BENCH_SECONDS the seconds per cell (default 1). HEALTH_BENCH_CLIENT_CPUS
// (e.g. "2-3") puts the client threads on those CPUs and the servers (trevik-db, the echo) on
// the other CPUs the benchmark may use; by default all share them.
#include <fcntl.h>
#include <sched.h>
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
#include <functional>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/host_stats.h"

namespace {

using namespace trevik::bench;

using Clock = std::chrono::steady_clock;

// Where the clients and the servers run (see HEALTH_BENCH_CLIENT_CPUS).
cpu_set_t clientCPUs, serverCPUs;
bool split = false;

void splitCPUs() {
  const char* spec = std::getenv("HEALTH_BENCH_CLIENT_CPUS");
  if (spec == nullptr || *spec == 0) return;
  cpu_set_t all;
  if (!splitCPUList(spec, &clientCPUs, &serverCPUs, &all)) {
    std::fprintf(stderr, "HEALTH_BENCH_CLIENT_CPUS must name some, not all, of the CPUs %s\n",
                 describe(all).c_str());
    std::exit(2);
  }
  split = true;
}

int dial(const std::string& path) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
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

// One framed exchange: header and body written, one frame read back.
bool roundTrip(int fd, const std::string& frame, std::string& buf) {
  if (!writeFull(fd, frame.data(), 4) || !writeFull(fd, frame.data() + 4, frame.size() - 4))
    return false;
  unsigned char h[4];
  if (!readFull(fd, reinterpret_cast<char*>(h), 4)) return false;
  size_t n = (size_t{h[0]} << 24) | (size_t{h[1]} << 16) | (size_t{h[2]} << 8) | h[3];
  buf.resize(n);
  return readFull(fd, buf.data(), n);
}

class EchoServer {
 public:
  explicit EchoServer(const std::string& path) : path_(path) {
    ::unlink(path.c_str());
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, SOMAXCONN);
    accept_ = std::thread([this] {
      for (;;) {
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        std::thread([c] {
          if (split) ::sched_setaffinity(0, sizeof serverCPUs, &serverCPUs);
          std::string body;
          for (;;) {
            unsigned char h[4];
            if (!readFull(c, reinterpret_cast<char*>(h), 4)) break;
            size_t n = (size_t{h[0]} << 24) | (size_t{h[1]} << 16) | (size_t{h[2]} << 8) | h[3];
            body.resize(n);
            if (!readFull(c, body.data(), n)) break;
            if (!writeFull(c, reinterpret_cast<char*>(h), 4) || !writeFull(c, body.data(), n))
              break;
          }
          ::close(c);
        }).detach();
      }
    });
  }
  ~EchoServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    accept_.join();
    ::unlink(path_.c_str());
  }

 private:
  std::string path_;
  int fd_;
  std::thread accept_;
};

// Requests per second over `conns` connections, each sending back to back for `secs`.
double measure(const std::string& path, int conns, double secs, const std::string& frame) {
  std::atomic<long> total{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> ts;
  for (int i = 0; i < conns; ++i) {
    ts.emplace_back([&] {
      if (split) ::sched_setaffinity(0, sizeof clientCPUs, &clientCPUs);
      int fd = dial(path);
      if (fd < 0) return;
      std::string buf;
      long n = 0;
      while (!stop.load(std::memory_order_relaxed) && roundTrip(fd, frame, buf)) ++n;
      total += n;
      ::close(fd);
    });
  }
  auto start = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(secs));
  stop = true;
  for (auto& t : ts) t.join();
  double took = std::chrono::duration<double>(Clock::now() - start).count();
  return total.load() / took;
}

}  // namespace

// A trevik-db started on a fresh socket, stopped with SIGTERM at the end.
struct Service {
  pid_t pid = -1;
  std::string sock;
};

Service startService(const char* binary, const std::string& dir, const std::string& name) {
  Service s;
  s.sock = dir + "/" + name + ".sock";
  const std::string cfg = dir + "/config";
  s.pid = ::fork();
  if (s.pid == 0) {
    if (split) ::sched_setaffinity(0, sizeof serverCPUs, &serverCPUs);
    int devnull = ::open("/dev/null", O_WRONLY);
    ::dup2(devnull, 2);
    ::execl(binary, binary, "-socket", s.sock.c_str(), "-config", cfg.c_str(), "-logs-socket",
            (dir + "/logs.sock").c_str(), nullptr);
    ::_exit(127);
  }
  for (int i = 0; i < 500; ++i) {
    int fd = dial(s.sock);
    if (fd >= 0) {
      ::close(fd);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return s;
}

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <trevik-db binary> [<earlier trevik-db binary>]\n", argv[0]);
    return 2;
  }
  splitCPUs();
  struct rlimit lim;
  ::getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = lim.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &lim);

  char tmpl[] = "/tmp/trevik-bench-XXXXXX";
  std::string dir = ::mkdtemp(tmpl);
  std::filesystem::create_directories(dir + "/config/apps");
  std::vector<std::pair<std::string, Service>> services;
  services.emplace_back("trevik-db", startService(argv[1], dir, "db"));
  if (argc > 2) services.emplace_back("earlier", startService(argv[2], dir, "before"));
  // Further builds, named by their file names.
  for (int i = 3; i < argc; ++i) {
    services.emplace_back(std::filesystem::path(argv[i]).filename().string(),
                          startService(argv[i], dir, "build" + std::to_string(i)));
  }
  const std::string echoSock = dir + "/echo.sock";
  EchoServer echo(echoSock);

  const std::string body =
      R"({"id":"req_20250101000000.000000","action":"health","timeout_ms":5000})";
  std::string frame = {static_cast<char>(body.size() >> 24), static_cast<char>(body.size() >> 16),
                       static_cast<char>(body.size() >> 8), static_cast<char>(body.size())};
  frame += body;

  std::vector<long> idleKb;
  for (auto& [name, svc] : services) idleKb.push_back(statusField(svc.pid, "VmRSS:"));
  const int rounds =
      std::getenv("HEALTH_BENCH_ROUNDS") ? std::atoi(std::getenv("HEALTH_BENCH_ROUNDS")) : 5;
  const double secs =
      std::getenv("HEALTH_BENCH_SECONDS") ? std::atof(std::getenv("HEALTH_BENCH_SECONDS")) : 1.0;
  const std::vector<int> counts = {1, 8, 64};
  // Per connection count: requests/s of each side per round (the echo last), and the CPU time
  // per request of each service.
  std::map<int, std::vector<std::vector<double>>> qps, cpu;
  for (int conns : counts) {
    qps[conns].resize(services.size() + 1);
    cpu[conns].resize(services.size());
    for (auto& [name, svc] : services) measure(svc.sock, conns, 0.3, frame);  // warm-up
  }
  std::vector<double> steals;
  const CPUTimes runStart = hostCPU();
  for (int round = 0; round < rounds; ++round) {
    const CPUTimes roundStart = hostCPU();
    for (int conns : counts) {
      std::vector<std::function<void()>> sides;
      for (size_t k = 0; k < services.size(); ++k) {
        sides.push_back([&, k, conns] {
          const double before = cpuMicros(services[k].second.pid);
          const double got = measure(services[k].second.sock, conns, secs, frame);
          qps[conns][k].push_back(got);
          cpu[conns][k].push_back((cpuMicros(services[k].second.pid) - before) /
                                  std::max(1.0, got * secs));
        });
      }
      sides.push_back([&, conns] {
        qps[conns][services.size()].push_back(measure(echoSock, conns, secs, frame));
      });
      for (size_t i = 0; i < sides.size(); ++i) sides[(i + round) % sides.size()]();
    }
    steals.push_back(stealPercent(roundStart, hostCPU()));
  }
  const CPUTimes runEnd = hostCPU();

  std::printf(
      "health round trips, requests/s: medians of %d interleaved rounds of %.1f s per cell\n"
      "  (ratio: to the raw echo of the same rounds; cpu us: the service's CPU time per "
      "request)\n",
      rounds, secs);
  if (split) {
    std::printf("  (CPUs: clients on %s, trevik-db and the echo on %s)\n",
                describe(clientCPUs).c_str(), describe(serverCPUs).c_str());
  }
  std::printf("%-12s", "connections");
  for (auto& [name, svc] : services) std::printf(" %12s %6s %7s", name.c_str(), "ratio", "cpu us");
  std::printf(" %12s\n", "raw echo");
  std::map<int, double> ratioOfFirst;
  for (int conns : counts) {
    const double raw = median(qps[conns][services.size()]);
    std::printf("%-12d", conns);
    for (size_t k = 0; k < services.size(); ++k) {
      const double g = median(qps[conns][k]);
      if (k == 0) ratioOfFirst[conns] = g / raw;
      std::printf(" %12.0f %6.2f %7.1f", g, g / raw, median(cpu[conns][k]));
    }
    std::printf(" %12.0f\n", raw);
  }
  std::string perRound;
  for (double st : steals) {
    char cell[16];
    std::snprintf(cell, sizeof cell, " %.1f", st);
    perRound += cell;
  }
  std::printf("steal time of the host: %.1f%% over the run (per round:%s)\n",
              stealPercent(runStart, runEnd), perRound.c_str());
  for (int conns : counts) {
    std::printf("target health at %d connections, ratio >= 0.85: %s\n", conns,
                ratioOfFirst[conns] >= 0.85 ? "held" : "NOT held");
  }

  // Memory and threads: idle (before any load, read above), then with 1,000 idle connections.
  std::printf("\nmemory and threads\n");
  for (size_t k = 0; k < services.size(); ++k) {
    auto& [name, svc] = services[k];
    std::vector<int> idle;
    for (int i = 0; i < 1000; ++i) {
      int fd = dial(svc.sock);
      if (fd < 0) break;
      std::string buf;
      roundTrip(fd, frame, buf);  // make sure each connection has been served once
      idle.push_back(fd);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::printf(
        "  %-10s RSS idle at start %7ld KiB; with %zu idle connections %7ld KiB, "
        "%ld threads; peak %7ld KiB\n",
        name.c_str(), idleKb[k], idle.size(), statusField(svc.pid, "VmRSS:"),
        statusField(svc.pid, "Threads:"), statusField(svc.pid, "VmHWM:"));
    for (int fd : idle) ::close(fd);
  }
  for (auto& [name, svc] : services) {
    ::kill(svc.pid, SIGTERM);
    ::waitpid(svc.pid, nullptr, 0);
  }
  std::filesystem::remove_all(dir);
  return 0;
}
