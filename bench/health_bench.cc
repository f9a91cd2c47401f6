// Round trips of `health` through the real trevik-db, side by side with a minimal raw
// Unix-socket echo server (the floor: one thread per connection, frame in, same frame out),
// at 1, 8 and 64 concurrent connections; then the memory and threads of trevik-db idle and
// with 1,000 idle connections open. Given a second binary (an earlier build), both are
// measured in the same run, cell by cell, against the same echo.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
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

long statusKb(pid_t pid, const char* key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(std::strlen(key)));
  }
  return -1;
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
  const std::string echoSock = dir + "/echo.sock";
  EchoServer echo(echoSock);

  const std::string body =
      R"({"id":"req_20250101000000.000000","action":"health","timeout_ms":5000})";
  std::string frame = {static_cast<char>(body.size() >> 24), static_cast<char>(body.size() >> 16),
                       static_cast<char>(body.size() >> 8), static_cast<char>(body.size())};
  frame += body;

  std::vector<long> idleKb;
  for (auto& [name, svc] : services) idleKb.push_back(statusKb(svc.pid, "VmRSS:"));
  std::printf("health round trips, requests/s (3 s per cell)\n");
  std::printf("%-12s", "connections");
  for (auto& [name, svc] : services) std::printf(" %14s %8s", name.c_str(), "ratio");
  std::printf(" %14s\n", "raw echo");
  for (int conns : {1, 8, 64}) {
    std::vector<double> got;
    for (auto& [name, svc] : services) {
      measure(svc.sock, conns, 0.3, frame);  // warm-up
      got.push_back(measure(svc.sock, conns, 3, frame));
    }
    double raw = measure(echoSock, conns, 3, frame);
    std::printf("%-12d", conns);
    for (double g : got) std::printf(" %14.0f %8.2f", g, g / raw);
    std::printf(" %14.0f\n", raw);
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
        name.c_str(), idleKb[k], idle.size(), statusKb(svc.pid, "VmRSS:"),
        statusKb(svc.pid, "Threads:"), statusKb(svc.pid, "VmHWM:"));
    for (int fd : idle) ::close(fd);
  }
  for (auto& [name, svc] : services) {
    ::kill(svc.pid, SIGTERM);
    ::waitpid(svc.pid, nullptr, 0);
  }
  std::filesystem::remove_all(dir);
  return 0;
}
