// The console's middleware: authentication (full sessions only), the variant guarding the
// two-factor setup routes, the CSRF check for state-changing methods, and the request log.
// Each returns handlers that may run on any number of threads; the stores they hold must
// outlive them.
#pragma once

#include "internal/admin/config.h"
#include "internal/auth/session.h"
#include "internal/web/http.h"

namespace trevik::admin {

// A valid full session of an existing user, refreshed, with session and user put into the
// context; otherwise 303 to /admin/login (logging "[admin] auth failed: %v", or "[admin] user
// not found: %s" after deleting the session and clearing the cookie), and 303 to
// /admin/2fa/verify for a pending session.
web::Middleware AuthMiddleware(auth::SessionStore& sessions, UserFile& adminCfg);
// The same checks without the two log lines.
web::Middleware TwoFASetupMiddleware(auth::SessionStore& sessions, UserFile& adminCfg);
// Methods other than GET, HEAD and OPTIONS need the session's CSRF token in X-CSRF-Token, or
// else in the csrf_token field (body, then query string): 403 "Invalid session" or
// "Invalid CSRF token" otherwise.
web::Middleware CSRFMiddleware(auth::SessionStore& sessions);
// Logs "[admin] METHOD PATH STATUS ELAPSED" for every request.
web::Handler LoggingMiddleware(web::Handler next);

// Whether two tokens are equal, in time that depends only on their lengths.
bool TokensEqual(std::string_view a, std::string_view b);

}  // namespace trevik::admin
