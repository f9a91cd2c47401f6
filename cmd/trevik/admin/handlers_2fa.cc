// The second factor: the code check that completes a pending sign-in, enrolment and its
// removal, the security page, and the super admins' users page with its reset.
//
// Enrolment keeps nothing on the server between the setup page and its confirmation: the
// secret and the ten codes travel in the page and come back in the form, sealed with an HMAC
// under the session secret over the session id, the secret and the codes, so a confirmation
// can only store what this server showed to this session.
#include "absl/strings/str_join.h"
#include "absl/strings/str_split.h"
#include "absl/strings/strip.h"
#include "cmd/trevik/admin/middleware.h"
#include "cmd/trevik/admin/server.h"
#include "internal/admin/credentials.h"
#include "internal/auth/backup_codes.h"
#include "internal/auth/totp.h"
#include "internal/base/log.h"

namespace trevik::admin {
namespace {

// At most what ten codes joined by commas take; anything longer is refused before splitting.
constexpr size_t kMaxCodesField = auth::kBackupCodeCount * 10;

std::string trimmed(const std::string& s) { return std::string(absl::StripAsciiWhitespace(s)); }

// Parses a posted form; false once refused. Its token was checked by the route (routes.h).
bool parsedForm(web::Request& r, web::Response& w) {
  if (!r.ParseForm().ok()) {
    web::Error(w, 400, "Bad Request");
    return false;
  }
  return true;
}

// A user file that could not be written: the cause to the log, a fixed text to the browser.
void saveFailed(web::Response& w, const absl::Status& cause) {
  TLOG("[admin] save admin config error: {}", cause.message());
  web::Error(w, 500, "Erreur sauvegarde configuration");
}

// Turns the second factor off: no secret and no backup codes are kept.
bool clearSecondFactor(AdminUser& u) {
  u.TwoFAEnabled = false;
  u.TwoFASecret.clear();
  u.BackupCodes.clear();
  u.TwoFALastStep = 0;
  return true;
}

// Whether `code` is a current code of the user's factor that was not accepted before. When it
// is, its time step is recorded in the user file, so that this code and every earlier one are
// refused from then on, in this process and after a restart. The check and the record are one
// step under the file's lock: of two requests bearing the same code, one gets in.
bool spendTOTPCode(UserFile& users, const std::string& username, const std::string& code) {
  bool accepted = false;
  UserFile::UpdateResult r = users.Update(username, [&](AdminUser& u) {
    const std::optional<int64_t> step = auth::MatchTOTPStep(code, u.TwoFASecret, absl::Now());
    if (!step || *step <= u.TwoFALastStep) return false;
    u.TwoFALastStep = *step;
    accepted = true;
    return true;
  });
  // The step stays recorded in memory: the code is refused for this process's lifetime.
  if (accepted && !r.saved.ok()) TLOG("[admin] save admin config error: {}", r.saved.message());
  return accepted;
}

}  // namespace

// --- the code check of a pending sign-in ---

void AdminServer::HandleTwoFAPage(web::Request& r, web::Response& w) {
  auto session = sessions->GetSessionFromRequest(cookieHeader(r));
  if (!session.ok()) {
    web::Redirect(w, "/admin/login");
    return;
  }
  if (!session->TwoFAPending) {
    web::Redirect(w, "/admin/");
    return;
  }
  PageData data = PageData::object();
  data["Title"] = "Vérification 2FA";
  data["CSRFToken"] = session->CSRFToken;
  data["Error"] = r.Query("error");
  data["Username"] = session->Username;
  render(w, "2fa_verify.html", std::move(data));
}

void AdminServer::HandleTwoFAVerify(web::Request& r, web::Response& w) {
  const std::string ip = getClientIP(r);
  if (!rateLimiter->Allow(ip)) {
    web::Redirect(w, "/admin/2fa/verify?error=Trop+de+tentatives");
    return;
  }
  auto session = sessions->GetSessionFromRequest(cookieHeader(r));
  if (!session.ok()) {
    web::Redirect(w, "/admin/login");
    return;
  }
  if (!session->TwoFAPending) {
    web::Redirect(w, "/admin/");
    return;
  }
  if (!r.ParseForm().ok()) {
    web::Redirect(w, "/admin/2fa/verify?error=Formulaire+invalide");
    return;
  }
  // The form field only: a pending session has no CSRF middleware, and a header is not
  // consulted.
  if (!TokensEqual(r.PostFormValue("csrf_token"), session->CSRFToken)) {
    web::Redirect(w, "/admin/2fa/verify?error=Token+CSRF+invalide");
    return;
  }
  rateLimiter->Record(ip);
  std::optional<AdminUser> user = adminCfg->GetUser(session->Username);
  if (!user) {
    web::Redirect(w, "/admin/login");
    return;
  }

  const std::string code = trimmed(r.PostFormValue("code"));
  const std::string backupCode = trimmed(r.PostFormValue("backup_code"));
  const bool useBackup = r.PostFormValue("use_backup") == "true";
  bool ok = false;
  if (useBackup && !backupCode.empty()) {
    admin::SpendResult spent = admin::SpendBackupCode(*adminCfg, user->Username, backupCode);
    if (spent.used) {
      ok = true;
      TLOG("[admin] 2FA backup code used by {}, {} remaining", user->Username, spent.remaining);
      if (!spent.saved.ok()) TLOG("[admin] save admin config error: {}", spent.saved.message());
    }
  } else if (!code.empty()) {
    ok = spendTOTPCode(*adminCfg, user->Username, code);
  }

  const protocol::Json details = {{"ip", ip}, {"use_backup", useBackup}};
  if (!ok) {
    audit->LogAction(session->Username, "2fa_failed", "", details);
    web::Redirect(w, "/admin/2fa/verify?error=Code+invalide");
    return;
  }
  sessions->CompleteTwoFA(session->ID);
  if (auto full = sessions->Get(session->ID)) {
    w.AddHeader("Set-Cookie", sessions->SetCookie(*full));
  }
  audit->LogAction(session->Username, "2fa_verified", "", details);
  web::Redirect(w, "/admin/");
}

// --- enrolment ---

void AdminServer::HandleTwoFASetupPage(web::Request& r, web::Response& w, const SignedIn& who) {
  const AdminUser* user = &who.User;
  const auth::Session* session = &who.Session;
  if (user->TwoFAEnabled) {
    web::Redirect(w, "/admin/security?info=2FA+déjà+activé");
    return;
  }
  auto key = auth::GenerateTOTPSecret(adminCfg->twoFA().IssuerName, user->Username);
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
  PageData data = pageData(r, "Activer 2FA");
  data["QRCodeDataURL"] = *qr;
  data["TwoFASecret"] = key->Secret;
  data["BackupCodes"] = *codes;
  data["BackupCodesFormatted"] = auth::FormatBackupCodes(*codes);
  data["BackupCodesJoined"] = joined;
  data["EnrolSeal"] =
      auth::EnrolmentSeal(adminCfg->session().Secret, session->ID, key->Secret, joined);
  data["Error"] = r.Query("error");
  // A role that requires the factor opens no other page until it is set up: the page says so,
  // and its way out signs out.
  data["TwoFARequired"] = user->TwoFAMandatory(adminCfg->twoFA());
  // The page carries a second factor in clear: no cache may keep it.
  w.SetHeader("Cache-Control", "no-store");
  render(w, "2fa_setup.html", std::move(data));
}

void AdminServer::HandleTwoFASetupConfirm(web::Request& r, web::Response& w, const SignedIn& who) {
  const AdminUser* user = &who.User;
  const auth::Session* session = &who.Session;
  if (!r.ParseForm().ok()) {
    web::Redirect(w, "/admin/2fa/setup?error=Formulaire+invalide");
    return;
  }
  // Replacing an active factor takes the disable step, with its password, first.
  if (user->TwoFAEnabled) {
    web::Redirect(w, "/admin/security?info=2FA+déjà+activé");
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
  if (!formed || !auth::CheckEnrolmentSeal(adminCfg->session().Secret, session->ID, secret,
                                           codesField, r.PostFormValue("enrol_seal"))) {
    web::Redirect(w, "/admin/2fa/setup?error=Formulaire+invalide");
    return;
  }
  const std::optional<int64_t> step = auth::MatchTOTPStep(verifyCode, secret, absl::Now());
  if (!step) {
    web::Redirect(w, "/admin/2fa/setup?error=Code+invalide");
    return;
  }
  auto hashes = auth::HashBackupCodes(codes);
  if (!hashes.ok()) {
    TLOG("[admin] hash backup codes error: {}", hashes.status().message());
    web::Error(w, 500, "Erreur hash codes secours");
    return;
  }
  bool alreadyOn = false;
  UserFile::UpdateResult saved = adminCfg->Update(user->Username, [&](AdminUser& u) {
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
  if (!saved.found) {
    web::Redirect(w, "/admin/login");
    return;
  }
  if (alreadyOn) {
    web::Redirect(w, "/admin/security?info=2FA+déjà+activé");
    return;
  }
  if (!saved.saved.ok()) {
    saveFailed(w, saved.saved);
    return;
  }
  audit->LogAction(user->Username, "2fa_enabled", "", protocol::Json{{"ip", getClientIP(r)}});
  web::Redirect(w, "/admin/?flash=success&msg=2FA+activé+avec+succès");
}

void AdminServer::HandleTwoFADisable(web::Request& r, web::Response& w, const SignedIn& who) {
  const AdminUser* user = &who.User;
  if (!parsedForm(r, w)) return;
  if (user->TwoFAMandatory(adminCfg->twoFA())) {
    web::Error(w, 403, "2FA obligatoire pour votre rôle");
    return;
  }
  // A password check like the login's, so it shares the login's limit: a stolen session must
  // not become a way to guess the password.
  const std::string ip = getClientIP(r);
  if (!rateLimiter->Allow(ip)) {
    web::Redirect(w, "/admin/security?error=Trop+de+tentatives");
    return;
  }
  rateLimiter->Record(ip);
  if (!admin::VerifyUserPassword(user, r.PostFormValue("password"))) {
    web::Redirect(w, "/admin/security?error=Mot+de+passe+incorrect");
    return;
  }
  UserFile::UpdateResult saved = adminCfg->Update(user->Username, clearSecondFactor);
  if (!saved.found) {
    web::Redirect(w, "/admin/login");
    return;
  }
  if (!saved.saved.ok()) {
    saveFailed(w, saved.saved);
    return;
  }
  audit->LogAction(user->Username, "2fa_disabled", "", protocol::Json{{"ip", ip}});
  web::Redirect(w, "/admin/?flash=success&msg=2FA+désactivé");
}

// --- pages ---

void AdminServer::HandleSecurityPage(web::Request& r, web::Response& w, const SignedIn& who) {
  const AdminUser* user = &who.User;
  PageData data = pageData(r, "Sécurité");
  data["TwoFAEnabled"] = user->TwoFAEnabled;
  data["TwoFARequired"] = user->TwoFAMandatory(adminCfg->twoFA());
  data["BackupCount"] = user->BackupCodes.size();
  data["Error"] = r.Query("error");
  data["Info"] = r.Query("info");
  render(w, "security.html", std::move(data));
}

void AdminServer::HandleUsersPage(web::Request& r, web::Response& w, const SignedIn&) {
  PageData rows = PageData::array();
  for (const AdminUser& u : adminCfg->Users()) {
    rows.push_back(PageData{{"Username", u.Username},
                            {"Email", u.Email},
                            {"Role", u.Role},
                            {"IsSuperAdminRole", u.IsSuperAdmin()},
                            {"TwoFAEnabled", u.TwoFAEnabled},
                            {"BackupCount", u.BackupCodes.size()}});
  }
  PageData data = pageData(r, "Utilisateurs");
  data["IsSuperAdmin"] = true;
  data["Users"] = std::move(rows);
  data["Flash"] = r.Query("flash");
  // Shown by the layout's flash box, green for success and red for error.
  addFlash(r, data);
  render(w, "users.html", std::move(data));
}

void AdminServer::HandleReset2FA(web::Request& r, web::Response& w, const SignedIn& who) {
  const AdminUser* user = &who.User;
  if (!parsedForm(r, w)) return;
  const std::string target = r.PostFormValue("username");
  if (target.empty()) {
    web::Redirect(w, "/admin/users?flash=error&msg=Username+manquant");
    return;
  }
  UserFile::UpdateResult saved = adminCfg->Update(target, clearSecondFactor);
  if (!saved.found) {
    web::Redirect(w, "/admin/users?flash=error&msg=Utilisateur+non+trouvé");
    return;
  }
  if (!saved.saved.ok()) {
    TLOG("[admin] save admin config error: {}", saved.saved.message());
    web::Redirect(w, "/admin/users?flash=error&msg=Erreur+sauvegarde");
    return;
  }
  audit->LogAction(user->Username, "2fa_reset", target,
                   protocol::Json{{"ip", getClientIP(r)}, {"target_user", target}});
  TLOG("[admin] 2FA reset for user {} by {}", target, user->Username);
  redirectFlash(w, "/admin/users", "success", "2FA réinitialisé pour " + target);
}

}  // namespace trevik::admin
