// The console's HTTP handlers, grouped by area; each group takes the shared state it works on
// and nothing else, so that it can be built and driven without the program (see routes.h for
// who reaches which handler):
//   PageHandlers       the dashboard, its panels, the apps pages         (page_handlers.cc)
//   SignInHandlers     sign-in and out, the second factor: its check, enrolment, removal and
//                      the security page                                 (sign_in_handlers.cc)
//   PasskeyHandlers    passkeys: enrolment and removal on the security page, the sign-in
//                      with a key on the second-factor page              (passkey_handlers.cc)
//   UserHandlers       the super admins' users page and its reset        (user_handlers.cc)
//   ProvisionHandlers  app creation and the database scan                (provision_handlers.cc)
//   InfraHandlers      the Infra section: servers, containers, sites     (infra_handlers.cc)
//   CronHandlers       an app's cron jobs, their runs and the trigger    (cron_handlers.cc)
//   HandleStatic       the embedded browser libraries                    (static_files.cc)
//
// What a handler may rely on: its route's middleware has checked the session, the second
// factor, the CSRF token and the access the route table names. Handlers of routes behind a
// session receive the caller (SignedIn). Pages answer through Site::Render; refusals through
// web::Error (which a browser navigation sees as a page); actions end with a 303 (Redirect,
// or Notify for a message to the next page). The request's stop_token() is requested at
// shutdown: pass it into long calls.
//
// Every group may be used from any number of threads: what it holds guards itself or is only
// read after start-up. Each group's references must outlive it.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "absl/time/time.h"
#include "cmd/trevik/admin/rate_limiter.h"
#include "cmd/trevik/admin/services.h"
#include "cmd/trevik/admin/site.h"
#include "internal/auth/session.h"
#include "internal/auth/webauthn.h"
#include "internal/config/config.h"
#include "internal/infra/actions.h"
#include "internal/infra/ssh.h"
#include "internal/infra/store.h"
#include "internal/metrics/metrics.h"
#include "internal/provision/app_locks.h"
#include "internal/users/audit.h"
#include "internal/users/config.h"
#include "internal/users/permissions.h"
#include "internal/web/http.h"

namespace trevik::admin {

class PageHandlers {
 public:
  PageHandlers(const Site& site, const config::Registry& registry,
               const users::PermissionChecker& perms, const ServicePool& services);

  void HandleDashboard(web::Request& r, web::Response& w, const SignedIn& who);
  void HandleAppsPage(web::Request& r, web::Response& w, const SignedIn& who);
  void HandleAppDetailPage(web::Request& r, web::Response& w, const SignedIn& who);
  void HandleAPIApps(web::Request& r, web::Response& w, const SignedIn& who);
  void HandleAPIServicesHealth(web::Request& r, web::Response& w, const SignedIn& who);
  void HandleAPICronJobs(web::Request& r, web::Response& w, const SignedIn& who);

 private:
  const Site& site_;
  const config::Registry& registry_;
  const users::PermissionChecker& perms_;
  const ServicePool& services_;
};

class SignInHandlers {
 public:
  // Sign-in attempts by outcome (HandleLogin), in the order of the label values of
  // NewLoginCounters; served at /metrics when asked for.
  enum LoginOutcome {
    kLoginSuccess,
    kLoginPending2FA,
    kLoginUnknownUser,
    kLoginWrongPassword,
    kLoginRateLimited,
    kLoginInvalidForm,
    kLoginError,
  };
  static std::shared_ptr<metrics::Counters> NewLoginCounters();

  SignInHandlers(const Site& site, auth::SessionStore& sessions, users::UserFile& users,
                 RateLimiter& limiter, users::AuditLogger& audit, metrics::Counters& logins);

  void HandleLoginPage(web::Request& r, web::Response& w);
  void HandleLogin(web::Request& r, web::Response& w);
  void HandleLogout(web::Request& r, web::Response& w, const SignedIn& who);
  void HandleTwoFAPage(web::Request& r, web::Response& w);
  void HandleTwoFAVerify(web::Request& r, web::Response& w);
  void HandleTwoFASetupPage(web::Request& r, web::Response& w, const SignedIn& who);
  void HandleTwoFASetupConfirm(web::Request& r, web::Response& w, const SignedIn& who);
  void HandleTwoFADisable(web::Request& r, web::Response& w, const SignedIn& who);
  void HandleSecurityPage(web::Request& r, web::Response& w, const SignedIn& who);

 private:
  // Under a "Trop de tentatives" error: how long this address waits before its next attempt.
  std::string retryHint(const web::Request& r) const;
  // A code form sent with cancel=true: ends the pending session, answers 303 to the sign-in
  // page, true. Anything else is left to the code check (false, nothing answered).
  bool cancelPendingSignIn(web::Request& r, web::Response& w);

  const Site& site_;
  auth::SessionStore& sessions_;
  users::UserFile& users_;
  RateLimiter& limiter_;
  users::AuditLogger& audit_;
  metrics::Counters& logins_;
};

class PasskeyHandlers {
 public:
  // `webAuthn` is the relying party browsers see; `challenges` hands out the ceremonies'
  // challenges, one per session and ceremony.
  PasskeyHandlers(const Site& site, auth::SessionStore& sessions, users::UserFile& users,
                  RateLimiter& limiter, users::AuditLogger& audit, auth::WebAuthnConfig webAuthn,
                  auth::ChallengeStore& challenges);

  void HandleOptions(web::Request& r, web::Response& w, const SignedIn& who);
  void HandleAdd(web::Request& r, web::Response& w, const SignedIn& who);
  void HandleRemove(web::Request& r, web::Response& w, const SignedIn& who);
  void HandleSignInOptions(web::Request& r, web::Response& w);
  void HandleSignIn(web::Request& r, web::Response& w);

 private:
  const Site& site_;
  auth::SessionStore& sessions_;
  users::UserFile& users_;
  RateLimiter& limiter_;
  users::AuditLogger& audit_;
  const auth::WebAuthnConfig webAuthn_;
  auth::ChallengeStore& challenges_;
};

class UserHandlers {
 public:
  UserHandlers(const Site& site, users::UserFile& users, const config::Registry& registry,
               users::AuditLogger& audit);

  void HandleUsersPage(web::Request& r, web::Response& w, const SignedIn& who);
  void HandleReset2FA(web::Request& r, web::Response& w, const SignedIn& who);
  // A new user with a one-time password, shown once, to be changed at the first sign-in.
  void HandleUserCreate(web::Request& r, web::Response& w, const SignedIn& who);
  void HandleUserEditPage(web::Request& r, web::Response& w, const SignedIn& who);
  // Role, email, apps and the second factor's requirement of a user.
  void HandleUserUpdate(web::Request& r, web::Response& w, const SignedIn& who);
  // A new one-time password, shown once.
  void HandleUserResetPassword(web::Request& r, web::Response& w, const SignedIn& who);
  // Never the last super admin, never oneself.
  void HandleUserDelete(web::Request& r, web::Response& w, const SignedIn& who);
  // "Changer le mot de passe", for any user (the only page of one holding a one-time password).
  void HandlePasswordPage(web::Request& r, web::Response& w, const SignedIn& who);
  void HandlePasswordChange(web::Request& r, web::Response& w, const SignedIn& who);

 private:
  // The users page again with a refusal beside the creation form and the values typed.
  void usersPage(web::Request& r, web::Response& w, PageData form, int status);
  void editPage(web::Request& r, web::Response& w, const users::AdminUser& u, PageData form,
                int status);
  // The page that shows a one-time password, once.
  void showOneTimePassword(web::Request& r, web::Response& w, const std::string& username,
                           const std::string& password, bool created);

  const Site& site_;
  users::UserFile& users_;
  const config::Registry& registry_;
  users::AuditLogger& audit_;
};

// What an app's page says about provisioning, added to its App values: CanScan (super
// admins), ScanReplaces (the files and routes a scan would overwrite) and, once after the
// app's creation, Created with the files written (CreatedFiles).
void AddProvisionNotes(const web::Request& r, web::Response& w, const config::AppConfig& app,
                       const std::string& configRoot, bool superAdmin, PageData& page);

class ProvisionHandlers {
 public:
  struct Settings {
    std::string SecretsDir;     // where new apps' secret files go
    std::string TrevctlSocket;  // the gateway's control socket
  };
  // `reloadRegistry` reads the registry again after a handler has written an app's files.
  ProvisionHandlers(const Site& site, config::Registry& registry, Settings settings,
                    std::shared_ptr<protocol::Pool> db, users::AuditLogger& audit,
                    std::function<void()> reloadRegistry);

  void HandleAppNewPage(web::Request& r, web::Response& w, const SignedIn& who);
  void HandleAppCreate(web::Request& r, web::Response& w, const SignedIn& who);
  void HandleAppScanDB(web::Request& r, web::Response& w, const SignedIn& who);

 private:
  const Site& site_;
  config::Registry& registry_;
  const Settings settings_;
  const std::shared_ptr<protocol::Pool> db_;
  users::AuditLogger& audit_;
  const std::function<void()> reloadRegistry_;
  // Scans of one app take turns.
  provision::AppLocks scanLocks_;
};

class InfraHandlers {
 public:
  InfraHandlers(const Site& site, infra::Store& store, infra::SSHPool& ssh,
                users::AuditLogger& audit);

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
  void serverForm(web::Request& r, web::Response& w, const infra::Server& s, PageData errors,
                  int status);
  void refuseServerForm(web::Request& r, web::Response& w, const infra::Server& s,
                        const char* field, const std::string& text);
  void answerAction(const SignedIn& who, web::Response& w, const infra::ActionOutcome& o);

  const Site& site_;
  infra::Store& store_;
  infra::SSHPool& ssh_;
  users::AuditLogger& audit_;
};

class CronHandlers {
 public:
  CronHandlers(const Site& site, const ServicePool& services, users::AuditLogger& audit);

  // A job's page: schedule in words, next run, last runs (paged with ?page=N).
  void HandleCronJobPage(web::Request& r, web::Response& w, const SignedIn& who);
  // "Exécuter maintenant": the trigger action, audited; back to the page, which follows the run.
  void HandleCronJobTrigger(web::Request& r, web::Response& w, const SignedIn& who);
  // The job's last runs as a fragment; with follow=1&since=<start of the newest record before
  // the trigger>, answered 286 (htmx ends the polling) with the outcome once a newer one shows.
  void HandleAPICronRuns(web::Request& r, web::Response& w, const SignedIn& who);
  // The jobs of one app, linked to their pages (a panel of the app's page).
  void HandleAPIAppCronJobs(web::Request& r, web::Response& w, const SignedIn& who);

 private:
  // The job's summary from the service's list; none with `error` empty when the job does not
  // exist, none with `error` set when the service could not be asked.
  std::optional<protocol::Json> findJob(web::Request& r, const std::string& appID,
                                        const std::string& job, std::string& error) const;

  const Site& site_;
  const ServicePool& services_;
  users::AuditLogger& audit_;
};

// /admin/static/ and below: the embedded files.
void HandleStatic(web::Request& r, web::Response& w);

// Shared by the groups (page_handlers.cc): another service's answers as page text.
// A value as text: strings as they are, anything else in its JSON form, absent values empty.
std::string AnswerText(const protocol::Json& obj, const char* key);
// An instant of such an answer (RFC 3339, any offset), when the text reads as one.
std::optional<absl::Time> AnswerTime(const std::string& rfc3339);
// An instant as the console shows it: local time, to the second ("2027-01-03 09:00:00").
std::string LocalTime(absl::Time t);

// Shared by the second factor's two ways in, a code (SignInHandlers) and a key
// (PasskeyHandlers) (sign_in_handlers.cc). The checks before a factor is judged: the address's
// attempt limit ("Trop de tentatives"), a session still pending (else 303 to the sign-in page,
// or to the dashboard for a complete one), a readable form carrying the session's token in its
// own csrf_token field (a pending session has no CSRF middleware), and the user; the attempt
// is counted once the token passed. Answers and is nullopt when the attempt goes no further.
struct PendingSignIn {
  auth::Session Session;
  users::AdminUser User;
  std::string IP;
};
std::optional<PendingSignIn> OpenSecondFactor(web::Request& r, web::Response& w, const Site& site,
                                              auth::SessionStore& sessions, users::UserFile& users,
                                              RateLimiter& limiter);
// The factor passed: the session becomes a full one (its cookie sent again), "2fa_verified" is
// audited with `details`, and the answer is a 303 to the dashboard.
void PassSecondFactor(web::Response& w, auth::SessionStore& sessions, users::AuditLogger& audit,
                      const PendingSignIn& signIn, const protocol::Json& details);

// Shared by the groups (user_handlers.cc).
// Parses a posted form; answers 400 "Bad Request" and is false when it cannot be read.
bool ParsedForm(web::Request& r, web::Response& w);
// Turns a user's second factor off: no secret, no backup codes and no passkeys are kept. An
// update function of users::UserFile::Update (always true: the record changed).
bool ClearSecondFactor(users::AdminUser& u);

// Every group, as the route table reaches them.
struct Handlers {
  PageHandlers& Pages;
  SignInHandlers& SignIn;
  PasskeyHandlers& Passkeys;
  UserHandlers& Users;
  ProvisionHandlers& Provision;
  InfraHandlers& Infra;
  CronHandlers& Cron;
};

}  // namespace trevik::admin
