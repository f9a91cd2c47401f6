// Passkeys (WebAuthn credentials) as a second factor: the challenges the console hands out,
// the check of a new key at enrolment and the check of a signed sign-in.
//
// What a browser sends is checked step by step, each refusal with its own reason (the French
// text shown to the user and the word written to the audit record): the challenge (issued by
// this console to this session for this ceremony, at most two minutes old, used once), the
// client data's `type`, its origin against the configured one, the RP id hash, the
// user-present flag, the signature over authenticator data and the client-data hash with the
// stored key (ES256, EdDSA, RS256), and a signature counter that never goes backwards.
//
// The CBOR (attestation object, COSE keys) is read with libcbor; the signature, the RP id hash
// and the flags of a sign-in are checked by libfido2's fido_assert_verify. The fixed-layout
// parts of authenticator data (RFC-style offsets, no CBOR) are read here.
//
// Thread-safety: the Verify functions and the option builders are pure and safe from any
// thread. ChallengeStore is thread-safe (one lock over its map, never held across I/O).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/time.h"
#include "internal/auth/passkey.h"
#include "internal/base/clock.h"
#include "nlohmann/json.hpp"

namespace trevik::auth {

// The relying party as browsers see it: the RP id (the host name the console is reached at,
// or a registrable suffix of it) and the exact origin of its pages.
struct WebAuthnConfig {
  std::string RPID = "localhost";
  std::string Origin = "http://localhost:9000";
  std::string RPName = "TREVIK Admin";
};

// Whether browsers can use the pair: an origin "http(s)://host[:port]" without path, and an RP
// id that is the origin's host or a parent domain of it. Error: "invalid webauthn …: …".
absl::Status CheckWebAuthnConfig(const WebAuthnConfig& cfg);

inline constexpr size_t kChallengeBytes = 32;
inline constexpr absl::Duration kChallengeLifetime = absl::Minutes(2);
// Challenges outstanding at once, all sessions together; a full store refuses new ones
// instead of growing with requests.
inline constexpr size_t kMaxChallenges = 10'000;

// COSE algorithm numbers this console verifies.
inline constexpr int kCoseES256 = -7;
inline constexpr int kCoseEdDSA = -8;
inline constexpr int kCoseRS256 = -257;

enum class Ceremony { kCreate, kGet };

// Why a ceremony was refused.
enum class Refusal {
  kNone,
  kChallengeUnknown,   // no challenge for this session and ceremony: never asked, or used
  kChallengeExpired,   // asked more than kChallengeLifetime ago
  kChallengeMismatch,  // the client data names another challenge (another session's, say)
  kWrongType,          // clientData.type is not the ceremony's
  kWrongOrigin,        // clientData.origin is not the configured origin
  kWrongRPID,          // the RP id hash is not that of the configured RP id
  kUserNotPresent,     // the user-present flag is clear
  kUnknownKey,         // no such credential among the user's keys (never enrolled, or removed)
  kBadSignature,
  kCounterWentBack,  // the signature counter did not move forward: a cloned key?
  kUnsupportedKey,   // a key type or algorithm this console does not verify
  kMalformed,        // the browser's answer cannot be read
  kAlreadyEnrolled,  // enrolment of a credential the user already holds
};

// The French text shown to the user.
std::string_view RefusalText(Refusal r);
// The reason written to the audit record and the log ("wrong_origin", …).
std::string_view RefusalReason(Refusal r);
// The refusal a status of this unit carries (kNone for OK, kMalformed for a status that
// carries none).
Refusal RefusalOf(const absl::Status& s);

// Challenges handed to sessions, one per session and ceremony: asking again replaces the
// previous one, and Take removes it whatever the outcome, so each is used at most once.
class ChallengeStore {
 public:
  explicit ChallengeStore(const base::Clock& clock = base::RealClock(),
                          size_t capacity = kMaxChallenges);
  ChallengeStore(const ChallengeStore&) = delete;
  ChallengeStore& operator=(const ChallengeStore&) = delete;

  // kChallengeBytes fresh random bytes for the session. Errors: the random source's, or
  // ResourceExhausted when `capacity` challenges are outstanding.
  absl::StatusOr<std::string> Issue(std::string_view sessionID, Ceremony c);
  // The session's challenge for the ceremony, removed from the store. Errors carry
  // kChallengeUnknown or kChallengeExpired.
  absl::StatusOr<std::string> Take(std::string_view sessionID, Ceremony c);
  size_t size() const;

 private:
  struct Entry {
    std::string Challenge;
    absl::Time IssuedAt;
  };
  static std::string key(std::string_view sessionID, Ceremony c);
  void sweepLocked(absl::Time now) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);

  const base::Clock& clock_;
  const size_t capacity_;
  mutable absl::Mutex mu_;
  std::map<std::string, Entry, std::less<>> entries_ ABSL_GUARDED_BY(mu_);
};

// The browser's answer to navigator.credentials.create, decoded from base64url.
struct RegistrationResponse {
  std::string ClientDataJSON;
  std::string AttestationObject;
};

// What enrolment keeps of a new key.
struct NewPasskey {
  std::string CredentialID;
  std::string PublicKey;  // the COSE_Key bytes as the authenticator gave them
  int Algorithm = 0;      // its COSE algorithm
  uint32_t SignCount = 0;
};

// Checks a registration against the challenge taken for it: client data (type
// "webauthn.create", challenge, origin), then the authenticator data inside the attestation
// object (RP id hash, user present, attested credential data with a key this console can
// verify). The attestation statement is not examined: the console asks for none.
absl::StatusOr<NewPasskey> VerifyRegistration(const WebAuthnConfig& cfg, std::string_view challenge,
                                              const RegistrationResponse& response);

// The browser's answer to navigator.credentials.get, decoded from base64url.
struct AssertionResponse {
  std::string CredentialID;
  std::string ClientDataJSON;
  std::string AuthenticatorData;
  std::string Signature;
};

// Checks a sign-in with `key` (the stored passkey whose id the response names) against the
// challenge taken for it. Returns the new signature counter, to be stored. A counter not
// above the stored one is refused (kCounterWentBack) unless both are zero: authenticators
// without a counter always send zero.
absl::StatusOr<uint32_t> VerifyAssertion(const WebAuthnConfig& cfg, std::string_view challenge,
                                         const Passkey& key, const AssertionResponse& response);

// The COSE algorithm of a stored COSE_Key, when this console can verify it.
absl::StatusOr<int> CoseKeyAlgorithm(std::string_view coseKey);

// The `publicKey` options of navigator.credentials.create for the user named `username`,
// binary members in base64url (the page's script turns them into buffers): the user's current
// `keys` are excluded, attestation "none", resident key and user verification preferred.
nlohmann::json CreationOptions(const WebAuthnConfig& cfg, std::string_view challenge,
                               std::string_view username, const std::vector<Passkey>& keys);
// The `publicKey` options of navigator.credentials.get, allowing the user's `keys`.
nlohmann::json RequestOptions(const WebAuthnConfig& cfg, std::string_view challenge,
                              const std::vector<Passkey>& keys);

// URL-safe base64 without fill, as WebAuthn's JSON forms carry bytes.
std::string Base64URL(std::string_view bytes);
// The bytes of such a text; also accepts trailing "=" fill. nullopt on anything else.
std::optional<std::string> DecodeBase64URL(std::string_view text);

}  // namespace trevik::auth
