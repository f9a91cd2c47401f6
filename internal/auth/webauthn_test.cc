/*
 * Exercises registration, sign-in and their helpers with answers produced by a TestAuthenticator.
 * A sign-in test enrols the authenticator through enrol, lets it sign a fresh challenge, and
 * passes the converted answer to VerifyAssertion together with the stored Passkey. The refusal
 * tables spoil one part of an answer per row, so the expected Refusal also pins which check speaks
 * first when a change breaks the signature as well. The ChallengeStore tests run on a FakeClock,
 * so lifetimes are tested without waiting. The remaining tests pin the option JSON, the
 * configuration check, COSE key parsing and the base64url decoder.
 */
#include "internal/auth/webauthn.h"

#include <gtest/gtest.h>

#include <functional>

#include "absl/strings/match.h"
#include "internal/base/status.h"
#include "tests/support/test_authenticator.h"

namespace trevik::auth {
namespace {

using testing::TestAuthenticator;
using testing::TestKeyType;

// The origin's host equals the RP ID, yet the two are checked apart: the RP ID reaches the
// verifier as a hash in the authenticator data, the origin as text in the client data.
const WebAuthnConfig kCfg{"console.example.org", "https://console.example.org"};

// Suffix for the parameterised test names, as in All/WebAuthnKeys.EnrolsAndSignsIn/ES256.
// GoogleTest takes only letters, digits and underscores there, so a new key type needs a name
// without a dash.
std::string keyName(TestKeyType t) {
  switch (t) {
    case TestKeyType::kES256:
      return "ES256";
    case TestKeyType::kEdDSA:
      return "EdDSA";
    case TestKeyType::kRS256:
      return "RS256";
  }
  return "?";
}

// Enrols `auth` through VerifyRegistration, as the console stores it.
Passkey enrol(const TestAuthenticator& auth) {
  // The same bytes must go into the client data and to the verifier, which compares the two.
  const std::string challenge = testing::RandomBytes(kChallengeBytes);
  RegistrationResponse reg{testing::ClientDataJSON("webauthn.create", challenge, kCfg.Origin),
                           auth.AttestationObject(kCfg.RPID)};
  absl::StatusOr<NewPasskey> created = VerifyRegistration(kCfg, challenge, reg);
  // ASSERT_TRUE works only in functions returning void, so the failure is recorded by hand and the
  // caller goes on with a default Passkey.
  if (!created.ok()) ADD_FAILURE() << created.status();
  Passkey k;
  if (created.ok()) {
    k.CredentialID = created->CredentialID;
    k.PublicKey = created->PublicKey;
    k.SignCount = created->SignCount;
  }
  return k;
}

AssertionResponse asResponse(const TestAuthenticator::Assertion& a) {
  // The initialisers are positional: their order must follow the fields of AssertionResponse.
  return {a.CredentialID, a.ClientDataJSON, a.AuthenticatorData, a.Signature};
}

class WebAuthnKeys : public ::testing::TestWithParam<TestKeyType> {};

TEST_P(WebAuthnKeys, EnrolsAndSignsIn) {
  TestAuthenticator auth(GetParam());
  Passkey key = enrol(auth);
  EXPECT_EQ(key.CredentialID, auth.CredentialID());
  EXPECT_EQ(key.PublicKey, auth.CoseKey());
  // The algorithm is read back from the stored key bytes, so this also shows that the enrolled key
  // can be parsed again at sign-in.
  absl::StatusOr<int> alg = CoseKeyAlgorithm(key.PublicKey);
  ASSERT_TRUE(alg.ok()) << alg.status();
  EXPECT_EQ(*alg, GetParam() == TestKeyType::kES256   ? kCoseES256
                  : GetParam() == TestKeyType::kEdDSA ? kCoseEdDSA
                                                      : kCoseRS256);

  const std::string challenge = testing::RandomBytes(kChallengeBytes);
  // The last argument is the signature counter. VerifyAssertion must hand the signed value back,
  // hence the 7 expected below.
  auto a = auth.Assert(kCfg.RPID, kCfg.Origin, challenge, 7);
  absl::StatusOr<uint32_t> count = VerifyAssertion(kCfg, challenge, key, asResponse(a));
  ASSERT_TRUE(count.ok()) << count.status();
  EXPECT_EQ(*count, 7u);

  // The same answer with one bit of the signature changed is refused.
  a.Signature[a.Signature.size() / 2] ^= 0x01;
  // The test never stores the returned 7 in the key, so the counter cannot be what refuses this
  // second call; the changed signature is.
  count = VerifyAssertion(kCfg, challenge, key, asResponse(a));
  EXPECT_EQ(RefusalOf(count.status()), Refusal::kBadSignature) << count.status();
}

INSTANTIATE_TEST_SUITE_P(All, WebAuthnKeys,
                         ::testing::Values(TestKeyType::kES256, TestKeyType::kEdDSA,
                                           TestKeyType::kRS256),
                         [](const auto& info) { return keyName(info.param); });

// Each way a sign-in answer can be wrong, against a P-256 key whose stored counter is 5.
TEST(VerifyAssertion, RefusesEachWrongPart) {
  TestAuthenticator auth(TestKeyType::kES256);
  // Sharing the credential id gets this authenticator's answer past the id comparison, so that the
  // signature check has to refuse it.
  TestAuthenticator other(TestKeyType::kES256, auth.CredentialID());  // same id, another key
  Passkey key = enrol(auth);
  // A stored count above zero leaves room for lower, equal and zero counters. The cases about
  // other parts sign with 6, which is above 5, so the counter does not hide the refusal they look
  // for.
  key.SignCount = 5;
  const std::string challenge = testing::RandomBytes(kChallengeBytes);
  using Build = std::function<AssertionResponse()>;
  // Builds the valid answer that several cases then damage. Each call signs anew, so a change made
  // by one case does not reach the next.
  auto good = [&](uint32_t counter) {
    return asResponse(auth.Assert(kCfg.RPID, kCfg.Origin, challenge, counter));
  };
  struct Case {
    std::string name;
    Build build;
    Refusal want;
  };
  const std::vector<Case> cases = {
      {"wrong origin",
       [&] { return asResponse(auth.Assert(kCfg.RPID, "https://evil.example.org", challenge, 6)); },
       Refusal::kWrongOrigin},
      {"origin with another port",
       [&] {
         // The host still matches the RP ID and only the port differs, so this fails unless the
         // origin is compared whole.
         return asResponse(
             auth.Assert(kCfg.RPID, "https://console.example.org:8443", challenge, 6));
       },
       Refusal::kWrongOrigin},
      {"another challenge",
       [&] {
         // The answer is properly signed, but over a challenge the verifier was not given; a valid
         // signature alone must not be enough.
         return asResponse(
             auth.Assert(kCfg.RPID, kCfg.Origin, testing::RandomBytes(kChallengeBytes), 6));
       },
       Refusal::kChallengeMismatch},
      {"wrong type",
       [&] {
         // The flags are spelled out only because the type is the argument after them. A
         // registration answer must not serve as a sign-in.
         return asResponse(auth.Assert(kCfg.RPID, kCfg.Origin, challenge, 6, testing::kTestUP,
                                       "webauthn.create"));
       },
       Refusal::kWrongType},
      {"wrong RP id",
       [&] { return asResponse(auth.Assert("example.org", kCfg.Origin, challenge, 6)); },
       Refusal::kWrongRPID},
      {"user not present",
       [&] {
         // The flags are kTestUV without kTestUP: user verification does not stand in for the
         // presence bit.
         return asResponse(auth.Assert(kCfg.RPID, kCfg.Origin, challenge, 6, testing::kTestUV));
       },
       Refusal::kUserNotPresent},
      {"signed by another key",
       [&] { return asResponse(other.Assert(kCfg.RPID, kCfg.Origin, challenge, 6)); },
       Refusal::kBadSignature},
      {"counter changed after signing",
       [&] {
         AssertionResponse r = good(6);
         // Authenticator data starts with a 32-byte RP ID hash, one flags byte and a four-byte
         // big-endian counter, so index 36 is the counter's lowest byte. The counter turns from 6
         // into 9, still above the stored 5, which leaves the signature as the only check that can
         // notice.
         r.AuthenticatorData[36] = 9;
         return r;
       },
       Refusal::kBadSignature},
      {"client data changed after signing",
       [&] {
         AssertionResponse r = good(6);
         // Inserting before the closing brace keeps the JSON well formed and the type, challenge
         // and origin intact, so the answer is refused for its signature and not as malformed.
         r.ClientDataJSON.insert(r.ClientDataJSON.size() - 1, ",\"x\":1");
         return r;
       },
       Refusal::kBadSignature},
      {"counter equal to the stored one", [&] { return good(5); }, Refusal::kCounterWentBack},
      {"counter going back", [&] { return good(4); }, Refusal::kCounterWentBack},
      {"counter back to zero", [&] { return good(0); }, Refusal::kCounterWentBack},
      {"another credential id",
       [&] {
         // The signature does not cover the credential id, so it stays valid here; the id has to
         // be compared with the stored key's.
         AssertionResponse r = good(6);
         r.CredentialID = "other";
         return r;
       },
       Refusal::kUnknownKey},
      {"no signature",
       [&] {
         AssertionResponse r = good(6);
         r.Signature.clear();
         return r;
       },
       Refusal::kBadSignature},
      {"client data no JSON",
       [&] {
         AssertionResponse r = good(6);
         r.ClientDataJSON = "{\"type\":";
         return r;
       },
       Refusal::kMalformed},
      {"extensions declaring more than they hold",
       [&] {
         AssertionResponse r = good(6);
         // Bit 0x80 of the flags announces extension data. The bytes appended next open a CBOR
         // array of 0xffffffff elements and then end. The signature no longer fits either, so
         // kMalformed shows that parsing comes before the signature check.
         r.AuthenticatorData[32] |= 0x80;
         r.AuthenticatorData += std::string("\x9a\xff\xff\xff\xff", 5);
         return r;
       },
       Refusal::kMalformed},
      {"authenticator data cut short",
       [&] {
         AssertionResponse r = good(6);
         // The fixed part takes 32 + 1 + 4 = 37 bytes, so 36 is the longest input that is still
         // too short.
         r.AuthenticatorData.resize(36);
         return r;
       },
       Refusal::kMalformed},
  };
  for (const Case& c : cases) {
    absl::StatusOr<uint32_t> r = VerifyAssertion(kCfg, challenge, key, c.build());
    EXPECT_EQ(RefusalOf(r.status()), c.want) << c.name << ": " << r.status();
    // These two checks tie each refusal in the table to its texts: one must exist for display, and
    // the status message must begin with the reason.
    EXPECT_FALSE(RefusalText(c.want).empty()) << c.name;
    EXPECT_TRUE(absl::StartsWith(r.status().message(), base::ASV(RefusalReason(c.want))))
        << c.name << ": " << r.status();
  }
  // The good answer passes, and moves the counter.
  absl::StatusOr<uint32_t> r = VerifyAssertion(kCfg, challenge, key, good(6));
  // Dereferencing a failed StatusOr ends the process, so this must be an ASSERT. Success also
  // shows that the cases above were refused for their one change.
  ASSERT_TRUE(r.ok()) << r.status();
  EXPECT_EQ(*r, 6u);
}

// Zero on both sides is the exception to the rule that a counter must grow: 5 after a stored 5 is
// refused above, while 0 after 0 passes. Authenticators that keep no counter report zero each
// time.
TEST(VerifyAssertion, CounterZeroOnBothSidesPasses) {
  TestAuthenticator auth(TestKeyType::kEdDSA);
  Passkey key = enrol(auth);
  ASSERT_EQ(key.SignCount, 0u);
  // Two rounds, because a first sign-in alone would not show that a repeated zero is accepted.
  for (int i = 0; i < 2; i++) {
    const std::string challenge = testing::RandomBytes(kChallengeBytes);
    absl::StatusOr<uint32_t> r = VerifyAssertion(
        kCfg, challenge, key, asResponse(auth.Assert(kCfg.RPID, kCfg.Origin, challenge, 0)));
    ASSERT_TRUE(r.ok()) << r.status();
    EXPECT_EQ(*r, 0u);
  }
}

TEST(VerifyRegistration, RefusesEachWrongPart) {
  TestAuthenticator auth(TestKeyType::kES256);
  const std::string challenge = testing::RandomBytes(kChallengeBytes);
  // Fixes the valid challenge, so that a case varies just the type or the origin; the case with
  // another challenge calls ClientDataJSON directly.
  auto clientData = [&](std::string_view type, std::string_view origin) {
    return testing::ClientDataJSON(type, challenge, origin);
  };
  struct Case {
    std::string name;
    RegistrationResponse response;
    Refusal want;
  };
  const std::vector<Case> cases = {
      {"wrong type",
       {clientData("webauthn.get", kCfg.Origin), auth.AttestationObject(kCfg.RPID)},
       Refusal::kWrongType},
      {"wrong origin",
       {clientData("webauthn.create", "http://localhost:9000"), auth.AttestationObject(kCfg.RPID)},
       Refusal::kWrongOrigin},
      {"another challenge",
       {testing::ClientDataJSON("webauthn.create", testing::RandomBytes(32), kCfg.Origin),
        auth.AttestationObject(kCfg.RPID)},
       Refusal::kChallengeMismatch},
      {"wrong RP id",
       {clientData("webauthn.create", kCfg.Origin), auth.AttestationObject("localhost")},
       Refusal::kWrongRPID},
      {"user not present",
       {clientData("webauthn.create", kCfg.Origin),
        auth.AttestationObject(kCfg.RPID, testing::kTestUV)},
       Refusal::kUserNotPresent},
      {"attestation object no CBOR",
       {clientData("webauthn.create", kCfg.Origin), "\xa3garbage"},
       Refusal::kMalformed},
      // Nine bytes declaring four billion elements: refused before anything is allocated.
      {"attestation object declaring more than it holds",
       {clientData("webauthn.create", kCfg.Origin), std::string("\x9a\xff\xff\xff\xff\x00", 6)},
       Refusal::kMalformed},
      {"attestation object with trailing bytes",
       {clientData("webauthn.create", kCfg.Origin), auth.AttestationObject(kCfg.RPID) + "x"},
       Refusal::kMalformed},
  };
  for (const Case& c : cases) {
    absl::StatusOr<NewPasskey> r = VerifyRegistration(kCfg, challenge, c.response);
    EXPECT_EQ(RefusalOf(r.status()), c.want) << c.name << ": " << r.status();
  }
}

TEST(CoseKeyAlgorithm, RefusesKeysItCannotVerify) {
  TestAuthenticator auth(TestKeyType::kES256);
  std::string cose = auth.CoseKey();
  // The untouched key must pass first, or the refusals below would prove nothing about the
  // changes.
  EXPECT_TRUE(CoseKeyAlgorithm(cose).ok());
  // The P-256 point with its y coordinate changed is no point of the curve.
  std::string offCurve = cose;
  offCurve[offCurve.size() - 1] ^= 0x01;
  EXPECT_EQ(RefusalOf(CoseKeyAlgorithm(offCurve).status()), Refusal::kMalformed);
  // alg ES384 (-35, CBOR 0x38 0x22) in place of ES256 (-7, CBOR 0x26).
  std::string es384 = cose;
  // In the COSE map, key 3 holds the algorithm. CBOR stores a negative n as -1 - n, so 0x26
  // carries 6 and 0x38 0x22 carries 34. The entry grows by a byte, but the number of map entries
  // stays the same and the result is well-formed CBOR.
  const size_t at = es384.find("\x03\x26");
  ASSERT_NE(at, std::string::npos);
  es384.replace(at, 2, "\x03\x38\x22");
  EXPECT_EQ(RefusalOf(CoseKeyAlgorithm(es384).status()), Refusal::kUnsupportedKey);
  EXPECT_EQ(RefusalOf(CoseKeyAlgorithm("").status()), Refusal::kMalformed);
  // 0xbb opens a map whose pair count fills the next eight bytes, here 2^64 - 1, with a single
  // byte behind it. A size computed from that count would overflow.
  EXPECT_EQ(
      RefusalOf(
          CoseKeyAlgorithm(std::string("\xbb\xff\xff\xff\xff\xff\xff\xff\xff\x01", 10)).status()),
      Refusal::kMalformed);
  // The zero byte is built as a string of length one, since appending the literal "\0" would add
  // nothing.
  EXPECT_EQ(RefusalOf(CoseKeyAlgorithm(cose + std::string(1, '\0')).status()), Refusal::kMalformed);
}

TEST(ChallengeStore, SingleUseBoundToSessionAndCeremonyForTwoMinutes) {
  base::FakeClock clock(absl::FromUnixSeconds(1'700'000'000));
  ChallengeStore store(clock);

  absl::StatusOr<std::string> a = store.Issue("session-a", Ceremony::kGet);
  ASSERT_TRUE(a.ok()) << a.status();
  EXPECT_EQ(a->size(), kChallengeBytes);
  // Another session, and the other ceremony of the same session, have none.
  EXPECT_EQ(RefusalOf(store.Take("session-b", Ceremony::kGet).status()),
            Refusal::kChallengeUnknown);
  EXPECT_EQ(RefusalOf(store.Take("session-a", Ceremony::kCreate).status()),
            Refusal::kChallengeUnknown);
  // The two failed attempts above must not have consumed the challenge, so the rightful Take still
  // finds it.
  absl::StatusOr<std::string> taken = store.Take("session-a", Ceremony::kGet);
  ASSERT_TRUE(taken.ok()) << taken.status();
  EXPECT_EQ(*taken, *a);
  // Used once.
  EXPECT_EQ(RefusalOf(store.Take("session-a", Ceremony::kGet).status()),
            Refusal::kChallengeUnknown);

  // Asking again replaces: only the newest is outstanding.
  absl::StatusOr<std::string> first = store.Issue("session-a", Ceremony::kGet);
  absl::StatusOr<std::string> second = store.Issue("session-a", Ceremony::kGet);
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_NE(*first, *second);
  // The second Issue overwrote the entry for this session and ceremony, so the store does not grow
  // when a user asks repeatedly.
  EXPECT_EQ(store.size(), 1u);
  EXPECT_EQ(*store.Take("session-a", Ceremony::kGet), *second);

  // Two minutes exactly is still valid; a second more is not, and the expired one is gone.
  ASSERT_TRUE(store.Issue("session-a", Ceremony::kGet).ok());
  clock.Advance(kChallengeLifetime);
  EXPECT_TRUE(store.Take("session-a", Ceremony::kGet).ok());
  ASSERT_TRUE(store.Issue("session-a", Ceremony::kGet).ok());
  clock.Advance(kChallengeLifetime + absl::Seconds(1));
  EXPECT_EQ(RefusalOf(store.Take("session-a", Ceremony::kGet).status()),
            Refusal::kChallengeExpired);
  // The expired Take removed its entry, so the answer changes from kChallengeExpired to
  // kChallengeUnknown on the second try.
  EXPECT_EQ(RefusalOf(store.Take("session-a", Ceremony::kGet).status()),
            Refusal::kChallengeUnknown);
}

TEST(ChallengeStore, BoundedAndSweptWhenFull) {
  base::FakeClock clock(absl::FromUnixSeconds(1'700'000'000));
  ChallengeStore store(clock, 3);
  for (const char* s : {"a", "b", "c"}) ASSERT_TRUE(store.Issue(s, Ceremony::kGet).ok());
  // With three entries, the limit given above, and none expired, a new session is turned away
  // instead of pushing out another's challenge.
  absl::StatusOr<std::string> full = store.Issue("d", Ceremony::kGet);
  EXPECT_EQ(full.status().code(), absl::StatusCode::kResourceExhausted);
  // Replacing one's own is always possible.
  EXPECT_TRUE(store.Issue("a", Ceremony::kGet).ok());
  // Once the others have expired, there is room again.
  clock.Advance(kChallengeLifetime + absl::Seconds(1));
  EXPECT_TRUE(store.Issue("d", Ceremony::kGet).ok());
  // The clock stood still until the jump, so a, b and c, including the renewed a, expired
  // together; Issue swept them and left just d.
  EXPECT_EQ(store.size(), 1u);
}

TEST(WebAuthnOptions, CarryTheCeremonysSettings) {
  // The id bytes 01 02 03 encode to "AQID", which both option objects must show, as
  // excludeCredentials on creation and as allowCredentials on sign-in.
  const std::vector<Passkey> keys = {
      {"\x01\x02\x03", "cose", 0, "clé", absl::UnixEpoch(), std::nullopt}};
  const std::string challenge(kChallengeBytes, '\x07');
  nlohmann::json create = CreationOptions(kCfg, challenge, "alice", keys);
  EXPECT_EQ(create["challenge"], Base64URL(challenge));
  EXPECT_EQ(create["rp"]["id"], kCfg.RPID);
  EXPECT_EQ(create["attestation"], "none");
  EXPECT_EQ(create["authenticatorSelection"]["residentKey"], "preferred");
  EXPECT_EQ(create["authenticatorSelection"]["userVerification"], "preferred");
  EXPECT_EQ(create["user"]["name"], "alice");
  EXPECT_EQ(DecodeBase64URL(create["user"]["id"].get<std::string>())->size(), 32u);
  ASSERT_EQ(create["excludeCredentials"].size(), 1u);
  EXPECT_EQ(create["excludeCredentials"][0]["id"], "AQID");
  std::vector<int> algs;
  for (const auto& p : create["pubKeyCredParams"]) algs.push_back(p["alg"].get<int>());
  // The comparison is order-sensitive on purpose: browsers read pubKeyCredParams as a list from
  // most to least preferred.
  EXPECT_EQ(algs, (std::vector<int>{kCoseES256, kCoseEdDSA, kCoseRS256}));

  nlohmann::json get = RequestOptions(kCfg, challenge, keys);
  EXPECT_EQ(get["rpId"], kCfg.RPID);
  EXPECT_EQ(get["userVerification"], "preferred");
  ASSERT_EQ(get["allowCredentials"].size(), 1u);
  EXPECT_EQ(get["allowCredentials"][0]["id"], "AQID");
}

TEST(CheckWebAuthnConfig, OriginAndRPIDThatBrowsersAccept) {
  struct Case {
    std::string rpID, origin;
    bool ok;
  };
  // The RP ID must be the origin's host or a parent domain at a dot: example.org fits
  // console.example.org, but not badexample.org, which merely ends in the same letters. The port
  // plays no part; a path, a missing scheme, an empty RP ID or one with a scheme is refused.
  const std::vector<Case> cases = {
      {"localhost", "http://localhost:9000", true},
      {"console.example.org", "https://console.example.org", true},
      {"example.org", "https://console.example.org:8443", true},
      {"example.org", "https://badexample.org", false},
      {"console.example.org", "https://example.org", false},
      {"localhost", "http://localhost:9000/admin", false},
      {"localhost", "localhost:9000", false},
      {"", "http://localhost:9000", false},
      {"https://localhost", "https://localhost", false},
  };
  for (const Case& c : cases) {
    absl::Status s = CheckWebAuthnConfig({c.rpID, c.origin});
    EXPECT_EQ(s.ok(), c.ok) << c.rpID << " " << c.origin << ": " << s;
  }
}

TEST(DecodeBase64URL, TakesOnlyTheURLSafeAlphabet) {
  EXPECT_EQ(DecodeBase64URL("AQID"), std::string("\x01\x02\x03"));
  // The values 63, 62 and 60 give the bits 111111 111110 111100: two bytes, ff ef, and two spare
  // zero bits. Correct padding is optional, and empty input decodes to an empty string, distinct
  // from nullopt.
  EXPECT_EQ(DecodeBase64URL("_-8"), std::string("\xff\xef"));
  EXPECT_EQ(DecodeBase64URL("_-8="), std::string("\xff\xef"));
  EXPECT_EQ(DecodeBase64URL(""), std::string());
  EXPECT_EQ(DecodeBase64URL("+/8"), std::nullopt);
  EXPECT_EQ(DecodeBase64URL("AQ ID"), std::nullopt);
  EXPECT_EQ(DecodeBase64URL("AQID==="), std::nullopt);
}

}  // namespace
}  // namespace trevik::auth
