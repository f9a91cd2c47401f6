/*
 * Tests the session store and its cookies, mostly on a fake clock, so that lifetimes can be
 * checked to the nanosecond without waiting. Expiry edges, the pending stage and refresh come
 * first, then the cookie text, a signature worked out elsewhere and a table of bad headers. The
 * last tests use real threads: one lets sweeps run on a task group's timer, the other has eight
 * threads share a store. Cookie headers are built with the default cookie name, so a change of
 * that default must be followed here.
 */
#include "internal/auth/session.h"

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <thread>

#include "absl/strings/ascii.h"
#include "absl/strings/match.h"
#include "absl/time/civil_time.h"

namespace trevik::auth {
namespace {

using namespace std::chrono_literals;

const absl::Time kStart =
    absl::FromCivil(absl::CivilSecond(2026, 1, 10, 8, 0, 0), absl::UTCTimeZone());

SessionConfig config(std::string secret = "the-secret", int64_t maxAge = 3600) {
  SessionConfig c;
  c.Secret = std::move(secret);
  c.MaxAge = maxAge;
  return c;
}

bool isLowerHex(const std::string& s) {
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The literal must equal SessionConfig's default CookieName, or lookups would end in "no session
// cookie".
std::string cookieHeader(const SessionStore& store, const std::string& id) {
  return "trevik_admin_sid=" + store.CookieValue(id);
}

TEST(SecureToken, HexOfTheRequestedLength) {
  std::set<std::string> seen;
  for (size_t n : {1, 16, 32}) {
    auto t = generateSecureToken(n);
    ASSERT_TRUE(t.ok());
    EXPECT_EQ(t->size(), 2 * n);
    EXPECT_TRUE(isLowerHex(*t)) << *t;
    seen.insert(*t);
  }
  EXPECT_EQ(seen.size(), 3u);
}

TEST(SessionStore, CreateGetAndExpiryEdges) {
  base::FakeClock clock(kStart);
  SessionStore store(config(), clock);
  auto s = store.Create("alice", "super_admin", "10.0.0.1", "curl");
  ASSERT_TRUE(s.ok()) << s.status();
  EXPECT_EQ(s->ID.size(), 64u);
  EXPECT_TRUE(isLowerHex(s->ID));
  EXPECT_EQ(s->CSRFToken.size(), 64u);
  EXPECT_TRUE(isLowerHex(s->CSRFToken));
  // The CSRF token is a draw of its own: if it repeated the id, showing it in a page would give
  // the session id away.
  EXPECT_NE(s->ID, s->CSRFToken);
  EXPECT_EQ(s->CreatedAt, kStart);
  EXPECT_EQ(s->ExpiresAt, kStart + absl::Seconds(3600));
  EXPECT_FALSE(s->TwoFAPending);
  EXPECT_FALSE(s->TwoFAVerified);
  EXPECT_EQ(s->IP, "10.0.0.1");
  EXPECT_EQ(s->UserAgent, "curl");

  // Still valid at ExpiresAt exactly, gone one nanosecond later, yet kept until swept.
  clock.Set(s->ExpiresAt);
  EXPECT_TRUE(store.Get(s->ID).has_value());
  clock.Advance(absl::Nanoseconds(1));
  EXPECT_FALSE(store.Get(s->ID).has_value());
  EXPECT_EQ(store.size(), 1u);
  EXPECT_EQ(store.Sweep(), 1u);
  EXPECT_EQ(store.size(), 0u);
}

TEST(SessionStore, RefreshPendingAndComplete) {
  base::FakeClock clock(kStart);
  SessionStore store(config("k", 7200), clock);
  auto p = store.CreatePending("bob", "ops", "ip", "ua");
  ASSERT_TRUE(p.ok());
  EXPECT_TRUE(p->TwoFAPending);
  EXPECT_EQ(p->ExpiresAt, kStart + absl::Seconds(300)) << "fixed, whatever max_age says";

  // A pending session is gone after five minutes...
  auto lost = store.CreatePending("bob", "ops", "ip", "ua");
  clock.Advance(absl::Seconds(300) + absl::Nanoseconds(1));
  // Get does not erase what has expired, and no sweep runs here, so p, also past its limit now, is
  // still stored when the clock goes back.
  EXPECT_FALSE(store.Get(lost->ID).has_value());

  // ...unless the second factor is passed in time: then max_age from that moment.
  clock.Set(kStart + absl::Seconds(299));
  store.CompleteTwoFA(p->ID);
  auto full = store.Get(p->ID);
  ASSERT_TRUE(full.has_value());
  EXPECT_FALSE(full->TwoFAPending);
  EXPECT_TRUE(full->TwoFAVerified);
  // Counted from the moment of completion: 299 + 7200 = 7499 seconds after the start, not 7200
  // from creation.
  EXPECT_EQ(full->ExpiresAt, kStart + absl::Seconds(299 + 7200));
  EXPECT_EQ(full->ID, p->ID);

  // This is 7299 seconds after the start, 200 short of the expiry; the refresh moves it to 14499.
  clock.Advance(absl::Seconds(7000));
  store.Refresh(p->ID);
  EXPECT_EQ(store.Get(p->ID)->ExpiresAt, clock.Now() + absl::Seconds(7200));

  // Unknown ids are ignored by every operation that changes.
  store.CompleteTwoFA("nope");
  store.Refresh("nope");
  store.Delete("nope");
  EXPECT_FALSE(store.Get("nope").has_value());

  store.Delete(p->ID);
  EXPECT_FALSE(store.Get(p->ID).has_value());
}

TEST(SessionStore, Cookies) {
  base::FakeClock clock(kStart);
  SessionStore store(config("k", 1800), clock);
  auto s = store.Create("alice", "r", "ip", "ua");
  ASSERT_TRUE(s.ok());
  const std::string value = store.CookieValue(s->ID);
  ASSERT_EQ(value.size(), 108u);
  EXPECT_EQ(value.substr(0, 65), s->ID + ".");
  for (char c : value.substr(65)) {
    EXPECT_TRUE(absl::ascii_isalnum(c) || c == '-' || c == '_') << value;
  }
  EXPECT_EQ(store.SetCookie(*s),
            "trevik_admin_sid=" + value +
                "; Path=/admin; Max-Age=1800; HttpOnly; Secure; SameSite=Strict");
  EXPECT_EQ(store.ClearCookie(),
            "trevik_admin_sid=; Path=/admin; Max-Age=0; HttpOnly; Secure; SameSite=Strict");

  // Placed between two others, the cookie is found only if the space after the semicolon is
  // stripped.
  auto got = store.GetSessionFromRequest("theme=dark; trevik_admin_sid=" + value + "; x=1");
  ASSERT_TRUE(got.ok()) << got.status();
  EXPECT_EQ(got->Username, "alice");
  EXPECT_EQ(got->CSRFToken, s->CSRFToken);
}

TEST(SessionStore, KnownSignature) {
  // HMAC-SHA256("k", id) computed independently:
  //   printf %s "$id" | openssl dgst -sha256 -hmac k -binary | basenc --base64url
  SessionStore store(config("k"));
  const std::string id(64, 'a');
  // The "_" in the expected text stands where standard base64 has "/", so the alphabet swap is
  // tested too.
  EXPECT_EQ(store.CookieValue(id), id + ".Udxnc8h3VHsvVlixDtlqWnJwm6Rp9EVTjaVq8bj_sc0");
}

TEST(SessionStore, BadCookies) {
  base::FakeClock clock(kStart);
  SessionStore store(config("k"), clock);
  // Same cookie name and clock but another secret: its cookies fail by the signature alone.
  SessionStore otherKey(config("other"), clock);
  auto s = store.Create("alice", "r", "ip", "ua");
  ASSERT_TRUE(s.ok());
  const std::string good = store.CookieValue(s->ID);
  std::string lastChanged = good;
  // The last of the 43 characters carries four bits of the MAC and two unused ones, so a decoder
  // could read "A" and "B" alike. Comparing the text, not decoded bytes, is what refuses such a
  // change.
  lastChanged.back() = lastChanged.back() == 'A' ? 'B' : 'A';
  std::string idChanged = good;
  idChanged[0] = idChanged[0] == 'a' ? 'b' : 'a';
  // Well formed and signed by the store itself below, so the failure comes from the lookup and not
  // the signature.
  const std::string unknown(64, 'f');

  struct Case {
    const char* name;
    std::string header;
    std::string want;
  };
  // The message shows which check stopped a header: finding the cookie, the full stop, the
  // signature or the lookup. A row that failed at an earlier check than intended would thus be
  // noticed.
  const std::vector<Case> cases = {
      {"no header", "", "no session cookie"},
      {"other cookies only", "a=b; trevik_admin_sidx=" + good, "no session cookie"},
      {"no full stop", "trevik_admin_sid=" + s->ID, "invalid cookie format"},
      {"empty value", "trevik_admin_sid=", "invalid cookie format"},
      {"two full stops", "trevik_admin_sid=" + good + ".x", "invalid cookie signature"},
      {"one character short", "trevik_admin_sid=" + good.substr(0, 107),
       "invalid cookie signature"},
      {"last character changed", "trevik_admin_sid=" + lastChanged, "invalid cookie signature"},
      {"id changed", "trevik_admin_sid=" + idChanged, "invalid cookie signature"},
      {"signed with another key", "trevik_admin_sid=" + otherKey.CookieValue(s->ID),
       "invalid cookie signature"},
      {"forged signature", "trevik_admin_sid=" + s->ID + "." + std::string(43, 'A'),
       "invalid cookie signature"},
      {"unknown id, valid signature", cookieHeader(store, unknown), "session not found or expired"},
      {"empty id, valid signature", cookieHeader(store, ""), "session not found or expired"},
      {"huge", "trevik_admin_sid=" + std::string(1 << 20, 'a') + ".x", "invalid cookie signature"},
  };
  for (const auto& c : cases) {
    auto got = store.GetSessionFromRequest(c.header);
    ASSERT_FALSE(got.ok()) << c.name;
    EXPECT_EQ(got.status().message(), c.want) << c.name;
  }

  // The first cookie of that name counts.
  auto first = store.GetSessionFromRequest("trevik_admin_sid=" + good + "; trevik_admin_sid=x");
  EXPECT_TRUE(first.ok());
  // The bad first cookie ends the search; the store does not try the second one.
  auto second = store.GetSessionFromRequest("trevik_admin_sid=x; trevik_admin_sid=" + good);
  EXPECT_EQ(second.status().message(), "invalid cookie format");

  // Expired, then deleted: the same cookie stops working.
  clock.Advance(absl::Seconds(3601));
  EXPECT_EQ(store.GetSessionFromRequest("trevik_admin_sid=" + good).status().message(),
            "session not found or expired");
  // The failed lookup did not erase the session, so turning the clock back makes the cookie work
  // again and leaves the deletion below to be tested on its own.
  clock.Set(kStart);
  EXPECT_TRUE(store.GetSessionFromRequest("trevik_admin_sid=" + good).ok());
  store.Delete(s->ID);
  EXPECT_EQ(store.GetSessionFromRequest("trevik_admin_sid=" + good).status().message(),
            "session not found or expired");

  // An empty cookie name never finds a cookie.
  SessionConfig noName = config("k");
  // The header below has an empty cookie name too, so without the guard on CookieName it would
  // match.
  noName.CookieName.clear();
  SessionStore nameless(noName, clock);
  EXPECT_EQ(nameless.GetSessionFromRequest("=" + good).status().message(), "no session cookie");
}

TEST(SessionStore, SessionsAreIndependent) {
  base::FakeClock clock(kStart);
  SessionStore store(config(), clock);
  auto a = store.Create("alice", "r", "ip1", "ua");
  auto b = store.Create("alice", "r", "ip2", "ua");
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_NE(a->ID, b->ID);
  store.Delete(a->ID);
  EXPECT_FALSE(store.Get(a->ID).has_value());
  EXPECT_TRUE(store.GetSessionFromRequest(cookieHeader(store, b->ID)).ok());
}

TEST(SessionStore, CleanupRunsOnTheTimerUntilStopped) {
  base::FakeClock clock(kStart);
  SessionStore store(config("k", 60), clock);
  ASSERT_TRUE(store.Create("a", "r", "ip", "ua").ok());
  ASSERT_TRUE(store.Create("b", "r", "ip", "ua").ok());
  clock.Advance(absl::Seconds(61));  // both expired, still stored
  EXPECT_EQ(store.size(), 2u);

  // Declared after the store, so it is destroyed first; the sweep tasks hold a plain pointer to
  // the store.
  auto tasks = std::make_unique<base::TaskGroup>("sessions", 1, 4);
  // The timer runs on real time, 20 ms between passes, while expiry follows the fake clock.
  store.Cleanup(*tasks, absl::Milliseconds(20));
  // Wait (bounded) for a pass to have run.
  for (auto until = std::chrono::steady_clock::now() + 10s;
       store.size() != 0 && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(store.size(), 0u);

  // The sweep keeps coming back: a session expired later goes too.
  ASSERT_TRUE(store.Create("c", "r", "ip", "ua").ok());
  clock.Advance(absl::Seconds(61));
  for (auto until = std::chrono::steady_clock::now() + 10s;
       store.size() != 0 && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(store.size(), 0u);

  // Stopping the group ends the sweeps: it finishes without waiting for another pass.
  EXPECT_TRUE(tasks->Stop(absl::Seconds(5)));
}

TEST(SessionStore, ConcurrentUse) {
  // On the real clock with an hour to live, no session expires during the run, so a sweep that
  // wrongly removed one would show up as a failure or in the final count.
  SessionStore store(config());
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 8; t++) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; i++) {
        auto s = store.Create("u", "r", "ip", "ua");
        if (!s.ok()) {
          failures++;
          continue;
        }
        store.Refresh(s->ID);
        if (!store.GetSessionFromRequest(cookieHeader(store, s->ID)).ok()) failures++;
        store.Sweep();
        // Odd values of i delete: 100 of each thread's 200 sessions stay, which makes 800 in the
        // end.
        if (i % 2) store.Delete(s->ID);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(store.size(), 8u * 100u);
}

}  // namespace
}  // namespace trevik::auth
