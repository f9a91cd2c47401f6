// Round trips of `health` through the real trevik-db, side by side with a minimal raw
// Unix-socket echo server (the floor: one thread per connection, frame in, same frame out),
// at 1, 8 and 64 concurrent connections; then the memory and threads of trevik-db idle and
// with idle connections open (HEALTH_BENCH_IDLE, default 1,000). Given a second binary (an
// earlier build), both are measured in the same run, cell by cell, against the same echo.
//
// Cells are measured in interleaved rounds (each round runs every side once per connection
// count, the order turning with the round). A ratio is taken within each round, against the
// echo of that round, and the median of those is reported with their lowest and highest, so
// the spread shows how far one figure can be trusted. Beside each side: the CPU time per
// request of its server and of its clients, the steal time of the benchmark's CPUs per round
// and the host's load average. HEALTH_BENCH_ROUNDS sets the rounds (default 9),
// HEALTH_BENCH_SECONDS the seconds per cell (default 1), HEALTH_BENCH_CONNECTIONS the
// connection counts (default "1,8,64"). HEALTH_BENCH_CLIENT_CPUS (e.g. "2-3") puts the client
// threads on those CPUs and the servers (trevik-db, the echo) on the other CPUs the benchmark
// may use; by default all share them. HEALTH_BENCH_WAIT=poll makes the clients wait in poll(2)
// as the platform's own clients do, instead of in a blocking read (see pollingClients).
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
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

#include "bench/support.h"

namespace {

using namespace trevik::bench;

using Clock = std::chrono::steady_clock;

// Where the clients and the servers run (see HEALTH_BENCH_CLIENT_CPUS).
cpu_set_t clientCPUs, serverCPUs;
bool split = false;

double threadCPUNanos() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec * 1e9 + ts.tv_nsec;
}

void splitCPUs() {
  split = trevik::bench::SplitCPUsFromEnv("HEALTH_BENCH_CLIENT_CPUS", &clientCPUs, &serverCPUs);
}

// How the clients wait for an answer (HEALTH_BENCH_WAIT): by default in a blocking read,
// after writing header and body apart; "poll": as the platform's own clients do, in poll(2)
// after one write. A blocking read is woken again whenever the server takes in what the
// client sent (the kernel tells the writer there is room), so a client sleeping in read
// wakes twice per answer when the server runs on another CPU; poll(2) waits for data alone.
bool pollingClients = false;

// One framed exchange: the frame written, one frame read back.
bool roundTrip(int fd, const std::string& frame, std::string& buf) {
  if (pollingClients) {
    // Once the answer starts, the request has been taken in: the rest is read as usual.
    if (!WriteFull(fd, frame.data(), frame.size())) return false;
    pollfd p = {fd, POLLIN, 0};
    while (::poll(&p, 1, -1) < 0) {
      if (errno != EINTR) return false;
    }
    return ReadFrame(fd, buf);
  }
  if (!WriteFull(fd, frame.data(), 4) || !WriteFull(fd, frame.data() + 4, frame.size() - 4))
    return false;
  return ReadFrame(fd, buf);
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
        ++live_;
        std::thread([this, c] {
          ::pthread_setname_np(::pthread_self(), "echo");  // told apart in perf and top
          if (split) ::sched_setaffinity(0, sizeof serverCPUs, &serverCPUs);
          std::string body;
          for (;;) {
            unsigned char h[4];
            if (!ReadFull(c, reinterpret_cast<char*>(h), 4)) break;
            size_t n = (size_t{h[0]} << 24) | (size_t{h[1]} << 16) | (size_t{h[2]} << 8) | h[3];
            body.resize(n);
            if (!ReadFull(c, body.data(), n)) break;
            if (!WriteFull(c, reinterpret_cast<char*>(h), 4) || !WriteFull(c, body.data(), n))
              break;
          }
          ::close(c);
          cpuNanos_ += static_cast<long>(threadCPUNanos());
          --live_;
        }).detach();
      }
    });
  }
  // CPU time its connection threads have used, once those of the last connections have ended
  // (they end when their clients close, a moment after the clients' threads).
  double cpuMicros() {
    for (int i = 0; i < 1000 && live_.load() > 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return cpuNanos_.load() / 1e3;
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
  std::atomic<int> live_{0};
  std::atomic<long> cpuNanos_{0};
};

struct Load {
  double perSecond = 0;     // round trips per second
  double clientMicros = 0;  // CPU time the client threads used, in all
};

// Round trips over `conns` connections, each sending back to back for `secs`.
Load measure(const std::string& path, int conns, double secs, const std::string& frame) {
  std::atomic<long> total{0};
  std::atomic<long> clientNanos{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> ts;
  for (int i = 0; i < conns; ++i) {
    ts.emplace_back([&] {
      ::pthread_setname_np(::pthread_self(), "client");
      if (split) ::sched_setaffinity(0, sizeof clientCPUs, &clientCPUs);
      int fd = DialUnix(path);
      if (fd < 0) return;
      std::string buf;
      long n = 0;
      while (!stop.load(std::memory_order_relaxed) && roundTrip(fd, frame, buf)) ++n;
      total += n;
      ::close(fd);
      clientNanos += static_cast<long>(threadCPUNanos());
    });
  }
  auto start = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(secs));
  stop = true;
  for (auto& t : ts) t.join();
  double took = std::chrono::duration<double>(Clock::now() - start).count();
  return {total.load() / took, clientNanos.load() / 1e3};
}

std::vector<int> connectionCounts() {
  const char* spec = std::getenv("HEALTH_BENCH_CONNECTIONS");
  std::vector<int> counts;
  std::istringstream in(spec != nullptr && *spec != 0 ? spec : "1,8,64");
  std::string part;
  while (std::getline(in, part, ',')) {
    if (int n = std::atoi(part.c_str()); n > 0) counts.push_back(n);
  }
  if (counts.empty()) {
    std::fprintf(stderr, "HEALTH_BENCH_CONNECTIONS must list connection counts, e.g. 1,8,64\n");
    std::exit(2);
  }
  return counts;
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
    int fd = DialUnix(s.sock);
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
  if (const char* wait = std::getenv("HEALTH_BENCH_WAIT"); wait != nullptr && *wait != 0) {
    if (std::strcmp(wait, "poll") != 0 && std::strcmp(wait, "read") != 0) {
      std::fprintf(stderr, "HEALTH_BENCH_WAIT must be read or poll\n");
      return 2;
    }
    pollingClients = std::strcmp(wait, "poll") == 0;
  }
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
  for (auto& [name, svc] : services) idleKb.push_back(StatusField(svc.pid, "VmRSS:"));
  const int rounds =
      std::getenv("HEALTH_BENCH_ROUNDS") ? std::atoi(std::getenv("HEALTH_BENCH_ROUNDS")) : 9;
  const double secs =
      std::getenv("HEALTH_BENCH_SECONDS") ? std::atof(std::getenv("HEALTH_BENCH_SECONDS")) : 1.0;
  const std::vector<int> counts = connectionCounts();
  cpu_set_t benchCPUs;
  CPU_ZERO(&benchCPUs);
  ::sched_getaffinity(0, sizeof benchCPUs, &benchCPUs);
  const std::string loadAtStart = LoadAverage();

  // One cell of one round: requests/s, and the CPU time per request of the server and of the
  // clients. Per connection count, the cells of each side (the echo last) by round.
  struct Cell {
    double perSecond = 0, serverMicros = 0, clientMicros = 0;
  };
  std::map<int, std::vector<std::vector<Cell>>> cells;
  for (int conns : counts) {
    cells[conns].resize(services.size() + 1);
    for (auto& [name, svc] : services) measure(svc.sock, conns, 0.3, frame);  // warm-up
  }
  auto cellOf = [&](const Load& l, double serverMicros) {
    const double requests = std::max(1.0, l.perSecond * secs);
    return Cell{l.perSecond, serverMicros / requests, l.clientMicros / requests};
  };
  std::vector<double> steals;
  const CPUTimes runStart = HostCPU(benchCPUs);
  for (int round = 0; round < rounds; ++round) {
    const CPUTimes roundStart = HostCPU(benchCPUs);
    for (int conns : counts) {
      std::vector<std::function<void()>> sides;
      for (size_t k = 0; k < services.size(); ++k) {
        sides.push_back([&, k, conns] {
          const pid_t pid = services[k].second.pid;
          const double before = CPUMicros(pid);
          const Load l = measure(services[k].second.sock, conns, secs, frame);
          cells[conns][k].push_back(cellOf(l, CPUMicros(pid) - before));
        });
      }
      sides.push_back([&, conns] {
        const double before = echo.cpuMicros();
        const Load l = measure(echoSock, conns, secs, frame);
        cells[conns][services.size()].push_back(cellOf(l, echo.cpuMicros() - before));
      });
      for (size_t i = 0; i < sides.size(); ++i) sides[(i + round) % sides.size()]();
    }
    steals.push_back(StealPercent(roundStart, HostCPU(benchCPUs)));
  }
  const CPUTimes runEnd = HostCPU(benchCPUs);

  std::printf(
      "health round trips: medians of %d interleaved rounds of %.1f s per cell\n"
      "  req/s: round trips per second; ratio: to the raw echo of the same round, the median of "
      "the rounds [lowest-highest];\n"
      "  srv us / cli us: CPU time per request of the server (trevik-db's process, the echo's "
      "connection threads) and of the clients\n",
      rounds, secs);
  if (split) {
    std::printf("  CPUs: clients on %s, trevik-db and the echo on %s\n",
                DescribeCPUs(clientCPUs).c_str(), DescribeCPUs(serverCPUs).c_str());
  } else {
    std::printf("  CPUs: clients, trevik-db and the echo share %s\n",
                DescribeCPUs(benchCPUs).c_str());
  }
  std::printf("  clients wait for each answer %s\n",
              pollingClients ? "in poll(2), after one write (HEALTH_BENCH_WAIT=poll)"
                             : "in a blocking read, after writing header and body apart");
  std::printf("%-6s", "conns");
  for (auto& [name, svc] : services) {
    std::printf(" | %9s %-16s %6s %6s", name.c_str(), "ratio", "srv us", "cli us");
  }
  std::printf(" | %9s %6s %6s\n", "raw echo", "srv us", "cli us");
  auto medianOf = [](const std::vector<Cell>& v, double Cell::*field) {
    std::vector<double> xs;
    for (const Cell& c : v) xs.push_back(c.*field);
    return Median(xs);
  };
  std::map<int, double> ratioOfFirst;
  for (int conns : counts) {
    const std::vector<Cell>& raw = cells[conns][services.size()];
    std::printf("%-6d", conns);
    for (size_t k = 0; k < services.size(); ++k) {
      const std::vector<Cell>& side = cells[conns][k];
      std::vector<double> ratios;
      for (size_t r = 0; r < side.size(); ++r) {
        ratios.push_back(side[r].perSecond / std::max(1.0, raw[r].perSecond));
      }
      const double ratio = Median(ratios);
      if (k == 0) ratioOfFirst[conns] = ratio;
      char spread[32];
      std::snprintf(spread, sizeof spread, "%.2f [%.2f-%.2f]", ratio,
                    *std::min_element(ratios.begin(), ratios.end()),
                    *std::max_element(ratios.begin(), ratios.end()));
      std::printf(" | %9.0f %-16s %6.1f %6.1f", medianOf(side, &Cell::perSecond), spread,
                  medianOf(side, &Cell::serverMicros), medianOf(side, &Cell::clientMicros));
    }
    std::printf(" | %9.0f %6.1f %6.1f\n", medianOf(raw, &Cell::perSecond),
                medianOf(raw, &Cell::serverMicros), medianOf(raw, &Cell::clientMicros));
  }
  std::string perRound;
  for (double st : steals) {
    char cell[16];
    std::snprintf(cell, sizeof cell, " %.1f", st);
    perRound += cell;
  }
  std::printf("steal time of CPUs %s: %.1f%% over the run (per round:%s)\n",
              DescribeCPUs(benchCPUs).c_str(), StealPercent(runStart, runEnd), perRound.c_str());
  std::printf("host load average (1 / 5 min): %s at the start, %s at the end\n",
              loadAtStart.c_str(), LoadAverage().c_str());
  // The engine's targets: 0.95 of the echo at 8 and 64 connections (0.85 at other counts).
  for (int conns : counts) {
    const double want = conns == 8 || conns == 64 ? 0.95 : 0.85;
    std::printf("target health at %d connections, ratio >= %.2f: %s\n", conns, want,
                ratioOfFirst[conns] >= want ? "held" : "NOT held");
  }
  // Memory and threads: idle (before any load, read above), then with idle connections open
  // (HEALTH_BENCH_IDLE of them, default 1,000).
  const int idleCount =
      std::getenv("HEALTH_BENCH_IDLE") ? std::atoi(std::getenv("HEALTH_BENCH_IDLE")) : 1000;
  {
    struct rlimit lim;
    ::getrlimit(RLIMIT_NOFILE, &lim);
    lim.rlim_cur = lim.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &lim);
  }
  std::printf("\nmemory and threads\n");
  for (size_t k = 0; k < services.size(); ++k) {
    auto& [name, svc] = services[k];
    std::vector<int> idle;
    for (int i = 0; i < idleCount; ++i) {
      int fd = DialUnix(svc.sock);
      if (fd < 0) break;
      std::string buf;
      roundTrip(fd, frame, buf);  // make sure each connection has been served once
      idle.push_back(fd);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::printf(
        "  %-10s RSS idle at start %7ld KiB; with %zu idle connections %7ld KiB, "
        "%ld threads; peak %7ld KiB\n",
        name.c_str(), idleKb[k], idle.size(), StatusField(svc.pid, "VmRSS:"),
        StatusField(svc.pid, "Threads:"), StatusField(svc.pid, "VmHWM:"));
    for (int fd : idle) ::close(fd);
  }
  for (auto& [name, svc] : services) {
    ::kill(svc.pid, SIGTERM);
    ::waitpid(svc.pid, nullptr, 0);
  }
  std::filesystem::remove_all(dir);
  return 0;
}
