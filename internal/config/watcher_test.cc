#include "internal/config/watcher.h"

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "absl/synchronization/mutex.h"
#include "gtest/gtest.h"
#include "internal/base/atomic_file.h"
#include "tests/support/support.h"

namespace trevik::config {
namespace support = ::trevik::testing;
namespace {

namespace fs = std::filesystem;

// Records, at each report, what the tree looked like: a report must come after the change it
// reports is whole, and a burst must give one report, not one per file.
class Recorder {
 public:
  explicit Recorder(std::function<std::string()> look) : look_(std::move(look)) {}
  void operator()() {
    std::string seen = look_();
    absl::MutexLock l(&mu_);
    seen_.push_back(std::move(seen));
    cv_.SignalAll();
  }
  // Waits (a generous bound: a loaded machine is slow) until `n` reports have arrived.
  std::vector<std::string> WaitFor(size_t n) {
    const absl::Time end = absl::Now() + absl::Seconds(20);
    absl::MutexLock l(&mu_);
    while (seen_.size() < n && !cv_.WaitWithDeadline(&mu_, end)) {
    }
    return seen_;
  }

 private:
  std::function<std::string()> look_;
  absl::Mutex mu_;
  absl::CondVar cv_;
  std::vector<std::string> seen_ ABSL_GUARDED_BY(mu_);
};

std::string contentOr(const std::string& path, const std::string& missing) {
  return fs::exists(path) ? support::ReadFile(path) : missing;
}

class WatcherTest : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(apps_ + "/shop/queries"); }
  // Each report's view of two files: the one a change wrote, and a sentinel written after it.
  std::unique_ptr<Watcher> start(Recorder& rec) {
    auto w = Watcher::Start(dir_.path(), [&rec] { rec(); });
    EXPECT_TRUE(w.ok()) << w.status();
    return w.ok() ? std::move(*w) : nullptr;
  }
  // The sentinel: a change of its own, made once the change under test has been reported.
  void touchSentinel() { support::WriteFile(apps_ + "/shop/sentinel.yaml", "x: 1\n"); }
  std::function<std::string()> look(const std::string& file) {
    return [file, this] {
      return contentOr(file, "-") + "|" + contentOr(apps_ + "/shop/sentinel.yaml", "no sentinel");
    };
  }

  support::TempDir dir_;
  const std::string apps_ = dir_.path() + "/apps";
};

// An atomic save (temporary file, flush, rename) is one report, made after the rename.
TEST_F(WatcherTest, AtomicSaveIsReportedOnceWhole) {
  const std::string appYaml = apps_ + "/shop/app.yaml";
  Recorder rec(look(appYaml));
  auto w = start(rec);
  ASSERT_TRUE(w);
  ASSERT_TRUE(base::WriteFileAtomic(appYaml, "app: shop\n", 0644).ok());
  auto seen = rec.WaitFor(1);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], "app: shop\n|no sentinel");
  touchSentinel();
  seen = rec.WaitFor(2);
  ASSERT_EQ(seen.size(), 2u) << "the sentinel was not reported";
  // Had the save been reported twice, the second report would predate the sentinel.
  EXPECT_EQ(seen[1], "app: shop\n|x: 1\n");
}

// A new app directory is followed as soon as it appears: files written into it right away,
// and later into its queries directory, are reported.
TEST_F(WatcherTest, NewAppDirectoryIsFollowed) {
  const std::string query = apps_ + "/blog/queries/recent.yaml";
  Recorder rec(look(query));
  auto w = start(rec);
  ASSERT_TRUE(w);
  fs::create_directories(apps_ + "/blog/queries");
  support::WriteFile(apps_ + "/blog/app.yaml", "app: blog\n");
  auto seen = rec.WaitFor(1);
  ASSERT_GE(seen.size(), 1u);
  support::WriteFile(query, "sql: SELECT 1\n");
  // Every report so far may or may not include the query file, but one must come after it.
  for (size_t n = seen.size() + 1;; ++n) {
    seen = rec.WaitFor(n);
    ASSERT_EQ(seen.size(), n) << "the new app's query file was never reported";
    if (seen.back().rfind("sql: SELECT 1\n|", 0) == 0) break;
  }
}

// Entries the registry does not read (plain files beside the app directories, hidden and
// temporary files) are no reason to reload: the first report is the sentinel's.
TEST_F(WatcherTest, EntriesTheRegistryIgnoresAreNotReported) {
  Recorder rec(look(apps_ + "/README"));
  auto w = start(rec);
  ASSERT_TRUE(w);
  support::WriteFile(apps_ + "/README", "notes\n");
  support::WriteFile(apps_ + "/shop/.app.yaml.swp", "x");
  support::WriteFile(apps_ + "/shop/app.yaml.tmp-abc123", "partial");
  touchSentinel();
  auto seen = rec.WaitFor(1);
  ASSERT_GE(seen.size(), 1u);
  EXPECT_EQ(seen[0], "notes\n|x: 1\n");
}

// A configuration root whose apps directory does not exist yet (a new machine) is followed
// once the directory is made; removing an app is a change too.
TEST_F(WatcherTest, AppsDirectoryCreatedLaterAndAppsRemoved) {
  support::TempDir root;
  Recorder rec([&root] { return fs::exists(root.path() + "/apps/shop") ? "shop" : "none"; });
  auto w = Watcher::Start(root.path(), [&rec] { rec(); });
  ASSERT_TRUE(w.ok()) << w.status();
  fs::create_directories(root.path() + "/apps/shop");
  auto seen = rec.WaitFor(1);
  ASSERT_GE(seen.size(), 1u);
  EXPECT_EQ(seen.back(), "shop");
  support::WriteFile(root.path() + "/apps/shop/app.yaml", "app: shop\n");
  const size_t before = rec.WaitFor(seen.size() + 1).size();
  ASSERT_GT(before, seen.size()) << "a file in the later app directory was not reported";
  fs::remove_all(root.path() + "/apps/shop");
  for (size_t n = before + 1;; ++n) {
    seen = rec.WaitFor(n);
    ASSERT_EQ(seen.size(), n) << "the removal was never reported";
    if (seen.back() == "none") break;
  }
}

// A writer that never pauses still gets its changes reported, within the maximum delay.
TEST_F(WatcherTest, ContinuousWritesAreReportedAnyway) {
  Recorder rec([] { return std::string(); });
  auto w =
      Watcher::Start(dir_.path(), [&rec] { rec(); },
                     {.Debounce = absl::Milliseconds(200), .MaxDelay = absl::Milliseconds(400)});
  ASSERT_TRUE(w.ok());
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int i = 0; !done; ++i) {
      support::WriteFile(apps_ + "/shop/cron.yaml", "jobs: []\n# " + std::to_string(i) + "\n");
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  auto seen = rec.WaitFor(1);
  done = true;
  writer.join();
  EXPECT_GE(seen.size(), 1u) << "a tree that never stays quiet was never reported";
}

}  // namespace
}  // namespace trevik::config
