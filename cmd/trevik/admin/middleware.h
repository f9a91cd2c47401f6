// The console's middleware: authentication (full sessions only), the variant guarding the
// two-factor setup routes, the second factor a role requires, the CSRF check for
// state-changing methods, the route's access, the error pages of browser navigations, and the
// request log. RouteMiddleware puts them together for one row of the route table (routes.h).
// Each returns handlers that may run on any number of threads; the stores they hold must
// outlive them.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "cmd/trevik/admin/routes.h"
#include "cmd/trevik/admin/site.h"
#include "internal/auth/session.h"
#include "internal/config/config.h"
#include "internal/users/config.h"
#include "internal/users/permissions.h"
#include "internal/web/http.h"

namespace trevik::admin {

// A valid full session of an existing user, refreshed, with session and user put into the
// context; otherwise 303 to /admin/login (logging "[admin] auth failed: %v", or "[admin] user
// not found: %s" after deleting the session and clearing the cookie), and 303 to
// /admin/2fa/verify for a pending session.
web::Middleware AuthMiddleware(auth::SessionStore& sessions, users::UserFile& adminCfg);
// The same checks without the two log lines.
web::Middleware TwoFASetupMiddleware(auth::SessionStore& sessions, users::UserFile& adminCfg);
// Behind one of the two above: a user whose role requires a second factor that is not set up
// is refused, 303 to /admin/2fa/setup?required=true (pages) or 401 "Unauthorized" (panels).
web::Middleware SecondFactorMiddleware(const users::UserFile& adminCfg, Answer answer);
// A user whose password is a one-time one: pages 303 to /admin/password, panels 401.
web::Middleware PasswordChangeMiddleware(Answer answer);
// Methods other than GET, HEAD and OPTIONS need the session's CSRF token in X-CSRF-Token, or
// else in the csrf_token field (body, then query string): 403 "Invalid session" or
// "Invalid CSRF token" otherwise. The comparison takes the same time for any token of the
// right length.
web::Middleware CSRFMiddleware(auth::SessionStore& sessions);
// Behind CSRFMiddleware, for forms whose own field must carry the token whatever the header
// says: a readable form whose csrf_token differs from the session's is sent back to the page
// `refusal` with the error "Token CSRF invalide", or answered 403 "Invalid CSRF token" when
// `refusal` is null. An unreadable form is left to
// the handler, which answers its own form errors.
web::Middleware FormTokenMiddleware(const char* refusal);
// Behind the session check: a super admin only (users::kSuperAdmin), or a user who may see the
// route's {appID} (kOwnApp); 403 "Forbidden" otherwise. An empty {appID} is left to the handler.
web::Middleware AccessMiddleware(Access access, const users::PermissionChecker& perms,
                                 const config::Registry& registry);

// What the route checks read, owned by the console for the life of its handlers.
struct RouteChecks {
  auth::SessionStore& Sessions;
  users::UserFile& Users;
  const users::PermissionChecker& Perms;
  const config::Registry& Registry;
};
// The middleware of one route, outermost first, as the comment of routes.h orders them.
std::vector<web::Middleware> RouteMiddleware(const Route& route, const RouteChecks& checks);

using ErrorPageWriter =
    std::function<void(const web::Request& r, web::Response& w, const ErrorPage& page)>;
// For a browser navigation (IsBrowserNavigation), refusals made with web::Error are written
// by `writer` (a page in the layout, with the same status); any other request keeps the
// plain-text refusal.
web::Handler ErrorPagesMiddleware(web::Handler next, ErrorPageWriter writer);
// A request that a browser makes to show its answer as the page: its Accept header prefers
// text/html (no other type has a higher weight), and it is not an htmx request.
bool IsBrowserNavigation(const web::Request& r);

// Logs "[admin] METHOD PATH STATUS ELAPSED" for every request.
web::Handler LoggingMiddleware(web::Handler next);

// Whether two tokens are equal, in time that depends only on their lengths.
bool TokensEqual(std::string_view a, std::string_view b);

}  // namespace trevik::admin
