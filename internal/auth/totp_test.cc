/*
 * Checks the one-time-code functions against published test vectors and against a separate code
 * generator from the test support library. The generator is first held to the vectors itself, and
 * the later tests then use it to make codes for chosen moments and secrets. Because the functions
 * take the time as an argument, window and boundary tests run at fixed instants, while key
 * generation uses real random bytes. The seal is tested by altering its inputs, and the QR image
 * by unpacking the data URL and handing the PNG to an external decoder.
 */
#include "internal/auth/totp.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdio>
#include <set>

#include "absl/strings/ascii.h"
#include "absl/strings/match.h"
#include "tests/support/support.h"
#include "tests/support/totp_generator.h"

namespace trevik::auth {
namespace {

using testing::TOTPCode;

// RFC 6238's SHA-1 key, "12345678901234567890", in base32.
constexpr char kRFCSecret[] = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ";

// The time needs 64 bits: the last vector, 20000000000, does not fit in 32.
struct Vector {
  int64_t unix;
  const char* code;  // eight digits, as the RFC lists them
};
const Vector kRFC6238[] = {
    {59, "94287082"},         {1111111109, "07081804"}, {1111111111, "14050471"},
    {1234567890, "89005924"}, {2000000000, "69279037"}, {20000000000, "65353130"},
};

// The other tests trust this generator as their reference, so a failure here makes their results
// meaningless.
TEST(TOTPGenerator, MatchesTheRFCVectors) {
  const std::string key = testing::Base32Decode(kRFCSecret).value();
  ASSERT_EQ(key, "12345678901234567890");
  for (const auto& v : kRFC6238) {
    // Integer division gives the counter: 59 / 30 is 1, whose eight-digit code is 94287082.
    EXPECT_EQ(testing::HOTP(key, static_cast<uint64_t>(v.unix / 30), 8), v.code) << v.unix;
  }
}

// The vector at 59 seconds has counter 1, so its previous step is counter 0, the lowest one there
// is.
TEST(ValidateTOTPCode, AcceptsTheRFCCodesAndOneStepEitherSide) {
  for (const auto& v : kRFC6238) {
    const absl::Time at = absl::FromUnixSeconds(v.unix);
    // Six digits are the last six of the eight.
    const std::string six = std::string(v.code).substr(2);
    EXPECT_TRUE(ValidateTOTPCode(six, kRFCSecret, at)) << v.unix;
    EXPECT_EQ(TOTPCode(kRFCSecret, at), six) << v.unix;

    struct Step {
      int steps;
      bool accepted;
    };
    for (const Step s : {Step{-1, true}, Step{1, true}, Step{-2, false}, Step{2, false},
                         Step{-10, false}, Step{3, false}}) {
      const std::string code = TOTPCode(kRFCSecret, at, s.steps);
      // A code of a far step may equal the current one by chance (one in a million); only a
      // code that differs from the accepted window says anything.
      bool inWindow = false;
      for (int w : {-1, 0, 1}) inWindow |= code == TOTPCode(kRFCSecret, at, w);
      // Only expected refusals are skipped; a step inside the window is checked even though its
      // code is trivially in it.
      if (!s.accepted && inWindow) continue;
      EXPECT_EQ(ValidateTOTPCode(code, kRFCSecret, at), s.accepted) << v.unix << " " << s.steps;
    }
  }
}

TEST(ValidateTOTPCode, StepBoundaries) {
  // 1111111109 lies 29 seconds into its step; the step's last second and the next step's first.
  const absl::Time start = absl::FromUnixSeconds(1111111080);
  // This code belongs to step 37037036 and passes for 90 seconds, from 30 before the step starts
  // to 59 after.
  const std::string code = TOTPCode(kRFCSecret, start);
  EXPECT_TRUE(ValidateTOTPCode(code, kRFCSecret, start + absl::Seconds(29)));
  EXPECT_TRUE(ValidateTOTPCode(code, kRFCSecret, start + absl::Seconds(59)));  // next step
  EXPECT_TRUE(ValidateTOTPCode(code, kRFCSecret, start - absl::Seconds(30)));  // previous
  // At +60 the current step is 37037038, whose oldest candidate is 37037037; at -31 it is
  // 37037034, whose newest is 37037035. Both miss by one.
  EXPECT_FALSE(ValidateTOTPCode(code, kRFCSecret, start + absl::Seconds(60)));
  EXPECT_FALSE(ValidateTOTPCode(code, kRFCSecret, start - absl::Seconds(31)));
}

// The result must be the step the code was made for, not the step of the clock. All matches below
// therefore give 37037036 although the clock stands in three different steps; a caller that
// remembers spent steps depends on this.
TEST(MatchTOTPStep, NamesTheStepOfTheCode) {
  const absl::Time start = absl::FromUnixSeconds(1111111080);
  const int64_t step = 1111111080 / 30;
  const std::string code = TOTPCode(kRFCSecret, start);
  EXPECT_EQ(MatchTOTPStep(code, kRFCSecret, start + absl::Seconds(29)), step);
  EXPECT_EQ(MatchTOTPStep(code, kRFCSecret, start + absl::Seconds(59)), step);  // as previous
  EXPECT_EQ(MatchTOTPStep(code, kRFCSecret, start - absl::Seconds(30)), step);  // as next
  EXPECT_EQ(MatchTOTPStep(" " + code + " ", kRFCSecret, start), step);
  EXPECT_EQ(MatchTOTPStep(code, kRFCSecret, start + absl::Seconds(60)), std::nullopt);
  EXPECT_EQ(MatchTOTPStep("12345", kRFCSecret, start), std::nullopt);
  EXPECT_EQ(MatchTOTPStep(code, "", start), std::nullopt);
}

TEST(ValidateTOTPCode, SecretAndCodeForms) {
  const absl::Time at = absl::FromUnixSeconds(1234567890);
  const std::string code = TOTPCode(kRFCSecret, at);  // "005924"
  // The leading zeros matter: dropping one leaves the same number but five characters, which the
  // length check refuses below.
  ASSERT_EQ(code, "005924");
  // A 16-character secret needs no fill; a 26-character one does.
  const std::string shortSecret = "JBFHX9CSUMMI2IFV";
  // 26 characters carry 130 bits, which is 16 bytes and 2 spare bits, and need six fill characters
  // to reach 32. Partial fill is topped up, but one "=" after a complete 16-character secret grows
  // into a whole group of fill and is refused.
  const std::string oddSecret = "JBCUF1DRVFKD4HIKLOZPA2OLQS";
  struct Case {
    std::string code;
    std::string secret;
    bool accepted;
  };
  // White space is trimmed at the ends only, so a blank inside the code makes it seven characters
  // long. "abcdef" has the right length and fails at the comparison instead.
  const std::vector<Case> cases = {
      {code, kRFCSecret, true},
      {" \t" + code + "\n", kRFCSecret, true},
      {code, "  " + std::string(kRFCSecret) + "\n", true},
      {code, absl::AsciiStrToLower(kRFCSecret), true},
      {TOTPCode(shortSecret, at), shortSecret, true},
      {TOTPCode(oddSecret, at), oddSecret, true},
      {TOTPCode(oddSecret, at), oddSecret + "======", true},
      {TOTPCode(oddSecret, at), absl::AsciiStrToLower(oddSecret) + "==", true},
      {TOTPCode(shortSecret, at), shortSecret + "=", false},
      {code.substr(0, 3) + " " + code.substr(3), kRFCSecret, false},
      {code + "0", kRFCSecret, false},
      {code.substr(1), kRFCSecret, false},
      {"", kRFCSecret, false},
      {"abcdef", kRFCSecret, false},
      {"00592a", kRFCSecret, false},
      {code, "not base32!", false},
      {code, "1111", false},
      {code, "", false},
      {code, "   ", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ValidateTOTPCode(c.code, c.secret, at), c.accepted)
        << "code '" << c.code << "' secret '" << c.secret << "'";
  }
  // With an empty key the codes are computable by anyone: none may pass.
  const std::string emptyKeyCode = testing::HOTP("", static_cast<uint64_t>(1234567890 / 30));
  EXPECT_FALSE(ValidateTOTPCode(emptyKeyCode, "", at));
  EXPECT_FALSE(ValidateTOTPCode(emptyKeyCode, "========", at));
}

TEST(GenerateTOTPSecret, FreshKeysAndTheirURI) {
  std::set<std::string> seen;
  for (int i = 0; i < 5; i++) {
    auto key = GenerateTOTPSecret("TREVIK Admin", "alice");
    ASSERT_TRUE(key.ok()) << key.status();
    EXPECT_EQ(key->Secret.size(), 32u);
    EXPECT_TRUE(IsGeneratedTOTPSecret(key->Secret)) << key->Secret;
    // 32 characters of 5 bits are 160 bits, or 20 bytes, confirmed here by the support library's
    // decoder.
    EXPECT_EQ(testing::Base32Decode(key->Secret)->size(), 20u);
    EXPECT_EQ(key->URL,
              "otpauth://totp/TREVIK%20Admin:alice?algorithm=SHA1&digits=6&issuer="
              "TREVIK+Admin&period=30&secret=" +
                  key->Secret);
    // What a phone computes from the key is what the console accepts.
    const absl::Time now = absl::Now();
    // The clock is read once and shared, so a step change between making and checking the code has
    // no effect.
    EXPECT_TRUE(ValidateTOTPCode(TOTPCode(key->Secret, now), key->Secret, now));
    seen.insert(key->Secret);
  }
  EXPECT_EQ(seen.size(), 5u);

  // In the label "&" and "/" stay as they are, but "?" would start the query. In the issuer
  // parameter a bare "&" would end the value, so it is encoded there.
  EXPECT_EQ(TOTPKeyURI("Ac&me/1?", "bob smith@x.org", "ABC"),
            "otpauth://totp/Ac&me/1%3F:bob%20smith@x.org?algorithm=SHA1&digits=6&issuer="
            "Ac%26me%2F1%3F&period=30&secret=ABC");
  // Escaping works byte by byte: "é" is two bytes in UTF-8 and becomes %C3%A9.
  EXPECT_EQ(TOTPKeyURI("Société", "é", "A"),
            "otpauth://totp/Soci%C3%A9t%C3%A9:%C3%A9?algorithm=SHA1&digits=6&issuer=Soci%C3%A9t%"
            "C3%A9&period=30&secret=A");
}

TEST(IsGeneratedTOTPSecret, Forms) {
  auto key = GenerateTOTPSecret("i", "u");
  ASSERT_TRUE(key.ok());
  const std::string good = key->Secret;
  EXPECT_TRUE(IsGeneratedTOTPSecret(good));
  // Lower case and a leading blank are tolerated when a code is checked, but here the character
  // loop refuses them before any decoding.
  for (const std::string& bad :
       {std::string(""), good.substr(0, 31), good + "A", absl::AsciiStrToLower(good),
        good.substr(0, 31) + "1", good.substr(0, 31) + "=", " " + good.substr(1),
        std::string("JBFHX9CSUMMI2IFV")}) {
    EXPECT_FALSE(IsGeneratedTOTPSecret(bad)) << bad;
  }
}

TEST(EnrolmentSeal, BindsSessionSecretAndCodes) {
  const std::string seal = EnrolmentSeal("k", "session-1", "SECRET", "1111-1111,2222-2222");
  // SHA-256 gives 32 bytes, written as two hex digits each.
  EXPECT_EQ(seal.size(), 64u);
  EXPECT_TRUE(CheckEnrolmentSeal("k", "session-1", "SECRET", "1111-1111,2222-2222", seal));
  struct Case {
    const char* what;
    std::string key, session, secret, codes, seal;
  };
  // With bytes moved, the joined text of secret and codes is unchanged; only the length prefixes
  // differ, 6 and 19 against 7 and 18. Short seals fail on size before any bytes are compared, and
  // the upper-case one fails because the comparison is of exact bytes.
  const std::vector<Case> refused = {
      {"other key", "k2", "session-1", "SECRET", "1111-1111,2222-2222", seal},
      {"other session", "k", "session-2", "SECRET", "1111-1111,2222-2222", seal},
      {"other secret", "k", "session-1", "SECRET2", "1111-1111,2222-2222", seal},
      {"other codes", "k", "session-1", "SECRET", "1111-1111,2222-2223", seal},
      {"bytes moved between fields", "k", "session-1", "SECRET1", "111-1111,2222-2222", seal},
      {"empty seal", "k", "session-1", "SECRET", "1111-1111,2222-2222", ""},
      {"truncated seal", "k", "session-1", "SECRET", "1111-1111,2222-2222", seal.substr(0, 63)},
      {"upper-case seal", "k", "session-1", "SECRET", "1111-1111,2222-2222",
       absl::AsciiStrToUpper(seal)},
  };
  for (const auto& c : refused) {
    EXPECT_FALSE(CheckEnrolmentSeal(c.key, c.session, c.secret, c.codes, c.seal)) << c.what;
  }
}

// EVP_DecodeBlock counts fill as zero bytes, so its length is a multiple of three. "TQ==" returns
// 3, and taking off the two fill characters leaves the one real byte.
std::string decodeBase64(const std::string& text) {
  std::string out(text.size(), '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
  // Malformed input becomes an empty string, which the caller's size assertion then catches.
  if (n < 0) return "";
  size_t pad = 0;
  while (pad < text.size() && text[text.size() - 1 - pad] == '=') pad++;
  out.resize(n - pad);
  return out;
}

// Needs four readable bytes from `at`. The casts through unsigned char stop bytes of 0x80 and
// above from being sign-extended where char is signed.
uint32_t bigEndian(const std::string& s, size_t at) {
  return (static_cast<uint32_t>(static_cast<unsigned char>(s[at])) << 24) |
         (static_cast<uint32_t>(static_cast<unsigned char>(s[at + 1])) << 16) |
         (static_cast<uint32_t>(static_cast<unsigned char>(s[at + 2])) << 8) |
         static_cast<unsigned char>(s[at + 3]);
}

// The image is read back by a real QR decoder, zbarimg from zbar-tools.
TEST(GenerateQRCodeDataURL, DecodesToTheKeyURI) {
  testing::TempDir dir;
  for (const auto& [issuer, user] : std::vector<std::pair<std::string, std::string>>{
           {"TREVIK Admin", "alice"}, {"Société Générale & Co", "jean.dupont@example.org"}}) {
    auto key = GenerateTOTPSecret(issuer, user);
    ASSERT_TRUE(key.ok());
    auto url = GenerateQRCodeDataURL(*key);
    ASSERT_TRUE(url.ok()) << url.status();
    ASSERT_TRUE(absl::StartsWith(*url, "data:image/png;base64,"));
    // 22 is the length of the "data:image/png;base64," prefix asserted just above.
    const std::string png = decodeBase64(url->substr(22));
    // The header reads below reach byte 23: 8 bytes of signature, 4 of chunk length, 4 of chunk
    // type, then width and height.
    ASSERT_GT(png.size(), 24u);
    ASSERT_EQ(png.substr(1, 3), "PNG");
    const uint32_t width = bigEndian(png, 16), height = bigEndian(png, 20);
    EXPECT_EQ(width, height);
    // The scale is rounded up to whole pixels: a 45-module code has 53 with its border, takes 5
    // pixels each and comes to 265.
    EXPECT_GE(width, 256u);

    const std::string file = dir / "qr.png";
    testing::WriteFile(file, png);
    FILE* p = popen(("zbarimg --quiet --raw " + file + " 2>/dev/null").c_str(), "r");
    // popen starts a shell, so this passes even when zbarimg is not installed; that shows up as a
    // non-zero status from pclose.
    ASSERT_NE(p, nullptr);
    std::string out;
    char buf[512];
    while (size_t n = fread(buf, 1, sizeof(buf), p)) out.append(buf, n);
    EXPECT_EQ(pclose(p), 0) << out;
    // The decoder ends its output with a newline that is not part of the URI.
    EXPECT_EQ(out, key->URL + "\n");
  }
}

}  // namespace
}  // namespace trevik::auth
