// The second factor: time-based one-time codes (RFC 6238: HMAC-SHA-1, six digits, 30-second
// steps from the Unix epoch, one step of tolerance either side) through liboath, new keys with
// their otpauth key URI, and that URI as a QR code PNG for phone authenticators.
// Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "absl/status/statusor.h"
#include "absl/time/time.h"

namespace trevik::auth {

// True when `code` (white space around it ignored) is the six-digit code of `secret` for the
// time step of `now`, the step before or the step after. `secret` is base32, read without
// regard to case, fill characters or surrounding white space. A secret that does not decode,
// or decodes to no bytes, accepts no code. Each candidate is compared in constant time.
bool ValidateTOTPCode(std::string_view code, std::string_view secret, absl::Time now);

// The time step (Unix seconds / 30) whose code `code` is, among the three ValidateTOTPCode
// accepts, or nullopt when it is none of them. A verifier that remembers the last step it
// accepted for a user and refuses that step and earlier ones lets no code in twice (a code
// seen over a shoulder or in a proxy's log is spent once used).
std::optional<int64_t> MatchTOTPStep(std::string_view code, std::string_view secret,
                                     absl::Time now);

struct TOTPKey {
  std::string Issuer;
  std::string AccountName;
  std::string Secret;  // base32 of 20 random bytes, no "=" fill: 32 characters
  std::string
      URL;  // otpauth://totp/Issuer:account?algorithm=SHA1&digits=6&issuer=…&period=30&secret=…
};

// A fresh key from 20 bytes of the secure random source. Error: "generate TOTP key: …".
absl::StatusOr<TOTPKey> GenerateTOTPSecret(const std::string& issuer, const std::string& username);

// The otpauth URI of a key with this issuer, account and secret.
std::string TOTPKeyURI(const std::string& issuer, const std::string& account,
                       const std::string& secret);

// Whether `secret` has the form of the keys GenerateTOTPSecret makes: 32 base32 characters
// (upper case, no fill) decoding to 20 bytes.
bool IsGeneratedTOTPSecret(std::string_view secret);

// A pending enrolment travels through the browser (the setup page shows a new secret and
// codes; the confirmation form sends them back). The seal binds what comes back to what this
// server made for this session: hex HMAC-SHA-256 under `key` (the session secret) over the
// session id, the secret and the codes field, each length-prefixed so no field can borrow
// bytes from the next.
std::string EnrolmentSeal(std::string_view key, std::string_view sessionID, std::string_view secret,
                          std::string_view codes);
// Whether `seal` is EnrolmentSeal of these values, compared in constant time.
bool CheckEnrolmentSeal(std::string_view key, std::string_view sessionID, std::string_view secret,
                        std::string_view codes, std::string_view seal);

// The key URI as a QR code (error correction level M, black on white, four-module quiet
// border, at least 256 pixels square) in a "data:image/png;base64,…" URL.
// Errors: "create QR code: …", "encode QR code: …".
absl::StatusOr<std::string> GenerateQRCodeDataURL(const TOTPKey& key);

}  // namespace trevik::auth
