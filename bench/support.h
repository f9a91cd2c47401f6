// What the benchmarks share: what they read off the host and their processes (CPU sets and
// their split between clients and servers, per-process CPU time and memory, the host's stolen
// time, medians of rounds), and the plain-socket side of the services' frame format (a Unix
// connection, whole reads and writes, one framed exchange) and a free loopback port.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/types.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace trevik::bench {

inline double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t m = v.size() / 2;
  return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}

// CPU time (user + system) a process has used so far, in microseconds; 0 once it is gone.
inline double CPUMicros(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (all.empty()) return 0;
  // Fields after the command name, which is in parentheses and may hold blanks.
  std::istringstream rest(all.substr(all.rfind(')') + 2));
  std::string f;
  double utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> f; ++i) {
    if (i == 14) utime = std::atof(f.c_str());
    if (i == 15) stime = std::atof(f.c_str());
  }
  return (utime + stime) * 1e6 / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// A "Key:" line of /proc/<pid>/status in kB (or the count, for Threads:), -1 when absent.
inline long StatusField(pid_t pid, const char* key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  const size_t n = std::strlen(key);
  while (std::getline(in, line)) {
    if (line.compare(0, n, key) == 0) return std::atol(line.c_str() + n);
  }
  return -1;
}

// The host's CPU counters from /proc/stat: all time, and the time stolen by the hypervisor.
struct CPUTimes {
  double Total = 0, Steal = 0;
};

inline CPUTimes HostCPU() {
  std::ifstream in("/proc/stat");
  std::string cpu;
  in >> cpu;
  CPUTimes t;
  for (int i = 0; i < 10; ++i) {
    double v = 0;
    in >> v;
    if (i < 8) t.Total += v;  // guest time is already counted in user time
    if (i == 7) t.Steal = v;
  }
  return t;
}

// The same counters summed over the CPUs of `set` only (the cpuN lines of /proc/stat): what
// the host took from the CPUs a benchmark runs on, which the whole-host figure can hide.
inline CPUTimes HostCPU(const cpu_set_t& set) {
  std::ifstream in("/proc/stat");
  std::string line;
  CPUTimes t;
  while (std::getline(in, line)) {
    int cpu = -1;
    if (std::sscanf(line.c_str(), "cpu%d", &cpu) != 1 || cpu < 0 || cpu >= CPU_SETSIZE ||
        !CPU_ISSET(cpu, &set)) {
      continue;
    }
    std::istringstream fields(line.substr(line.find(' ')));
    for (int i = 0; i < 8; ++i) {
      double v = 0;
      fields >> v;
      t.Total += v;
      if (i == 7) t.Steal += v;
    }
  }
  return t;
}

// The 1- and 5-minute load averages, "1.23 / 4.56": on a shared machine, how busy the others are.
inline std::string LoadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string one, five;
  in >> one >> five;
  return one + " / " + five;
}

inline double StealPercent(const CPUTimes& a, const CPUTimes& b) {
  return 100.0 * (b.Steal - a.Steal) / std::max(1.0, b.Total - a.Total);
}

inline std::string DescribeCPUs(const cpu_set_t& set) {
  std::string out;
  for (int i = 0; i < CPU_SETSIZE; ++i) {
    if (!CPU_ISSET(i, &set)) continue;
    if (!out.empty()) out += ',';
    out += std::to_string(i);
  }
  return out;
}

// Splits the CPUs this process may use by a list such as "2-3" or "0,2": the listed ones go to
// the clients, the rest to the servers. False when the list leaves either side empty.
inline bool SplitCPUList(const char* spec, cpu_set_t* clients, cpu_set_t* servers, cpu_set_t* all) {
  CPU_ZERO(all);
  ::sched_getaffinity(0, sizeof *all, all);
  CPU_ZERO(clients);
  std::istringstream in(spec);
  std::string part;
  while (std::getline(in, part, ',')) {
    int lo = 0, hi = 0;
    if (std::sscanf(part.c_str(), "%d-%d", &lo, &hi) != 2) hi = lo = std::atoi(part.c_str());
    for (int i = lo; i <= hi; ++i) CPU_SET(i, clients);
  }
  CPU_AND(clients, clients, all);
  CPU_XOR(servers, all, clients);
  return CPU_COUNT(clients) != 0 && CPU_COUNT(servers) != 0;
}

// The clients' and the servers' CPUs from the list in the environment variable `var` (as
// splitCPUList reads it). False with both sets left alone when the variable is unset or empty;
// a list that leaves either side empty ends the program with a message naming the CPUs.
inline bool SplitCPUsFromEnv(const char* var, cpu_set_t* clients, cpu_set_t* servers) {
  const char* spec = std::getenv(var);
  if (spec == nullptr || *spec == 0) return false;
  cpu_set_t all;
  if (!SplitCPUList(spec, clients, servers, &all)) {
    std::fprintf(stderr, "%s must name some, not all, of the CPUs %s\n", var,
                 DescribeCPUs(all).c_str());
    std::exit(2);
  }
  return true;
}

// A free TCP port on the loopback interface: bound with port 0, read back and given up, for a
// server the benchmark starts next.
inline int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// The value of the unlabelled sample `name` on the /metrics page served at 127.0.0.1:`port`;
// -1 when the page cannot be read or has no such sample.
inline double MetricValue(int port, const std::string& name) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  std::string page;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    const std::string get = "GET /metrics HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
    if (::send(fd, get.data(), get.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(get.size())) {
      char buf[16384];
      for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;)
        page.append(buf, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  const std::string line = "\n" + name + " ";
  const size_t at = page.find(line);
  if (at == std::string::npos) return -1;
  return std::strtod(page.c_str() + at + line.size(), nullptr);
}

// A blocking connection to the Unix socket at `path`; -1 when it cannot be made. With a
// `timeoutSec`, reads and writes give up after that long (a service out of descriptors leaves a
// connection in its backlog unanswered).
inline int DialUnix(const std::string& path, int timeoutSec = 0) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (timeoutSec > 0) {
    const timeval tv{timeoutSec, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  }
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

inline bool ReadFull(int fd, char* buf, size_t n) {
  while (n > 0) {
    ssize_t r = ::read(fd, buf, n);
    if (r <= 0) return false;
    buf += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

inline bool WriteFull(int fd, const char* buf, size_t n) {
  while (n > 0) {
    ssize_t r = ::send(fd, buf, n, MSG_NOSIGNAL);
    if (r <= 0) return false;
    buf += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

// `body` with its 4-byte big-endian length in front.
inline std::string Frame(const std::string& body) {
  const uint32_t n = static_cast<uint32_t>(body.size());
  std::string f = {static_cast<char>(n >> 24), static_cast<char>(n >> 16),
                   static_cast<char>(n >> 8), static_cast<char>(n)};
  return f + body;
}

// Reads one frame's body into `body`.
inline bool ReadFrame(int fd, std::string& body) {
  unsigned char h[4];
  if (!ReadFull(fd, reinterpret_cast<char*>(h), 4)) return false;
  size_t n = (size_t{h[0]} << 24) | (size_t{h[1]} << 16) | (size_t{h[2]} << 8) | h[3];
  body.resize(n);
  return ReadFull(fd, body.data(), n);
}

}  // namespace trevik::bench
