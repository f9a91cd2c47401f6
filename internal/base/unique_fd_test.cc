#include "internal/base/unique_fd.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <utility>

namespace trevik::base {
namespace {

bool IsOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

// The two ends of a new pipe, as raw numbers for the test to watch.
std::pair<int, int> Pipe() {
  int p[2];
  EXPECT_EQ(::pipe2(p, O_CLOEXEC), 0);
  return {p[0], p[1]};
}

TEST(UniqueFd, OwnsOneDescriptor) {
  auto [r, w] = Pipe();
  {
    UniqueFd a(r);
    EXPECT_TRUE(a);
    EXPECT_EQ(a.Get(), r);
    UniqueFd b(std::move(a));  // moved: closed once, by b
    EXPECT_FALSE(a);
    EXPECT_EQ(a.Get(), -1);
    EXPECT_EQ(b.Get(), r);
    UniqueFd c;
    c = std::move(b);
    EXPECT_EQ(c.Get(), r);
    EXPECT_TRUE(IsOpen(r));
  }
  EXPECT_FALSE(IsOpen(r)) << "closed when its owner went";
  EXPECT_TRUE(IsOpen(w));
  ::close(w);
}

TEST(UniqueFd, ResetReleaseAndNone) {
  auto [r, w] = Pipe();
  UniqueFd a(r);
  a.Reset(w);
  EXPECT_FALSE(IsOpen(r)) << "the old descriptor is closed";
  EXPECT_TRUE(IsOpen(w));
  const int given = a.Release();
  EXPECT_EQ(given, w);
  EXPECT_FALSE(a);
  a.Reset();
  EXPECT_TRUE(IsOpen(w)) << "a released descriptor is the caller's";
  ::close(w);

  UniqueFd failed(-1);
  EXPECT_FALSE(failed);
  UniqueFd negative(-5);
  EXPECT_EQ(negative.Get(), -1) << "a failed open's result is held as none";
  EXPECT_TRUE(failed.Close().ok()) << "closing none is not an error";
}

TEST(UniqueFd, CloseReportsTheSystemsAnswer) {
  auto [r, w] = Pipe();
  UniqueFd a(r);
  EXPECT_TRUE(a.Close().ok());
  EXPECT_FALSE(a);
  EXPECT_FALSE(IsOpen(r));

  // A descriptor closed behind its owner's back: close fails, and the owner holds none after.
  UniqueFd b(w);
  ASSERT_EQ(::close(w), 0);
  absl::Status s = b.Close();
  EXPECT_EQ(s.message(), "close: Bad file descriptor");
  EXPECT_FALSE(b);
}

}  // namespace
}  // namespace trevik::base
