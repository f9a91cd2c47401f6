#include "internal/auth/totp.h"

#include <liboath/oath.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <png.h>
#include <qrencode.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "absl/strings/ascii.h"
#include "absl/strings/str_cat.h"
#include "internal/base/status.h"

namespace trevik::auth {
namespace {

// TOTPKeyURI writes the step and the digit count out as "period=30" and "digits=6". These must
// change together, or phones would compute codes that ValidateTOTPCode refuses.
constexpr int64_t kStep = 30;
constexpr unsigned kDigits = 6;
// 20 bytes are 160 bits, exactly 32 base32 characters of five bits each, so the text needs no
// fill. IsGeneratedTOTPSecret relies on that length.
constexpr size_t kSecretBytes = 20;

// Several threads may arrive here first together: one runs the initialisation and the others wait
// until it is done.
void initOath() {
  static std::once_flag once;
  std::call_once(once, [] { oath_init(); });
}

// liboath returns its results in buffers from the C heap, which must be released with free rather
// than delete. A null pointer is fine.
struct FreeDeleter {
  void operator()(char* p) const { std::free(p); }
};

// The key bytes of a base32 secret, read the lenient way: white space around it, lower case and
// missing fill are all accepted. nullopt when it does not decode.
std::optional<std::string> decodeSecret(std::string_view secret) {
  initOath();
  // White space has to go before the fill is added, because the fill depends on the length: 26
  // characters get six "=" to reach 32. Fill already present counts, so 26 characters and "==" get
  // four more.
  std::string s(absl::StripAsciiWhitespace(absl::string_view(secret.data(), secret.size())));
  while (s.size() % 8 != 0) s.push_back('=');
  absl::AsciiStrToUpper(&s);
  char* out = nullptr;
  size_t len = 0;
  if (oath_base32_decode(s.data(), s.size(), &out, &len) != OATH_OK) return std::nullopt;
  std::unique_ptr<char, FreeDeleter> owned(out);
  // Built from pointer and length, since key bytes may include zeros that would cut a C string
  // short.
  return std::string(out == nullptr ? "" : out, out == nullptr ? 0 : len);
}

// Taking the array by reference fixes its size at compile time: six digits and the closing zero.
// The false asks liboath for no checksum digit, which would need one more place.
bool hotp(const std::string& key, uint64_t counter, char (&code)[kDigits + 1]) {
  return oath_hotp_generate(key.data(), key.size(), counter, kDigits, false,
                            OATH_HOTP_DYNAMIC_TRUNCATION, code) == OATH_OK;
}

}  // namespace

std::optional<int64_t> MatchTOTPStep(std::string_view code, std::string_view secret,
                                     absl::Time now) {
  const absl::string_view typed =
      absl::StripAsciiWhitespace(absl::string_view(code.data(), code.size()));
  if (typed.size() != kDigits) return std::nullopt;
  const auto key = decodeSecret(secret);
  // An empty key gives codes anyone can compute: a record claiming a second factor with no
  // secret must not let anything in.
  if (!key || key->empty()) return std::nullopt;

  const int64_t unix = absl::ToUnixSeconds(now);
  if (unix < 0) return std::nullopt;
  const uint64_t t = static_cast<uint64_t>(unix / kStep);
  std::optional<int64_t> matched;
  for (uint64_t counter : {t, t + 1, t - 1}) {
    if (counter == UINT64_MAX) continue;  // t - 1 at the very first step
    char want[kDigits + 1];
    if (!hotp(*key, counter, want)) return std::nullopt;
    // Every candidate is compared, over all six characters, whatever matched before. Two
    // steps with the same code (one in a million) count as the later one, so that neither
    // can be used after it.
    if (CRYPTO_memcmp(want, typed.data(), kDigits) == 0) {
      const auto step = static_cast<int64_t>(counter);
      if (!matched || step > *matched) matched = step;
    }
  }
  return matched;
}

bool ValidateTOTPCode(std::string_view code, std::string_view secret, absl::Time now) {
  return MatchTOTPStep(code, secret, now).has_value();
}

std::string TOTPKeyURI(const std::string& issuer, const std::string& account,
                       const std::string& secret) {
  // The label is a path: unreserved characters and the path's own delimiters stay, the rest
  // is percent-encoded (a blank as %20). Query values use form encoding (a blank as "+").
  auto escape = [](const std::string& s, bool query) {
    std::string out;
    // Taken as unsigned, the bytes of UTF-8 text keep their values from 128 to 255: "é" is C3 A9
    // and becomes %C3%A9.
    for (unsigned char c : s) {
      if (absl::ascii_isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' ||
          (!query && std::string_view("$&+,/:;=@").find(c) != std::string_view::npos)) {
        out.push_back(static_cast<char>(c));
      } else if (query && c == ' ') {
        out.push_back('+');
      } else {
        // Padding to two digits keeps small values well formed: a tab becomes %09, not %9.
        absl::StrAppend(&out, "%",
                        absl::AsciiStrToUpper(absl::StrCat(absl::Hex(c, absl::kZeroPad2))));
      }
    }
    return out;
  };
  return absl::StrCat("otpauth://totp/", escape(issuer + ":" + account, false),
                      "?algorithm=SHA1&digits=6&issuer=", escape(issuer, true),
                      "&period=30&secret=", escape(secret, true));
}

absl::StatusOr<TOTPKey> GenerateTOTPSecret(const std::string& issuer, const std::string& username) {
  initOath();
  unsigned char raw[kSecretBytes];
  // RAND_bytes returns 1 only on success; with any other result the buffer must not be used as a
  // key.
  if (RAND_bytes(raw, sizeof(raw)) != 1) {
    return absl::UnavailableError("generate TOTP key: secure random source failed");
  }
  char* out = nullptr;
  size_t len = 0;
  int rc = oath_base32_encode(reinterpret_cast<const char*>(raw), sizeof(raw), &out, &len);
  std::unique_ptr<char, FreeDeleter> owned(out);
  // Wiped before rc is examined, so success and failure alike leave no raw key on the stack.
  // Unlike a plain memset, this call is not optimised away.
  OPENSSL_cleanse(raw, sizeof(raw));
  if (rc != OATH_OK) {
    return absl::InternalError(absl::StrCat("generate TOTP key: ", oath_strerror(rc)));
  }
  TOTPKey key;
  key.Issuer = issuer;
  key.AccountName = username;
  key.Secret.assign(out, len);
  while (!key.Secret.empty() && key.Secret.back() == '=') key.Secret.pop_back();
  key.URL = TOTPKeyURI(issuer, username, key.Secret);
  return key;
}

bool IsGeneratedTOTPSecret(std::string_view secret) {
  if (secret.size() != 32) return false;
  for (char c : secret) {
    // Checked on the text itself, because decodeSecret would also take lower case, fill and
    // surrounding white space.
    if (!((c >= 'A' && c <= 'Z') || (c >= '2' && c <= '7'))) return false;
  }
  auto key = decodeSecret(secret);
  return key && key->size() == kSecretBytes;
}

// --- enrolment seal ---

std::string EnrolmentSeal(std::string_view key, std::string_view sessionID, std::string_view secret,
                          std::string_view codes) {
  std::string msg;
  for (std::string_view part : {sessionID, secret, codes}) {
    // With secret "ab" and codes "c" the text ends in "2:ab;1:c;", with "a" and "bc" in
    // "1:a;2:bc;", although the bytes joined together are the same. Changing this layout
    // invalidates every seal already handed out.
    absl::StrAppend(&msg, part.size(), ":", absl::string_view(part.data(), part.size()), ";");
  }
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(msg.data()), msg.size(), mac, &len);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; i++) {
    // High half first: the byte 0xa7 becomes "a7". The 32 bytes of SHA-256 give 64 characters, in
    // lower case, which matters because CheckEnrolmentSeal compares the text.
    out.push_back(kHex[mac[i] >> 4]);
    out.push_back(kHex[mac[i] & 0x0f]);
  }
  return out;
}

bool CheckEnrolmentSeal(std::string_view key, std::string_view sessionID, std::string_view secret,
                        std::string_view codes, std::string_view seal) {
  const std::string want = EnrolmentSeal(key, sessionID, secret, codes);
  // The length test comes first so that the comparison never reads past the end of a shorter seal.
  return seal.size() == want.size() && CRYPTO_memcmp(want.data(), seal.data(), want.size()) == 0;
}

// --- QR code ---

namespace {

struct QRDeleter {
  void operator()(QRcode* q) const { QRcode_free(q); }
};

constexpr int kQuietModules = 4;
constexpr int kMinPixels = 256;

// libpng calls this repeatedly with pieces of the file. The string is the pointer given to
// png_set_write_fn.
void appendPNG(png_structp png, png_bytep data, png_size_t len) {
  auto* out = static_cast<std::string*>(png_get_io_ptr(png));
  out->append(reinterpret_cast<const char*>(data), len);
}
// Does nothing, as the bytes are already in the string. It must still be passed: given null,
// libpng falls back on its own flush, which takes the pointer for a FILE.
void flushPNG(png_structp) {}

// Writes the rows as an 8-bit grey PNG into `out`. Plain C data only from here on: libpng
// reports errors by longjmp, which must not cross C++ objects with destructors.
bool writePNG(std::string* out, const std::vector<png_bytep>& rows, int size, std::string* error) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (png == nullptr) {
    *error = "libpng: cannot create writer";
    return false;
  }
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) {
    png_destroy_write_struct(&png, nullptr);
    *error = "libpng: cannot create header";
    return false;
  }
  // setjmp returns 0 when called directly. A later libpng error jumps back here with another
  // value, so this must stand before the writing calls, and both structures are released in the
  // branch.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    *error = "libpng failed";
    return false;
  }
  png_set_write_fn(png, out, appendPNG, flushPNG);
  png_set_IHDR(png, info, size, size, 8, PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  png_write_image(png, const_cast<png_bytepp>(rows.data()));
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return true;
}

std::string base64(const std::string& bytes) {
  // EVP_EncodeBlock writes four characters for every three bytes begun, and a closing zero: 4
  // bytes need 8 + 1 places. The resize below drops the zero.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()),
                          static_cast<int>(bytes.size()));
  out.resize(n);
  return out;
}

}  // namespace

absl::StatusOr<std::string> GenerateQRCodeDataURL(const TOTPKey& key) {
  // The reason for a failure is read from errno, so a value left by some earlier call must not be
  // mistaken for it.
  errno = 0;
  // Version 0 lets the library choose the smallest symbol that holds the text. The final 1 keeps
  // upper and lower case apart, which the URI needs.
  std::unique_ptr<QRcode, QRDeleter> qr(
      QRcode_encodeString(key.URL.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1));
  if (qr == nullptr) {
    return base::Wrap(base::ErrnoStatus(errno == 0 ? EINVAL : errno), "create QR code");
  }
  // Whole pixels per module, as many as it takes to reach the minimum size.
  const int modules = qr->width + 2 * kQuietModules;
  // Division rounded up: a symbol 45 modules wide has 53 with its border, (256 + 52) / 53 gives 5
  // pixels per module, and the picture is 265 pixels square.
  const int scale = (kMinPixels + modules - 1) / modules;
  const int size = modules * scale;
  std::vector<unsigned char> pixels(static_cast<size_t>(size) * size, 0xff);
  for (int y = 0; y < qr->width; y++) {
    for (int x = 0; x < qr->width; x++) {
      if ((qr->data[y * qr->width + x] & 1) == 0) continue;  // bit 0: dark module
      for (int dy = 0; dy < scale; dy++) {
        // Each module becomes a square of scale by scale pixels, moved in by the border: at scale
        // 5 the module at 0, 0 starts at pixel 20, 20.
        unsigned char* row = &pixels[static_cast<size_t>((y + kQuietModules) * scale + dy) * size];
        std::fill_n(row + (x + kQuietModules) * scale, scale, 0x00);
      }
    }
  }
  // The row pointers lead into pixels, which must not be resized or destroyed before writePNG
  // returns.
  std::vector<png_bytep> rows(size);
  for (int y = 0; y < size; y++) rows[y] = &pixels[static_cast<size_t>(y) * size];

  std::string png;
  std::string error;
  if (!writePNG(&png, rows, size, &error)) {
    return absl::InternalError(absl::StrCat("encode QR code: ", error));
  }
  return "data:image/png;base64," + base64(png);
}

}  // namespace trevik::auth
