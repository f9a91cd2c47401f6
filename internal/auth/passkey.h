// A passkey (WebAuthn credential) a console user enrolled as a second factor, as the user file
// keeps it. It lives here, below the user file's reader (internal/users), so the verifier of
// internal/auth/webauthn.h depends on no console code. A plain record with no locking.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "absl/time/time.h"

namespace trevik::auth {

// The binary members hold the bytes themselves; the user file carries them in URL-safe base64
// without fill, as browsers name credentials.
struct Passkey {
  std::string CredentialID;  // the authenticator's credential id
  std::string PublicKey;     // the COSE_Key the authenticator gave at enrolment
  uint32_t SignCount = 0;    // the highest signature counter seen so far
  std::string Name;          // the user's own label for the key
  absl::Time CreatedAt;
  std::optional<absl::Time> LastUsedAt;  // absent until a sign-in uses the key
};

}  // namespace trevik::auth
