// Noticing changes to the configuration tree without being told. An operator who creates an app
// in the console, or edits an app.yaml by hand, expects every program to see it without a
// SIGHUP. A Watcher follows `<root>/apps`, each app's directory and its `queries` directory
// with inotify, and once the tree has been quiet for a debounce time (250 ms by default) calls
// `onChange` once for the whole burst. A file replaced whole (temporary file, then rename) is
// therefore reported once, after the rename, and a directory created and filled at once is
// reported once it is filled.
//
// The programs pass a callback that raises SIGHUP in their own process, so a change takes the
// very path a signal takes (one reload at a time, a broken tree logged and the running one kept).
//
// Example:
//   auto watcher = config::Watcher::Start(root, [] { base::RequestReload(); });
//   if (!watcher.ok()) TLOG("[db] not watching {}: {}", root, watcher.status().message());
// or, as the programs do, config::WatchForReload(root, "[db]").
//
// Thread-safety: one background thread reads the events and calls `onChange` on itself; the
// callback must not block for long. Fired() may be called from any thread. The destructor stops
// the thread (an `onChange` in progress finishes first).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "absl/status/statusor.h"
#include "absl/time/time.h"

namespace trevik::config {

struct WatcherOptions {
  // Quiet time after the last event before `onChange` runs.
  absl::Duration Debounce = absl::Milliseconds(250);
  // A tree that never stays quiet (a writer in a loop) is still reported this long after the
  // first event of the burst.
  absl::Duration MaxDelay = absl::Seconds(2);
};

class Watcher {
 public:
  // Starts watching `root` (the configuration root; `<root>/apps` may not exist yet: it is
  // followed once created). Fails only when inotify itself is refused (no descriptors, no
  // watches left).
  static absl::StatusOr<std::unique_ptr<Watcher>> Start(std::string root,
                                                        std::function<void()> onChange,
                                                        WatcherOptions options = {});
  ~Watcher();
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

  // How many times `onChange` has run.
  int64_t Fired() const { return fired_.load(); }

 private:
  Watcher(std::string root, std::function<void()> onChange, WatcherOptions options, int inotifyFd,
          int stopFd);
  enum class Level { kRoot, kApps, kApp, kQueries };
  void run(std::stop_token stop);
  void sync();
  void watch(const std::string& dir, Level level);

  const std::string root_;
  const std::function<void()> onChange_;
  const WatcherOptions options_;
  const int inotifyFd_;
  const int stopFd_;  // an eventfd the destructor writes to wake the thread
  std::atomic<int64_t> fired_{0};
  // Watch descriptor -> what it watches. Filled before the thread starts, then the thread's own.
  std::map<int, Level> levels_;
  std::jthread thread_;
};

// The programs' -watch-config option: "true" (the default) starts a Watcher on `root` whose
// reports request a reload of this process (base::RequestReload); "false" starts none (the
// program reloads on SIGHUP only), as does a refusal of inotify, which is logged with `tag`.
// Any other setting is an InvalidArgument error ("invalid -watch-config: <setting>").
absl::StatusOr<std::unique_ptr<Watcher>> WatchForReload(const std::string& root,
                                                        const std::string& setting,
                                                        std::string_view tag);
// The option's help text, the same in the three programs.
inline constexpr char kWatchConfigHelp[] =
    "Reload when files under -config change: true or false (SIGHUP reloads either way)";

}  // namespace trevik::config
