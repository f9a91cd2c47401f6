// The client address of a request, for rate limiting, sessions and audit records.
//
// Behind proxies the peer is the proxy; the client is then named by X-Forwarded-For, which
// every proxy on the way appends to. Only entries added by proxies we trust can be believed,
// so the list is read from the right, skipping trusted proxies, and the first untrusted entry
// is the client: a client that sends its own X-Forwarded-For through an appending proxy only
// adds entries to the left of the one the proxy wrote. A direct (untrusted) peer is always
// known by its own address.
//
// TrustedProxies is immutable once built and safe to share between threads.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/statusor.h"
#include "internal/web/http.h"

namespace trevik::web {

class TrustedProxies {
 public:
  // A comma-separated list of addresses and networks ("127.0.0.1, 10.0.0.0/8, ::1");
  // an empty text trusts nobody. Errors: "invalid proxy address: <text>".
  static absl::StatusOr<TrustedProxies> Parse(std::string_view list);
  // 127.0.0.0/8 and ::1.
  static TrustedProxies Loopback();

  // Whether the address text (IPv4 or IPv6, IPv4-mapped IPv6 read as IPv4) is trusted.
  // Text that is not an address is never trusted.
  bool Contains(std::string_view address) const;

 private:
  struct Net {
    std::array<uint8_t, 16> addr{};  // IPv4 as IPv4-mapped IPv6
    int bits = 128;
  };
  std::vector<Net> nets_;
};

// The rule above on explicit inputs: `peer` the connection's address (no port),
// `forwardedFor` every X-Forwarded-For header joined with commas, `realIP` X-Real-IP.
// X-Real-IP is consulted only when a trusted peer sent no X-Forwarded-For.
std::string ClientAddress(std::string_view peer, std::string_view forwardedFor,
                          std::string_view realIP, const TrustedProxies& trusted);

// ClientAddress of a request.
std::string ClientIP(const Request& r, const TrustedProxies& trusted);

}  // namespace trevik::web
