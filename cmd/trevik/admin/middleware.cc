/*
 * Wraps handlers in the checks a request must pass first, and logs how it ended. Both login guards
 * share one function and differ only in logging: it turns the cookie into a session, the session
 * into a user, and hands both on through the request's context. The CSRF check looks the session
 * up from the cookie again, so it does not depend on that context. A check that fails answers the
 * request itself and never calls the next handler.
 */
#include "cmd/trevik/admin/middleware.h"

#include <openssl/crypto.h>

#include "absl/strings/str_join.h"
#include "absl/time/clock.h"
#include "cmd/trevik/admin/server.h"
#include "internal/base/log.h"

namespace trevik::admin {
namespace {

web::Middleware authenticate(auth::SessionStore& sessions, UserFile& adminCfg, bool logFailures) {
  return [&sessions, &adminCfg, logFailures](web::Handler next) -> web::Handler {
    return [&sessions, &adminCfg, logFailures, next](web::Request& r, web::Response& w) {
      auto session = sessions.GetSessionFromRequest(AdminServer::cookieHeader(r));
      if (!session.ok()) {
        if (logFailures) TLOG("[admin] auth failed: {}", session.status().message());
        web::Redirect(w, "/admin/login");
        return;
      }
      // Looked up on every request, so a session whose user is gone from the config stops working
      // at once.
      std::optional<AdminUser> user = adminCfg.GetUser(session->Username);
      if (!user) {
        if (logFailures) TLOG("[admin] user not found: {}", session->Username);
        sessions.Delete(session->ID);
        w.AddHeader("Set-Cookie", sessions.ClearCookie());
        web::Redirect(w, "/admin/login");
        return;
      }
      // Tested before the refresh and the context, so a half-finished sign-in gains neither.
      if (session->TwoFAPending) {
        web::Redirect(w, "/admin/2fa/verify");
        return;
      }
      // Must precede the next line, which moves the session away.
      sessions.Refresh(session->ID);
      SetAuthContext(r, std::move(*session), std::move(*user));
      next(r, w);
    };
  };
}

}  // namespace

bool TokensEqual(std::string_view a, std::string_view b) {
  // The comparison below reads a.size() bytes from both, so lengths must match first. Two empty
  // tokens count as equal.
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

web::Middleware AuthMiddleware(auth::SessionStore& sessions, UserFile& adminCfg) {
  return authenticate(sessions, adminCfg, true);
}

web::Middleware TwoFASetupMiddleware(auth::SessionStore& sessions, UserFile& adminCfg) {
  return authenticate(sessions, adminCfg, false);
}

web::Middleware CSRFMiddleware(auth::SessionStore& sessions) {
  return [&sessions](web::Handler next) -> web::Handler {
    return [&sessions, next](web::Request& r, web::Response& w) {
      const std::string& m = r.method();
      if (m == "GET" || m == "HEAD" || m == "OPTIONS") {
        next(r, w);
        return;
      }
      auto session = sessions.GetSessionFromRequest(AdminServer::cookieHeader(r));
      if (!session.ok()) {
        web::Error(w, 403, "Invalid session");
        return;
      }
      // The header wins: a wrong token there is refused even if the form field is right.
      std::string token = r.Header("X-CSRF-Token");
      // An unreadable form presents no token, which fails below.
      if (token.empty() && r.ParseForm().ok()) token = r.FormValue("csrf_token");
      if (token.empty() || !TokensEqual(token, session->CSRFToken)) {
        TLOG("[admin] CSRF validation failed for {}", session->Username);
        web::Error(w, 403, "Invalid CSRF token");
        return;
      }
      next(r, w);
    };
  };
}

web::Handler LoggingMiddleware(web::Handler next) {
  return [next](web::Request& r, web::Response& w) {
    const absl::Time start = absl::Now();
    // Runs first because the status and elapsed time are known only afterwards.
    next(r, w);
    // Escaped: a decoded path may hold line breaks that would forge log lines.
    TLOG("[admin] {} {} {} {}", r.method(), web::EscapeTarget(r.path()), w.status(),
         absl::FormatDuration(absl::Now() - start));
  };
}

}  // namespace trevik::admin
