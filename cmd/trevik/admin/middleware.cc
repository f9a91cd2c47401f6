/*
 * Builds the checks that stand between a request and its console handler. RouteMiddleware turns a
 * route's row into an ordered list of them, and each check either answers the request itself or
 * passes it to the next handler. Authentication comes first because it stores the session and user
 * in the request's context, where the password, second-factor, form-token and access checks find
 * them. The CSRF check instead looks the session up again from the cookie. Two further wrappers
 * choose how errors are shown to browsers and log each finished request.
 */
#include "cmd/trevik/admin/middleware.h"

#include <openssl/crypto.h>

#include <algorithm>

#include "absl/strings/ascii.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_split.h"
#include "absl/strings/strip.h"
#include "absl/time/clock.h"
#include "cmd/trevik/admin/feedback.h"
#include "cmd/trevik/admin/site.h"
#include "internal/base/log.h"

namespace trevik::admin {
namespace {

// The shared body of the two public variants below, which differ only in whether failures are
// logged. The session store and user file are captured by reference, so they must outlive every
// handler built here.
web::Middleware authenticate(auth::SessionStore& sessions, users::UserFile& adminCfg,
                             bool logFailures) {
  return [&sessions, &adminCfg, logFailures](web::Handler next) -> web::Handler {
    return [&sessions, &adminCfg, logFailures, next](web::Request& r, web::Response& w) {
      auto session = sessions.GetSessionFromRequest(CookieHeader(r));
      if (!session.ok()) {
        if (logFailures) TLOG("[admin] auth failed: {}", session.status().message());
        Redirect(w, "/admin/login");
        return;
      }
      // The user is looked up again on each request, so a session whose user is gone is deleted
      // and its cookie cleared instead of living on.
      std::optional<users::AdminUser> user = adminCfg.GetUser(session->Username);
      if (!user) {
        if (logFailures) TLOG("[admin] user not found: {}", session->Username);
        sessions.Delete(session->ID);
        w.AddHeader("Set-Cookie", sessions.ClearCookie());
        Redirect(w, "/admin/login");
        return;
      }
      // A session still waiting for its second factor is neither refreshed nor put in the context,
      // and the handler does not run.
      if (session->TwoFAPending) {
        Redirect(w, "/admin/2fa/verify");
        return;
      }
      // Refresh must come before the next line, which moves the session away together with its ID.
      sessions.Refresh(session->ID);
      SetAuthContext(r, std::move(*session), std::move(*user));
      next(r, w);
    };
  };
}

// Any method outside these three counts as a change, so an unexpected one is checked for a token
// too.
bool changesState(const web::Request& r) {
  const std::string& m = r.method();
  return m != "GET" && m != "HEAD" && m != "OPTIONS";
}

// The weight of one media range of an Accept header ("text/html;q=0.9" gives 0.9); a weight
// that does not read as a number counts as 0.
double weight(absl::string_view range) {
  std::vector<absl::string_view> parts = absl::StrSplit(range, ';');
  // Part 0 is the media type itself. Other parameters are skipped and the first q decides:
  // "text/html;level=1;q=0.5" gives 0.5, and a range without q weighs 1.
  for (size_t i = 1; i < parts.size(); i++) {
    absl::string_view p = absl::StripAsciiWhitespace(parts[i]);
    if (p.size() < 2 || (p[0] != 'q' && p[0] != 'Q') || p[1] != '=') continue;
    double q = 0;
    if (!absl::SimpleAtod(p.substr(2), &q)) return 0;
    return std::clamp(q, 0.0, 1.0);
  }
  return 1;
}

}  // namespace

// CRYPTO_memcmp takes the same time wherever the bytes differ, so timing does not show how much of
// a guess matched. It reads a.size() bytes of both, hence the length check first. Two empty
// strings are equal, which is why CSRFMiddleware refuses an empty token itself.
bool TokensEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

web::Middleware AuthMiddleware(auth::SessionStore& sessions, users::UserFile& adminCfg) {
  return authenticate(sessions, adminCfg, true);
}

web::Middleware TwoFASetupMiddleware(auth::SessionStore& sessions, users::UserFile& adminCfg) {
  return authenticate(sessions, adminCfg, false);
}

// Reads the user that authentication stored and lets a request without one through, so it has to
// run after authentication.
web::Middleware SecondFactorMiddleware(const users::UserFile& adminCfg, Answer answer) {
  return [&adminCfg, answer](web::Handler next) -> web::Handler {
    return [&adminCfg, answer, next](web::Request& r, web::Response& w) {
      auto user = GetUserFromContext(r);
      if (user && !user->HasSecondFactor() && user->TwoFAMandatory(adminCfg.twoFA())) {
        // A panel is fetched by a script, which would follow a redirect and receive the whole
        // set-up page as the panel's content; it gets a plain 401 instead.
        if (answer == Answer::kPanel) {
          web::Error(w, 401, "Unauthorized");
        } else {
          Redirect(w, "/admin/2fa/setup?required=true");
        }
        return;
      }
      next(r, w);
    };
  };
}

web::Middleware PasswordChangeMiddleware(Answer answer) {
  return [answer](web::Handler next) -> web::Handler {
    return [answer, next](web::Request& r, web::Response& w) {
      auto user = GetUserFromContext(r);
      if (user && user->MustChangePassword) {
        if (answer == Answer::kPanel) {
          web::Error(w, 401, "Unauthorized");
        } else {
          Redirect(w, "/admin/password");
        }
        return;
      }
      next(r, w);
    };
  };
}

web::Middleware CSRFMiddleware(auth::SessionStore& sessions) {
  return [&sessions](web::Handler next) -> web::Handler {
    return [&sessions, next](web::Request& r, web::Response& w) {
      if (!changesState(r)) {
        next(r, w);
        return;
      }
      auto session = sessions.GetSessionFromRequest(CookieHeader(r));
      if (!session.ok()) {
        web::Error(w, 403, "Invalid session");
        return;
      }
      // The header wins: the form is read only when the header is empty, so a wrong header is
      // refused even if the form's field is right.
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

// Asks for the token in the form's own field, even when CSRFMiddleware has accepted the one in the
// header. A non-null refusal is the page to return to with an error notice; null answers 403.
web::Middleware FormTokenMiddleware(const char* refusal) {
  return [refusal](web::Handler next) -> web::Handler {
    return [refusal, next](web::Request& r, web::Response& w) {
      auto session = GetSessionFromContext(r);
      if (changesState(r) && session && r.ParseForm().ok() &&
          !TokensEqual(r.PostFormValue("csrf_token"), session->CSRFToken)) {
        if (refusal != nullptr) {
          Notify(w, refusal, Tone::kError, "Token CSRF invalide");
        } else {
          web::Error(w, 403, "Invalid CSRF token");
        }
        return;
      }
      next(r, w);
    };
  };
}

// Access values other than kSuperAdmin and kOwnApp need only a signed-in user. The checker and
// registry are held by reference, and the app list is worked out per request, so it follows a
// registry reload.
web::Middleware AccessMiddleware(Access access, const users::PermissionChecker& perms,
                                 const config::Registry& registry) {
  return [access, &perms, &registry](web::Handler next) -> web::Handler {
    return [access, &perms, &registry, next](web::Request& r, web::Response& w) {
      auto user = GetUserFromContext(r);
      bool allowed = user != nullptr;
      if (allowed && access == Access::kSuperAdmin) allowed = user->IsSuperAdmin();
      if (allowed && access == Access::kOwnApp) {
        // Among the registry's apps: an id it does not know is refused like another's app.
        const std::string id = r.PathValue("appID");
        const std::vector<std::string> apps = perms.GetAccessibleApps(*user, registry.Apps());
        allowed = id.empty() || std::find(apps.begin(), apps.end(), id) != apps.end();
      }
      if (!allowed) {
        web::Error(w, 403, "Forbidden");
        return;
      }
      next(r, w);
    };
  };
}

// A super administrator's POST with kTokenInForm and neither Before flag gets six checks:
// authentication, password, second factor, CSRF, form token, access.
std::vector<web::Middleware> RouteMiddleware(const Route& route, const RouteChecks& checks) {
  std::vector<web::Middleware> chain;
  // A pending session cannot go through authentication, which would redirect the verify page to
  // itself.
  if (route.Who == Access::kPublic || route.Who == Access::kPendingSession) return chain;
  chain.push_back(route.Quiet ? TwoFASetupMiddleware(checks.Sessions, checks.Users)
                              : AuthMiddleware(checks.Sessions, checks.Users));
  // Placed before the second factor, so a user who owes both is sent to the password page first.
  if (!route.BeforePasswordChange) chain.push_back(PasswordChangeMiddleware(route.Refusal));
  if (!route.BeforeSecondFactor)
    chain.push_back(SecondFactorMiddleware(checks.Users, route.Refusal));
  if (route.Token != CSRF::kNone) chain.push_back(CSRFMiddleware(checks.Sessions));
  if (route.Token == CSRF::kTokenInForm)
    chain.push_back(FormTokenMiddleware(route.FormTokenRefusal));
  if (route.Who == Access::kSuperAdmin || route.Who == Access::kOwnApp) {
    chain.push_back(AccessMiddleware(route.Who, checks.Perms, checks.Registry));
  }
  return chain;
}

bool IsBrowserNavigation(const web::Request& r) {
  if (!r.Header("HX-Request").empty()) return false;
  double html = 0, best = 0;
  for (const std::string& header : r.Headers("Accept")) {
    for (absl::string_view range : absl::StrSplit(header, ',')) {
      std::string type =
          absl::AsciiStrToLower(absl::StripAsciiWhitespace(range.substr(0, range.find(';'))));
      // An empty entry, as after a trailing comma, would weigh 1 and could outrank an html range
      // of 0.9.
      if (type.empty()) continue;
      const double q = weight(range);
      best = std::max(best, q);
      if (type == "text/html") html = std::max(html, q);
    }
  }
  return html > 0 && html >= best;
}

web::Handler ErrorPagesMiddleware(web::Handler next, ErrorPageWriter writer) {
  return [next, writer](web::Request& r, web::Response& w) {
    if (IsBrowserNavigation(r)) {
      // The error writer refers to this request and to the handler's own copy of writer, so it
      // must not be called once either is gone.
      w.SetErrorWriter([&r, &writer](web::Response& rw, int status, std::string_view message) {
        writer(r, rw, ErrorPage{status, std::string(message)});
      });
    }
    next(r, w);
  };
}

// The line is written after next returns, so it has the final status and the time spent in
// everything wrapped inside.
web::Handler LoggingMiddleware(web::Handler next) {
  return [next](web::Request& r, web::Response& w) {
    const absl::Time start = absl::Now();
    next(r, w);
    // Escaped: a decoded path may hold line breaks that would forge log lines.
    TLOG("[admin] {} {} {} {}", r.method(), web::EscapeTarget(r.path()), w.status(),
         absl::FormatDuration(absl::Now() - start));
  };
}

}  // namespace trevik::admin
