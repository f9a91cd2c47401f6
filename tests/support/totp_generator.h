// A TOTP generator of the tests' own (RFC 6238 with HMAC-SHA-1 over OpenSSL, independent of
// the liboath code the console uses), so tests can type the codes a phone would show.
#pragma once

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstdint>
#include <optional>
#include <string>

#include "absl/time/time.h"

namespace trevik::testing {

// RFC 4648 base32 without fill, upper case; nullopt on any other character.
inline std::optional<std::string> Base32Decode(const std::string& text) {
  std::string out;
  uint32_t buffer = 0;
  int bits = 0;
  for (char c : text) {
    int v;
    if (c >= 'A' && c <= 'Z') {
      v = c - 'A';
    } else if (c >= '2' && c <= '7') {
      v = c - '2' + 26;
    } else {
      return std::nullopt;
    }
    buffer = (buffer << 5) | static_cast<uint32_t>(v);
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((buffer >> bits) & 0xff));
    }
  }
  return out;
}

// The HOTP value of `key` (raw bytes) for `counter`, with `digits` digits.
inline std::string HOTP(const std::string& key, uint64_t counter, int digits = 6) {
  unsigned char msg[8];
  for (int i = 7; i >= 0; i--) {
    msg[i] = static_cast<unsigned char>(counter & 0xff);
    counter >>= 8;
  }
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()), msg, sizeof(msg), mac, &len);
  const int offset = mac[len - 1] & 0x0f;
  const uint32_t bin = (static_cast<uint32_t>(mac[offset] & 0x7f) << 24) |
                       (static_cast<uint32_t>(mac[offset + 1]) << 16) |
                       (static_cast<uint32_t>(mac[offset + 2]) << 8) | mac[offset + 3];
  uint32_t mod = 1;
  for (int i = 0; i < digits; i++) mod *= 10;
  std::string code = std::to_string(bin % mod);
  return std::string(digits - code.size(), '0') + code;
}

// The code a phone shows at `at` for a base32 secret, `steps` time steps away.
inline std::string TOTPCode(const std::string& base32Secret, absl::Time at, int steps = 0) {
  const int64_t counter = absl::ToUnixSeconds(at) / 30 + steps;
  return HOTP(Base32Decode(base32Secret).value_or(""), static_cast<uint64_t>(counter));
}

}  // namespace trevik::testing
