/*
 * Issues passkey challenges, builds the option objects for the browser, and checks what the
 * browser sends back at enrolment and sign-in. The bytes from ChallengeStore::Issue are what
 * CreationOptions and RequestOptions expect as challenge; Take later gives the same bytes back
 * once, for VerifyRegistration or VerifyAssertion. Both verifiers run checkClientData, then
 * readAuthData, and both turn the COSE key into a FidoKey, so enrolment and sign-in accept the
 * same kinds of key. A failed check travels as an absl::Status built by refuse, from which
 * RefusalOf recovers the enum. The verifiers do not touch the store: the caller takes the
 * challenge first and saves the returned counter itself.
 */
#include "internal/auth/webauthn.h"

#include <cbor.h>
#include <fido.h>
#include <fido/eddsa.h>
#include <fido/es256.h>
#include <fido/rs256.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <memory>

#include "absl/strings/cord.h"
#include "absl/strings/escaping.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "internal/base/status.h"

namespace trevik::auth {

// --- refusals ---

std::string_view RefusalText(Refusal r) {
  switch (r) {
    case Refusal::kNone:
      return "";
    case Refusal::kChallengeUnknown:
      return "Défi inconnu ou déjà utilisé, veuillez réessayer";
    case Refusal::kChallengeExpired:
      return "Défi expiré, veuillez réessayer";
    case Refusal::kChallengeMismatch:
      return "Défi invalide";
    case Refusal::kWrongType:
      return "Type de réponse de la clé invalide";
    case Refusal::kWrongOrigin:
      return "Origine non autorisée";
    case Refusal::kWrongRPID:
      return "Identifiant du site (RP ID) invalide";
    case Refusal::kUserNotPresent:
      return "Présence de l'utilisateur non confirmée";
    case Refusal::kUnknownKey:
      return "Clé d'accès inconnue";
    case Refusal::kBadSignature:
      return "Signature invalide";
    case Refusal::kCounterWentBack:
      // The escape is a no-break space, which French typography puts before a colon, so the text
      // cannot wrap there.
      return "Compteur de la clé incohérent\u00a0: clé peut-être clonée";
    case Refusal::kUnsupportedKey:
      return "Type de clé non pris en charge";
    case Refusal::kMalformed:
      return "Réponse de la clé illisible";
    case Refusal::kAlreadyEnrolled:
      return "Cette clé d'accès est déjà enregistrée";
  }
  // Reached by a value outside the enumerators, such as a bad cast. Without a default label,
  // compilers can warn when a new enumerator has no case here.
  return "Réponse de la clé illisible";
}

std::string_view RefusalReason(Refusal r) {
  switch (r) {
    case Refusal::kNone:
      return "";
    case Refusal::kChallengeUnknown:
      return "challenge_unknown";
    case Refusal::kChallengeExpired:
      return "challenge_expired";
    case Refusal::kChallengeMismatch:
      return "challenge_mismatch";
    case Refusal::kWrongType:
      return "wrong_type";
    case Refusal::kWrongOrigin:
      return "wrong_origin";
    case Refusal::kWrongRPID:
      return "wrong_rp_id";
    case Refusal::kUserNotPresent:
      return "user_not_present";
    case Refusal::kUnknownKey:
      return "unknown_key";
    case Refusal::kBadSignature:
      return "bad_signature";
    case Refusal::kCounterWentBack:
      return "counter_went_back";
    case Refusal::kUnsupportedKey:
      return "unsupported_key";
    case Refusal::kMalformed:
      return "malformed";
    case Refusal::kAlreadyEnrolled:
      return "already_enrolled";
  }
  return "malformed";
}

namespace {

// The key under which refuse stores the enum value and RefusalOf looks it up; a status without
// this payload reads as kMalformed.
constexpr absl::string_view kRefusalPayload = "trevik.auth.webauthn/refusal";

// A refusal as a status: the reason word and the detail as message, the refusal itself as a
// payload so that callers decide on it rather than on texts.
absl::Status refuse(Refusal r, std::string_view detail) {
  const std::string message = absl::StrCat(base::ASV(RefusalReason(r)), ": ", base::ASV(detail));
  // Answers that cannot be read or used become InvalidArgument, the other refusals
  // PermissionDenied. The code is coarser than the payload: several refusals share one.
  absl::Status s = (r == Refusal::kMalformed || r == Refusal::kUnsupportedKey)
                       ? absl::InvalidArgumentError(message)
                       : absl::PermissionDeniedError(message);
  // The number travels as decimal text: kWrongType, for instance, is stored as "4" and parsed back
  // by RefusalOf.
  s.SetPayload(kRefusalPayload, absl::Cord(absl::StrCat(static_cast<int>(r))));
  return s;
}

}  // namespace

Refusal RefusalOf(const absl::Status& s) {
  if (s.ok()) return Refusal::kNone;
  auto payload = s.GetPayload(kRefusalPayload);
  int n = 0;
  // The range check keeps the cast below within the enum: "13" is kAlreadyEnrolled, while "14" or
  // "0" reads as kMalformed. It relies on kAlreadyEnrolled staying the last enumerator, so a new
  // one goes before it or this bound moves too.
  if (!payload || !absl::SimpleAtoi(std::string(*payload), &n) ||
      n <= static_cast<int>(Refusal::kNone) || n > static_cast<int>(Refusal::kAlreadyEnrolled)) {
    return Refusal::kMalformed;
  }
  return static_cast<Refusal>(n);
}

// --- bytes ---

std::string Base64URL(std::string_view bytes) {
  return absl::WebSafeBase64Escape(base::ASV(bytes));
}

std::optional<std::string> DecodeBase64URL(std::string_view text) {
  // absl's decoder skips characters it does not know; a credential id must not have two
  // spellings, so only the URL-safe alphabet (and fill at the end) is taken.
  size_t end = text.size();
  while (end > 0 && text[end - 1] == '=') --end;
  // Base64 needs two fill characters at most: "QQ==" leaves end at 2 and passes, "QQ===" is
  // refused.
  if (text.size() - end > 2) return std::nullopt;
  for (size_t i = 0; i < end; i++) {
    const char c = text[i];
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_';
    if (!ok) return std::nullopt;
  }
  std::string out;
  // The fill is already cut off, which the decoder accepts. It still refuses an impossible length,
  // such as a single character. Empty text gives an empty string, not nullopt.
  if (!absl::WebSafeBase64Unescape(base::ASV(text.substr(0, end)), &out)) return std::nullopt;
  return out;
}

namespace {

// Returns the 32 raw digest bytes, not hex. The buffer has room for the largest digest OpenSSL
// knows, and len cuts it to what was written.
std::string sha256(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<char*>(md), len);
}

const unsigned char* bytesOf(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

// --- CBOR, through libcbor ---

struct CborFree {
  // cbor_decref wants the address of the pointer so that it can null it; here that is the local
  // parameter. Releasing the last reference to a root item releases its children too.
  void operator()(cbor_item_t* item) const { cbor_decref(&item); }
};
using CborItem = std::unique_ptr<cbor_item_t, CborFree>;

// Whether the CBOR items of `data` declare no more elements than its bytes could hold. libcbor's
// builder allocates an array or map for the length its header declares before reading any
// element, so nine bytes declaring four billion elements would cost gigabytes; its streaming
// decoder reports each declared length first, and every element takes at least one byte, so
// a sum of declared elements beyond the input's size can only be a lie.
bool plausibleCbor(std::string_view data) {
  struct Scan {
    size_t limit = 0;
    size_t declared = 0;
    bool over = false;
    // `per` is the number of items one declared entry stands for: 1 in an array, 2 in a map.
    // Dividing the remaining room avoids an overflow in n * per: with 10 bytes of input and
    // nothing declared yet, a map of 6 pairs fails, as 6 > 10 / 2. Since declared never passes
    // limit, the subtraction cannot wrap.
    void add(size_t n, size_t per) {
      if (over || n > (limit - declared) / per) {
        over = true;
        return;
      }
      declared += n * per;
    }
  } scan{data.size()};
  // Starts from libcbor's do-nothing callbacks, so that events other than the two length reports
  // are skipped.
  cbor_callbacks callbacks = cbor_empty_callbacks;
  callbacks.array_start = [](void* ctx, size_t n) { static_cast<Scan*>(ctx)->add(n, 1); };
  callbacks.map_start = [](void* ctx, size_t n) { static_cast<Scan*>(ctx)->add(n, 2); };
  // Walks the whole input, not just its first item. Empty input skips the loop and counts as
  // plausible, which VerifyAssertion needs when nothing follows the authenticator data header.
  for (size_t at = 0; at < data.size();) {
    cbor_decoder_result r =
        cbor_stream_decode(bytesOf(data) + at, data.size() - at, &callbacks, &scan);
    // Truncated input ends here with a status other than FINISHED. The check for zero bytes read
    // keeps the loop from standing still.
    if (r.status != CBOR_DECODER_FINISHED || r.read == 0 || scan.over) return false;
    at += r.read;
  }
  return true;
}

// The first CBOR item of `data` and how many bytes it took.
struct Loaded {
  CborItem item;
  size_t read = 0;
};
std::optional<Loaded> loadCbor(std::string_view data) {
  // The scan accepts empty input, so that is refused separately. The scan has to come before
  // cbor_load, which is where the allocation happens.
  if (data.empty() || !plausibleCbor(data)) return std::nullopt;
  cbor_load_result result;
  cbor_item_t* item = cbor_load(bytesOf(data), data.size(), &result);
  if (item == nullptr || result.error.code != CBOR_ERR_NONE) {
    if (item != nullptr) cbor_decref(&item);
    return std::nullopt;
  }
  // The caller now owns the item. Bytes after it are no error here: callers that want exactly one
  // item compare `read` with the input's size.
  return Loaded{CborItem(item), result.read};
}

// Gives nullopt for a non-integer as well as for an integer outside int64_t, so callers treat both
// as a missing field.
std::optional<int64_t> cborInt(const cbor_item_t* item) {
  if (cbor_isa_uint(item)) {
    const uint64_t v = cbor_get_int(item);
    if (v > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<int64_t>(v);
  }
  // CBOR stores a negative integer as n, meaning -1 - n: the algorithm -7 arrives as 6 and comes
  // back as -1 - 6. The largest n let through, INT64_MAX, gives exactly INT64_MIN, so the
  // subtraction cannot overflow.
  if (cbor_isa_negint(item)) {
    const uint64_t v = cbor_get_int(item);
    if (v > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
    return -1 - static_cast<int64_t>(v);
  }
  return std::nullopt;
}

std::optional<std::string_view> cborBytes(const cbor_item_t* item) {
  // An indefinite-length string is held as separate chunks and has no single buffer to view. The
  // view returned below points into the item and is valid only as long as that item lives.
  if (!cbor_isa_bytestring(item) || !cbor_bytestring_is_definite(item)) return std::nullopt;
  return std::string_view(reinterpret_cast<const char*>(cbor_bytestring_handle(item)),
                          cbor_bytestring_length(item));
}

std::optional<std::string_view> cborText(const cbor_item_t* item) {
  if (!cbor_isa_string(item) || !cbor_string_is_definite(item)) return std::nullopt;
  return std::string_view(reinterpret_cast<const char*>(cbor_string_handle(item)),
                          cbor_string_length(item));
}

// --- public keys, as libfido2 verifies them ---

// A COSE_Key turned into libfido2's key type for its algorithm.
class FidoKey {
 public:
  static absl::StatusOr<FidoKey> FromCose(std::string_view cose);
  int Algorithm() const { return alg_; }
  // Returns an untyped pointer because fido_assert_verify takes one and picks the type from the
  // algorithm passed with it. FromCose fills one of the three pointers, and alg_ must match it.
  const void* Get() const {
    if (es256_) return es256_.get();
    if (eddsa_) return eddsa_.get();
    return rs256_.get();
  }

 private:
  // libfido2's free functions take the address of a pointer and null it, so these deleters pass
  // their local copy.
  struct Es256Free {
    void operator()(es256_pk_t* k) const { es256_pk_free(&k); }
  };
  struct EddsaFree {
    void operator()(eddsa_pk_t* k) const { eddsa_pk_free(&k); }
  };
  struct Rs256Free {
    void operator()(rs256_pk_t* k) const { rs256_pk_free(&k); }
  };
  int alg_ = 0;
  std::unique_ptr<es256_pk_t, Es256Free> es256_;
  std::unique_ptr<eddsa_pk_t, EddsaFree> eddsa_;
  std::unique_ptr<rs256_pk_t, Rs256Free> rs256_;
};

// Indexes the map by integer label, then chooses a branch by key type and algorithm together, so a
// pair that does not belong together falls through to the last refusal. The key bytes are copied
// into libfido2's structure, and nothing in the result points back into `cose`.
absl::StatusOr<FidoKey> FidoKey::FromCose(std::string_view cose) {
  std::optional<Loaded> loaded = loadCbor(cose);
  // Comparing `read` with the size refuses bytes after the map, so `cose` must be exactly one
  // item.
  if (!loaded || loaded->read != cose.size() || !cbor_isa_map(loaded->item.get()) ||
      !cbor_map_is_definite(loaded->item.get())) {
    return refuse(Refusal::kMalformed, "public key is no COSE_Key map");
  }
  // The pointers borrow from `loaded`, which has to stay alive while the lambdas below are used. A
  // repeated label keeps its last value.
  std::map<int64_t, const cbor_item_t*> fields;
  const cbor_pair* pairs = cbor_map_handle(loaded->item.get());
  for (size_t i = 0; i < cbor_map_size(loaded->item.get()); i++) {
    std::optional<int64_t> label = cborInt(pairs[i].key);
    // Text labels are allowed by COSE but carry nothing a verifier needs.
    if (label) fields[*label] = pairs[i].value;
  }
  auto intField = [&](int64_t label) -> std::optional<int64_t> {
    auto it = fields.find(label);
    if (it == fields.end()) return std::nullopt;
    return cborInt(it->second);
  };
  auto bytesField = [&](int64_t label) -> std::optional<std::string_view> {
    auto it = fields.find(label);
    if (it == fields.end()) return std::nullopt;
    return cborBytes(it->second);
  };
  // Labels 1 and 3 mean the same for all key types. The negative ones depend on the type: -1 is
  // the curve for EC2 and OKP keys but the modulus for RSA, which is why they are read inside the
  // branches.
  const std::optional<int64_t> kty = intField(1);
  const std::optional<int64_t> alg = intField(3);
  if (!kty || !alg) return refuse(Refusal::kMalformed, "COSE_Key without kty or alg");

  FidoKey key;
  // The branches compare the full 64-bit value, so a number that this cast would change matches
  // none of them and no key is returned with it.
  key.alg_ = static_cast<int>(*alg);
  if (*kty == COSE_KTY_EC2 && *alg == COSE_ES256) {
    std::optional<std::string_view> x = bytesField(-2), y = bytesField(-3);
    // A missing curve is an empty optional, which compares unequal to COSE_P256 and is refused
    // too. A y given as a boolean, COSE's compressed form, is no byte string and fails as well.
    if (intField(-1) != COSE_P256 || !x || !y || x->size() != 32 || y->size() != 32) {
      return refuse(Refusal::kMalformed, "ES256 key is no P-256 point");
    }
    // libfido2 takes the point as x followed by y, 32 + 32 = 64 bytes, hence the exact sizes
    // required above.
    const std::string point = std::string(*x) + std::string(*y);
    key.es256_.reset(es256_pk_new());
    if (!key.es256_ || es256_pk_from_ptr(key.es256_.get(), point.data(), point.size()) != FIDO_OK) {
      return refuse(Refusal::kMalformed, "ES256 key is no P-256 point");
    }
    return key;
  }
  if (*kty == COSE_KTY_OKP && *alg == COSE_EDDSA) {
    std::optional<std::string_view> x = bytesField(-2);
    // Reported as unsupported rather than malformed, since COSE uses this key type and algorithm
    // for other curves too.
    if (intField(-1) != COSE_ED25519 || !x || x->size() != 32) {
      return refuse(Refusal::kUnsupportedKey, "EdDSA key is no Ed25519 key");
    }
    key.eddsa_.reset(eddsa_pk_new());
    if (!key.eddsa_ || eddsa_pk_from_ptr(key.eddsa_.get(), x->data(), x->size()) != FIDO_OK) {
      return refuse(Refusal::kMalformed, "unreadable Ed25519 key");
    }
    return key;
  }
  if (*kty == COSE_KTY_RSA && *alg == COSE_RS256) {
    std::optional<std::string_view> n = bytesField(-1), e = bytesField(-2);
    // libfido2 holds RSA keys of 2048 bits, the size authenticators use.
    if (!n || !e || n->size() != 256 || e->empty() || e->size() > 3) {
      return refuse(Refusal::kUnsupportedKey, "RS256 key is no 2048-bit RSA key");
    }
    // libfido2 expects 256 bytes of modulus and 3 of exponent, 259 in all. The exponent is
    // big-endian, so zeros go in front: 01 00 01 fills the field, while a lone 03 becomes 00 00
    // 03.
    std::string raw = std::string(*n) + std::string(3 - e->size(), '\0') + std::string(*e);
    key.rs256_.reset(rs256_pk_new());
    if (!key.rs256_ || rs256_pk_from_ptr(key.rs256_.get(), raw.data(), raw.size()) != FIDO_OK) {
      return refuse(Refusal::kMalformed, "unreadable RSA key");
    }
    return key;
  }
  return refuse(Refusal::kUnsupportedKey,
                absl::StrCat("COSE key type ", *kty, " with algorithm ", *alg));
}

// --- client data and authenticator data ---

absl::Status checkClientData(const WebAuthnConfig& cfg, Ceremony ceremony,
                             std::string_view challenge, std::string_view clientDataJSON) {
  // The last argument turns exceptions off; a parse error then shows up as a discarded value,
  // tested next.
  const nlohmann::json data = nlohmann::json::parse(clientDataJSON, nullptr, false);
  if (data.is_discarded() || !data.is_object()) {
    return refuse(Refusal::kMalformed, "client data is no JSON object");
  }
  auto text = [&](const char* key) -> std::optional<std::string> {
    auto it = data.find(key);
    if (it == data.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  const std::string wantType = ceremony == Ceremony::kCreate ? "webauthn.create" : "webauthn.get";
  const std::optional<std::string> type = text("type");
  // An absent or non-string type is an empty optional, which never equals a string, so it is
  // refused here too.
  if (type != wantType) {
    return refuse(Refusal::kWrongType,
                  absl::StrCat("type \"", type.value_or(""), "\", want \"", wantType, "\""));
  }
  const std::optional<std::string> presented = text("challenge");
  std::optional<std::string> bytes = presented ? DecodeBase64URL(*presented) : std::nullopt;
  // The sizes must match first, because CRYPTO_memcmp reads challenge.size() bytes from both
  // sides. It compares in constant time.
  if (!bytes || bytes->size() != challenge.size() ||
      CRYPTO_memcmp(bytes->data(), challenge.data(), challenge.size()) != 0) {
    return refuse(Refusal::kChallengeMismatch, "client data names another challenge");
  }
  const std::optional<std::string> origin = text("origin");
  if (origin != cfg.Origin) {
    return refuse(Refusal::kWrongOrigin,
                  absl::StrCat("origin \"", origin.value_or(""), "\", want \"", cfg.Origin, "\""));
  }
  // A page of another origin framing ours; the console is never embedded.
  if (auto it = data.find("crossOrigin"); it != data.end() && it->is_boolean() && it->get<bool>()) {
    return refuse(Refusal::kWrongOrigin, "cross-origin request");
  }
  return absl::OkStatus();
}

// Bits of the flags byte. A registration with 0x41, for example, has the user present and attested
// data included, but no extensions.
constexpr uint8_t kFlagUserPresent = 0x01;
constexpr uint8_t kFlagAttestedData = 0x40;
constexpr uint8_t kFlagExtensions = 0x80;
// rpIdHash (32), flags (1), signCount (4, big-endian).
constexpr size_t kAuthDataHeader = 37;

struct AuthDataHeader {
  // This view and Rest point into the buffer given to readAuthData, which must outlive the header.
  std::string_view RPIDHash;
  uint8_t Flags = 0;
  uint32_t SignCount = 0;
  std::string_view Rest;  // attested credential data and extensions, when present
};

absl::StatusOr<AuthDataHeader> readAuthData(const WebAuthnConfig& cfg, std::string_view data) {
  if (data.size() < kAuthDataHeader) {
    return refuse(Refusal::kMalformed, "authenticator data too short");
  }
  AuthDataHeader h;
  h.RPIDHash = data.substr(0, 32);
  h.Flags = static_cast<uint8_t>(data[32]);
  // Big-endian: the bytes 00 00 01 02 give 258. The cast to uint8_t keeps a byte of 0x80 or more
  // from being sign-extended into the higher bits.
  for (size_t i = 33; i < kAuthDataHeader; i++) {
    h.SignCount = (h.SignCount << 8) | static_cast<uint8_t>(data[i]);
  }
  h.Rest = data.substr(kAuthDataHeader);
  if (h.RPIDHash != sha256(cfg.RPID)) {
    return refuse(Refusal::kWrongRPID,
                  absl::StrCat("RP id hash is not that of \"", cfg.RPID, "\""));
  }
  if ((h.Flags & kFlagUserPresent) == 0) {
    return refuse(Refusal::kUserNotPresent, "user-present flag clear");
  }
  return h;
}

void initFido() {
  // A function-local static is initialized once even when several threads arrive together, so
  // fido_init runs a single time and before any caller goes on.
  static const bool done = [] {
    fido_init(0);
    return true;
  }();
  (void)done;
}

struct AssertFree {
  void operator()(fido_assert_t* a) const { fido_assert_free(&a); }
};

}  // namespace

absl::StatusOr<int> CoseKeyAlgorithm(std::string_view coseKey) {
  // Builds the whole key instead of reading label 3 alone, so an OK result also means that the key
  // material fits the algorithm.
  absl::StatusOr<FidoKey> key = FidoKey::FromCose(coseKey);
  if (!key.ok()) return key.status();
  return key->Algorithm();
}

absl::Status CheckWebAuthnConfig(const WebAuthnConfig& cfg) {
  auto bad = [](std::string_view what, std::string_view value, std::string_view why) {
    return absl::InvalidArgumentError(absl::StrCat("invalid webauthn ", base::ASV(what), " \"",
                                                   base::ASV(value), "\": ", base::ASV(why)));
  };
  const std::string& rp = cfg.RPID;
  // The excluded characters keep out a scheme, a port or a path, as the RP id is a bare host name.
  if (rp.empty() || rp.find_first_of(":/ ") != std::string::npos || rp.front() == '.' ||
      rp.back() == '.') {
    return bad("rp id", rp, "want a host name such as console.example.org");
  }
  std::string_view origin = cfg.Origin;
  std::string_view rest;
  if (origin.starts_with("https://")) {
    rest = origin.substr(8);
  } else if (origin.starts_with("http://")) {
    rest = origin.substr(7);
  } else {
    return bad("origin", origin, "want http://host[:port] or https://host[:port]");
  }
  if (rest.empty() || rest.find_first_of("/?# ") != std::string_view::npos) {
    return bad("origin", origin, "want scheme, host and port only, without a path");
  }
  // Without a port, find gives npos and the whole rest is the host. For ":9000" the host is empty
  // and the next test refuses it.
  std::string_view host = rest.substr(0, rest.find(':'));
  // The dot test makes the suffix end at a label boundary. With RP id "example.org", the host
  // "console.example.org" has a dot at 19 - 11 - 1 = 7 and passes, while "badexample.org" has a
  // 'd' at 14 - 11 - 1 = 2 and is refused.
  if (host != rp && !(host.size() > rp.size() && host.ends_with(rp) &&
                      host[host.size() - rp.size() - 1] == '.')) {
    return bad("rp id", rp,
               absl::StrCat("not the host of the origin ", base::ASV(origin),
                            " nor a parent domain of it"));
  }
  return absl::OkStatus();
}

// --- ceremonies ---

absl::StatusOr<NewPasskey> VerifyRegistration(const WebAuthnConfig& cfg, std::string_view challenge,
                                              const RegistrationResponse& response) {
  if (absl::Status s = checkClientData(cfg, Ceremony::kCreate, challenge, response.ClientDataJSON);
      !s.ok()) {
    return s;
  }
  std::optional<Loaded> att = loadCbor(response.AttestationObject);
  if (!att || att->read != response.AttestationObject.size() || !cbor_isa_map(att->item.get()) ||
      !cbor_map_is_definite(att->item.get())) {
    return refuse(Refusal::kMalformed, "attestation object is no CBOR map");
  }
  std::optional<std::string_view> authData;
  const cbor_pair* pairs = cbor_map_handle(att->item.get());
  for (size_t i = 0; i < cbor_map_size(att->item.get()); i++) {
    // Other entries of the attestation object are skipped. The view points into `att`, which
    // therefore has to live as long as authData and the header read from it.
    if (cborText(pairs[i].key) == "authData") authData = cborBytes(pairs[i].value);
  }
  if (!authData) return refuse(Refusal::kMalformed, "attestation object without authData");

  absl::StatusOr<AuthDataHeader> h = readAuthData(cfg, *authData);
  if (!h.ok()) return h.status();
  if ((h->Flags & kFlagAttestedData) == 0) {
    return refuse(Refusal::kMalformed, "no attested credential data");
  }
  // aaguid (16), credentialIdLength (2, big-endian), credentialId, credentialPublicKey.
  std::string_view rest = h->Rest;
  if (rest.size() < 18) return refuse(Refusal::kMalformed, "attested credential data too short");
  // The bytes 00 40 give a length of 64; the casts keep bytes of 0x80 and above from turning
  // negative.
  const size_t idLen =
      (static_cast<size_t>(static_cast<uint8_t>(rest[16])) << 8) | static_cast<uint8_t>(rest[17]);
  rest.remove_prefix(18);
  // 1023 is the longest credential id WebAuthn allows. The size test must come before
  // remove_prefix(idLen) below, which is undefined beyond the end of the view.
  if (idLen == 0 || idLen > 1023 || rest.size() < idLen) {
    return refuse(Refusal::kMalformed, "bad credential id length");
  }
  NewPasskey key;
  key.CredentialID = std::string(rest.substr(0, idLen));
  rest.remove_prefix(idLen);
  // The key has no length field: where it ends is known only from how many bytes its CBOR item
  // took.
  std::optional<Loaded> cose = loadCbor(rest);
  if (!cose) return refuse(Refusal::kMalformed, "unreadable credential public key");
  // Without extensions the key is the last thing in authenticator data.
  if ((h->Flags & kFlagExtensions) == 0 && cose->read != rest.size()) {
    return refuse(Refusal::kMalformed, "bytes after the credential public key");
  }
  // Extensions may follow, so just the key's own bytes are kept. FromCose refuses trailing bytes,
  // now and when the stored key is read at sign-in.
  key.PublicKey = std::string(rest.substr(0, cose->read));
  // Parsed now so that a key VerifyAssertion could not use is refused at enrolment, not at the
  // first sign-in.
  absl::StatusOr<FidoKey> parsed = FidoKey::FromCose(key.PublicKey);
  if (!parsed.ok()) return parsed.status();
  key.Algorithm = parsed->Algorithm();
  key.SignCount = h->SignCount;
  return key;
}

absl::StatusOr<uint32_t> VerifyAssertion(const WebAuthnConfig& cfg, std::string_view challenge,
                                         const Passkey& key, const AssertionResponse& response) {
  if (response.CredentialID != key.CredentialID) {
    return refuse(Refusal::kUnknownKey, "response names another credential");
  }
  if (absl::Status s = checkClientData(cfg, Ceremony::kGet, challenge, response.ClientDataJSON);
      !s.ok()) {
    return s;
  }
  // libfido2 repeats these checks, but doing them here first gives the user kWrongRPID or
  // kUserNotPresent instead of a general verification failure.
  absl::StatusOr<AuthDataHeader> h = readAuthData(cfg, response.AuthenticatorData);
  if (!h.ok()) return h.status();
  absl::StatusOr<FidoKey> pk = FidoKey::FromCose(key.PublicKey);
  if (!pk.ok()) return pk.status();
  // Kept apart from the setter failures below, which are reported as kMalformed.
  if (response.Signature.empty()) return refuse(Refusal::kBadSignature, "no signature");
  // libfido2 reads extensions after the header with libcbor: the same bound first.
  if (!plausibleCbor(h->Rest)) {
    return refuse(Refusal::kMalformed, "unreadable data after the authenticator data header");
  }

  initFido();
  std::unique_ptr<fido_assert_t, AssertFree> a(fido_assert_new());
  if (!a) return absl::ResourceExhaustedError("out of memory");
  const std::string& cd = response.ClientDataJSON;
  const std::string& ad = response.AuthenticatorData;
  const std::string& sig = response.Signature;
  // libfido2 hashes the client data itself, checks the RP id hash and the user-present flag
  // again and verifies the signature over authenticator data || SHA-256(client data).
  int rc = fido_assert_set_count(a.get(), 1);
  // The first failure stays in rc and skips the remaining setters. The count is set first because
  // authenticator data and signature are stored by index, here 0.
  if (rc == FIDO_OK) rc = fido_assert_set_rp(a.get(), cfg.RPID.c_str());
  if (rc == FIDO_OK) rc = fido_assert_set_clientdata(a.get(), bytesOf(cd), cd.size());
  // The raw variant takes the authenticator data as plain bytes; the one without the suffix
  // expects them wrapped in a CBOR byte string.
  if (rc == FIDO_OK) rc = fido_assert_set_authdata_raw(a.get(), 0, bytesOf(ad), ad.size());
  if (rc == FIDO_OK) rc = fido_assert_set_sig(a.get(), 0, bytesOf(sig), sig.size());
  if (rc == FIDO_OK) rc = fido_assert_set_up(a.get(), FIDO_OPT_TRUE);
  // User verification is not demanded, in line with the "preferred" that RequestOptions sends;
  // demanding it would turn away keys without a PIN or biometric check.
  if (rc == FIDO_OK) rc = fido_assert_set_uv(a.get(), FIDO_OPT_OMIT);
  if (rc != FIDO_OK) {
    return refuse(Refusal::kMalformed, absl::StrCat("assertion: ", fido_strerr(rc)));
  }
  rc = fido_assert_verify(a.get(), 0, pk->Algorithm(), pk->Get());
  if (rc != FIDO_OK) {
    return refuse(Refusal::kBadSignature, absl::StrCat("verify: ", fido_strerr(rc)));
  }
  // Checked only now: the counter is part of what the signature covers.
  const uint32_t count = fido_assert_sigcount(a.get(), 0);
  // With 5 stored, 6 passes while 5, 4 and 0 are refused. With 0 stored, any count passes, 0
  // included. `key` is not updated here, so the next comparison depends on the caller storing the
  // returned count.
  if ((count != 0 || key.SignCount != 0) && count <= key.SignCount) {
    return refuse(Refusal::kCounterWentBack,
                  absl::StrCat("signature counter ", count, ", stored ", key.SignCount));
  }
  return count;
}

// --- challenges ---

ChallengeStore::ChallengeStore(const base::Clock& clock, size_t capacity)
    : clock_(clock), capacity_(capacity) {}

std::string ChallengeStore::key(std::string_view sessionID, Ceremony c) {
  // Session "abc" gets "abc/create" and "abc/get", so an enrolment and a sign-in under way at once
  // do not replace each other's challenge.
  return std::string(sessionID) + (c == Ceremony::kCreate ? "/create" : "/get");
}

void ChallengeStore::sweepLocked(absl::Time now) {
  for (auto it = entries_.begin(); it != entries_.end();) {
    // erase returns the next iterator, as the erased one may not be advanced. A challenge exactly
    // two minutes old is kept, by the same test as in Take.
    it = now - it->second.IssuedAt > kChallengeLifetime ? entries_.erase(it) : std::next(it);
  }
}

absl::StatusOr<std::string> ChallengeStore::Issue(std::string_view sessionID, Ceremony c) {
  std::string challenge(kChallengeBytes, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(challenge.data()),
                 static_cast<int>(challenge.size())) != 1) {
    return absl::UnavailableError("secure random source failed");
  }
  const absl::Time now = clock_.Now();
  absl::MutexLock lock(&mu_);
  std::string k = key(sessionID, c);
  // Replacing a session's own entry does not grow the map, so it works even in a full store.
  // Expired entries are swept only when a new one finds no room, which spares most calls a walk
  // over the map.
  if (entries_.find(k) == entries_.end() && entries_.size() >= capacity_) {
    sweepLocked(now);
    if (entries_.size() >= capacity_) {
      return absl::ResourceExhaustedError("too many passkey challenges outstanding");
    }
  }
  entries_[std::move(k)] = Entry{challenge, now};
  return challenge;
}

absl::StatusOr<std::string> ChallengeStore::Take(std::string_view sessionID, Ceremony c) {
  const absl::Time now = clock_.Now();
  absl::MutexLock lock(&mu_);
  auto it = entries_.find(key(sessionID, c));
  if (it == entries_.end()) {
    return refuse(Refusal::kChallengeUnknown, "no challenge outstanding for this session");
  }
  Entry e = std::move(it->second);
  // Removed before its age is looked at, so an expired challenge is gone as well and a second Take
  // reports kChallengeUnknown.
  entries_.erase(it);
  if (now - e.IssuedAt > kChallengeLifetime) {
    return refuse(
        Refusal::kChallengeExpired,
        absl::StrCat("challenge issued ", absl::FormatDuration(now - e.IssuedAt), " ago"));
  }
  // The move is spelled out because a member of a local variable is not moved implicitly on
  // return.
  return std::move(e.Challenge);
}

size_t ChallengeStore::size() const {
  // The count includes expired entries that no sweep or Take has removed yet.
  absl::MutexLock lock(&mu_);
  return entries_.size();
}

// --- browser options ---

namespace {

// An opaque user handle: authenticators may show or sync it, so it is no user name.
std::string userHandle(std::string_view username) {
  // The same name gives the same handle each time, so an authenticator recognizes the account
  // again; changing the prefix would give all users new handles. The 32 digest bytes become 43
  // characters and stay within WebAuthn's limit of 64 bytes.
  return Base64URL(sha256("trevik-admin user " + std::string(username)));
}

nlohmann::json credentialList(const std::vector<Passkey>& keys) {
  // Starting from an explicit array makes an empty key list come out as [] and not as null.
  nlohmann::json list = nlohmann::json::array();
  for (const Passkey& k : keys) {
    list.push_back({{"type", "public-key"}, {"id", Base64URL(k.CredentialID)}});
  }
  return list;
}

// What the browser waits for the user: as long as the challenge lives.
const int64_t kCeremonyTimeoutMs = absl::ToInt64Milliseconds(kChallengeLifetime);

}  // namespace

nlohmann::json CreationOptions(const WebAuthnConfig& cfg, std::string_view challenge,
                               std::string_view username, const std::vector<Passkey>& keys) {
  nlohmann::json params = nlohmann::json::array();
  // Listed in order of preference. These are the algorithms FidoKey::FromCose has branches for;
  // offering another one needs a branch there first, or its keys are refused at enrolment.
  for (int alg : {kCoseES256, kCoseEdDSA, kCoseRS256}) {
    params.push_back({{"type", "public-key"}, {"alg", alg}});
  }
  // nlohmann turns a brace list of pairs that start with a string into an object. The timeout
  // comes to 120000 milliseconds, from the two minutes of kChallengeLifetime.
  return {
      {"challenge", Base64URL(challenge)},
      {"rp", {{"id", cfg.RPID}, {"name", cfg.RPName}}},
      {"user", {{"id", userHandle(username)}, {"name", username}, {"displayName", username}}},
      {"pubKeyCredParams", params},
      {"timeout", kCeremonyTimeoutMs},
      {"attestation", "none"},
      {"excludeCredentials", credentialList(keys)},
      {"authenticatorSelection",
       {{"residentKey", "preferred"},
        {"requireResidentKey", false},
        {"userVerification", "preferred"}}},
  };
}

nlohmann::json RequestOptions(const WebAuthnConfig& cfg, std::string_view challenge,
                              const std::vector<Passkey>& keys) {
  // With no keys, allowCredentials is an empty array, which WebAuthn treats like an absent one:
  // the browser may then offer any discoverable credential for the RP id.
  return {
      {"challenge", Base64URL(challenge)},
      {"rpId", cfg.RPID},
      {"timeout", kCeremonyTimeoutMs},
      {"userVerification", "preferred"},
      {"allowCredentials", credentialList(keys)},
  };
}

}  // namespace trevik::auth
