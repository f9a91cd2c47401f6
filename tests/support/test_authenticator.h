// A software authenticator of the tests' own: a key made with OpenSSL (P-256, Ed25519 or
// RSA-2048), its COSE_Key built with libcbor, and the registration and sign-in answers a
// browser would send, built by hand so each field can be made wrong on purpose. Independent of
// the console's verifier, which reads these with libcbor and checks them with libfido2.
//
// Not thread-safe: one authenticator per test.
#pragma once

#include <cbor.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include "absl/strings/escaping.h"
#include "nlohmann/json.hpp"

namespace trevik::testing {

// Simulates a WebAuthn authenticator holding one key pair, from key generation to finished
// responses. The constructor makes the key and fixes the credential ID; the const methods then
// derive their output from that state and the caller's arguments. Registration runs CoseKey into
// AuthData into AttestationObject, while sign-in runs AuthData and ClientDataJSON into Sign,
// bundled by Assert. Nothing here stores a signature counter or a challenge, so the caller
// supplies both and can repeat or lower a counter at will. Failures of key generation, key reading
// and signing are thrown as std::runtime_error.
enum class TestKeyType { kES256, kEdDSA, kRS256 };

// Uses the URL-safe alphabet and no padding: the single byte 0xfb becomes "-w", not "+w==".
inline std::string Base64URLOf(std::string_view bytes) {
  return absl::WebSafeBase64Escape(absl::string_view(bytes.data(), bytes.size()));
}

// Returns the 32 raw digest bytes, not hex, because callers splice them straight into binary
// messages.
inline std::string Sha256Of(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<char*>(md), len);
}

inline std::string RandomBytes(size_t n) {
  std::string out(n, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    throw std::runtime_error("RAND_bytes failed");
  }
  return out;
}

// clientDataJSON as a browser writes it.
inline std::string ClientDataJSON(std::string_view type, std::string_view challenge,
                                  std::string_view origin) {
  // nlohmann::json sorts object keys, so the output runs challenge, crossOrigin, origin, type. The
  // signature covers a hash of these exact bytes, so pass the string on unchanged rather than
  // parsing and dumping it again.
  return nlohmann::json{{"type", type},
                        {"challenge", Base64URLOf(challenge)},
                        {"origin", origin},
                        {"crossOrigin", false}}
      .dump();
}

// Authenticator data flags.
inline constexpr uint8_t kTestUP = 0x01;
inline constexpr uint8_t kTestUV = 0x04;
// AuthData sets this bit itself when it appends the credential data, so callers need not pass it.
inline constexpr uint8_t kTestAT = 0x40;

class TestAuthenticator {
 public:
  // The default argument is evaluated on each call, so authenticators built without an explicit ID
  // get separate random 16-byte ones.
  explicit TestAuthenticator(TestKeyType type, std::string credentialID = RandomBytes(16))
      : type_(type), credentialID_(std::move(credentialID)) {
    switch (type) {
      case TestKeyType::kES256:
        key_.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
        break;
      case TestKeyType::kEdDSA:
        key_.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
        break;
      case TestKeyType::kRS256:
        // EVP_PKEY_Q_keygen is variadic and reads the RSA size as a size_t; a plain int literal
        // would be passed with the wrong type.
        key_.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(2048)));
        break;
    }
    if (!key_) throw std::runtime_error("key generation failed");
  }

  const std::string& CredentialID() const { return credentialID_; }

  // The public key as a COSE_Key.
  std::string CoseKey() const {
    // A definite map holds no more pairs than its declared size, so this number must match the add
    // calls in the case below: five for the EC key, four for the others.
    Item map(cbor_new_definite_map(type_ == TestKeyType::kEdDSA   ? 4
                                   : type_ == TestKeyType::kRS256 ? 4
                                                                  : 5));
    auto add = [&](int64_t label, cbor_item_t* value) {
      // cbor_map_add takes its own reference to key and value. cbor_move gives up the builder's
      // reference without freeing, which leaves the map as sole owner; without it each item would
      // leak.
      cbor_map_add(map.get(), cbor_pair{cbor_move(intItem(label)), cbor_move(value)});
    };
    switch (type_) {
      case TestKeyType::kES256: {
        // The point is 65 bytes: one prefix byte, x at offsets 1 to 32 and y at 33 to 64.
        const std::string point = octets(OSSL_PKEY_PARAM_PUB_KEY);  // 0x04 || x || y
        add(1, intItem(2));
        add(3, intItem(-7));
        add(-1, intItem(1));
        add(-2, bytesItem(point.substr(1, 32)));
        add(-3, bytesItem(point.substr(33, 32)));
        break;
      }
      case TestKeyType::kEdDSA:
        add(1, intItem(1));
        add(3, intItem(-8));
        add(-1, intItem(6));
        add(-2, bytesItem(octets(OSSL_PKEY_PARAM_PUB_KEY)));
        break;
      case TestKeyType::kRS256:
        add(1, intItem(3));
        add(3, intItem(-257));
        add(-1, bytesItem(bignum(OSSL_PKEY_PARAM_RSA_N)));
        add(-2, bytesItem(bignum(OSSL_PKEY_PARAM_RSA_E)));
        break;
    }
    return serialize(map.get());
  }

  // Authenticator data: RP id hash, flags, counter, and (for a registration) the attested
  // credential data with this key.
  std::string AuthData(std::string_view rpID, uint8_t flags, uint32_t counter,
                       bool attested) const {
    // Without attested data the result is 32 + 1 + 4 = 37 bytes.
    std::string out = Sha256Of(rpID);
    // The default flags 0x01 | 0x04 give 0x05, or 0x45 once attested data follows.
    out.push_back(static_cast<char>(flags | (attested ? kTestAT : 0)));
    // Writes the counter big-endian, high byte first: 258 becomes 00 00 01 02.
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(counter >> shift));
    if (attested) {
      out.append(16, '\0');  // aaguid: none, as with attestation "none"
      // The ID length is a two-byte big-endian prefix, so 16 is written as 00 10; an ID must stay
      // below 65536 bytes to fit. The COSE key after it has no length prefix, as its CBOR marks
      // its own end.
      out.push_back(static_cast<char>(credentialID_.size() >> 8));
      out.push_back(static_cast<char>(credentialID_.size() & 0xff));
      out += credentialID_;
      out += CoseKey();
    }
    return out;
  }

  // The attestation object of a registration (format "none").
  std::string AttestationObject(std::string_view rpID, uint8_t flags = kTestUP | kTestUV,
                                uint32_t counter = 0) const {
    Item map(cbor_new_definite_map(3));
    cbor_map_add(map.get(), cbor_pair{cbor_move(cbor_build_string("fmt")),
                                      cbor_move(cbor_build_string("none"))});
    cbor_map_add(map.get(), cbor_pair{cbor_move(cbor_build_string("attStmt")),
                                      cbor_move(cbor_new_definite_map(0))});
    // The authenticator data goes in as one byte string, not as nested CBOR.
    cbor_map_add(map.get(), cbor_pair{cbor_move(cbor_build_string("authData")),
                                      cbor_move(bytesItem(AuthData(rpID, flags, counter, true)))});
    return serialize(map.get());
  }

  // The signature over authenticatorData || SHA-256(clientDataJSON).
  std::string Sign(std::string_view authData, std::string_view clientDataJSON) const {
    const std::string message = std::string(authData) + Sha256Of(clientDataJSON);
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    // Ed25519 does its own hashing and OpenSSL rejects a separate digest for it, so md must be
    // null there.
    const EVP_MD* md = type_ == TestKeyType::kEdDSA ? nullptr : EVP_sha256();
    size_t len = 0;
    const auto* msg = reinterpret_cast<const unsigned char*>(message.data());
    // With a null output buffer EVP_DigestSign only reports the largest possible signature size.
    if (EVP_DigestSignInit(ctx.get(), nullptr, md, nullptr, key_.get()) != 1 ||
        EVP_DigestSign(ctx.get(), nullptr, &len, msg, message.size()) != 1) {
      throw std::runtime_error("sign failed");
    }
    std::string sig(len, '\0');
    if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len, msg,
                       message.size()) != 1) {
      throw std::runtime_error("sign failed");
    }
    // An ECDSA signature is DER-encoded and varies in length, so it can be shorter than the size
    // reported first; the unused tail must go.
    sig.resize(len);
    return sig;
  }

  // A sign-in answer: client data, authenticator data and signature, all consistent.
  struct Assertion {
    std::string CredentialID;
    std::string ClientDataJSON;
    std::string AuthenticatorData;
    std::string Signature;
  };
  // Signs last, over the very strings it returns. A wrong origin, type or flag passed in therefore
  // still carries a matching signature, whereas editing a returned field afterwards breaks it.
  Assertion Assert(std::string_view rpID, std::string_view origin, std::string_view challenge,
                   uint32_t counter, uint8_t flags = kTestUP | kTestUV,
                   std::string_view type = "webauthn.get") const {
    Assertion a;
    a.CredentialID = credentialID_;
    a.ClientDataJSON = ClientDataJSON(type, challenge, origin);
    a.AuthenticatorData = AuthData(rpID, flags, counter, false);
    a.Signature = Sign(a.AuthenticatorData, a.ClientDataJSON);
    return a;
  }

 private:
  struct ItemFree {
    // cbor_decref wants the address of the pointer so it can null it; here that is the local copy.
    // Dropping the last reference also releases the children.
    void operator()(cbor_item_t* i) const { cbor_decref(&i); }
  };
  using Item = std::unique_ptr<cbor_item_t, ItemFree>;
  struct KeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
  };

  // An integer in its shortest encoding, as authenticators write them.
  static cbor_item_t* intItem(int64_t v) {
    // CBOR stores a negative v as -1 - v: -7 becomes 6 and fits the 8-bit form, while -257 becomes
    // 256 and needs 16 bits.
    const uint64_t magnitude = v >= 0 ? static_cast<uint64_t>(v) : static_cast<uint64_t>(-1 - v);
    if (magnitude > 0xffff) throw std::runtime_error("label too large for the test");
    if (v >= 0) return magnitude < 256 ? cbor_build_uint8(magnitude) : cbor_build_uint16(magnitude);
    return magnitude < 256 ? cbor_build_negint8(magnitude) : cbor_build_negint16(magnitude);
  }
  static cbor_item_t* bytesItem(std::string_view b) {
    return cbor_build_bytestring(reinterpret_cast<const unsigned char*>(b.data()), b.size());
  }
  static std::string serialize(const cbor_item_t* item) {
    unsigned char* buffer = nullptr;
    size_t size = 0;
    const size_t written = cbor_serialize_alloc(item, &buffer, &size);
    std::string out(reinterpret_cast<char*>(buffer), written);
    // libcbor allocated the buffer and the caller owns it, so it is freed once copied.
    std::free(buffer);
    return out;
  }
  std::string octets(const char* param) const {
    // Ample for the keys read this way: 65 bytes for P-256, 32 for Ed25519.
    unsigned char buf[256];
    size_t len = 0;
    if (EVP_PKEY_get_octet_string_param(key_.get(), param, buf, sizeof buf, &len) != 1) {
      throw std::runtime_error("read public key failed");
    }
    return std::string(reinterpret_cast<char*>(buf), len);
  }
  std::string bignum(const char* param) const {
    // Starting from null makes OpenSSL allocate the number, which is then freed below.
    BIGNUM* bn = nullptr;
    if (EVP_PKEY_get_bn_param(key_.get(), param, &bn) != 1) {
      throw std::runtime_error("read RSA key failed");
    }
    // BN_num_bytes gives the minimal length, so the big-endian result has no leading zero bytes;
    // an exponent of 65537 comes out as 01 00 01.
    std::string out(BN_num_bytes(bn), '\0');
    BN_bn2bin(bn, reinterpret_cast<unsigned char*>(out.data()));
    BN_free(bn);
    return out;
  }

  TestKeyType type_;
  std::string credentialID_;
  // Sole owner of the key, which makes the class movable but not copyable.
  std::unique_ptr<EVP_PKEY, KeyFree> key_;
};

}  // namespace trevik::testing
