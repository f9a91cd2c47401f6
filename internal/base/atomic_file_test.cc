/*
 * Runs the atomic writer on real files, one temporary directory per test, and examines what a
 * replacement leaves behind: content, mode bits, symbolic links and directory entries. leftovers()
 * reduces the entries to a list that must be empty, so a forgotten temporary file is noticed
 * whatever its random suffix. The last test sets several writers against one reader to show that
 * content changes only as a whole.
 */
#include "internal/base/atomic_file.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/support.h"

namespace trevik::base {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using trevik::testing::ReadFile;
using trevik::testing::TempDir;
using trevik::testing::WriteFile;

mode_t modeOf(const std::string& path) {
  struct stat st;
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  // The mask drops the file type and keeps the permission, setuid, setgid and sticky bits: 0100640
  // becomes 0640.
  return st.st_mode & 07777;
}

// Names in `dir` other than `keep`: what a writer left behind.
std::vector<std::string> leftovers(const std::string& dir, const std::vector<std::string>& keep) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (std::find(keep.begin(), keep.end(), name) == keep.end()) out.push_back(name);
  }
  return out;
}

TEST(WriteFileAtomicTest, ModesOfNewAndExistingFiles) {
  TempDir dir;
  // The umask does not narrow or widen a new file's mode.
  const mode_t old = ::umask(077);
  // Under umask 077 a plain create would cut 0644 to 0600, and the temporary file starts at 0600
  // anyway, so 0644 and 0640 come out right only through the explicit fchmod.
  for (mode_t mode : {0600, 0644, 0640}) {
    const std::string path = dir / ("new" + std::to_string(mode));
    ASSERT_TRUE(WriteFileAtomic(path, "content\n", mode).ok());
    EXPECT_EQ(modeOf(path), mode);
    EXPECT_EQ(ReadFile(path), "content\n");
  }
  ::umask(old);

  const std::string existing = dir / "existing";
  WriteFile(existing, "old", 0640);
  // The mode passed differs from the file's 0640 so that the check below can tell which of the two
  // was kept.
  ASSERT_TRUE(WriteFileAtomic(existing, "new", 0600).ok());
  EXPECT_EQ(modeOf(existing), 0640u);
  EXPECT_EQ(ReadFile(existing), "new");
  // With no data the write loop never runs, yet the empty temporary file is still renamed over the
  // target, so the old content goes.
  ASSERT_TRUE(WriteFileAtomic(existing, "", 0600).ok());
  EXPECT_EQ(ReadFile(existing), "");
}

TEST(WriteFileAtomicTest, ALinkKeepsPointingAtTheReplacedFile) {
  TempDir dir;
  std::filesystem::create_directories(dir / "real");
  std::filesystem::create_directories(dir / "conf");
  WriteFile(dir / "real/users.yaml", "old", 0600);
  // A relative link resolved against its own directory, through a second link.
  ASSERT_EQ(::symlink("../real/users.yaml", (dir / "conf/hop").c_str()), 0);
  // The lookup goes conf/users.yaml, conf/hop, conf/../real/users.yaml; each relative target is
  // joined to the directory of the link that holds it.
  ASSERT_EQ(::symlink("hop", (dir / "conf/users.yaml").c_str()), 0);
  ASSERT_TRUE(WriteFileAtomic(dir / "conf/users.yaml", "new", 0644).ok());
  EXPECT_TRUE(std::filesystem::is_symlink(dir / "conf/users.yaml"));
  EXPECT_TRUE(std::filesystem::is_symlink(dir / "conf/hop"));
  EXPECT_EQ(ReadFile(dir / "real/users.yaml"), "new");
  EXPECT_EQ(modeOf(dir / "real/users.yaml"), 0600u);

  // A link to a file that does not exist yet creates that file.
  ASSERT_EQ(::symlink("real/later", (dir / "dangling").c_str()), 0);
  ASSERT_TRUE(WriteFileAtomic(dir / "dangling", "made", 0600).ok());
  EXPECT_EQ(ReadFile(dir / "real/later"), "made");
  EXPECT_TRUE(std::filesystem::is_symlink(dir / "dangling"));
  // The temporary file is created beside the final target, not beside the link, so "real" is the
  // directory to inspect.
  EXPECT_THAT(leftovers(dir / "real", {"users.yaml", "later"}), ::testing::IsEmpty());
}

TEST(WriteFileAtomicTest, FailuresChangeNothing) {
  TempDir dir;
  std::filesystem::create_directories(dir / "adir");
  ASSERT_EQ(::symlink("loop", (dir / "loop").c_str()), 0);
  struct Case {
    std::string path, want;
  };
  // The three cases fail at different points. A missing directory looks like a new file to
  // resolve() and fails only when the temporary file is created; the directory is refused by
  // resolve() itself; the link to itself uses up the 41 lookups and ends in ELOOP.
  const Case cases[] = {
      {dir / "missing/file", "No such file or directory"},
      {dir / "adir", "Is a directory"},
      {dir / "loop", "Too many levels of symbolic links"},
  };
  for (const Case& c : cases) {
    absl::Status s = WriteFileAtomic(c.path, "x", 0600);
    ASSERT_FALSE(s.ok()) << c.path;
    EXPECT_THAT(std::string(s.message()), StartsWith("write " + c.path + ": "));
    EXPECT_THAT(std::string(s.message()), HasSubstr(c.want));
  }
  EXPECT_THAT(leftovers(dir.path(), {"adir", "loop"}), ::testing::IsEmpty());
  EXPECT_THAT(leftovers(dir / "adir", {}), ::testing::IsEmpty());
}

// Writers racing on one path, and a reader between them: every read sees one writer's content
// whole, and the temporary files are all gone at the end.
TEST(WriteFileAtomicTest, ConcurrentWritersNeverLeaveAMixedFile) {
  TempDir dir;
  const std::string path = dir / "shared.yaml";
  constexpr int kWriters = 4, kWrites = 40;
  // Large one-letter contents make a blend visible: 262144 bytes must all be the same letter.
  constexpr size_t kSize = 256 * 1024;
  ASSERT_TRUE(WriteFileAtomic(path, std::string(kSize, 'a'), 0644).ok());
  std::atomic<int> done{0};
  std::atomic<int> failures{0};
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      const std::string content(kSize, static_cast<char>('a' + w));
      for (int i = 0; i < kWrites; ++i) failures += !WriteFileAtomic(path, content, 0644).ok();
      ++done;
    });
  }
  int reads = 0, mixed = 0;
  // The second condition forces at least one read even when the writers finish first; without it
  // `mixed` could be zero with nothing checked.
  while (done < kWriters || reads == 0) {
    const std::string got = ReadFile(path);
    ++reads;
    // A truncated file fails on its size, a blend of two writers on the search for a second
    // letter.
    const bool whole = got.size() == kSize && got.find_first_not_of(got[0]) == std::string::npos;
    mixed += !whole;
  }
  for (auto& t : writers) t.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(mixed, 0) << "of " << reads << " reads";
  EXPECT_THAT(leftovers(dir.path(), {"shared.yaml"}), ::testing::IsEmpty());
}

}  // namespace
}  // namespace trevik::base
