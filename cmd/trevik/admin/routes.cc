// The console's route table: every route with its final middleware chain.
#include "cmd/trevik/admin/middleware.h"
#include "cmd/trevik/admin/server.h"

namespace trevik::admin {
namespace {

using HandlerFn = void (AdminServer::*)(web::Request&, web::Response&);

// Which middleware runs before the handler, outermost first.
enum class Guard {
  // Nothing has filled the request's context by the time such a handler runs, so it must not count
  // on a session or user there.
  kNone,       // public, or pending sessions checked by the handler itself
  kSetup,      // TwoFASetupMiddleware
  kSetupCSRF,  // TwoFASetupMiddleware, CSRFMiddleware
  kAuth,       // AuthMiddleware
  kAuthCSRF,   // AuthMiddleware, CSRFMiddleware
};

// One row of the table. The handler is a pointer to a member function, so the table can be
// constexpr and needs no server; registerRoutes binds each row to one.
struct RouteSpec {
  const char* method;
  const char* pattern;
  HandlerFn handler;
  Guard guard;
};

// Each POST here carries a CSRF guard except the two that come before a full session, sign-in and
// second-factor verification. No GET carries one, so a GET route added here must not change state:
// its token would go unchecked.
constexpr RouteSpec kRoutes[] = {
    {"GET", "/admin/static/", &AdminServer::HandleStatic, Guard::kNone},
    {"GET", "/admin/login", &AdminServer::HandleLoginPage, Guard::kNone},
    {"POST", "/admin/login", &AdminServer::HandleLogin, Guard::kNone},
    {"GET", "/admin/2fa/verify", &AdminServer::HandleTwoFAPage, Guard::kNone},
    {"POST", "/admin/2fa/verify", &AdminServer::HandleTwoFAVerify, Guard::kNone},
    {"GET", "/admin/2fa/setup", &AdminServer::HandleTwoFASetupPage, Guard::kSetup},
    {"POST", "/admin/2fa/setup", &AdminServer::HandleTwoFASetupConfirm, Guard::kSetupCSRF},
    {"POST", "/admin/2fa/disable", &AdminServer::HandleTwoFADisable, Guard::kAuthCSRF},
    {"GET", "/admin/security", &AdminServer::HandleSecurityPage, Guard::kAuth},
    {"GET", "/admin/users", &AdminServer::HandleUsersPage, Guard::kAuth},
    {"POST", "/admin/users/reset-2fa", &AdminServer::HandleReset2FA, Guard::kAuthCSRF},
    {"GET", "/admin/{$}", &AdminServer::HandleDashboard, Guard::kAuth},
    {"GET", "/admin/apps", &AdminServer::HandleAppsPage, Guard::kAuth},
    {"GET", "/admin/apps/new", &AdminServer::HandleAppNewPage, Guard::kAuth},
    {"POST", "/admin/apps/new", &AdminServer::HandleAppCreate, Guard::kAuthCSRF},
    {"GET", "/admin/apps/{appID}", &AdminServer::HandleAppDetailPage, Guard::kAuth},
    {"POST", "/admin/apps/{appID}/scan", &AdminServer::HandleAppScanDB, Guard::kAuthCSRF},
    {"POST", "/admin/logout", &AdminServer::HandleLogout, Guard::kAuthCSRF},
    {"GET", "/admin/api/apps", &AdminServer::HandleAPIApps, Guard::kAuth},
    {"GET", "/admin/api/services/health", &AdminServer::HandleAPIServicesHealth, Guard::kAuth},
    {"GET", "/admin/api/cron/jobs", &AdminServer::HandleAPICronJobs, Guard::kAuth},
    {"GET", "/admin/api/infra/status", &AdminServer::HandleAPIInfraStatus, Guard::kAuth},
    {"GET", "/admin/infra", &AdminServer::HandleInfraPage, Guard::kAuth},
    {"GET", "/admin/infra/servers/new", &AdminServer::HandleServerNewPage, Guard::kAuth},
    {"POST", "/admin/infra/servers/new", &AdminServer::HandleServerCreate, Guard::kAuthCSRF},
    {"GET", "/admin/infra/servers/{serverID}", &AdminServer::HandleServerDetailPage, Guard::kAuth},
    {"POST", "/admin/infra/servers/{serverID}/delete", &AdminServer::HandleServerDelete,
     Guard::kAuthCSRF},
    {"POST", "/admin/infra/servers/{serverID}/test-ssh", &AdminServer::HandleServerTestSSH,
     Guard::kAuthCSRF},
    {"POST", "/admin/infra/servers/{serverID}/sync-containers",
     &AdminServer::HandleServerSyncContainers, Guard::kAuthCSRF},
    {"POST", "/admin/infra/servers/{serverID}/sync-nginx", &AdminServer::HandleNginxSyncSites,
     Guard::kAuthCSRF},
    {"POST", "/admin/infra/servers/{serverID}/nginx-reload", &AdminServer::HandleNginxReload,
     Guard::kAuthCSRF},
    {"POST", "/admin/infra/containers/{containerID}/action", &AdminServer::HandleContainerAction,
     Guard::kAuthCSRF},
};

}  // namespace

void AdminServer::registerRoutes(web::Router& router) {
  // The three middlewares are built once and shared by the routes. Both pointers are dereferenced
  // here, so sessions and adminCfg must be set before routes are registered.
  const web::Middleware auth = AuthMiddleware(*sessions, *adminCfg);
  const web::Middleware setup = TwoFASetupMiddleware(*sessions, *adminCfg);
  const web::Middleware csrf = CSRFMiddleware(*sessions);
  for (const RouteSpec& route : kRoutes) {
    HandlerFn fn = route.handler;
    // The lambda keeps a raw `this`, so the server must outlive the router and every handler taken
    // from it.
    web::Handler h = [this, fn](web::Request& r, web::Response& w) { (this->*fn)(r, w); };
    // A new Guard value needs its own case: without one, h would reach the router unwrapped, just
    // as under kNone.
    switch (route.guard) {
      case Guard::kNone:
        break;
      case Guard::kSetup:
        h = web::Chain(h, {setup});
        break;
      case Guard::kSetupCSRF:
        // The list runs outermost first: setup has put the session into the request's context
        // before csrf runs. The same order holds for auth below.
        h = web::Chain(h, {setup, csrf});
        break;
      case Guard::kAuth:
        h = web::Chain(h, {auth});
        break;
      case Guard::kAuthCSRF:
        h = web::Chain(h, {auth, csrf});
        break;
    }
    router.Handle(route.method, route.pattern, std::move(h));
  }
}

// Builds the router on the first call and reuses it on later ones, so routes are registered once.
// The check takes no lock, so the first call must be over before another thread makes one.
web::Handler AdminServer::handler() {
  if (!router_) {
    router_ = std::make_unique<web::Router>("/admin");
    registerRoutes(*router_);
  }
  // The returned handler holds a plain pointer to the router this server owns, so it must not be
  // used after the server is gone. Logging wraps the router as a whole, not single routes, so
  // requests that match no route pass through it too.
  const web::Router* router = router_.get();
  return LoggingMiddleware(
      [router](web::Request& r, web::Response& w) { router->ServeHTTP(r, w); });
}

}  // namespace trevik::admin
