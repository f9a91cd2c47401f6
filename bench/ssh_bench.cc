// SSH round trips on the loopback sshd of the test harness (run through
// tests/harness/with-servers): Connect + Exec("true") with a new connection each time against
// a pooled, reused one, and the same two ways with the OpenSSH client (one process per
// command, and one multiplexed master connection) side by side.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/time/clock.h"
#include "internal/base/context.h"
#include "internal/infra/ssh.h"

using trevik::base::Context;
using trevik::infra::Server;
using trevik::infra::SSHPool;

namespace {

// An unset variable reads as empty, because building a std::string from a null pointer is
// undefined.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? "" : v;
}

struct Stats {
  double median_ms, p95_ms, mean_ms;
};

// Times n sequential calls, with n at least 1 since the result indexes the sorted samples. One
// failed call ends the process, so a quick failure cannot lower the figures.
Stats Measure(int n, const std::function<bool()>& once) {
  std::vector<double> ms;
  for (int i = 0; i < n; ++i) {
    absl::Time t0 = absl::Now();
    if (!once()) {
      std::fprintf(stderr, "iteration %d failed\n", i);
      std::exit(1);
    }
    ms.push_back(absl::ToDoubleMilliseconds(absl::Now() - t0));
  }
  std::sort(ms.begin(), ms.end());
  double sum = 0;
  for (double v : ms) sum += v;
  // Picks samples by index without interpolation: for n = 40 the median is ms[20] and the p95
  // ms[38]; for n = 300 they are ms[150] and ms[285].
  return {ms[ms.size() / 2], ms[std::min(ms.size() - 1, ms.size() * 95 / 100)], sum / ms.size()};
}

// Goes through the shell, so the OpenSSH timings include starting a shell as well as the ssh
// process. True only for exit status 0.
bool Run(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

void Row(const char* what, int n, const Stats& s) {
  std::printf("%-46s %5d %10.3f %10.3f %10.3f\n", what, n, s.median_ms, s.p95_ms, s.mean_ms);
}

}  // namespace

int main() {
  if (Env("TREVIK_TEST_SSH_PORT").empty()) {
    std::fprintf(stderr, "no test sshd: run through tests/harness/with-servers\n");
    return 1;
  }
  Server server;
  server.ID = 1;
  server.Host = Env("TREVIK_TEST_SSH_HOST");
  server.SSHPort = std::atoi(Env("TREVIK_TEST_SSH_PORT").c_str());
  server.SSHUser = Env("TREVIK_TEST_SSH_USER");
  server.SSHKeyFile = Env("TREVIK_TEST_SSH_KEY");
  const std::string knownHosts = Env("TREVIK_TEST_SSH_KNOWN_HOSTS");
  SSHPool pool(absl::Seconds(30), knownHosts);
  // A function rather than one shared context, so that each Exec gets its own 10 s; a single
  // deadline would run out over a long series.
  auto ctx = [] { return Context::WithTimeout(absl::Seconds(10)); };

  const int kNew = 40, kReuse = 300;
  // Warm-up: first connection, page cache for the remote shell.
  pool.Connect(server).value()->Exec(ctx(), "true").value();

  Stats fresh = Measure(kNew, [&] {
    // Dropping the pooled connection first forces Connect to open a new one; the time to
    // disconnect is part of the sample.
    pool.Disconnect(server.ID);
    auto c = pool.Connect(server);
    return c.ok() && (*c)->Exec(ctx(), "true").ok();
  });
  // The last iteration above left its connection in the pool, so this series starts with one to
  // reuse.
  Stats reuse = Measure(kReuse, [&] {
    auto c = pool.Connect(server);  // includes the isAlive probe (a session channel)
    return c.ok() && (*c)->Exec(ctx(), "true").ok();
  });
  // Keeping the client leaves Connect out of the next two series, which time the command and the
  // liveness probe separately. Together they show what a pooled Connect plus Exec is made of.
  auto held = pool.Connect(server).value();
  Stats execOnly = Measure(kReuse, [&] { return held->Exec(ctx(), "true").ok(); });
  Stats probe = Measure(kReuse, [&] { return held->isAlive(); });

  // BatchMode makes ssh fail instead of prompting, and -F /dev/null keeps the user's own
  // configuration from changing the result.
  const std::string sshBase = absl::StrCat(
      "ssh -T -o BatchMode=yes -o StrictHostKeyChecking=yes -o UserKnownHostsFile=", knownHosts,
      " -o GlobalKnownHostsFile=/dev/null -F /dev/null -i ", server.SSHKeyFile, " -p ",
      server.SSHPort, " ", server.SSHUser, "@", server.Host);
  Stats sshFresh = Measure(kNew, [&] { return Run(sshBase + " true"); });
  const std::string mux = absl::StrCat("/tmp/trevik-ssh-bench-", getpid(), ".sock");
  // With -fN ssh goes to the background after authenticating and runs no command, so Run returns
  // once the master is up.
  if (!Run(absl::StrCat(sshBase, " -o ControlMaster=yes -o ControlPath=", mux, " -fN"))) {
    std::fprintf(stderr, "could not start the OpenSSH master connection\n");
    return 1;
  }
  // 100 runs instead of 300, as each one starts new processes. The ControlPath must be the
  // master's for the connection to be shared.
  Stats sshMux = Measure(
      kReuse / 3, [&] { return Run(absl::StrCat(sshBase, " -o ControlPath=", mux, " true")); });
  // The master is a background process that could outlive the benchmark, so it is told to exit.
  Run(absl::StrCat(sshBase, " -o ControlPath=", mux, " -O exit"));

  std::printf("SSH Connect + Exec(\"true\") on loopback (%s:%d), milliseconds\n",
              server.Host.c_str(), server.SSHPort);
  std::printf("%-46s %5s %10s %10s %10s\n", "case", "n", "median", "p95", "mean");
  Row("trevik: new connection each time", kNew, fresh);
  Row("trevik: pooled connection reused", kReuse, reuse);
  Row("trevik: Exec on a held client", kReuse, execOnly);
  Row("trevik: isAlive probe", kReuse, probe);
  Row("openssh ssh: new process + connection", kNew, sshFresh);
  Row("openssh ssh: multiplexed (ControlMaster)", kReuse / 3, sshMux);
  // Each ratio divides the first median by the second: 20 ms new against 2 ms reused prints 10.0x,
  // and a value below 1 means the first is faster.
  std::printf(
      "\nratios (median): new/reused %.1fx; trevik new vs ssh new %.2fx; "
      "trevik reused vs ssh multiplexed %.2fx\n",
      fresh.median_ms / reuse.median_ms, fresh.median_ms / sshFresh.median_ms,
      reuse.median_ms / sshMux.median_ms);
  struct rusage ru;
  // RUSAGE_SELF leaves out child processes, so the memory of the ssh clients is not counted.
  getrusage(RUSAGE_SELF, &ru);
  std::printf("peak RSS of the benchmark process: %ld KiB\n", ru.ru_maxrss);
  pool.CloseAll();
  return 0;
}
