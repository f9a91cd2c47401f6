// trevik-admin's state and its HTTP handlers.
//
// AdminServer holds what every handler reaches, for the life of the process: the user file,
// the app registry, the sessions, the rate limiter, permissions, audit, the service pools,
// the templates, the infrastructure store and the SSH pool. Handlers run on many threads at
// once; each member is either immutable after start-up or guards itself (see its header).
//
// Handlers live in one file per area (handlers.cc for the pages, handlers_login.cc,
// handlers_2fa.cc, handlers_provision.cc, handlers_infra.cc). Every handler is declared below
// and routed in routes.cc with its access; a new one is declared here, routed there and
// defined in its area's file.
//   State a handler needs beyond what is here becomes a member of AdminServer, set up in
//   main.cc (tests build their own AdminServer through the same NewAdminServer).
//
// What a handler may rely on: the route table (routes.h) says who may use each route, and its
// middleware has checked it before the handler runs. Handlers of routes behind a session
// receive the caller (SignedIn); behind CSRF the token was checked. Pages answer through
// render(); refusals through web::Error (which a browser navigation sees as a page); actions
// end with a 303 (web::Redirect, or redirectFlash for the flash convention). The request's
// stop_token() is requested at shutdown: pass it into long calls.
#pragma once

#include <memory>
#include <string>

#include "absl/synchronization/mutex.h"
#include "cmd/trevik/admin/app_locks.h"
#include "cmd/trevik/admin/rate_limiter.h"
#include "cmd/trevik/admin/services.h"
#include "cmd/trevik/admin/templates.h"
#include "internal/admin/audit.h"
#include "internal/admin/config.h"
#include "internal/admin/permissions.h"
#include "internal/auth/session.h"
#include "internal/base/reloads.h"
#include "internal/config/config.h"
#include "internal/infra/ssh.h"
#include "internal/infra/store.h"
#include "internal/metrics/metrics.h"
#include "internal/web/client_ip.h"
#include "internal/web/http.h"
#include "internal/web/router.h"

namespace trevik::admin {

// The request-context values set by the authentication middleware.
std::shared_ptr<const auth::Session> GetSessionFromContext(const web::Request& r);
std::shared_ptr<const AdminUser> GetUserFromContext(const web::Request& r);
void SetAuthContext(web::Request& r, auth::Session session, AdminUser user);

// The caller of a route behind a session, as the route's middleware found it (routes.h): what
// handlers of signed-in routes receive. Both live as long as the request.
struct SignedIn {
  const auth::Session& Session;
  const AdminUser& User;
};

struct ErrorPage;

class AdminServer {
 public:
  std::unique_ptr<UserFile> adminCfg;
  std::shared_ptr<config::Registry> registry;
  std::unique_ptr<auth::SessionStore> sessions;
  std::string version;
  std::unique_ptr<RateLimiter> rateLimiter;
  std::unique_ptr<PermissionChecker> perms;
  std::unique_ptr<AuditLogger> audit;
  ServicePool services;
  std::unique_ptr<Templates> templates;
  std::unique_ptr<infra::Store> infraDB;
  std::unique_ptr<infra::SSHPool> sshPool;

  // Start-up settings the handlers use.
  web::TrustedProxies trustedProxies = web::TrustedProxies::Loopback();
  std::string secretsDir;
  std::string trevctlSocket;
  // Sign-in attempts by outcome (HandleLogin), in the order of LoginOutcome; served at /metrics
  // when asked for. Counting is one atomic addition.
  enum LoginOutcome {
    kLoginSuccess,
    kLoginPending2FA,
    kLoginUnknownUser,
    kLoginWrongPassword,
    kLoginRateLimited,
    kLoginInvalidForm,
    kLoginError,
  };
  std::shared_ptr<metrics::Counters> logins = std::make_shared<metrics::Counters>(
      "trevik_admin_logins_total", "Password sign-in attempts, by outcome.",
      metrics::Label{"outcome",
                     {"success", "pending_2fa", "user_not_found", "wrong_password", "rate_limited",
                      "invalid_form", "error"}});
  // Scans of one app take turns (handlers_provision.cc).
  std::unique_ptr<AppLocks> scanLocks = std::make_unique<AppLocks>();

  // --- the route table (routes.cc) ---
  // Registers every route of the console with its middleware chain.
  void registerRoutes(web::Router& router);
  // The router wrapped in the logging middleware: what the HTTP server runs.
  web::Handler handler();

  // --- shared helpers (server.cc) ---
  // The client address of a request (X-Forwarded-For only through trusted proxies).
  std::string getClientIP(const web::Request& r) const;
  // Renders a page or fragment into a buffer and sends it whole; on a template failure logs
  // "[admin] template error: %v" and answers 500 "Internal Server Error". Adds TrevVersion
  // and the values the layout derives (navigation marks, flash colour).
  void render(web::Response& w, const std::string& name, PageData data) const;
  // Title, User, Session, CSRFToken and IsSuperAdmin of the signed-in request.
  PageData pageData(const web::Request& r, const std::string& title) const;
  // A refusal as the page a browser navigation shows: the layout, the refusal's own text, a
  // French explanation and a way back, with the refusal's status.
  void renderError(const web::Request& r, web::Response& w, const ErrorPage& page) const;
  // Copies ?flash=&msg= into data as FlashType (or `typeKey`) and FlashMessage, with
  // FlashSuccess / FlashError for the pages that also keep the message in a box.
  static void addFlash(const web::Request& r, PageData& data,
                       const std::string& typeKey = "FlashType");
  // 303 to `path` with the flash convention: ?flash=<type>&msg=<text, query-encoded>.
  static void redirectFlash(web::Response& w, const std::string& path, const std::string& type,
                            const std::string& msg);
  // Several Cookie headers as the one text the session store reads.
  static std::string cookieHeader(const web::Request& r);

  // --- the app registry read again (server.cc) ---
  // After a handler has written an app's files: the registry's Load (apps added or replaced).
  // A failure is logged as "[admin] reload registry error: ..." and the handler goes on.
  void refreshRegistry();
  // On SIGHUP: asks for the configuration root to be read afresh, whole (apps gone from disk
  // leave the console), and returns at once; the read runs on its own thread, and signals that
  // come while one runs or waits make one more read in all. A configuration that fails to load
  // is logged and the running one stays as it was.
  void reloadRegistry();

  // --- static files (static_files.cc) ---
  void HandleStatic(web::Request& r, web::Response& w);

  // --- sign-in (handlers_login.cc) ---
  void HandleLoginPage(web::Request& r, web::Response& w);
  void HandleLogin(web::Request& r, web::Response& w);
  void HandleLogout(web::Request& r, web::Response& w, const SignedIn& who);

  // --- second factor, security page, users (handlers_2fa.cc) ---
  void HandleTwoFAPage(web::Request& r, web::Response& w);
  void HandleTwoFAVerify(web::Request& r, web::Response& w);
  void HandleTwoFASetupPage(web::Request& r, web::Response& w, const SignedIn& who);
  void HandleTwoFASetupConfirm(web::Request& r, web::Response& w, const SignedIn& who);
  void HandleTwoFADisable(web::Request& r, web::Response& w, const SignedIn& who);
  void HandleSecurityPage(web::Request& r, web::Response& w, const SignedIn& who);
  void HandleUsersPage(web::Request& r, web::Response& w, const SignedIn& who);
  void HandleReset2FA(web::Request& r, web::Response& w, const SignedIn& who);

  // --- dashboard, panels, apps pages (handlers.cc) ---
  void HandleDashboard(web::Request& r, web::Response& w, const SignedIn& who);
  void HandleAppsPage(web::Request& r, web::Response& w, const SignedIn& who);
  void HandleAppDetailPage(web::Request& r, web::Response& w, const SignedIn& who);
  void HandleAPIApps(web::Request& r, web::Response& w, const SignedIn& who);
  void HandleAPIServicesHealth(web::Request& r, web::Response& w, const SignedIn& who);
  void HandleAPICronJobs(web::Request& r, web::Response& w, const SignedIn& who);

  // --- app provisioning ---
  void HandleAppNewPage(web::Request& r, web::Response& w, const SignedIn& who);
  void HandleAppCreate(web::Request& r, web::Response& w, const SignedIn& who);
  void HandleAppScanDB(web::Request& r, web::Response& w, const SignedIn& who);

  // --- infrastructure (handlers_infra.cc) ---
  void HandleAPIInfraStatus(web::Request& r, web::Response& w, const SignedIn& who);
  void HandleInfraPage(web::Request& r, web::Response& w, const SignedIn& who);
  void HandleServerNewPage(web::Request& r, web::Response& w, const SignedIn& who);
  void HandleServerCreate(web::Request& r, web::Response& w, const SignedIn& who);
  void HandleServerDetailPage(web::Request& r, web::Response& w, const SignedIn& who);
  void HandleServerDelete(web::Request& r, web::Response& w, const SignedIn& who);
  void HandleServerTestSSH(web::Request& r, web::Response& w, const SignedIn& who);
  void HandleServerSyncContainers(web::Request& r, web::Response& w, const SignedIn& who);
  void HandleNginxSyncSites(web::Request& r, web::Response& w, const SignedIn& who);
  void HandleNginxReload(web::Request& r, web::Response& w, const SignedIn& who);
  void HandleContainerAction(web::Request& r, web::Response& w, const SignedIn& who);

 private:
  std::unique_ptr<web::Router> router_;
  void reloadRegistryNow();
  // The two reads above take turns. A signal's whole re-read that started before a handler
  // wrote its app would otherwise swap in its older view after the handler's Load and lose the
  // app. A handler's Load goes ahead of a waiting re-read, so however many signals arrive it
  // waits for at most one; pages read the registry under its own lock. Last member: its thread
  // ends before the registry goes.
  base::Reloads registryReloads_{[this] { reloadRegistryNow(); }};
};

}  // namespace trevik::admin
