// What the benchmarks read off the host and their processes: CPU sets, per-process CPU time
// and memory, the host's stolen time, and medians of rounds.
#pragma once

#include <sched.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace trevik::bench {

inline double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t m = v.size() / 2;
  return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}

// CPU time (user + system) a process has used so far, in microseconds; 0 once it is gone.
inline double cpuMicros(pid_t pid) {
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
inline long statusField(pid_t pid, const char* key) {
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
  double total = 0, steal = 0;
};

inline CPUTimes hostCPU() {
  std::ifstream in("/proc/stat");
  std::string cpu;
  in >> cpu;
  CPUTimes t;
  for (int i = 0; i < 10; ++i) {
    double v = 0;
    in >> v;
    if (i < 8) t.total += v;  // guest time is already counted in user time
    if (i == 7) t.steal = v;
  }
  return t;
}

// The same counters summed over the CPUs of `set` only (the cpuN lines of /proc/stat): what
// the host took from the CPUs a benchmark runs on, which the whole-host figure can hide.
inline CPUTimes hostCPU(const cpu_set_t& set) {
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
      t.total += v;
      if (i == 7) t.steal += v;
    }
  }
  return t;
}

// The 1- and 5-minute load averages, "1.23 / 4.56": on a shared machine, how busy the others are.
inline std::string loadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string one, five;
  in >> one >> five;
  return one + " / " + five;
}

inline double stealPercent(const CPUTimes& a, const CPUTimes& b) {
  return 100.0 * (b.steal - a.steal) / std::max(1.0, b.total - a.total);
}

inline std::string describe(const cpu_set_t& set) {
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
inline bool splitCPUList(const char* spec, cpu_set_t* clients, cpu_set_t* servers, cpu_set_t* all) {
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

}  // namespace trevik::bench
