// The console's route table (routes.h) and its registration on the router.
#include "cmd/trevik/admin/routes.h"

#include <type_traits>

#include "cmd/trevik/admin/middleware.h"
#include "cmd/trevik/admin/server.h"

namespace trevik::admin {
namespace {

// The handler `Fn` of the console. Handlers behind a session receive the signed-in caller,
// which the route's middleware has put into the request's context.
template <auto Fn>
web::Handler on(AdminServer& s) {
  if constexpr (std::is_invocable_v<decltype(Fn), AdminServer&, web::Request&, web::Response&>) {
    return [&s](web::Request& r, web::Response& w) { (s.*Fn)(r, w); };
  } else {
    return [&s](web::Request& r, web::Response& w) {
      auto session = GetSessionFromContext(r);
      auto user = GetUserFromContext(r);
      // Only a route registered without its session check could get here so.
      if (!session || !user) {
        web::Redirect(w, "/admin/login");
        return;
      }
      (s.*Fn)(r, w, SignedIn{*session, *user});
    };
  }
}

using enum Access;
using enum Answer;
using enum CSRF;
constexpr bool kOpen = true;     // BeforeSecondFactor
constexpr bool kClosed = false;  // the second factor first
constexpr bool kQuiet = true;    // TwoFASetupMiddleware
constexpr bool kLogged = false;  // AuthMiddleware

constexpr Route kRoutes[] = {
    {"GET", "/admin/static/", kPublic, kPage, kNone, kOpen, kLogged, nullptr,
     on<&AdminServer::HandleStatic>},
    {"GET", "/admin/login", kPublic, kPage, kNone, kOpen, kLogged, nullptr,
     on<&AdminServer::HandleLoginPage>},
    {"POST", "/admin/login", kPublic, kPage, kNone, kOpen, kLogged, nullptr,
     on<&AdminServer::HandleLogin>},
    {"GET", "/admin/2fa/verify", kPendingSession, kPage, kNone, kOpen, kLogged, nullptr,
     on<&AdminServer::HandleTwoFAPage>},
    {"POST", "/admin/2fa/verify", kPendingSession, kPage, kNone, kOpen, kLogged, nullptr,
     on<&AdminServer::HandleTwoFAVerify>},
    {"GET", "/admin/2fa/setup", kUser, kPage, kNone, kOpen, kQuiet, nullptr,
     on<&AdminServer::HandleTwoFASetupPage>},
    {"POST", "/admin/2fa/setup", kUser, kPage, kTokenInForm, kOpen, kQuiet,
     "/admin/2fa/setup?error=Token+CSRF+invalide", on<&AdminServer::HandleTwoFASetupConfirm>},
    {"POST", "/admin/2fa/disable", kUser, kPage, kTokenInForm, kOpen, kLogged, nullptr,
     on<&AdminServer::HandleTwoFADisable>},
    {"GET", "/admin/security", kUser, kPage, kNone, kOpen, kLogged, nullptr,
     on<&AdminServer::HandleSecurityPage>},
    {"GET", "/admin/users", kSuperAdmin, kPage, kNone, kClosed, kLogged, nullptr,
     on<&AdminServer::HandleUsersPage>},
    {"POST", "/admin/users/reset-2fa", kSuperAdmin, kPage, kTokenInForm, kClosed, kLogged, nullptr,
     on<&AdminServer::HandleReset2FA>},
    {"GET", "/admin/{$}", kUser, kPage, kNone, kClosed, kLogged, nullptr,
     on<&AdminServer::HandleDashboard>},
    {"GET", "/admin/apps", kUser, kPage, kNone, kClosed, kLogged, nullptr,
     on<&AdminServer::HandleAppsPage>},
    {"GET", "/admin/apps/new", kSuperAdmin, kPage, kNone, kClosed, kLogged, nullptr,
     on<&AdminServer::HandleAppNewPage>},
    {"POST", "/admin/apps/new", kSuperAdmin, kPage, kToken, kClosed, kLogged, nullptr,
     on<&AdminServer::HandleAppCreate>},
    {"GET", "/admin/apps/{appID}", kOwnApp, kPage, kNone, kClosed, kLogged, nullptr,
     on<&AdminServer::HandleAppDetailPage>},
    {"POST", "/admin/apps/{appID}/scan", kSuperAdmin, kPage, kToken, kClosed, kLogged, nullptr,
     on<&AdminServer::HandleAppScanDB>},
    {"POST", "/admin/logout", kUser, kPage, kToken, kOpen, kLogged, nullptr,
     on<&AdminServer::HandleLogout>},
    {"GET", "/admin/api/apps", kUser, kPanel, kNone, kClosed, kLogged, nullptr,
     on<&AdminServer::HandleAPIApps>},
    {"GET", "/admin/api/services/health", kSuperAdmin, kPanel, kNone, kClosed, kLogged, nullptr,
     on<&AdminServer::HandleAPIServicesHealth>},
    {"GET", "/admin/api/cron/jobs", kSuperAdmin, kPanel, kNone, kClosed, kLogged, nullptr,
     on<&AdminServer::HandleAPICronJobs>},
    {"GET", "/admin/api/infra/status", kSuperAdmin, kPanel, kNone, kClosed, kLogged, nullptr,
     on<&AdminServer::HandleAPIInfraStatus>},
    {"GET", "/admin/infra", kSuperAdmin, kPage, kNone, kClosed, kLogged, nullptr,
     on<&AdminServer::HandleInfraPage>},
    {"GET", "/admin/infra/servers/new", kSuperAdmin, kPage, kNone, kClosed, kLogged, nullptr,
     on<&AdminServer::HandleServerNewPage>},
    {"POST", "/admin/infra/servers/new", kSuperAdmin, kPage, kToken, kClosed, kLogged, nullptr,
     on<&AdminServer::HandleServerCreate>},
    {"GET", "/admin/infra/servers/{serverID}", kSuperAdmin, kPage, kNone, kClosed, kLogged, nullptr,
     on<&AdminServer::HandleServerDetailPage>},
    {"POST", "/admin/infra/servers/{serverID}/delete", kSuperAdmin, kPage, kToken, kClosed, kLogged,
     nullptr, on<&AdminServer::HandleServerDelete>},
    {"POST", "/admin/infra/servers/{serverID}/test-ssh", kSuperAdmin, kPage, kToken, kClosed,
     kLogged, nullptr, on<&AdminServer::HandleServerTestSSH>},
    {"POST", "/admin/infra/servers/{serverID}/sync-containers", kSuperAdmin, kPage, kToken, kClosed,
     kLogged, nullptr, on<&AdminServer::HandleServerSyncContainers>},
    {"POST", "/admin/infra/servers/{serverID}/sync-nginx", kSuperAdmin, kPage, kToken, kClosed,
     kLogged, nullptr, on<&AdminServer::HandleNginxSyncSites>},
    {"POST", "/admin/infra/servers/{serverID}/nginx-reload", kSuperAdmin, kPage, kToken, kClosed,
     kLogged, nullptr, on<&AdminServer::HandleNginxReload>},
    {"POST", "/admin/infra/containers/{containerID}/action", kSuperAdmin, kPage, kToken, kClosed,
     kLogged, nullptr, on<&AdminServer::HandleContainerAction>},
};

}  // namespace

std::span<const Route> RouteTable() { return kRoutes; }

void AdminServer::registerRoutes(web::Router& router) {
  const RouteChecks checks{*sessions, *adminCfg, *perms, *registry};
  for (const Route& route : kRoutes) {
    router.Handle(route.Method, route.Pattern,
                  web::Chain(route.Handler(*this), RouteMiddleware(route, checks)));
  }
}

web::Handler AdminServer::handler() {
  if (!router_) {
    router_ = std::make_unique<web::Router>("/admin");
    registerRoutes(*router_);
  }
  const web::Router* router = router_.get();
  return LoggingMiddleware(
      ErrorPagesMiddleware([router](web::Request& r, web::Response& w) { router->ServeHTTP(r, w); },
                           [this](const web::Request& r, web::Response& w, const ErrorPage& page) {
                             renderError(r, w, page);
                           }));
}

}  // namespace trevik::admin
