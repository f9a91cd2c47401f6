// A flood of client addresses through a trusted proxy against the console's login limiter:
// its memory must stay bounded, and the limit must still hold.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "absl/strings/str_cat.h"
#include "tests/admin_support.h"

namespace trevik::testing {
namespace {

using namespace std::chrono_literals;

// Login attempts through a trusted proxy (the default trusts loopback) naming a new client
// each time, each name as long as a header line may be. Without a bound on the limiter's
// table (and on its keys) every name stays in memory until the sweep, 300 s later.
TEST(FaultsLimiter, ManyClientAddressesKeepTheLimiterBounded) {
  ConsoleOptions opts;
  opts.LoginMax = 3;
  opts.ExtraEnv = {kSmallQuarantine};
  Console c(opts);

  auto attempt = [&](const std::string& client) {
    HttpRequest req;
    req.Method = "POST";
    req.Target = "/admin/login";
    req.Headers = {{"X-Forwarded-For", client},
                   {"Content-Type", "application/x-www-form-urlencoded"}};
    req.Body = "username=alice&password=wrong";
    auto res = HttpDo(c.port(), req, 20s);
    return res.ok() ? res->Header("Location") : std::string("no answer");
  };
  auto flood = [&](int from, int to) {
    std::vector<std::thread> th;
    std::atomic<int> refused{0};
    for (int t = 0; t < 8; t++) {
      th.emplace_back([&, t] {
        for (int i = from + t; i < to; i += 8) {
          // Distinct from the first byte on, so no prefix is shared.
          std::string name = absl::StrCat(i, "-", std::string(6000, 'a' + i % 26));
          if (attempt(name) != "/admin/login?error=Identifiants+incorrects") refused++;
        }
      });
    }
    for (auto& x : th) x.join();
    return refused.load();
  };
  EXPECT_EQ(flood(0, 500), 0);
  const long before = ProcStatusField(c.process().pid(), "VmRSS:");
  EXPECT_EQ(flood(500, 5500), 0);
  const long after = ProcStatusField(c.process().pid(), "VmRSS:");
  ASSERT_GT(before, 0);
  // 5000 names of 6 KB are 30 MB when kept whole. ThreadSanitizer shadows the memory the
  // requests pass through, so the same work grows the resident set more under it.
#if defined(__SANITIZE_THREAD__)
  constexpr long kBoundKiB = 24 * 1024;
#else
  constexpr long kBoundKiB = 12 * 1024;
#endif
  EXPECT_LT(after - before, kBoundKiB) << "KiB of resident memory grown";

  // The limit itself still holds, for a long name as for a short one.
  const std::string longName = "9.9.9.9" + std::string(7000, 'z');
  for (const std::string& who : {std::string("203.0.113.9"), longName}) {
    for (int i = 0; i < 3; i++) {
      EXPECT_EQ(attempt(who), "/admin/login?error=Identifiants+incorrects") << i;
    }
    EXPECT_EQ(attempt(who), "/admin/login?error=Trop+de+tentatives");
  }
}

}  // namespace
}  // namespace trevik::testing
