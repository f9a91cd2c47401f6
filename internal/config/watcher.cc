#include "internal/config/watcher.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <string_view>
#include <system_error>

#include "absl/status/status.h"
#include "internal/base/files.h"
#include "internal/base/log.h"

namespace trevik::config {

namespace {

namespace fs = std::filesystem;

// What a directory's watch reports. IN_CLOSE_WRITE rather than IN_MODIFY: a file is reported
// once written, not once per write call.
constexpr uint32_t kDirMask = IN_CREATE | IN_DELETE | IN_CLOSE_WRITE | IN_MOVED_FROM | IN_MOVED_TO |
                              IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

// Names that never change what the registry reads: our own atomic save's temporary files
// ("app.yaml.tmp-XXXXXX", renamed over the file when whole) and hidden files (editors' swap
// and backup files).
bool ignoredName(std::string_view name) {
  return name.empty() || name[0] == '.' || name.find(".tmp-") != std::string_view::npos;
}

}  // namespace

absl::StatusOr<std::unique_ptr<Watcher>> Watcher::Start(std::string root,
                                                        std::function<void()> onChange,
                                                        WatcherOptions options) {
  const int in = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (in < 0) return absl::ResourceExhaustedError(std::string("inotify: ") + std::strerror(errno));
  const int stop = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (stop < 0) {
    const int err = errno;
    ::close(in);
    return absl::ResourceExhaustedError(std::string("eventfd: ") + std::strerror(err));
  }
  return std::unique_ptr<Watcher>(
      new Watcher(std::move(root), std::move(onChange), options, in, stop));
}

Watcher::Watcher(std::string root, std::function<void()> onChange, WatcherOptions options,
                 int inotifyFd, int stopFd)
    : root_(std::move(root)),
      onChange_(std::move(onChange)),
      options_(options),
      inotifyFd_(inotifyFd),
      stopFd_(stopFd) {
  // The first watches are in place before Start returns: a change made right after it is seen.
  sync();
  thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
}

void Watcher::watch(const std::string& dir, Level level) {
  const int wd = ::inotify_add_watch(inotifyFd_, dir.c_str(), kDirMask);
  if (wd >= 0) {
    levels_[wd] = level;
  } else if (errno == ENOSPC) {
    TLOG("[config] cannot watch {}: the inotify watch limit is reached", dir);
  }
}

// Adds a watch for every directory the registry reads (adding one twice is harmless: the kernel
// returns the same descriptor). Run at start, whenever a directory appears, and before each
// report, so that what was created before its watch existed is followed too.
void Watcher::sync() {
  const fs::path apps = fs::path(root_) / "apps";
  watch(root_, Level::kRoot);
  std::error_code ec;
  if (!fs::is_directory(apps, ec)) return;
  watch(apps, Level::kApps);
  for (fs::directory_iterator it(apps, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code dirEc;
    if (ignoredName(it->path().filename().string()) || !it->is_directory(dirEc)) continue;
    watch(it->path(), Level::kApp);
    if (fs::is_directory(it->path() / "queries", dirEc))
      watch(it->path() / "queries", Level::kQueries);
  }
}

Watcher::~Watcher() {
  thread_.request_stop();
  const uint64_t one = 1;
  (void)!::write(stopFd_, &one, sizeof one);
  thread_.join();
  ::close(inotifyFd_);
  ::close(stopFd_);
}

void Watcher::run(std::stop_token stop) {
  bool pending = false;
  absl::Time burstStart, lastEvent;
  alignas(struct inotify_event) char buf[16 * 1024];
  while (!stop.stop_requested()) {
    int timeoutMs = -1;
    if (pending) {
      const absl::Time now = absl::Now();
      const absl::Time due =
          std::min(lastEvent + options_.Debounce, burstStart + options_.MaxDelay);
      if (now >= due) {
        sync();
        pending = false;
        onChange_();
        fired_.fetch_add(1);
        continue;
      }
      timeoutMs = static_cast<int>(absl::ToInt64Milliseconds(due - now)) + 1;
    }
    pollfd fds[2] = {{inotifyFd_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
    if (::poll(fds, 2, timeoutMs) < 0 && errno != EINTR) {
      TLOG("[config] watching {} stopped: {}", root_, std::strerror(errno));
      return;
    }
    if (fds[1].revents != 0) return;
    if ((fds[0].revents & POLLIN) == 0) continue;

    bool relevant = false;
    bool newDir = false;
    for (;;) {
      const ssize_t n = ::read(inotifyFd_, buf, sizeof buf);
      if (n <= 0) break;
      for (const char* p = buf; p < buf + n;) {
        const auto* ev = reinterpret_cast<const struct inotify_event*>(p);
        p += sizeof(struct inotify_event) + ev->len;
        if (ev->mask & IN_Q_OVERFLOW) {
          // Events were lost: the tree may have changed anywhere.
          relevant = newDir = true;
          continue;
        }
        auto it = levels_.find(ev->wd);
        if (it == levels_.end()) continue;
        if (ev->mask & IN_IGNORED) {
          levels_.erase(it);
          continue;
        }
        const std::string_view name = ev->len > 0 ? std::string_view(ev->name) : "";
        const bool isDir = (ev->mask & IN_ISDIR) != 0;
        const bool appeared = isDir && (ev->mask & (IN_CREATE | IN_MOVED_TO));
        switch (it->second) {
          case Level::kRoot:
            // Only the apps directory itself matters at the root.
            if (name != "apps") continue;
            break;
          case Level::kApps:
            // One subdirectory per app; other entries are not read.
            if ((ev->mask & (IN_DELETE_SELF | IN_MOVE_SELF)) == 0 && (!isDir || ignoredName(name)))
              continue;
            break;
          case Level::kApp:
          case Level::kQueries:
            if ((ev->mask & (IN_DELETE_SELF | IN_MOVE_SELF)) == 0 && ignoredName(name)) continue;
            break;
        }
        relevant = true;
        newDir = newDir || appeared;
      }
    }
    if (!relevant) continue;
    // A directory that appears is watched at once, so files written into it right after are
    // seen as part of the same burst.
    if (newDir) sync();
    const absl::Time now = absl::Now();
    if (!pending) burstStart = now;
    pending = true;
    lastEvent = now;
  }
}

absl::StatusOr<std::unique_ptr<Watcher>> WatchForReload(const std::string& root,
                                                        const std::string& setting,
                                                        std::string_view tag) {
  if (setting == "false") return nullptr;
  if (setting != "true") return absl::InvalidArgumentError("invalid -watch-config: " + setting);
  auto w = Watcher::Start(root, [] { base::RequestReload(); });
  if (!w.ok()) {
    TLOG("{} not watching {} for changes (SIGHUP still reloads): {}", tag, root,
         w.status().message());
    return std::unique_ptr<Watcher>();
  }
  return std::move(*w);
}

}  // namespace trevik::config
