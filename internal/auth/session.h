// Console sessions: an in-memory store of logins and the signed cookie that refers to one.
//
// The cookie value is the session id, a full stop and the id's HMAC-SHA-256 under the session
// secret in URL-safe base64 without fill (64 + 1 + 43 = 108 characters). A session is full or
// pending (password passed, second factor still due, at most five minutes). Sessions live only
// in memory: a restart ends them all.
//
// SessionStore is thread-safe: lookups take its lock shared, every change exclusively, and Get
// hands out copies, so no caller ever reads a field while another thread writes it. Signing
// needs no lock: the secret never changes. The cookie helpers build header values and read the
// request's Cookie header text, so they know nothing of the HTTP library in use.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "absl/base/thread_annotations.h"
#include "absl/status/statusor.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/time.h"
#include "internal/auth/session_config.h"
#include "internal/base/clock.h"
#include "internal/base/task_group.h"

namespace trevik::auth {

struct Session {
  std::string ID;  // 64 lowercase hex characters
  std::string Username;
  std::string Role;       // at creation; handlers take the current role from the user record
  std::string CSRFToken;  // 64 lowercase hex characters, fixed for the session's life
  absl::Time CreatedAt;
  absl::Time ExpiresAt;
  std::string IP;
  std::string UserAgent;
  bool TwoFAPending = false;
  bool TwoFAVerified = false;

  // Expired once `now` is strictly after ExpiresAt.
  bool IsExpired(absl::Time now) const { return now > ExpiresAt; }
};

// n bytes from the system's secure random source as 2n lowercase hex characters.
absl::StatusOr<std::string> generateSecureToken(size_t n);

inline constexpr absl::Duration kPendingLifetime = absl::Seconds(300);
inline constexpr absl::Duration kCleanupInterval = absl::Seconds(300);

class SessionStore {
 public:
  // `cfg` supplies MaxAge, CookieName and Secret; `clock` must outlive the store.
  explicit SessionStore(SessionConfig cfg, const base::Clock& clock = base::RealClock());
  SessionStore(const SessionStore&) = delete;
  SessionStore& operator=(const SessionStore&) = delete;

  absl::StatusOr<Session> Create(const std::string& username, const std::string& role,
                                 const std::string& ip, const std::string& userAgent);
  absl::StatusOr<Session> CreatePending(const std::string& username, const std::string& role,
                                        const std::string& ip, const std::string& userAgent);
  // Pending to full: the expiry becomes MaxAge from now; the id stays. Unknown ids are ignored.
  void CompleteTwoFA(const std::string& id);
  // A copy of the session; nullopt when it is unknown or expired (expired ones stay stored
  // until Cleanup or Delete).
  std::optional<Session> Get(const std::string& id) const;
  void Delete(const std::string& id);
  // Extends a known session to MaxAge from now.
  void Refresh(const std::string& id);

  // One sweep: removes every session whose ExpiresAt lies before now. Returns how many.
  size_t Sweep();
  // Sweeps every `every` on `tasks`' timer, the first time `every` from now, until the group
  // stops. The store must outlive the group's work.
  void Cleanup(base::TaskGroup& tasks, absl::Duration every = kCleanupInterval);

  // The Set-Cookie header value that hands `s` to the browser, and the one that removes it.
  std::string SetCookie(const Session& s) const;
  std::string ClearCookie() const;
  // The session a request's Cookie header text names (several Cookie headers joined with "; ").
  // Errors: "no session cookie", "invalid cookie format", "invalid cookie signature",
  // "session not found or expired".
  absl::StatusOr<Session> GetSessionFromRequest(std::string_view cookieHeader) const;

  // The cookie value for a session id: id "." signature.
  std::string CookieValue(const std::string& id) const;
  size_t size() const;

 private:
  absl::StatusOr<Session> create(const std::string& username, const std::string& role,
                                 const std::string& ip, const std::string& userAgent,
                                 absl::Duration lifetime, bool pending);
  std::string sign(std::string_view id) const;
  bool verify(std::string_view id, std::string_view signature) const;
  void scheduleCleanup(base::TaskGroup& tasks, absl::Duration every);

  const SessionConfig cfg_;
  const base::Clock& clock_;
  mutable absl::Mutex mu_;
  std::map<std::string, Session, std::less<>> sessions_ ABSL_GUARDED_BY(mu_);
};

}  // namespace trevik::auth
