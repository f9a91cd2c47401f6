// The console's route table (routes.h) and its registration on the router.
#include "cmd/trevik/admin/routes.h"

#include <type_traits>

#include "cmd/trevik/admin/handlers.h"
#include "cmd/trevik/admin/middleware.h"

namespace trevik::admin {
namespace {

// The group of the console that a handler method belongs to.
template <typename Group>
Group& groupOf(Handlers& h) {
  // The members have different types, so a plain `if` would not compile; `if constexpr` discards
  // the branches whose condition is false, and for Group = UserHandlers just `return h.Users` is
  // left. A new handler group needs a branch here besides its member in Handlers.
  if constexpr (std::is_same_v<Group, PageHandlers>) return h.Pages;
  if constexpr (std::is_same_v<Group, SignInHandlers>) return h.SignIn;
  if constexpr (std::is_same_v<Group, PasskeyHandlers>) return h.Passkeys;
  if constexpr (std::is_same_v<Group, UserHandlers>) return h.Users;
  if constexpr (std::is_same_v<Group, ProvisionHandlers>) return h.Provision;
  if constexpr (std::is_same_v<Group, InfraHandlers>) return h.Infra;
  if constexpr (std::is_same_v<Group, CronHandlers>) return h.Cron;
}

// Declared without a body, so a pointer the specialization below does not match, such as one to a
// const method or to a method returning a value, stops the build.
template <typename Method>
struct MethodOf;
// Takes the class out of the pointer's type, whatever the parameters:
// &CronHandlers::HandleCronJobPage gives Type = CronHandlers. This is how on() finds the group
// from Fn alone.
template <typename Group, typename... Args>
struct MethodOf<void (Group::*)(Args...)> {
  using Type = Group;
};

// The handler `Fn` (a free function, or a method of one of the groups). Handlers behind a
// session receive the signed-in caller, which the route's middleware has put into the context.
template <auto Fn>
web::Handler on(Handlers& h) {
  // A free function belongs to no group, so h goes unused and the function itself becomes the
  // web::Handler. HandleStatic takes this path.
  if constexpr (!std::is_member_function_pointer_v<decltype(Fn)>) {
    return Fn;
  } else {
    using Group = typename MethodOf<decltype(Fn)>::Type;
    // The lambdas below keep this reference, not h. AdminServer::Handler passes a local Handlers
    // that is gone once registration ends, so its members must refer to groups that live
    // elsewhere, there in AdminServer::State.
    Group& g = groupOf<Group>(h);
    // The method's signature picks the wrapper at compile time: callable with request and response
    // alone, it is called as it is; otherwise it must take a SignedIn as its third argument. The
    // row's Access plays no part in this choice, so signature and row have to be kept in step by
    // hand.
    if constexpr (std::is_invocable_v<decltype(Fn), Group&, web::Request&, web::Response&>) {
      return [&g](web::Request& r, web::Response& w) { (g.*Fn)(r, w); };
    } else {
      return [&g](web::Request& r, web::Response& w) {
        // Read on each request, since the lambda is made once, at registration, and serves them
        // all. Both must pass the null test before they are dereferenced into SignedIn.
        auto session = GetSessionFromContext(r);
        auto user = GetUserFromContext(r);
        // Only a route registered without its session check could get here so.
        if (!session || !user) {
          Redirect(w, "/admin/login");
          return;
        }
        (g.*Fn)(r, w, SignedIn{*session, *user});
      };
    }
  }
}

using enum Access;
using enum Answer;
using enum CSRF;
// Route is filled by position, and these names tell its bool columns apart for the reader only:
// kOpen and kQuiet are both plain `true`, so swapping the two columns would still build and change
// which checks a route gets.
constexpr bool kOpen = true;            // BeforeSecondFactor
constexpr bool kClosed = false;         // the second factor first
constexpr bool kQuiet = true;           // TwoFASetupMiddleware
constexpr bool kLogged = false;         // AuthMiddleware
constexpr bool kBeforePassword = true;  // BeforePasswordChange

// Rows follow the field order of Route; one that ends after its handler leaves
// BeforePasswordChange false. When adding a row, give a kOwnApp pattern an {appID} segment, which
// its access check is about, and a POST behind a full session kToken or kTokenInForm. As an
// example, POST /admin/passkeys/add needs a full session of any user, is open before the second
// factor is set up, and sends a form whose own token field is wrong back to /admin/security with
// an error.
constexpr Route kRoutes[] = {
    {"GET", "/admin/static/", kPublic, kPage, kNone, kOpen, kLogged, nullptr, on<&HandleStatic>},
    {"GET", "/admin/login", kPublic, kPage, kNone, kOpen, kLogged, nullptr,
     on<&SignInHandlers::HandleLoginPage>},
    {"POST", "/admin/login", kPublic, kPage, kNone, kOpen, kLogged, nullptr,
     on<&SignInHandlers::HandleLogin>},
    {"GET", "/admin/2fa/verify", kPendingSession, kPage, kNone, kOpen, kLogged, nullptr,
     on<&SignInHandlers::HandleTwoFAPage>},
    {"POST", "/admin/2fa/verify", kPendingSession, kPage, kNone, kOpen, kLogged, nullptr,
     on<&SignInHandlers::HandleTwoFAVerify>},
    {"POST", "/admin/2fa/passkey/options", kPendingSession, kPage, kNone, kOpen, kLogged, nullptr,
     on<&PasskeyHandlers::HandleSignInOptions>},
    {"POST", "/admin/2fa/passkey", kPendingSession, kPage, kNone, kOpen, kLogged, nullptr,
     on<&PasskeyHandlers::HandleSignIn>},
    {"GET", "/admin/2fa/setup", kUser, kPage, kNone, kOpen, kQuiet, nullptr,
     on<&SignInHandlers::HandleTwoFASetupPage>},
    {"POST", "/admin/2fa/setup", kUser, kPage, kTokenInForm, kOpen, kQuiet, "/admin/2fa/setup",
     on<&SignInHandlers::HandleTwoFASetupConfirm>},
    {"POST", "/admin/2fa/disable", kUser, kPage, kTokenInForm, kOpen, kLogged, nullptr,
     on<&SignInHandlers::HandleTwoFADisable>},
    {"GET", "/admin/security", kUser, kPage, kNone, kOpen, kLogged, nullptr,
     on<&SignInHandlers::HandleSecurityPage>},
    {"POST", "/admin/passkeys/options", kUser, kPage, kToken, kOpen, kLogged, nullptr,
     on<&PasskeyHandlers::HandleOptions>},
    {"POST", "/admin/passkeys/add", kUser, kPage, kTokenInForm, kOpen, kLogged,
     "/admin/security?error=Token+CSRF+invalide", on<&PasskeyHandlers::HandleAdd>},
    {"POST", "/admin/passkeys/remove", kUser, kPage, kTokenInForm, kOpen, kLogged,
     "/admin/security?error=Token+CSRF+invalide", on<&PasskeyHandlers::HandleRemove>},
    {"GET", "/admin/users", kSuperAdmin, kPage, kNone, kClosed, kLogged, nullptr,
     on<&UserHandlers::HandleUsersPage>},
    {"POST", "/admin/users/reset-2fa", kSuperAdmin, kPage, kTokenInForm, kClosed, kLogged, nullptr,
     on<&UserHandlers::HandleReset2FA>},
    {"POST", "/admin/users/create", kSuperAdmin, kPage, kTokenInForm, kClosed, kLogged, nullptr,
     on<&UserHandlers::HandleUserCreate>},
    {"GET", "/admin/users/{username}/edit", kSuperAdmin, kPage, kNone, kClosed, kLogged, nullptr,
     on<&UserHandlers::HandleUserEditPage>},
    {"POST", "/admin/users/{username}/edit", kSuperAdmin, kPage, kTokenInForm, kClosed, kLogged,
     nullptr, on<&UserHandlers::HandleUserUpdate>},
    {"POST", "/admin/users/{username}/reset-password", kSuperAdmin, kPage, kTokenInForm, kClosed,
     kLogged, nullptr, on<&UserHandlers::HandleUserResetPassword>},
    {"POST", "/admin/users/{username}/delete", kSuperAdmin, kPage, kTokenInForm, kClosed, kLogged,
     nullptr, on<&UserHandlers::HandleUserDelete>},
    {"GET", "/admin/password", kUser, kPage, kNone, kOpen, kLogged, nullptr,
     on<&UserHandlers::HandlePasswordPage>, kBeforePassword},
    {"POST", "/admin/password", kUser, kPage, kTokenInForm, kOpen, kLogged, nullptr,
     on<&UserHandlers::HandlePasswordChange>, kBeforePassword},
    {"GET", "/admin/{$}", kUser, kPage, kNone, kClosed, kLogged, nullptr,
     on<&PageHandlers::HandleDashboard>},
    {"GET", "/admin/apps", kUser, kPage, kNone, kClosed, kLogged, nullptr,
     on<&PageHandlers::HandleAppsPage>},
    {"GET", "/admin/apps/new", kSuperAdmin, kPage, kNone, kClosed, kLogged, nullptr,
     on<&ProvisionHandlers::HandleAppNewPage>},
    {"POST", "/admin/apps/new", kSuperAdmin, kPage, kToken, kClosed, kLogged, nullptr,
     on<&ProvisionHandlers::HandleAppCreate>},
    {"GET", "/admin/apps/{appID}", kOwnApp, kPage, kNone, kClosed, kLogged, nullptr,
     on<&PageHandlers::HandleAppDetailPage>},
    {"POST", "/admin/apps/{appID}/scan", kSuperAdmin, kPage, kToken, kClosed, kLogged, nullptr,
     on<&ProvisionHandlers::HandleAppScanDB>},
    {"POST", "/admin/logout", kUser, kPage, kToken, kOpen, kLogged, nullptr,
     on<&SignInHandlers::HandleLogout>, kBeforePassword},
    {"GET", "/admin/api/apps", kUser, kPanel, kNone, kClosed, kLogged, nullptr,
     on<&PageHandlers::HandleAPIApps>},
    {"GET", "/admin/api/services/health", kSuperAdmin, kPanel, kNone, kClosed, kLogged, nullptr,
     on<&PageHandlers::HandleAPIServicesHealth>},
    {"GET", "/admin/api/cron/jobs", kSuperAdmin, kPanel, kNone, kClosed, kLogged, nullptr,
     on<&PageHandlers::HandleAPICronJobs>},
    {"GET", "/admin/cron/{appID}/{job}", kOwnApp, kPage, kNone, kClosed, kLogged, nullptr,
     on<&CronHandlers::HandleCronJobPage>},
    {"POST", "/admin/cron/{appID}/{job}/trigger", kOwnApp, kPage, kToken, kClosed, kLogged, nullptr,
     on<&CronHandlers::HandleCronJobTrigger>},
    {"GET", "/admin/api/cron/{appID}/jobs", kOwnApp, kPanel, kNone, kClosed, kLogged, nullptr,
     on<&CronHandlers::HandleAPIAppCronJobs>},
    {"GET", "/admin/api/cron/{appID}/{job}/runs", kOwnApp, kPanel, kNone, kClosed, kLogged, nullptr,
     on<&CronHandlers::HandleAPICronRuns>},
    {"GET", "/admin/api/infra/status", kSuperAdmin, kPanel, kNone, kClosed, kLogged, nullptr,
     on<&InfraHandlers::HandleAPIInfraStatus>},
    {"GET", "/admin/infra", kSuperAdmin, kPage, kNone, kClosed, kLogged, nullptr,
     on<&InfraHandlers::HandleInfraPage>},
    {"GET", "/admin/infra/servers/new", kSuperAdmin, kPage, kNone, kClosed, kLogged, nullptr,
     on<&InfraHandlers::HandleServerNewPage>},
    {"POST", "/admin/infra/servers/new", kSuperAdmin, kPage, kToken, kClosed, kLogged, nullptr,
     on<&InfraHandlers::HandleServerCreate>},
    {"GET", "/admin/infra/servers/{serverID}", kSuperAdmin, kPage, kNone, kClosed, kLogged, nullptr,
     on<&InfraHandlers::HandleServerDetailPage>},
    {"POST", "/admin/infra/servers/{serverID}/delete", kSuperAdmin, kPage, kToken, kClosed, kLogged,
     nullptr, on<&InfraHandlers::HandleServerDelete>},
    {"POST", "/admin/infra/servers/{serverID}/test-ssh", kSuperAdmin, kPage, kToken, kClosed,
     kLogged, nullptr, on<&InfraHandlers::HandleServerTestSSH>},
    {"POST", "/admin/infra/servers/{serverID}/sync-containers", kSuperAdmin, kPage, kToken, kClosed,
     kLogged, nullptr, on<&InfraHandlers::HandleServerSyncContainers>},
    {"POST", "/admin/infra/servers/{serverID}/sync-nginx", kSuperAdmin, kPage, kToken, kClosed,
     kLogged, nullptr, on<&InfraHandlers::HandleNginxSyncSites>},
    {"POST", "/admin/infra/servers/{serverID}/nginx-reload", kSuperAdmin, kPage, kToken, kClosed,
     kLogged, nullptr, on<&InfraHandlers::HandleNginxReload>},
    {"POST", "/admin/infra/containers/{containerID}/action", kSuperAdmin, kPage, kToken, kClosed,
     kLogged, nullptr, on<&InfraHandlers::HandleContainerAction>},
};

}  // namespace

// The array has static storage, so the span and references to its rows stay valid for the whole
// run.
std::span<const Route> RouteTable() { return kRoutes; }

// AdminServer::Handler passes `checks` as a temporary, so middleware that lives on in the router
// must hold the objects it names, not the struct itself.
void RegisterRoutes(web::Router& router, Handlers& handlers, const RouteChecks& checks) {
  for (const Route& route : kRoutes) {
    // route.Handler(handlers) runs on<Fn> here, once per row, and yields the callable that later
    // serves the requests, with the row's middleware around it. `route` refers into the static
    // table, so it may be kept beyond the loop.
    router.Handle(route.Method, route.Pattern,
                  web::Chain(route.Handler(handlers), RouteMiddleware(route, checks)));
  }
}

}  // namespace trevik::admin
