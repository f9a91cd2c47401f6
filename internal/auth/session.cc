/*
 * Keeps console logins in a locked map and ties browsers to them through signed cookies. A new
 * session gets a random id; the cookie carries that id with its HMAC, and a request's cookie is
 * parsed, its signature checked and the id then looked up. Expiry is judged on lookup against the
 * injected clock, while the removal of expired entries is left to sweeps that a task group runs on
 * a timer. The map is touched under mu_; signing works from the constant configuration without a
 * lock.
 */
#include "internal/auth/session.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include "absl/strings/ascii.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "absl/time/clock.h"

namespace trevik::auth {

absl::StatusOr<std::string> generateSecureToken(size_t n) {
  std::string bytes(n, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(n)) != 1) {
    return absl::UnavailableError("secure random source failed");
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * n);
  // High half first: the byte 0x3f becomes "3f", so 32 bytes give 64 characters.
  for (unsigned char b : bytes) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0x0f]);
  }
  return out;
}

SessionStore::SessionStore(SessionConfig cfg, const base::Clock& clock)
    : cfg_(std::move(cfg)), clock_(clock) {}

absl::StatusOr<Session> SessionStore::create(const std::string& username, const std::string& role,
                                             const std::string& ip, const std::string& userAgent,
                                             absl::Duration lifetime, bool pending) {
  // Both tokens are drawn before the lock is taken, so a failing random source stores nothing and
  // other threads do not wait for it.
  auto id = generateSecureToken(32);
  if (!id.ok()) return id.status();
  auto csrf = generateSecureToken(32);
  if (!csrf.ok()) return csrf.status();
  Session s;
  s.ID = *std::move(id);
  s.Username = username;
  s.Role = role;
  s.CSRFToken = *std::move(csrf);
  s.CreatedAt = clock_.Now();
  s.ExpiresAt = s.CreatedAt + lifetime;
  s.IP = ip;
  s.UserAgent = userAgent;
  s.TwoFAPending = pending;
  absl::MutexLock lock(&mu_);
  sessions_[s.ID] = s;
  // The caller gets its own copy; later changes such as CompleteTwoFA do not reach it.
  return s;
}

absl::StatusOr<Session> SessionStore::Create(const std::string& username, const std::string& role,
                                             const std::string& ip, const std::string& userAgent) {
  return create(username, role, ip, userAgent, absl::Seconds(cfg_.MaxAge), false);
}

absl::StatusOr<Session> SessionStore::CreatePending(const std::string& username,
                                                    const std::string& role, const std::string& ip,
                                                    const std::string& userAgent) {
  return create(username, role, ip, userAgent, kPendingLifetime, true);
}

void SessionStore::CompleteTwoFA(const std::string& id) {
  absl::MutexLock lock(&mu_);
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return;
  it->second.TwoFAPending = false;
  it->second.TwoFAVerified = true;
  // The five-minute limit of the pending stage is replaced, not added to.
  it->second.ExpiresAt = clock_.Now() + absl::Seconds(cfg_.MaxAge);
}

std::optional<Session> SessionStore::Get(const std::string& id) const {
  const absl::Time now = clock_.Now();
  absl::ReaderMutexLock lock(&mu_);
  auto it = sessions_.find(id);
  // An expired entry reads as unknown but stays in the map, since erasing it would need the
  // exclusive lock.
  if (it == sessions_.end() || it->second.IsExpired(now)) return std::nullopt;
  return it->second;
}

void SessionStore::Delete(const std::string& id) {
  absl::MutexLock lock(&mu_);
  sessions_.erase(id);
}

void SessionStore::Refresh(const std::string& id) {
  const absl::Time now = clock_.Now();
  absl::MutexLock lock(&mu_);
  auto it = sessions_.find(id);
  if (it != sessions_.end()) it->second.ExpiresAt = now + absl::Seconds(cfg_.MaxAge);
}

size_t SessionStore::Sweep() {
  const absl::Time now = clock_.Now();
  absl::MutexLock lock(&mu_);
  // Strictly before, in line with IsExpired: a session at its exact ExpiresAt is still valid and
  // must stay.
  return std::erase_if(sessions_, [&](const auto& kv) { return kv.second.ExpiresAt < now; });
}

size_t SessionStore::size() const {
  absl::ReaderMutexLock lock(&mu_);
  return sessions_.size();
}

void SessionStore::Cleanup(base::TaskGroup& tasks, absl::Duration every) {
  scheduleCleanup(tasks, every);
}

// The timer runs on real time, whereas Sweep judges expiry by clock_, so with another clock the
// two can move apart.
void SessionStore::scheduleCleanup(base::TaskGroup& tasks, absl::Duration every) {
  // Each pass schedules the next one; a stopping group refuses it, which ends the sweeps.
  tasks.SubmitAt(absl::Now() + every, [this, &tasks, every](std::stop_token stop) {
    if (stop.stop_requested()) return;
    Sweep();
    scheduleCleanup(tasks, every);
  });
}

// --- cookies ---

std::string SessionStore::sign(std::string_view id) const {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), cfg_.Secret.data(), static_cast<int>(cfg_.Secret.size()),
       reinterpret_cast<const unsigned char*>(id.data()), id.size(), mac, &len);
  // Standard base64 first, then the URL-safe alphabet without the "=" fill.
  std::string b64(4 * ((len + 2) / 3) + 1, '\0');
  // EVP_EncodeBlock also writes a closing NUL, hence the spare byte: a 32-byte MAC needs 44 + 1,
  // and dropping the one "=" leaves 43.
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()), mac, static_cast<int>(len));
  b64.resize(n);
  while (!b64.empty() && b64.back() == '=') b64.pop_back();
  for (char& c : b64) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return b64;
}

bool SessionStore::verify(std::string_view id, std::string_view signature) const {
  const std::string want = sign(id);
  // CRYPTO_memcmp needs equal lengths; it then takes the same time wherever the two differ, so
  // timing does not reveal how much of a guess was right.
  if (want.size() != signature.size()) return false;
  return CRYPTO_memcmp(want.data(), signature.data(), want.size()) == 0;
}

std::string SessionStore::CookieValue(const std::string& id) const {
  return absl::StrCat(id, ".", sign(id));
}

std::string SessionStore::SetCookie(const Session& s) const {
  return absl::StrCat(cfg_.CookieName, "=", CookieValue(s.ID),
                      "; Path=/admin; Max-Age=", cfg_.MaxAge,
                      "; HttpOnly; Secure; SameSite=Strict");
}

std::string SessionStore::ClearCookie() const {
  // A browser drops the stored cookie when name and path match, so Path must stay the same as in
  // SetCookie.
  return absl::StrCat(cfg_.CookieName,
                      "=; Path=/admin; Max-Age=0; HttpOnly; Secure; SameSite=Strict");
}

namespace {

// The value of the first cookie called `name` in a Cookie header ("a=1; b=2").
std::optional<std::string_view> findCookie(std::string_view header, std::string_view name) {
  for (absl::string_view part :
       absl::StrSplit(absl::string_view(header.data(), header.size()), ';')) {
    part = absl::StripAsciiWhitespace(part);
    auto eq = part.find('=');
    if (eq == absl::string_view::npos) continue;
    if (part.substr(0, eq) != absl::string_view(name.data(), name.size())) continue;
    absl::string_view value = part.substr(eq + 1);
    // Browsers may send a value in double quotes; the quotes are not part of it.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
      value = value.substr(1, value.size() - 2);
    }
    // A view into `header`, valid while the caller's text lives.
    return std::string_view(value.data(), value.size());
  }
  return std::nullopt;
}

}  // namespace

absl::StatusOr<Session> SessionStore::GetSessionFromRequest(std::string_view cookieHeader) const {
  std::optional<std::string_view> value;
  // With an empty name a part such as "=x" would match, so the search is skipped.
  if (!cfg_.CookieName.empty()) value = findCookie(cookieHeader, cfg_.CookieName);
  if (!value) return absl::UnauthenticatedError("no session cookie");
  // The hex id holds no full stop, so the first one ends it; a further one falls into the
  // signature and fails there.
  const size_t dot = value->find('.');
  if (dot == std::string_view::npos) return absl::UnauthenticatedError("invalid cookie format");
  const std::string_view id = value->substr(0, dot);
  // Checked before the lookup, so a wrongly signed id does not take the lock, and the answer does
  // not tell whether such a session exists.
  if (!verify(id, value->substr(dot + 1))) {
    return absl::UnauthenticatedError("invalid cookie signature");
  }
  auto s = Get(std::string(id));
  if (!s) return absl::UnauthenticatedError("session not found or expired");
  return *std::move(s);
}

}  // namespace trevik::auth
