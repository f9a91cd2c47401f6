// Fuzz target: the client address of a console request (the console's getClientIP), with a
// trusted-proxy list, a peer address and the forwarding headers all chosen by the fuzzer.
//   - An untrusted peer is always known by its own address, whatever headers it sends.
//   - Behind a trusted proxy that appends the address it saw, the client cannot choose its
//     address: whatever X-Forwarded-For and X-Real-IP it sent, the answer is the address the
//     proxy appended (unless that address is itself trusted).
//   - The answer is the peer, one trimmed entry of X-Forwarded-For, or X-Real-IP trimmed.
//   - A proxy list that parses trusts each address it names; a refused one says which item.
// Input: proxy list NUL peer NUL X-Forwarded-For NUL X-Real-IP NUL address the proxy saw.
#include <httplib.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "absl/strings/ascii.h"
#include "absl/strings/str_split.h"
#include "fuzz/check.h"
#include "internal/web/client_ip.h"
#include "internal/web/http.h"

namespace {

using trevik::fuzz::Check;
using trevik::web::ClientAddress;
using trevik::web::TrustedProxies;

std::string trimmed(absl::string_view s) { return std::string(absl::StripAsciiWhitespace(s)); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<std::string> f = trevik::fuzz::Fields(data, size, 4);
  const std::string &list = f[0], &peer = f[1], &xff = f[2], &realIP = f[3], &seen = f[4];

  absl::StatusOr<TrustedProxies> parsed = TrustedProxies::Parse(list);
  if (!parsed.ok()) {
    Check(std::string(parsed.status().message()).starts_with("invalid proxy address: "),
          "a refused list names its item", parsed.status().ToString());
  } else {
    for (absl::string_view item : absl::StrSplit(list, ',')) {
      std::string addr = trimmed(item);
      addr = addr.substr(0, addr.find('/'));
      if (!addr.empty()) Check(parsed->Contains(addr), "a listed address is trusted", addr);
    }
  }
  const TrustedProxies trusted = parsed.ok() ? *parsed : TrustedProxies::Loopback();

  const std::string got = ClientAddress(peer, xff, realIP, trusted);
  if (!trusted.Contains(peer)) {
    Check(got == peer, "an untrusted peer is its own client", got);
  } else {
    bool fromXFF = false;
    for (absl::string_view e : absl::StrSplit(xff, ',')) fromXFF |= got == trimmed(e);
    // One entry of X-Forwarded-For (never the list), or X-Real-IP: the trusted proxy's word.
    Check(got == peer || fromXFF || got == trimmed(realIP),
          "the answer comes from the peer or a header", got);
  }

  // The same through a request with the header split over two lines.
  httplib::Request raw;
  raw.remote_addr = peer;
  const size_t cut = xff.size() / 2;
  if (!xff.empty()) {
    raw.headers.emplace("X-Forwarded-For", xff.substr(0, cut));
    raw.headers.emplace("X-Forwarded-For", xff.substr(cut));
  }
  if (!realIP.empty()) raw.headers.emplace("X-Real-IP", realIP);
  trevik::web::Request r(raw, {});
  const std::string joined = xff.empty() ? "" : xff.substr(0, cut) + "," + xff.substr(cut);
  Check(trevik::web::ClientIP(r, trusted) == ClientAddress(peer, joined, realIP, trusted),
        "a request's address reads its headers");

  // A trusted proxy appends the address it saw to what the client sent.
  const std::string client = trimmed(seen);
  if (trusted.Contains("127.0.0.1") && !client.empty() && client.find(',') == std::string::npos &&
      !trusted.Contains(client)) {
    const std::string forwarded = xff.empty() ? client : xff + ", " + client;
    Check(ClientAddress("127.0.0.1", forwarded, realIP, trusted) == client,
          "a client behind a trusted proxy cannot choose its address", forwarded);
  }
  return 0;
}
