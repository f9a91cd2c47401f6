/*
 * Works out a client's address from the peer and the forwarding headers, using the headers only
 * when the peer lies in a trusted network. parseIP turns addresses of both families into 16 bytes,
 * both when Parse builds the network list and when Contains tests against it. ClientIP gathers the
 * inputs from a request for ClientAddress, which asks Contains about the peer first and then about
 * the forwarded entries.
 */
#include "internal/web/client_ip.h"

#include <arpa/inet.h>

#include <cstring>
#include <optional>

#include "absl/strings/ascii.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "absl/strings/str_split.h"
#include "internal/base/status.h"

namespace trevik::web {
namespace {

std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && absl::ascii_isspace(static_cast<unsigned char>(s.front()))) {
    s.remove_prefix(1);
  }
  while (!s.empty() && absl::ascii_isspace(static_cast<unsigned char>(s.back()))) {
    s.remove_suffix(1);
  }
  return s;
}

// IPv4 as its IPv4-mapped IPv6 form, so one comparison covers both families.
std::optional<std::array<uint8_t, 16>> parseIP(std::string_view text) {
  std::string s(text);
  // inet_pton does not take brackets, so "[::1]" is reduced to "::1" first.
  if (s.size() >= 2 && s.front() == '[' && s.back() == ']') s = s.substr(1, s.size() - 2);
  std::array<uint8_t, 16> out{};
  in_addr v4;
  if (inet_pton(AF_INET, s.c_str(), &v4) == 1) {
    out[10] = out[11] = 0xff;
    memcpy(&out[12], &v4, 4);
    return out;
  }
  in6_addr v6;
  if (inet_pton(AF_INET6, s.c_str(), &v6) == 1) {
    memcpy(out.data(), &v6, 16);
    return out;
  }
  return std::nullopt;
}

}  // namespace

absl::StatusOr<TrustedProxies> TrustedProxies::Parse(std::string_view list) {
  TrustedProxies out;
  for (absl::string_view raw : absl::StrSplit(absl::string_view(list.data(), list.size()), ',')) {
    std::string_view item = trimSpace(std::string_view(raw.data(), raw.size()));
    // An empty list splits into one empty piece; skipping it leaves no networks rather than an
    // error.
    if (item.empty()) continue;
    auto bad = [&] {
      return absl::InvalidArgumentError("invalid proxy address: " + std::string(item));
    };
    std::string_view addrText = item;
    std::optional<int> bits;
    if (size_t slash = item.find('/'); slash != std::string_view::npos) {
      addrText = item.substr(0, slash);
      int b;
      if (!absl::SimpleAtoi(base::ASV(item.substr(slash + 1)), &b)) return bad();
      bits = b;
    }
    auto addr = parseIP(addrText);
    if (!addr) return bad();
    Net net;
    net.addr = *addr;
    // A network written as IPv4 counts its prefix within the IPv4 part.
    bool v4 = addrText.find(':') == std::string_view::npos;
    int maxBits = v4 ? 32 : 128;
    int b = bits.value_or(maxBits);
    if (b < 0 || b > maxBits) return bad();
    net.bits = v4 ? 96 + b : b;
    out.nets_.push_back(net);
  }
  return out;
}

TrustedProxies TrustedProxies::Loopback() { return *Parse("127.0.0.0/8, ::1"); }

bool TrustedProxies::Contains(std::string_view address) const {
  auto addr = parseIP(trimSpace(address));
  if (!addr) return false;
  for (const Net& net : nets_) {
    int full = net.bits / 8, rest = net.bits % 8;
    bool match = memcmp(addr->data(), net.addr.data(), full) == 0;
    if (match && rest > 0) {
      uint8_t mask = static_cast<uint8_t>(0xff << (8 - rest));
      match = ((*addr)[full] & mask) == (net.addr[full] & mask);
    }
    if (match) return true;
  }
  return false;
}

std::string ClientAddress(std::string_view peer, std::string_view forwardedFor,
                          std::string_view realIP, const TrustedProxies& trusted) {
  if (!trusted.Contains(peer)) return std::string(peer);
  std::vector<std::string_view> entries;
  for (absl::string_view e :
       absl::StrSplit(absl::string_view(forwardedFor.data(), forwardedFor.size()), ',')) {
    std::string_view t = trimSpace(std::string_view(e.data(), e.size()));
    if (!t.empty()) entries.push_back(t);
  }
  if (!entries.empty()) {
    // Text that is not an address counts as untrusted too, so such an entry ends the walk and is
    // returned as written.
    for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
      if (!trusted.Contains(*it)) return std::string(*it);
    }
    // Every hop is one of ours: the leftmost is the furthest we know of.
    return std::string(entries.front());
  }
  std::string_view real = trimSpace(realIP);
  if (!real.empty()) return std::string(real);
  return std::string(peer);
}

std::string ClientIP(const Request& r, const TrustedProxies& trusted) {
  // Joining repeated headers in order keeps the last entry of the last header rightmost, where the
  // walk starts.
  return ClientAddress(r.remoteAddr(), absl::StrJoin(r.Headers("X-Forwarded-For"), ","),
                       r.Header("X-Real-IP"), trusted);
}

}  // namespace trevik::web
