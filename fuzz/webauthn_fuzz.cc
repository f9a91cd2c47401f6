// Fuzz target: what a browser (or an attacker) sends for a passkey ceremony.
//   - A registration's attestation object: any bytes are refused with a known refusal or give
//     a key whose stored form reads back with a verifiable algorithm.
//   - A sign-in's authenticator data and signature against a stored Ed25519 key whose private
//     half nobody has: only the one answer that key once signed passes; every other is
//     refused with a known refusal.
//   - A stored COSE key: any bytes are read as a key of a verifiable algorithm or refused.
// Input: mode byte, then the attestation object (mode 0); the length L of authenticator data,
// L bytes of it and the signature (mode 1); or the COSE key (mode 2).
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/check.h"
#include "internal/auth/webauthn.h"

namespace {

using trevik::fuzz::Check;
namespace auth = trevik::auth;

const auth::WebAuthnConfig kCfg{"fuzz.test", "https://fuzz.test"};
const std::string kChallenge(32, '\x07');

// An Ed25519 key as a COSE_Key, and the one sign-in answer (counter 3) it signed for the
// challenge above before its private half was thrown away.
const std::string kStoredKey(
    "\xa4\x01\x01\x03\x27\x20\x06\x21\x58\x20\xb8\x96\xbd\x96\xd8\x60\x5f\xd6\xa8\x91\x74\xfc"
    "\xe3\x7e\x3f\xf0\x27\x2e\x1c\xe4\x43\x04\xf5\x8d\x14\x32\xc1\xc7\x56\x0c\xe9\x5a",
    42);
const std::string kSignedAuthData(
    "\x7e\xbd\xb1\x8e\x05\x7c\x9f\xf7\x6a\x8d\x4d\xa0\xfd\x6e\xf8\x77\x14\x82\xf8\x69\x2f\x7d"
    "\x06\xb9\xa6\x1f\xb7\x58\xc0\x01\xe6\x48\x05\x00\x00\x00\x03",
    37);
const std::string kSignature(
    "\x78\x20\x5e\xb0\xe8\xa4\xdc\x8b\x29\x59\x3a\x7f\x67\x85\x31\x6c\xd1\x74\x19\xd8\xe9\xd3"
    "\xba\xb1\x64\x63\xd0\x10\x43\x94\x1f\xa7\x1a\x06\x54\x0f\x72\xfd\xa6\xf5\x44\x69\xc2\xeb"
    "\x06\x93\xfe\xad\x70\x10\xe8\x7d\x98\x97\x2b\x14\x2f\x91\xa0\x0f\x9f\xbe\x1b\x05",
    64);

std::string clientData(const char* type) {
  return nlohmann::json{{"type", type},
                        {"challenge", auth::Base64URL(kChallenge)},
                        {"origin", kCfg.Origin},
                        {"crossOrigin", false}}
      .dump();
}

void checkRefusal(const absl::Status& s) {
  const auth::Refusal r = auth::RefusalOf(s);
  Check(r != auth::Refusal::kNone, "a refusal names its reason", s.ToString());
  Check(!auth::RefusalText(r).empty() && !auth::RefusalReason(r).empty(),
        "every refusal has its text", s.ToString());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string input(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0: {
      absl::StatusOr<auth::NewPasskey> key =
          auth::VerifyRegistration(kCfg, kChallenge, {clientData("webauthn.create"), input});
      if (!key.ok()) {
        checkRefusal(key.status());
        break;
      }
      Check(!key->CredentialID.empty() && key->CredentialID.size() <= 1023,
            "a credential id of a sane length", input);
      absl::StatusOr<int> alg = auth::CoseKeyAlgorithm(key->PublicKey);
      Check(alg.ok() && *alg == key->Algorithm, "the stored key reads back", input);
      break;
    }
    case 1: {
      if (input.empty()) break;
      const size_t len = static_cast<unsigned char>(input[0]);
      const std::string rest = input.substr(1);
      const std::string authData = rest.substr(0, len);
      const std::string signature = rest.size() > len ? rest.substr(len) : "";
      auth::Passkey stored{"id", kStoredKey, 2, "fuzz", absl::UnixEpoch(), std::nullopt};
      absl::StatusOr<uint32_t> count = auth::VerifyAssertion(
          kCfg, kChallenge, stored, {"id", clientData("webauthn.get"), authData, signature});
      const bool signedOne = authData == kSignedAuthData && signature == kSignature;
      Check(count.ok() == signedOne,
            signedOne ? "the signed answer passes" : "nothing unsigned passes", input);
      if (count.ok()) {
        Check(*count == 3, "the signed counter", input);
      } else {
        checkRefusal(count.status());
      }
      break;
    }
    case 2: {
      absl::StatusOr<int> alg = auth::CoseKeyAlgorithm(input);
      if (!alg.ok()) {
        const auth::Refusal r = auth::RefusalOf(alg.status());
        Check(r == auth::Refusal::kMalformed || r == auth::Refusal::kUnsupportedKey,
              "a key is malformed or unsupported", alg.status().ToString());
      } else {
        Check(*alg == auth::kCoseES256 || *alg == auth::kCoseEdDSA || *alg == auth::kCoseRS256,
              "only verifiable algorithms", input);
      }
      break;
    }
  }
  return 0;
}
