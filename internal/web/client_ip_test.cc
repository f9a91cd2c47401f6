#include "internal/web/client_ip.h"

#include <gtest/gtest.h>

namespace trevik::web {
namespace {

TEST(TrustedProxies, ParsesAddressesAndNetworks) {
  auto t = TrustedProxies::Parse(" 10.0.0.0/8, 192.168.1.7 ,fd00::/8, ::1");
  ASSERT_TRUE(t.ok()) << t.status();
  const std::pair<const char*, bool> cases[] = {
      {"10.1.2.3", true},
      {"11.0.0.1", false},
      {"192.168.1.7", true},
      {"192.168.1.8", false},
      {"fd12::1", true},
      {"fe80::1", false},
      {"::1", true},
      {"[::1]", true},
      {"::ffff:10.9.9.9", true},
      {"not-an-address", false},
      {"", false},
  };
  for (auto [addr, want] : cases) EXPECT_EQ(t->Contains(addr), want) << addr;

  for (const char* bad : {"10.0.0.0/33", "::1/129", "host.example", "10.0.0.1/x", "1.2.3"}) {
    EXPECT_FALSE(TrustedProxies::Parse(bad).ok()) << bad;
  }
  EXPECT_EQ(TrustedProxies::Parse("nope").status().message(), "invalid proxy address: nope");
  EXPECT_FALSE(TrustedProxies::Parse("").value().Contains("127.0.0.1"));
}

TEST(ClientAddress, WalksForwardedForFromTheRightOverTrustedHops) {
  auto trusted = *TrustedProxies::Parse("127.0.0.0/8, ::1, 10.0.0.0/8");
  struct Case {
    const char* peer;
    const char* xff;
    const char* realIP;
    const char* want;
  } cases[] = {
      // A direct client is known by its peer address whatever it sends.
      {"203.0.113.9", "1.2.3.4", "5.6.7.8", "203.0.113.9"},
      {"2001:db8::5", "1.2.3.4", "", "2001:db8::5"},
      // The described examples, with the proxy trusted.
      {"127.0.0.1", "1.2.3.4, 10.0.0.1", "", "1.2.3.4"},
      {"127.0.0.1", "", "5.6.7.8", "5.6.7.8"},
      // A forged entry on the left does not win over what our proxy appended.
      {"127.0.0.1", "6.6.6.6, 198.51.100.2", "", "198.51.100.2"},
      {"127.0.0.1", " 198.51.100.2 ,10.0.0.3", "", "198.51.100.2"},
      // Only trusted hops: the furthest one.
      {"127.0.0.1", "10.0.0.4, 10.0.0.5", "", "10.0.0.4"},
      // Neither header: the peer itself, IPv6 kept whole.
      {"::1", "", "", "::1"},
      {"127.0.0.2", " , ", "", "127.0.0.2"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ClientAddress(c.peer, c.xff, c.realIP, trusted), c.want)
        << c.peer << " | " << c.xff << " | " << c.realIP;
  }
}

}  // namespace
}  // namespace trevik::web
