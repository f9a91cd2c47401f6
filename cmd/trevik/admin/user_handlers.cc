// The super admins' users page, and the reset of another user's second factor.
#include "cmd/trevik/admin/feedback.h"
#include "cmd/trevik/admin/handlers.h"
#include "internal/base/log.h"

namespace trevik::admin {

// Parses a posted form; false once refused. Its token was checked by the route (routes.h).
bool ParsedForm(web::Request& r, web::Response& w) {
  if (!r.ParseForm().ok()) {
    web::Error(w, 400, "Bad Request");
    return false;
  }
  return true;
}

// Turns the second factor off: no secret and no backup codes are kept.
bool ClearSecondFactor(users::AdminUser& u) {
  u.TwoFAEnabled = false;
  u.TwoFASecret.clear();
  u.BackupCodes.clear();
  u.TwoFALastStep = 0;
  return true;
}

UserHandlers::UserHandlers(const Site& site, users::UserFile& users, users::AuditLogger& audit)
    : site_(site), users_(users), audit_(audit) {}

void UserHandlers::HandleUsersPage(web::Request& r, web::Response& w, const SignedIn&) {
  PageData rows = PageData::array();
  for (const users::AdminUser& u : users_.Users()) {
    rows.push_back(PageData{{"Username", u.Username},
                            {"Email", u.Email},
                            {"Role", u.Role},
                            {"IsSuperAdminRole", u.IsSuperAdmin()},
                            {"TwoFAEnabled", u.TwoFAEnabled},
                            {"BackupCount", u.BackupCodes.size()}});
  }
  PageData data = site_.Page(r, "Utilisateurs");
  data["IsSuperAdmin"] = true;
  data["Users"] = std::move(rows);
  data["Flash"] = r.Query("flash");
  // Shown by the layout's flash box, green for success and red for error.
  AddNotice(r, data);
  site_.Render(w, "users.html", std::move(data));
}

void UserHandlers::HandleReset2FA(web::Request& r, web::Response& w, const SignedIn& who) {
  const users::AdminUser* user = &who.User;
  if (!ParsedForm(r, w)) return;
  const std::string target = r.PostFormValue("username");
  if (target.empty()) {
    Notify(w, "/admin/users", Tone::kError, "Username manquant");
    return;
  }
  users::UserFile::UpdateResult saved = users_.Update(target, ClearSecondFactor);
  if (!saved.found) {
    Notify(w, "/admin/users", Tone::kError, "Utilisateur non trouvé");
    return;
  }
  if (!saved.saved.ok()) {
    TLOG("[admin] save admin config error: {}", saved.saved.message());
    Notify(w, "/admin/users", Tone::kError, "Erreur sauvegarde");
    return;
  }
  audit_.LogAction(user->Username, "2fa_reset", target,
                   protocol::Json{{"ip", site_.ClientIP(r)}, {"target_user", target}});
  TLOG("[admin] 2FA reset for user {} by {}", target, user->Username);
  Notify(w, "/admin/users", Tone::kSuccess, "2FA réinitialisé pour " + target);
}

}  // namespace trevik::admin
