// What every handler group of the console shares: the request-context values that the route
// middleware sets, the signed-in caller, and the Site: page rendering with the build version,
// the error page of browser navigations, and the client-address rule.
//
// A Site is built once at start-up and only read afterwards: any number of threads may use it.
#pragma once

#include <memory>
#include <string>

#include "cmd/trevik/admin/templates.h"
#include "internal/auth/session.h"
#include "internal/users/config.h"
#include "internal/web/client_ip.h"
#include "internal/web/http.h"

namespace trevik::admin {

// The request-context values set by the authentication middleware.
std::shared_ptr<const auth::Session> GetSessionFromContext(const web::Request& r);
std::shared_ptr<const users::AdminUser> GetUserFromContext(const web::Request& r);
void SetAuthContext(web::Request& r, auth::Session session, users::AdminUser user);

// The caller of a route behind a session, as the route's middleware found it (routes.h): what
// handlers of signed-in routes receive. Both live as long as the request.
struct SignedIn {
  const auth::Session& Session;
  const users::AdminUser& User;
};

// Several Cookie headers as the one text the session store reads.
std::string CookieHeader(const web::Request& r);

// The console's redirects stay below /admin (web::Redirect with the console's root).
void Redirect(web::Response& w, std::string_view target);

// A refusal that a browser navigation sees as a page.
struct ErrorPage {
  int Status;
  std::string Message;  // the refusal's own text ("Forbidden"), shown as it is
};

class Site {
 public:
  Site(const Templates& templates, std::string version, web::TrustedProxies proxies);

  // Renders a page or fragment into a buffer and sends it whole; on a template failure logs
  // "[admin] template error: %v" and answers 500 "Internal Server Error". Adds TrevVersion
  // and the values the layout derives (navigation marks, the message's colour).
  void Render(web::Response& w, const std::string& name, PageData data) const {
    Render(w, name, std::move(data), 200);
  }
  // The same with another status (a page that says a service failed; htmx's 286, which ends a
  // fragment's polling).
  void Render(web::Response& w, const std::string& name, PageData data, int status) const;
  // Title, User, Session, CSRFToken and IsSuperAdmin of the request (the signed-in ones
  // when the middleware found a session).
  PageData Page(const web::Request& r, const std::string& title) const;
  // A refusal as the page a browser navigation shows: the layout, the refusal's own text, a
  // French explanation and a way back, with the refusal's status.
  void RenderError(const web::Request& r, web::Response& w, const ErrorPage& page) const;
  // The client address of a request (X-Forwarded-For only through trusted proxies).
  std::string ClientIP(const web::Request& r) const;

  const std::string& version() const { return version_; }

 private:
  const Templates& templates_;
  const std::string version_;
  const web::TrustedProxies proxies_;
};

}  // namespace trevik::admin
