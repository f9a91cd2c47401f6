/*
 * Reads whole files, raises the descriptor limit and turns signals into ordinary calls. Signals
 * are blocked before threads start, so that they stay pending until one thread collects them with
 * sigwait. The set returned by the blocking functions is what that thread waits on.
 */
#include "internal/base/files.h"

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>

#include "internal/base/status.h"

namespace trevik::base {

absl::StatusOr<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return ErrnoStatus(errno, "open " + path);
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return ErrnoStatus(errno, "read " + path);
  return ss.str();
}

sigset_t BlockStopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  signal(SIGPIPE, SIG_IGN);
  return set;
}

void RaiseFileLimit() {
  struct rlimit lim;
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
  }
}

int WaitForStopSignal(const sigset_t& set) {
  int sig = 0;
  while (sigwait(&set, &sig) != 0) {
  }
  return sig;
}

sigset_t BlockReloadSignal(const sigset_t& stopSignals) {
  sigset_t set = stopSignals;
  sigaddset(&set, SIGHUP);
  sigset_t hup;
  sigemptyset(&hup);
  sigaddset(&hup, SIGHUP);
  // SIG_BLOCK adds to the thread's mask, so passing SIGHUP alone leaves the stop signals blocked.
  pthread_sigmask(SIG_BLOCK, &hup, nullptr);
  return set;
}

void RequestReload() { ::kill(::getpid(), SIGHUP); }

int WaitForStopSignal(const sigset_t& set, const std::function<void()>& onReload) {
  for (;;) {
    int sig = 0;
    if (sigwait(&set, &sig) != 0) continue;
    if (sig != SIGHUP) return sig;
    // Runs outside signal-handler context, so the callback may lock and allocate.
    onReload();
  }
}

}  // namespace trevik::base
