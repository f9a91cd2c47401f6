// The console's sign-in pieces, measured side by side:
//   1. a flood of audit records while the logs service accepts and never answers: the
//      console's AuditLogger beside the process reporter that protocol::LogEvent feeds (each a
//      bounded queue with fixed workers), in threads alive, memory, the time a request spends
//      handing the record over, and the records dropped;
//   2. session lookups from the cookie (HMAC + shared lock), one thread against eight;
//   3. what one password, backup-code or TOTP check costs.
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/str_cat.h"
#include "internal/auth/password.h"
#include "internal/auth/session.h"
#include "internal/auth/totp.h"
#include "internal/protocol/logs.h"
#include "internal/users/audit.h"

namespace {

using Clock = std::chrono::steady_clock;

// The clock is steady, so a change of the system time during a run cannot bend a figure.
double secondsSince(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

// Threads: and VmRSS: of this process.
long statusField(const char* name) {
  // Each line of the file is a key such as VmRSS: followed by its value, so the name passed in
  // must carry the colon. Memory values are in KiB, and a key that is not found gives -1.
  std::ifstream in("/proc/self/status");
  std::string key;
  long value = 0;
  while (in >> key) {
    if (key == name) {
      in >> value;
      return value;
    }
    // Skips the rest of the line, so the next word read is a key again and not a value or a unit.
    in.ignore(1 << 12, '\n');
  }
  return -1;
}

// Nothing here calls accept: the kernel completes connections in the backlog and buffers what
// clients send, so a sender connects and writes but gets no answer. The caller owns the descriptor
// and ends the waits by closing it.
int hangingListener(const std::string& path) {
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", path.c_str());
  // bind fails on a path that already exists, and the second flood reuses the path of the first.
  unlink(path.c_str());
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || listen(fd, 4096) != 0) {
    std::perror("listen");
    std::exit(1);
  }
  return fd;
}

struct FloodResult {
  double submitMicros;  // per record, on the caller's thread
  long threads;         // alive right after the flood
  long rssKiB;          // growth during the flood
};

template <typename Send>
FloodResult flood(int records, Send send) {
  const long rss0 = statusField("VmRSS:");
  const auto t0 = Clock::now();
  for (int i = 0; i < records; i++) send(i);
  // The clock stops before /proc is read again, which keeps that reading out of the submit time.
  // With 2000 records in 0.01 s the result is 0.01 * 1e6 / 2000 = 5 us per record; records must be
  // above zero.
  const double took = secondsSince(t0);
  return {took * 1e6 / records, statusField("Threads:"), statusField("VmRSS:") - rss0};
}

void auditFlood() {
  constexpr int kRecords = 2000;
  const std::string path = "/tmp/trevik-auth-bench-" + std::to_string(getpid()) + ".sock";
  std::printf("audit flood: %d login records, logs service accepting and never answering\n",
              kRecords);
  std::printf("%-34s %14s %10s %12s %10s\n", "sender", "submit us/rec", "threads", "RSS +KiB",
              "dropped");

  int fd = hangingListener(path);
  auto pool = trevik::protocol::NewPool(path, 2);
  size_t dropped = 0;
  FloodResult bounded;
  {
    trevik::users::AuditLogger audit(pool, "admin");
    bounded = flood(kRecords, [&](int i) {
      audit.LogLogin(false, "user" + std::to_string(i), "10.0.0.1", "bench", "wrong_password");
    });
    // Read while the listener still hangs, so the figure covers the flood and not the shutdown
    // that follows.
    dropped = audit.dropped();
    close(fd);  // the hanging sends fail, so the logger stops at once
    audit.Stop(absl::Seconds(10));
  }
  const trevik::users::AuditLogger::Limits auditLimits;
  std::printf("%-34s %14.2f %10ld %12ld %10zu\n",
              absl::StrCat("AuditLogger (", auditLimits.Workers, " workers, ",
                           auditLimits.MaxQueued, " queued)")
                  .c_str(),
              bounded.submitMicros, bounded.threads, bounded.rssKiB, dropped);

  fd = hangingListener(path);
  auto pool2 = trevik::protocol::NewPool(path, 2);
  // The count is not tied to one pool, so the flood's share is the difference between this reading
  // and the one taken after the reports have drained.
  const int64_t droppedBefore = trevik::protocol::DroppedReports();
  FloodResult reporter = flood(kRecords, [&](int i) {
    trevik::protocol::LogEvent(
        pool2, "admin", "audit_login_failed",
        trevik::protocol::Json{{"username", "user" + std::to_string(i)}, {"ip", "10.0.0.1"}});
  });
  // The close must precede the wait: while the listener is open, the workers' sends hang and would
  // hold WaitForReports up.
  close(fd);
  trevik::protocol::WaitForReports();
  unlink(path.c_str());
  const int64_t reporterDropped = trevik::protocol::DroppedReports() - droppedBefore;
  std::printf("%-34s %14.2f %10ld %12ld %10lld\n",
              absl::StrCat("LogEvent (", trevik::protocol::kReportWorkers, " workers, ",
                           trevik::protocol::kMaxQueuedReports, " queued)")
                  .c_str(),
              reporter.submitMicros, reporter.threads, reporter.rssKiB,
              static_cast<long long>(reporterDropped));
  std::printf("LogEvent / AuditLogger: threads %.1fx, submit time %.1fx\n\n",
              static_cast<double>(reporter.threads) / static_cast<double>(bounded.threads),
              reporter.submitMicros / bounded.submitMicros);
}

void sessionLookups() {
  trevik::auth::SessionConfig cfg;
  cfg.Secret = "bench-secret";
  trevik::auth::SessionStore store(cfg);
  std::vector<std::string> cookies;
  for (int i = 0; i < 10000; i++) {
    auto s = store.Create(absl::StrCat("u", i), "r", "ip", "ua");
    cookies.push_back("trevik_admin_sid=" + store.CookieValue(s->ID));
  }
  std::printf("session lookups from the cookie, 10,000 sessions stored\n");
  std::printf("%-12s %14s %16s\n", "threads", "lookups/s", "ns per lookup");
  double single = 0;
  // One thread has to come first, because its rate is kept in single and divides the rate of
  // eight.
  for (int threads : {1, 8}) {
    constexpr int kPerThread = 200000;
    std::atomic<int> failures{0};
    // Taken before the threads start, so their creation and joining count too; 200,000 lookups per
    // thread make that share small.
    const auto t0 = Clock::now();
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; t++) {
      pool.emplace_back([&, t] {
        for (int i = 0; i < kPerThread; i++) {
          // 7 and 10,000 have no common factor, so a thread passes through all the cookies before
          // it repeats one. Thread 3 takes indexes 3, 10, 17 and so on, which keeps the threads on
          // different sessions at the same step.
          if (!store.GetSessionFromRequest(cookies[(i * 7 + t) % cookies.size()]).ok()) failures++;
        }
      });
    }
    for (auto& th : pool) th.join();
    const double took = secondsSince(t0);
    const double rate = threads * kPerThread / took;
    if (threads == 1) single = rate;
    // Time per lookup as one thread sees it: at 4,000,000 lookups/s over 8 threads, 1e9 / 4e6 * 8
    // = 2000 ns. If the store scaled perfectly, this column would stay the same for both rows.
    std::printf("%-12d %14.0f %16.0f%s\n", threads, rate, 1e9 / rate * threads,
                failures ? "  (failures!)" : "");
    if (threads == 8) std::printf("scaling 8 threads / 1 thread: %.1fx\n\n", rate / single);
  }
}

void checks() {
  std::printf("%-40s %14s\n", "one check", "time");
  auto timeIt = [](const char* what, int n, auto fn) {
    const auto t0 = Clock::now();
    for (int i = 0; i < n; i++) fn();
    std::printf("%-40s %11.3f ms\n", what, secondsSince(t0) * 1e3 / n);
  };
  // Both hashes are made outside the timed calls, so only verification is measured.
  const std::string h10 = *trevik::auth::HashPassword("correct horse", 10);
  const std::string h4 = *trevik::auth::HashPassword("correct horse", 4);
  timeIt("bcrypt verify, cost 10 (passwords, codes)", 20,
         [&] { trevik::auth::VerifyPassword(h10, "correct horse"); });
  timeIt("bcrypt verify, cost 4", 200, [&] { trevik::auth::VerifyPassword(h4, "correct horse"); });
  // The costliest case for a list of ten codes: with no match there is no early end, so all ten
  // bcrypt runs are paid.
  timeIt("ten backup codes, none matching", 3, [&] {
    for (int i = 0; i < 10; i++) trevik::auth::VerifyPassword(h10, "0000-0000");
  });
  auto key = trevik::auth::GenerateTOTPSecret("TREVIK Admin", "alice");
  timeIt("ValidateTOTPCode (three steps)", 20000,
         [&] { trevik::auth::ValidateTOTPCode("123456", key->Secret, absl::Now()); });
  timeIt("GenerateQRCodeDataURL", 50, [&] { (void)trevik::auth::GenerateQRCodeDataURL(*key); });
}

}  // namespace

// The flood goes first, since memory freed by the other parts could be reused and hide its RSS
// growth.
int main() {
  auditFlood();
  sessionLookups();
  checks();
  return 0;
}
