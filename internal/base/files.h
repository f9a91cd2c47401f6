// Small file and process helpers shared by the programs.
#pragma once

#include <signal.h>

#include <functional>
#include <string>

#include "absl/status/statusor.h"

namespace trevik::base {

// The whole content of a file. Errors read "open <path>: <cause>" or "read <path>: <cause>".
absl::StatusOr<std::string> ReadFile(const std::string& path);

// Blocks SIGINT and SIGTERM in the calling thread, which every thread started afterwards
// inherits, so that only WaitForStopSignal sees them. Call first thing in main(). SIGPIPE is
// ignored too: a peer that goes away is an error on the write, not the end of the process.
sigset_t BlockStopSignals();
// Raises the soft limit on open files to the hard limit: a service holds one descriptor per
// connection, and the number of connections is not limited.
void RaiseFileLimit();

// Waits for the first SIGINT or SIGTERM; later ones stay blocked, hence ignored.
int WaitForStopSignal(const sigset_t& set);

// Blocks SIGHUP as well, in the same way (call first thing in main(), before any thread starts,
// after BlockStopSignals); returns `stopSignals` with SIGHUP added, for WaitForStopSignal.
sigset_t BlockReloadSignal(const sigset_t& stopSignals);
// Waits for the first SIGINT or SIGTERM of `set` as above, calling `onReload` on the calling
// thread for each SIGHUP that arrives meanwhile (signals that come during a reload wait their
// turn: a stop is not lost, and two reloads never run at once). Returns the stop signal.
int WaitForStopSignal(const sigset_t& set, const std::function<void()>& onReload);
// Asks this process for a reload as an operator's SIGHUP would: the reload then runs on the
// thread in WaitForStopSignal, after any reload already running (requests coalesce while one
// is pending, as signals do).
void RequestReload();

}  // namespace trevik::base
