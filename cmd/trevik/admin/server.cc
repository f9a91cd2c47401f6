/*
 * Puts the admin console together and runs it from start to shutdown. Open builds a State from the
 * options, step by step, and gives up at the first failure; Serve wraps the router in the common
 * middleware and starts the web server, and Shutdown stops the server and background work before
 * closing what they use. The handler groups work on objects owned by State, so its member order
 * and the shutdown order both matter. Configuration reloads go through registryReloads_, whether
 * asked for from outside or by the provisioning handlers after a change.
 */
#include "cmd/trevik/admin/server.h"

#include "absl/strings/str_join.h"
#include "cmd/trevik/admin/handlers.h"
#include "cmd/trevik/admin/middleware.h"
#include "cmd/trevik/admin/routes.h"
#include "cmd/trevik/admin/security_headers.h"
#include "internal/base/log.h"
#include "internal/base/status.h"
#include "internal/protocol/logs.h"
#include "internal/web/router.h"
#include "internal/web/server.h"

namespace trevik::admin {
namespace {

// Sessions and rate-limit entries are swept on one timer.
constexpr absl::Duration kSweepEvery = absl::Seconds(300);
// How long shutdown waits for running handlers once their stop token is requested.
constexpr absl::Duration kShutdownGrace = absl::Seconds(5);

// Each run submits the next one, so the chain goes on until the stop token is set. A pending task
// holds both references, so the group and the limiter must outlive it.
void scheduleLimiterSweep(base::TaskGroup& tasks, RateLimiter& limiter) {
  tasks.SubmitAt(absl::Now() + kSweepEvery, [&tasks, &limiter](std::stop_token stop) {
    if (stop.stop_requested()) return;
    limiter.Sweep();
    // Submitted after the sweep has finished: a slow sweep delays the next one instead of
    // overlapping it.
    scheduleLimiterSweep(tasks, limiter);
  });
}

}  // namespace

// What the console owns, in the order it is made (and, backwards, let go).
struct AdminServer::State {
  AdminOptions options;
  std::unique_ptr<users::UserFile> users;
  std::shared_ptr<config::Registry> registry;
  ServicePool services;
  // Carries the limiter sweep and is also handed to SessionStore::Cleanup; Shutdown stops it.
  base::TaskGroup background{"admin-sweep", 1, 16};
  std::unique_ptr<auth::SessionStore> sessions;
  std::unique_ptr<RateLimiter> limiter;
  users::PermissionChecker perms;
  std::unique_ptr<users::AuditLogger> audit;
  std::unique_ptr<infra::Store> store;
  std::unique_ptr<infra::SSHPool> ssh;
  std::unique_ptr<Templates> templates;
  // Shared, because AddMetrics hands the same counters to the metrics endpoint, which may keep
  // them beyond this State.
  std::shared_ptr<metrics::Counters> logins = SignInHandlers::NewLoginCounters();
  // Each handler group below is built on *site, so it is declared before them and destroyed after
  // them.
  std::unique_ptr<Site> site;
  std::unique_ptr<PageHandlers> pages;
  std::unique_ptr<SignInHandlers> signIn;
  // Passed to the passkey handlers, hence declared ahead of them.
  auth::ChallengeStore challenges;
  std::unique_ptr<PasskeyHandlers> passkeys;
  std::unique_ptr<UserHandlers> userPages;
  // Set last in Open, once the AdminServer exists, because its callback needs the server's
  // address.
  std::unique_ptr<ProvisionHandlers> provision;
  std::unique_ptr<InfraHandlers> infra;
  std::unique_ptr<CronHandlers> cron;
};

// Does not listen yet; that is left to Serve. The passkey settings are checked first, before a
// file is read or a task is started.
absl::StatusOr<std::unique_ptr<AdminServer>> AdminServer::Open(const AdminOptions& options) {
  auto st = std::make_unique<State>();
  st->options = options;
  if (absl::Status s = auth::CheckWebAuthnConfig(options.WebAuthn); !s.ok()) {
    return base::Wrap(s, "passkey settings");
  }

  // The user file.
  const std::string usersPath = options.SecretsDir + "/admin_users.yaml";
  auto cfg = users::LoadAdminConfig(usersPath);
  if (!cfg.ok()) return base::Wrap(cfg.status(), "load admin config");
  st->users = std::make_unique<users::UserFile>(std::move(*cfg), usersPath);
  TLOG("[admin] loaded {} admin users", st->users->UserCount());

  // The app registry.
  st->registry = config::NewRegistry(options.ConfigDir);
  if (absl::Status s = st->registry->Load(); !s.ok()) return base::Wrap(s, "load config");
  TLOG("[admin] loaded apps: [{}]", absl::StrJoin(st->registry->Apps(), " "));

  // Service pools (no connection yet).
  st->services = NewServicePool(options.DBSocket, options.LogsSocket, options.CronSocket);

  // Sessions, swept in the background.
  st->sessions = std::make_unique<auth::SessionStore>(st->users->session());
  st->sessions->Cleanup(st->background);

  // Rate limiter, permissions, audit.
  const users::RateLimitConfig& limits = st->users->rateLimit();
  // The limits are read once, here: the limiter's max and window are const, so a later reload of
  // the users does not change them. With LoginMax 5 and LoginWindow 60, a sixth attempt within a
  // minute is refused.
  st->limiter = std::make_unique<RateLimiter>(limits.LoginMax, absl::Seconds(limits.LoginWindow));
  scheduleLimiterSweep(st->background, *st->limiter);
  st->audit = std::make_unique<users::AuditLogger>(st->services.Logs, "admin");

  // Infrastructure store.
  auto store = infra::Store::Open(options.InfraDB);
  if (!store.ok()) return base::Wrap(store.status(), "open infra db");
  st->store = std::move(*store);
  TLOG("[admin] infra db opened: {}", options.InfraDB);

  // SSH pool.
  st->ssh = infra::NewSSHPool(absl::Seconds(30), options.KnownHosts);

  // Templates.
  auto templates = loadTemplates();
  if (!templates.ok()) return base::Wrap(templates.status(), "load templates");
  st->templates = std::move(*templates);
  TLOG("[admin] templates loaded (embedded)");

  // The handler groups over what they need.
  st->site = std::make_unique<Site>(*st->templates, options.Version, options.TrustedProxies);
  st->pages = std::make_unique<PageHandlers>(*st->site, *st->registry, st->perms, st->services);
  st->signIn = std::make_unique<SignInHandlers>(*st->site, *st->sessions, *st->users, *st->limiter,
                                                *st->audit, *st->logins);
  // Gets the same limiter and session store as the sign-in handlers, so that attempts through
  // either group count against one list per address.
  st->passkeys =
      std::make_unique<PasskeyHandlers>(*st->site, *st->sessions, *st->users, *st->limiter,
                                        *st->audit, options.WebAuthn, st->challenges);
  st->userPages = std::make_unique<UserHandlers>(*st->site, *st->users, *st->registry, *st->audit);
  st->infra = std::make_unique<InfraHandlers>(*st->site, *st->store, *st->ssh, *st->audit);
  st->cron = std::make_unique<CronHandlers>(*st->site, st->services, *st->audit);
  // `st` is null after this move, which is why the lines below go through s->state_.
  std::unique_ptr<AdminServer> s(new AdminServer(std::move(st)));
  // The raw pointer stays good when the unique_ptr is moved to the caller, since the object itself
  // does not move. The callback holding it lives in `provision`, which the server owns.
  AdminServer* self = s.get();
  s->state_->provision = std::make_unique<ProvisionHandlers>(
      *s->state_->site, *s->state_->registry,
      ProvisionHandlers::Settings{options.SecretsDir, options.TrevctlSocket},
      s->state_->services.DB, *s->state_->audit, [self] { self->refreshRegistry(); });
  return s;
}

AdminServer::AdminServer(std::unique_ptr<State> state)
    : state_(std::move(state)),
      registryReloads_(std::make_unique<base::Reloads>([this] { reloadRegistryNow(); })) {}

// After a Shutdown, server_ is already null and nothing is left to do here. Otherwise the server
// is stopped with no grace and waited for, and its status is dropped since a destructor cannot
// return it.
AdminServer::~AdminServer() {
  // Without Shutdown (a test that ends early): nothing may still serve from what goes below.
  if (server_) {
    server_->Shutdown(absl::ZeroDuration());
    server_->Wait().IgnoreError();
  }
}

// The router is built on the first call and reused; the middleware around it is made anew each
// time. There is no lock, so first calls must not race.
web::Handler AdminServer::Handler() {
  if (!router_) {
    router_ = std::make_unique<web::Router>("/admin");
    State& st = *state_;
    Handlers handlers{*st.pages,     *st.signIn, *st.passkeys, *st.userPages,
                      *st.provision, *st.infra,  *st.cron};
    RegisterRoutes(*router_, handlers,
                   RouteChecks{*st.sessions, *st.users, st.perms, *st.registry});
  }
  // The returned handler captures these raw pointers and so must not outlive this AdminServer.
  const web::Router* router = router_.get();
  const Site* site = state_->site.get();
  // Logging is outermost, error pages innermost. The security headers are set before the inner
  // handler runs, so an error page rendered by the site is sent with them too.
  return LoggingMiddleware(SecurityHeadersMiddleware(
      state_->options.TrustedProxies,
      ErrorPagesMiddleware([router](web::Request& r, web::Response& w) { router->ServeHTTP(r, w); },
                           [site](const web::Request& r, web::Response& w, const ErrorPage& page) {
                             site->RenderError(r, w, page);
                           })));
}

// Returns as soon as the server has started; the wait for its end is in Shutdown.
absl::Status AdminServer::Serve() {
  web::ServerOptions serverOptions;
  // Clamped before the cast: a setting of 0 or -5 becomes 1, whereas a negative int cast to size_t
  // would be a huge limit.
  serverOptions.MaxConnectionsPerAddress =
      static_cast<size_t>(std::max(1, state_->options.MaxConnectionsPerAddress));
  serverOptions.TrustedProxies = state_->options.TrustedProxies;
  server_ = std::make_unique<web::Server>(Handler(), serverOptions);
  if (absl::Status s = server_->Start("", state_->options.Port); !s.ok()) {
    return base::Wrap(s, "server error");
  }
  TLOG("[admin] trevik-admin started on :{}", port());
  return absl::OkStatus();
}

// With port 0 configured the answer is the port the running server reports, or 0 while there is no
// server, before Serve and after Shutdown.
int AdminServer::port() const {
  return state_->options.Port == 0 && server_ ? server_->port() : state_->options.Port;
}

void AdminServer::AddMetrics(metrics::Endpoint& endpoint) const {
  endpoint.Add(state_->logins);
  // Reads the limiter at the time of each call through a raw pointer, so the endpoint must not
  // call it once this AdminServer is gone.
  endpoint.Add(metrics::CounterFunc(
      "trevik_admin_rate_limit_refusals_total",
      "Sign-in and second-factor attempts refused by the rate limit.",
      [limiter = state_->limiter.get()] { return static_cast<double>(limiter->refusals()); }));
  endpoint.Add(
      metrics::CounterFunc("trevik_logs_reports_dropped_total",
                           "Reports to the logs service dropped because its queue was full.",
                           [] { return static_cast<double>(protocol::DroppedReports()); }));
}

absl::Status AdminServer::Shutdown() {
  TLOG("[admin] shutting down...");
  State& st = *state_;
  // No new connections; running handlers see their stop token and get a short grace before
  // what they use is closed.
  if (server_ && !server_->Shutdown(kShutdownGrace)) {
    // Handlers that overrun the grace are only logged; the shutdown goes on.
    TLOG("[admin] {} handlers still running after {}", server_->running(),
         absl::FormatDuration(kShutdownGrace));
  }
  // Reloads, sweeps and the audit logger stop before the SSH pool and the store are closed.
  registryReloads_->Stop();
  st.background.Stop(absl::Seconds(1));
  st.audit->Stop(absl::Seconds(1));
  st.ssh->CloseAll();
  st.store->Close().IgnoreError();
  // A console that was opened but never served ends here, with everything else already stopped.
  if (!server_) return absl::OkStatus();
  absl::Status s = server_->Wait();
  // Clearing server_ makes the destructor skip its own stop; the status was taken first for that
  // reason.
  server_.reset();
  if (!s.ok()) return base::Wrap(s, "server error");
  return absl::OkStatus();
}

// Rereads the registry alone, not the user file. A failure is logged and does not reach the
// provisioning handler that called.
void AdminServer::refreshRegistry() {
  registryReloads_->RunAhead([this] {
    if (absl::Status s = state_->registry->Load(); !s.ok()) {
      TLOG("[admin] reload registry error: {}", s.message());
    }
  });
}

// Only files the request; the work is done by reloadRegistryNow, the callback given to
// registryReloads_ in the constructor.
void AdminServer::ReloadRegistry() { registryReloads_->Request(); }

void AdminServer::reloadRegistryNow() {
  TLOG("[admin] reloading configuration");
  // The user file too, for an operator's hand edit: open sessions see the change at their next
  // request (each request reads its user afresh). It is read on its own: a broken app does not
  // keep a user change out, nor the other way round.
  if (absl::Status s = state_->users->ReloadUsers(); !s.ok()) {
    TLOG("[admin] users reload failed, keeping the users loaded: {}", s.message());
  } else {
    TLOG("[admin] loaded {} admin users", state_->users->UserCount());
  }
  if (absl::Status s = state_->registry->Reload(); !s.ok()) {
    TLOG("[admin] reload failed, keeping the previous configuration: {}", s.message());
    // Leaves before the line below, which would otherwise report the old apps as freshly loaded.
    // Users reloaded above stay in effect.
    return;
  }
  TLOG("[admin] loaded apps: [{}]", absl::StrJoin(state_->registry->Apps(), " "));
}

}  // namespace trevik::admin
