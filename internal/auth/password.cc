#include "internal/auth/password.h"

#include <crypt.h>
#include <openssl/crypto.h>

#include <cerrno>
#include <memory>

#include "internal/base/status.h"

namespace trevik::auth {
namespace {

// crypt_data is about 32 KiB: too large for a worker's stack, so it lives on the heap.
std::unique_ptr<crypt_data> newCryptData() {
  auto data = std::make_unique<crypt_data>();
  data->initialized = 0;
  return data;
}

bool isBcrypt(std::string_view hash) {
  return hash.starts_with("$2a$") || hash.starts_with("$2b$") || hash.starts_with("$2y$");
}

}  // namespace

bool VerifyPassword(std::string_view hash, std::string_view password) {
  // Only bcrypt: libxcrypt would happily check a DES or MD5 hash too, which no file of ours
  // should hold. Embedded NUL bytes cannot be passed to crypt and never match.
  if (!isBcrypt(hash) || hash.find('\0') != std::string_view::npos ||
      password.find('\0') != std::string_view::npos) {
    return false;
  }
  const std::string h(hash), p(password);
  auto data = newCryptData();
  const char* out = crypt_rn(p.c_str(), h.c_str(), data.get(), sizeof(*data));
  if (out == nullptr || out[0] == '*') return false;
  const std::string_view got(out);
  if (got.size() != h.size()) return false;
  return CRYPTO_memcmp(got.data(), h.data(), h.size()) == 0;
}

absl::StatusOr<std::string> HashPassword(std::string_view password, int cost) {
  if (password.size() > 72) return absl::InvalidArgumentError("password longer than 72 bytes");
  if (password.find('\0') != std::string_view::npos) {
    return absl::InvalidArgumentError("password holds a NUL byte");
  }
  char salt[CRYPT_GENSALT_OUTPUT_SIZE];
  // A null random input makes libxcrypt draw the salt from the system's random source.
  if (crypt_gensalt_rn("$2b$", cost, nullptr, 0, salt, sizeof(salt)) == nullptr) {
    return base::ErrnoStatus(errno, "bcrypt salt");
  }
  const std::string p(password);
  auto data = newCryptData();
  const char* out = crypt_rn(p.c_str(), salt, data.get(), sizeof(*data));
  if (out == nullptr || out[0] == '*') return base::ErrnoStatus(errno, "bcrypt");
  return std::string(out);
}

}  // namespace trevik::auth
