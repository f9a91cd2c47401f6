// The console's route table: every route with who may use it and how a refusal is answered.
// The middleware (middleware.h) applies each row before its handler runs, so handlers start
// with their own work: behind a session the request's context holds the session and the user,
// behind CSRF the token was checked, behind a role or an app the user passed it.
//
// Order of the checks for a route behind a session (each answers and stops on refusal):
//   1. the session (AuthMiddleware, or TwoFASetupMiddleware for the setup routes): 303 to
//      /admin/login, or to /admin/2fa/verify for a pending session;
//   2. a one-time password not yet replaced: only the routes marked BeforePasswordChange are
//      open; pages and actions answer 303 to /admin/password, panels 401 "Unauthorized";
//   3. a second factor that the user's role requires and the user has not set up: only the
//      routes marked BeforeSecondFactor are open; pages and actions answer 303 to
//      /admin/2fa/setup?required=true, panels 401 "Unauthorized";
//   4. the CSRF token of a state-changing method: 403 "Invalid session" / "Invalid CSRF token";
//      for kTokenInForm routes the form's own field must carry it too;
//   5. the route's access: super admin, or an app the user may see: 403 "Forbidden".
//
// The table is constant data, read by any number of threads.
#pragma once

#include <span>

#include "internal/web/http.h"
#include "internal/web/router.h"

namespace trevik::admin {

struct Handlers;

// Who may use a route.
enum class Access {
  kPublic,          // no session needed (static files, sign-in)
  kPendingSession,  // the second-factor check of a sign-in: the handler reads the pending session
  kUser,            // a full session of any console user
  kOwnApp,          // a full session whose user may see the route's {appID}
  kSuperAdmin,      // a full session of a super administrator
};

// How refusals after the session check are answered.
enum class Answer {
  kPage,   // pages and form actions: 303 to the second-factor setup, 403 "Forbidden"
  kPanel,  // fragments loaded by the pages: 401 "Unauthorized", 403 "Forbidden"
};

// The CSRF check of a route.
enum class CSRF {
  kNone,         // GET routes, and routes without a full session
  kToken,        // X-CSRF-Token, or else the csrf_token field (body, then query string)
  kTokenInForm,  // the same, and the form's own csrf_token field as well (FormTokenRefusal)
};

struct Route {
  const char* Method;
  const char* Pattern;
  Access Who;
  Answer Refusal;
  CSRF Token;
  // Open to a user whose role requires a second factor not yet set up: the way to set it up
  // and to leave.
  bool BeforeSecondFactor;
  // The setup routes' session check, which logs nothing (TwoFASetupMiddleware).
  bool Quiet;
  // For kTokenInForm: the page a form whose own field is wrong is sent back to, with the error
  // "Token CSRF invalide" (Notify), or null for 403 "Invalid CSRF token".
  const char* FormTokenRefusal;
  // The route's handler among the console's groups (routes.cc).
  web::Handler (*Handler)(Handlers& handlers);
  // Open to a user who signed in with a one-time password and has not chosen a password yet:
  // the password change itself and the sign-out. Every other route answers 303 to
  // /admin/password (panels 401) for that user.
  bool BeforePasswordChange = false;
};

// Every route of the console, in registration order.
std::span<const Route> RouteTable();

struct RouteChecks;
// Registers every route on `router`: its handler behind the middleware its row names.
void RegisterRoutes(web::Router& router, Handlers& handlers, const RouteChecks& checks);

}  // namespace trevik::admin
