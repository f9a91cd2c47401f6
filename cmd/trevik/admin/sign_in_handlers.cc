// Sign-in and sign-out, and the second factor: the code check that completes a pending
// sign-in, enrolment and its removal, and the security page.
//
// Enrolment keeps nothing on the server between the setup page and its confirmation: the
// secret and the ten codes travel in the page and come back in the form, sealed with an HMAC
// under the session secret over the session id, the secret and the codes, so a confirmation
// can only store what this server showed to this session.
#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "absl/strings/str_split.h"
#include "absl/strings/strip.h"
#include "cmd/trevik/admin/feedback.h"
#include "cmd/trevik/admin/handlers.h"
#include "cmd/trevik/admin/middleware.h"
#include "internal/auth/backup_codes.h"
#include "internal/auth/password.h"
#include "internal/auth/totp.h"
#include "internal/auth/webauthn.h"
#include "internal/base/log.h"
#include "internal/users/credentials.h"

namespace trevik::admin {
namespace {

// A bcrypt hash (cost 10) of a password nobody has: an unknown user name costs the same
// comparison as a known one, so answer times do not tell which names exist.
constexpr std::string_view kDummyHash =
    "$2b$10$Yd3GWibcxrs7q8coiKFATOS1L.FNDkFjtAQ7I7w9G51TtLTzC/9HG";

// At most what ten codes joined by commas take; anything longer is refused before splitting.
constexpr size_t kMaxCodesField = auth::kBackupCodeCount * 10;

std::string trimmed(const std::string& s) { return std::string(absl::StripAsciiWhitespace(s)); }

// A user file that could not be written: the cause to the log, a fixed text to the browser.
void saveFailed(web::Response& w, const absl::Status& cause) {
  TLOG("[admin] save admin config error: {}", cause.message());
  web::Error(w, 500, "Erreur sauvegarde configuration");
}

// Whether `code` is a current code of the user's factor that was not accepted before. When it
// is, its time step is recorded in the user file, so that this code and every earlier one are
// refused from then on, in this process and after a restart. The check and the record are one
// step under the file's lock: of two requests bearing the same code, one gets in.
bool spendTOTPCode(users::UserFile& users, const std::string& username, const std::string& code) {
  bool accepted = false;
  users::UserFile::UpdateResult r = users.Update(username, [&](users::AdminUser& u) {
    const std::optional<int64_t> step = auth::MatchTOTPStep(code, u.TwoFASecret, absl::Now());
    if (!step || *step <= u.TwoFALastStep) return false;
    u.TwoFALastStep = *step;
    accepted = true;
    return true;
  });
  // The step stays recorded in memory: the code is refused for this process's lifetime.
  if (accepted && !r.Saved.ok()) TLOG("[admin] save admin config error: {}", r.Saved.message());
  return accepted;
}

}  // namespace

std::shared_ptr<metrics::Counters> SignInHandlers::NewLoginCounters() {
  return std::make_shared<metrics::Counters>(
      "trevik_admin_logins_total", "Password sign-in attempts, by outcome.",
      metrics::Label{"outcome",
                     {"success", "pending_2fa", "user_not_found", "wrong_password", "rate_limited",
                      "invalid_form", "error"}});
}

SignInHandlers::SignInHandlers(const Site& site, auth::SessionStore& sessions,
                               users::UserFile& users, RateLimiter& limiter,
                               users::AuditLogger& audit, metrics::Counters& logins)
    : site_(site),
      sessions_(sessions),
      users_(users),
      limiter_(limiter),
      audit_(audit),
      logins_(logins) {}

std::string SignInHandlers::retryHint(const web::Request& r) const {
  if (r.Query("error") != "Trop de tentatives") return "";
  const int64_t s =
      absl::ToInt64Seconds(absl::Ceil(limiter_.RetryAfter(site_.ClientIP(r)), absl::Seconds(1)));
  if (s <= 0) return "Vous pouvez réessayer maintenant.";
  return absl::StrCat("Réessayez dans ", s, s == 1 ? " seconde." : " secondes.");
}

void SignInHandlers::HandleLoginPage(web::Request& r, web::Response& w) {
  if (sessions_.GetSessionFromRequest(CookieHeader(r)).ok()) {
    Redirect(w, "/admin/");
    return;
  }
  PageData data = PageData::object();
  data["Title"] = "Connexion";
  // The login form's token is not checked (there is no session yet); the page carries one so
  // that every form of the console looks alike.
  auto token = auth::generateSecureToken(32);
  data["CSRFToken"] = token.ok() ? *token : "";
  data["Error"] = r.Query("error");
  data["RetryHint"] = retryHint(r);
  site_.Render(w, "login.html", std::move(data));
}

void SignInHandlers::HandleLogin(web::Request& r, web::Response& w) {
  const std::string ip = site_.ClientIP(r);
  const std::string userAgent = r.Header("User-Agent");
  if (!limiter_.Allow(ip)) {
    logins_.Inc(kLoginRateLimited);
    audit_.LogLogin(false, "", ip, userAgent, "rate_limited");
    Notify(w, "/admin/login", Tone::kError, "Trop de tentatives");
    return;
  }
  if (!r.ParseForm().ok()) {
    logins_.Inc(kLoginInvalidForm);
    Notify(w, "/admin/login", Tone::kError, "Formulaire invalide");
    return;
  }
  // From the body only: a password never travels in a URL.
  const std::string username = r.PostFormValue("username");
  const std::string password = r.PostFormValue("password");
  limiter_.Record(ip);

  std::optional<users::AdminUser> user = users_.GetUser(username);
  if (!user) {
    auth::VerifyPassword(kDummyHash, password);
    logins_.Inc(kLoginUnknownUser);
    audit_.LogLogin(false, username, ip, userAgent, "user_not_found");
    Notify(w, "/admin/login", Tone::kError, "Identifiants incorrects");
    return;
  }
  if (!auth::VerifyPassword(user->PasswordHash, password)) {
    logins_.Inc(kLoginWrongPassword);
    audit_.LogLogin(false, username, ip, userAgent, "wrong_password");
    Notify(w, "/admin/login", Tone::kError, "Identifiants incorrects");
    return;
  }

  // A user with a second factor the role requires gets a pending session, completed by the
  // factor's check; a role that requires one not set up yet: signed in, and invited to set it
  // up.
  const bool needsTwoFA = user->NeedsTwoFA(users_.twoFA());
  const bool pending = needsTwoFA && user->HasSecondFactor();
  auto session = pending ? sessions_.CreatePending(user->Username, user->Role, ip, userAgent)
                         : sessions_.Create(user->Username, user->Role, ip, userAgent);
  if (!session.ok()) {
    TLOG("[admin] failed to create {}session: {}", pending ? "pending " : "",
         session.status().message());
    logins_.Inc(kLoginError);
    Notify(w, "/admin/login", Tone::kError, "Erreur serveur");
    return;
  }
  w.AddHeader("Set-Cookie", sessions_.SetCookie(*session));
  logins_.Inc(pending ? kLoginPending2FA : kLoginSuccess);
  audit_.LogLogin(true, username, ip, userAgent, pending ? "pending_2fa" : "");
  Redirect(w, pending      ? "/admin/2fa/verify"
              : needsTwoFA ? "/admin/2fa/setup?required=true"
                           : "/admin/");
}

void SignInHandlers::HandleLogout(web::Request& r, web::Response& w, const SignedIn& who) {
  audit_.LogLogout(who.Session.Username, site_.ClientIP(r));
  sessions_.Delete(who.Session.ID);
  w.AddHeader("Set-Cookie", sessions_.ClearCookie());
  Redirect(w, "/admin/login");
}

// --- the code check of a pending sign-in ---

void SignInHandlers::HandleTwoFAPage(web::Request& r, web::Response& w) {
  auto session = sessions_.GetSessionFromRequest(CookieHeader(r));
  if (!session.ok()) {
    Redirect(w, "/admin/login");
    return;
  }
  if (!session->TwoFAPending) {
    Redirect(w, "/admin/");
    return;
  }
  PageData data = PageData::object();
  data["Title"] = "Vérification 2FA";
  data["CSRFToken"] = session->CSRFToken;
  data["Error"] = r.Query("error");
  data["RetryHint"] = retryHint(r);
  data["Username"] = session->Username;
  // The forms of the factors the user has: a user with only passkeys is offered no code.
  std::optional<users::AdminUser> user = users_.GetUser(session->Username);
  data["HasTOTP"] = user && user->TwoFAEnabled;
  data["HasBackupCodes"] = user && (user->TwoFAEnabled || !user->BackupCodes.empty());
  data["HasPasskeys"] = user && !user->Passkeys.empty();
  site_.Render(w, "2fa_verify.html", std::move(data));
}

// "Annuler et se reconnecter": the pending session ends here, so that the sign-in page shows
// its form instead of sending the user back to the code page until the session expires. The
// form carries the pending session's token, so no other site can end it. Not counted by the
// rate limiter: giving up is no attempt.
bool SignInHandlers::cancelPendingSignIn(web::Request& r, web::Response& w) {
  if (!r.ParseForm().ok() || r.PostFormValue("cancel") != "true") return false;
  auto session = sessions_.GetSessionFromRequest(CookieHeader(r));
  if (!session.ok() || !session->TwoFAPending ||
      !TokensEqual(r.PostFormValue("csrf_token"), session->CSRFToken)) {
    return false;
  }
  sessions_.Delete(session->ID);
  w.AddHeader("Set-Cookie", sessions_.ClearCookie());
  audit_.LogAction(session->Username, "2fa_cancelled", "", {{"ip", site_.ClientIP(r)}});
  Redirect(w, "/admin/login");
  return true;
}

std::optional<PendingSignIn> OpenSecondFactor(web::Request& r, web::Response& w, const Site& site,
                                              auth::SessionStore& sessions, users::UserFile& users,
                                              RateLimiter& limiter) {
  const std::string ip = site.ClientIP(r);
  if (!limiter.Allow(ip)) {
    Notify(w, "/admin/2fa/verify", Tone::kError, "Trop de tentatives");
    return std::nullopt;
  }
  auto session = sessions.GetSessionFromRequest(CookieHeader(r));
  if (!session.ok()) {
    Redirect(w, "/admin/login");
    return std::nullopt;
  }
  if (!session->TwoFAPending) {
    Redirect(w, "/admin/");
    return std::nullopt;
  }
  if (!r.ParseForm().ok()) {
    Notify(w, "/admin/2fa/verify", Tone::kError, "Formulaire invalide");
    return std::nullopt;
  }
  // The form field only: a header is not consulted.
  if (!TokensEqual(r.PostFormValue("csrf_token"), session->CSRFToken)) {
    Notify(w, "/admin/2fa/verify", Tone::kError, "Token CSRF invalide");
    return std::nullopt;
  }
  limiter.Record(ip);
  std::optional<users::AdminUser> user = users.GetUser(session->Username);
  if (!user) {
    Redirect(w, "/admin/login");
    return std::nullopt;
  }
  return PendingSignIn{std::move(*session), std::move(*user), ip};
}

void PassSecondFactor(web::Response& w, auth::SessionStore& sessions, users::AuditLogger& audit,
                      const PendingSignIn& signIn, const protocol::Json& details) {
  sessions.CompleteTwoFA(signIn.Session.ID);
  if (auto full = sessions.Get(signIn.Session.ID)) {
    w.AddHeader("Set-Cookie", sessions.SetCookie(*full));
  }
  audit.LogAction(signIn.Session.Username, "2fa_verified", "", details);
  Redirect(w, "/admin/");
}

void SignInHandlers::HandleTwoFAVerify(web::Request& r, web::Response& w) {
  if (cancelPendingSignIn(r, w)) return;
  std::optional<PendingSignIn> signIn = OpenSecondFactor(r, w, site_, sessions_, users_, limiter_);
  if (!signIn) return;
  const users::AdminUser& user = signIn->User;

  const std::string code = trimmed(r.PostFormValue("code"));
  const std::string backupCode = trimmed(r.PostFormValue("backup_code"));
  const bool useBackup = r.PostFormValue("use_backup") == "true";
  bool ok = false;
  if (useBackup && !backupCode.empty()) {
    users::SpendResult spent = users::SpendBackupCode(users_, user.Username, backupCode);
    if (spent.Used) {
      ok = true;
      TLOG("[admin] 2FA backup code used by {}, {} remaining", user.Username, spent.Remaining);
      if (!spent.Saved.ok()) TLOG("[admin] save admin config error: {}", spent.Saved.message());
    }
  } else if (!code.empty()) {
    ok = spendTOTPCode(users_, user.Username, code);
  }

  const protocol::Json details = {{"ip", signIn->IP}, {"use_backup", useBackup}};
  if (!ok) {
    audit_.LogAction(signIn->Session.Username, "2fa_failed", "", details);
    Notify(w, "/admin/2fa/verify", Tone::kError, "Code invalide");
    return;
  }
  PassSecondFactor(w, sessions_, audit_, *signIn, details);
}

// --- enrolment ---

void SignInHandlers::HandleTwoFASetupPage(web::Request& r, web::Response& w, const SignedIn& who) {
  const users::AdminUser* user = &who.User;
  const auth::Session* session = &who.Session;
  if (user->TwoFAEnabled) {
    Notify(w, "/admin/security", Tone::kInfo, "2FA déjà activé");
    return;
  }
  auto key = auth::GenerateTOTPSecret(users_.twoFA().IssuerName, user->Username);
  if (!key.ok()) {
    TLOG("[admin] generate TOTP secret error: {}", key.status().message());
    web::Error(w, 500, "Erreur génération secret");
    return;
  }
  auto qr = auth::GenerateQRCodeDataURL(*key);
  if (!qr.ok()) {
    TLOG("[admin] generate QR code error: {}", qr.status().message());
    web::Error(w, 500, "Erreur génération QR code");
    return;
  }
  auto codes = auth::GenerateBackupCodes(auth::kBackupCodeCount);
  if (!codes.ok()) {
    TLOG("[admin] generate backup codes error: {}", codes.status().message());
    web::Error(w, 500, "Erreur génération codes secours");
    return;
  }
  const std::string joined = absl::StrJoin(*codes, ",");
  PageData data = site_.Page(r, "Activer 2FA");
  data["QRCodeDataURL"] = *qr;
  data["TwoFASecret"] = key->Secret;
  data["BackupCodes"] = *codes;
  data["BackupCodesFormatted"] = auth::FormatBackupCodes(*codes);
  data["BackupCodesJoined"] = joined;
  data["EnrolSeal"] =
      auth::EnrolmentSeal(users_.session().Secret, session->ID, key->Secret, joined);
  data["Error"] = r.Query("error");
  // A role that requires the factor opens no other page until it is set up: the page says so,
  // and its way out signs out.
  data["TwoFARequired"] = user->TwoFAMandatory(users_.twoFA());
  // The page carries a second factor in clear: no cache may keep it.
  w.SetHeader("Cache-Control", "no-store");
  site_.Render(w, "2fa_setup.html", std::move(data));
}

void SignInHandlers::HandleTwoFASetupConfirm(web::Request& r, web::Response& w,
                                             const SignedIn& who) {
  const users::AdminUser* user = &who.User;
  const auth::Session* session = &who.Session;
  if (!r.ParseForm().ok()) {
    Notify(w, "/admin/2fa/setup", Tone::kError, "Formulaire invalide");
    return;
  }
  // Replacing an active factor takes the disable step, with its password, first.
  if (user->TwoFAEnabled) {
    Notify(w, "/admin/security", Tone::kInfo, "2FA déjà activé");
    return;
  }
  const std::string secret = r.PostFormValue("temp_secret");
  const std::string verifyCode = trimmed(r.PostFormValue("verify_code"));
  const std::string codesField = r.PostFormValue("backup_codes");

  // Only what this server generated for this session is stored: a well-formed secret, the ten
  // codes shown, and a seal over both. Anything else would let a form choose the factor (an
  // empty secret) or the cost (a hundred thousand codes to hash).
  std::vector<std::string> codes;
  if (codesField.size() <= kMaxCodesField) codes = absl::StrSplit(codesField, ',');
  const bool formed = auth::IsGeneratedTOTPSecret(secret) &&
                      codes.size() == auth::kBackupCodeCount &&
                      std::all_of(codes.begin(), codes.end(),
                                  [](const std::string& c) { return auth::IsBackupCodeForm(c); });
  if (!formed || !auth::CheckEnrolmentSeal(users_.session().Secret, session->ID, secret, codesField,
                                           r.PostFormValue("enrol_seal"))) {
    Notify(w, "/admin/2fa/setup", Tone::kError, "Formulaire invalide");
    return;
  }
  const std::optional<int64_t> step = auth::MatchTOTPStep(verifyCode, secret, absl::Now());
  if (!step) {
    Notify(w, "/admin/2fa/setup", Tone::kError, "Code invalide");
    return;
  }
  auto hashes = auth::HashBackupCodes(codes);
  if (!hashes.ok()) {
    TLOG("[admin] hash backup codes error: {}", hashes.status().message());
    web::Error(w, 500, "Erreur hash codes secours");
    return;
  }
  bool alreadyOn = false;
  users::UserFile::UpdateResult saved = users_.Update(user->Username, [&](users::AdminUser& u) {
    // Checked again under the lock: a confirmation from another tab may have come first.
    if (u.TwoFAEnabled) {
      alreadyOn = true;
      return false;
    }
    u.TwoFAEnabled = true;
    u.TwoFASecret = secret;
    u.BackupCodes = *hashes;
    // The confirming code is spent: it cannot open the next sign-in.
    u.TwoFALastStep = *step;
    return true;
  });
  if (!saved.Found) {
    Redirect(w, "/admin/login");
    return;
  }
  if (alreadyOn) {
    Notify(w, "/admin/security", Tone::kInfo, "2FA déjà activé");
    return;
  }
  if (!saved.Saved.ok()) {
    saveFailed(w, saved.Saved);
    return;
  }
  audit_.LogAction(user->Username, "2fa_enabled", "", protocol::Json{{"ip", site_.ClientIP(r)}});
  Notify(w, "/admin/", Tone::kSuccess, "2FA activé avec succès");
}

void SignInHandlers::HandleTwoFADisable(web::Request& r, web::Response& w, const SignedIn& who) {
  const users::AdminUser* user = &who.User;
  if (!ParsedForm(r, w)) return;
  if (user->TwoFAMandatory(users_.twoFA())) {
    web::Error(w, 403, "2FA obligatoire pour votre rôle");
    return;
  }
  // A password check like the login's, so it shares the login's limit: a stolen session must
  // not become a way to guess the password.
  const std::string ip = site_.ClientIP(r);
  if (!limiter_.Allow(ip)) {
    Notify(w, "/admin/security", Tone::kError, "Trop de tentatives");
    return;
  }
  limiter_.Record(ip);
  if (!users::VerifyUserPassword(user, r.PostFormValue("password"))) {
    Notify(w, "/admin/security", Tone::kError, "Mot de passe incorrect");
    return;
  }
  users::UserFile::UpdateResult saved = users_.Update(user->Username, ClearSecondFactor);
  if (!saved.Found) {
    Redirect(w, "/admin/login");
    return;
  }
  if (!saved.Saved.ok()) {
    saveFailed(w, saved.Saved);
    return;
  }
  audit_.LogAction(user->Username, "2fa_disabled", "", protocol::Json{{"ip", ip}});
  Notify(w, "/admin/", Tone::kSuccess, "2FA désactivé");
}

// --- pages ---

void SignInHandlers::HandleSecurityPage(web::Request& r, web::Response& w, const SignedIn& who) {
  const users::AdminUser* user = &who.User;
  PageData data = site_.Page(r, "Sécurité");
  data["TwoFAEnabled"] = user->TwoFAEnabled;
  data["TwoFARequired"] = user->TwoFAMandatory(users_.twoFA());
  data["BackupCount"] = user->BackupCodes.size();
  PageData keys = PageData::array();
  for (const auth::Passkey& k : user->Passkeys) {
    keys.push_back(PageData{
        {"Name", k.Name},
        {"CredentialID", auth::Base64URL(k.CredentialID)},
        {"CreatedAt", absl::FormatTime("%d/%m/%Y %H:%M", k.CreatedAt, absl::LocalTimeZone())},
        {"LastUsedAt",
         k.LastUsedAt ? absl::FormatTime("%d/%m/%Y %H:%M", *k.LastUsedAt, absl::LocalTimeZone())
                      : std::string()}});
  }
  data["HasPasskeys"] = !user->Passkeys.empty();
  data["Passkeys"] = std::move(keys);
  data["Error"] = r.Query("error");
  data["Info"] = r.Query("info");
  site_.Render(w, "security.html", std::move(data));
}

}  // namespace trevik::admin
