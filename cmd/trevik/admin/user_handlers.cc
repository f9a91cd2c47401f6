// The super admins' users page: the reset of another user's second factor, and the
// administration of the users themselves (creation with a one-time password, role, email,
// apps, the second factor's requirement, a new one-time password, removal). And the password
// change that every user reaches from the security page, the only page of a user who holds a
// one-time password.
#include <algorithm>
#include <set>

#include "absl/strings/ascii.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "cmd/trevik/admin/feedback.h"
#include "cmd/trevik/admin/handlers.h"
#include "internal/auth/password.h"
#include "internal/auth/session.h"
#include "internal/base/log.h"
#include "internal/users/credentials.h"

namespace trevik::admin {

// Parses a posted form; false once refused. Its token was checked by the route (routes.h).
bool ParsedForm(web::Request& r, web::Response& w) {
  // On false the 400 is already written, so the caller must return without answering again.
  if (!r.ParseForm().ok()) {
    web::Error(w, 400, "Bad Request");
    return false;
  }
  return true;
}

// Turns the second factor off: no secret, no backup codes and no passkeys are kept.
bool ClearSecondFactor(users::AdminUser& u) {
  // Passkeys go along with the secret and the codes, since any one of them left behind would still
  // be a second factor. TwoFARequired is not touched: a requirement set by an admin outlives the
  // reset.
  u.Passkeys.clear();
  u.TwoFAEnabled = false;
  u.TwoFASecret.clear();
  u.BackupCodes.clear();
  u.TwoFALastStep = 0;
  return true;
}

namespace {

// Used both by the check of a new password and by the page that announces the minimum, so the two
// cannot drift apart.
constexpr size_t kMinPasswordLength = 12;

// Identifier form: a letter, then letters, digits, '_', '-' or '.', at most 64 in all.
bool validUsername(std::string_view name) {
  // The empty test comes first because name[0] is read in the same condition. "a.b-1" passes; "1a"
  // and "_a" are refused for their first character.
  if (name.empty() || name.size() > 64 || !absl::ascii_isalpha(name[0])) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return absl::ascii_isalnum(c) || c == '_' || c == '-' || c == '.';
  });
}

bool validEmail(std::string_view email) {
  // A check of form only: something on both sides of the first '@', and no blank, angle bracket or
  // quote anywhere. For "a@", at is 1 and at + 1 equals the size, so it is refused; "@b" fails on
  // at > 0; "a@b" passes, as no dot is asked for.
  const size_t at = email.find('@');
  return email.size() <= 254 && at != std::string_view::npos && at > 0 && at + 1 < email.size() &&
         email.find_first_of(" \t\r\n<>\"") == std::string_view::npos;
}

// A password to type once: 72 random bits as three groups of six hex digits.
absl::StatusOr<std::string> oneTimePassword() {
  // Nine bytes make 18 hex digits, which the three substr calls cut at 0, 6 and 12. With the two
  // dashes the password is 20 characters long.
  auto hex = auth::generateSecureToken(9);
  if (!hex.ok()) return hex.status();
  return absl::StrCat(hex->substr(0, 6), "-", hex->substr(6, 6), "-", hex->substr(12, 6));
}

size_t superAdmins(const std::vector<users::AdminUser>& all) {
  // Callers take this count before they change the list, so a result of 1 while the user at hand
  // is a super admin means that this user is the last one.
  return std::count_if(all.begin(), all.end(),
                       [](const users::AdminUser& u) { return u.IsSuperAdmin(); });
}

users::AdminUser* find(std::vector<users::AdminUser>& all, std::string_view name) {
  // The pointer aims into `all` and is valid only until users are added or removed. Names are
  // compared exactly, so "Bob" and "bob" are two users.
  for (users::AdminUser& u : all) {
    if (u.Username == name) return &u;
  }
  return nullptr;
}

// The apps ticked in a form, each one the registry holds.
std::vector<std::string> tickedApps(const web::Request& r, const std::vector<std::string>& known) {
  // The set drops duplicates and sorts the result; names the registry does not hold are dropped
  // without an error. With "shop" and "blog" known, a form posting shop, blog, shop, ghost gives
  // blog, shop.
  std::set<std::string> ticked;
  for (const std::string& a : r.PostFormValues("apps")) {
    if (std::find(known.begin(), known.end(), a) != known.end()) ticked.insert(a);
  }
  return {ticked.begin(), ticked.end()};
}

// What partials/user_access.html shows of a user form, the creation's and the edit's: the role
// selected, the registry's apps as checkboxes ticked as `ticked` says, and the form's refusal
// of the role if any. `idPrefix` keeps the ids of the two forms apart ("new", "edit").
PageData accessFields(const char* idPrefix, const std::string& role, const PageData& form,
                      const std::vector<std::string>& known,
                      const std::vector<std::string>& ticked) {
  // The choices come from the registry and not from the user, so an app in `ticked` that the
  // registry no longer holds gets no checkbox, and saving the form drops it from the user.
  PageData choices = PageData::array();
  for (const std::string& a : known) {
    choices.push_back(
        {{"App", a}, {"Checked", std::find(ticked.begin(), ticked.end(), a) != ticked.end()}});
  }
  // Exactly one of the two role flags is true whatever `role` holds: an unknown role sent back by
  // a refused form selects app_admin.
  PageData out = {{"IDPrefix", idPrefix},
                  {"RoleSuperAdmin", role == users::kSuperAdmin},
                  {"RoleAppAdmin", role != users::kSuperAdmin},
                  {"AppChoices", std::move(choices)}};
  if (form.contains("RoleError")) out["RoleError"] = form["RoleError"];
  return out;
}

// The users page's answers to an update of one user that did not go through (no such user,
// or the save failed); false, answering nothing, when it did.
bool refusedUpdate(web::Response& w, const users::UserFile::UpdateResult& saved) {
  // Found is tested before Saved, so a missing user is reported as such and is not logged as a
  // failed save. On true the response is already written and the caller only has to return.
  if (!saved.Found) {
    Notify(w, "/admin/users", Tone::kError, "Utilisateur non trouvé");
    return true;
  }
  if (!saved.Saved.ok()) {
    TLOG("[admin] save admin config error: {}", saved.Saved.message());
    Notify(w, "/admin/users", Tone::kError, "Erreur sauvegarde");
    return true;
  }
  return false;
}

// Refusals of the user administration, with their texts.
absl::Status refuse(const char* text) { return absl::FailedPreconditionError(text); }

}  // namespace

UserHandlers::UserHandlers(const Site& site, users::UserFile& users,
                           const config::Registry& registry, users::AuditLogger& audit)
    : site_(site), users_(users), registry_(registry), audit_(audit) {}

void UserHandlers::HandleUsersPage(web::Request& r, web::Response& w, const SignedIn&) {
  // An empty form with status 200 is the plain visit; a refused creation calls the same method
  // with what was typed and 400.
  usersPage(r, w, PageData::object(), 200);
}

// Builds the list of users and the creation form together. `form` holds the typed values under
// Username, Email, Role and Apps, plus the message of the refused field, so a refusal shows the
// page again without losing input.
void UserHandlers::usersPage(web::Request& r, web::Response& w, PageData form, int status) {
  PageData rows = PageData::array();
  for (const users::AdminUser& u : users_.Users()) {
    rows.push_back(PageData{{"Username", u.Username},
                            {"Email", u.Email},
                            {"Role", u.Role},
                            {"IsSuperAdminRole", u.IsSuperAdmin()},
                            {"TwoFAEnabled", u.HasSecondFactor()},
                            {"BackupCount", u.BackupCodes.size()},
                            {"PasskeyCount", u.Passkeys.size()},
                            {"MustChangePassword", u.MustChangePassword}});
  }
  PageData data = site_.Page(r, "Utilisateurs");
  data["IsSuperAdmin"] = true;
  data["Users"] = std::move(rows);
  // Kept under Flash: the page shows the message in its box under the heading, not as a toast.
  AddNotice(r, data, "Flash");
  // On a plain visit there is no Apps key and no box is ticked.
  std::vector<std::string> ticked;
  if (form.contains("Apps")) ticked = form["Apps"].get<std::vector<std::string>>();
  // Never empty, so the creation form shows: app_admin until the form said otherwise.
  if (!form.contains("Role")) form["Role"] = users::kAppAdmin;
  // The role is copied out and accessFields reads `form` before the form is moved into the page
  // data. Moving it earlier would leave both with nothing to read.
  const std::string role = form.value("Role", "");
  data["Access"] = accessFields("new", role, form, registry_.Apps(), ticked);
  data["Form"] = std::move(form);
  site_.Render(w, "users.html", std::move(data), status);
}

void UserHandlers::HandleReset2FA(web::Request& r, web::Response& w, const SignedIn& who) {
  // The acting admin, named in the audit entry and the log; `target` is the user whose factor is
  // reset.
  const users::AdminUser* user = &who.User;
  if (!ParsedForm(r, w)) return;
  const std::string target = r.PostFormValue("username");
  if (target.empty()) {
    Notify(w, "/admin/users", Tone::kError, "Username manquant");
    return;
  }
  // The audit entry and the success notice come only after refusedUpdate has let the result
  // through, so neither reports a reset that was not saved.
  users::UserFile::UpdateResult saved = users_.Update(target, ClearSecondFactor);
  if (refusedUpdate(w, saved)) return;
  audit_.LogAction(user->Username, "2fa_reset", target,
                   protocol::Json{{"ip", site_.ClientIP(r)}, {"target_user", target}});
  TLOG("[admin] 2FA reset for user {} by {}", target, user->Username);
  Notify(w, "/admin/users", Tone::kSuccess, "2FA réinitialisé pour " + target);
}

// Checks the fields first, then makes and hashes a password, then adds the user to the list, and
// last records and shows the result. A refusal of a field shows the form again with 400; a failure
// to hash or save goes back to the users page with an error notice.
void UserHandlers::HandleUserCreate(web::Request& r, web::Response& w, const SignedIn& who) {
  if (!ParsedForm(r, w)) return;
  const std::string name = std::string(absl::StripAsciiWhitespace(r.PostFormValue("username")));
  const std::string email = std::string(absl::StripAsciiWhitespace(r.PostFormValue("email")));
  const std::string role = r.PostFormValue("role");
  // Only an app_admin carries a list of apps. For any other role the ticked boxes are ignored and
  // the list stays empty.
  const std::vector<std::string> apps =
      role == users::kAppAdmin ? tickedApps(r, registry_.Apps()) : std::vector<std::string>{};
  PageData form = {{"Username", name}, {"Email", email}, {"Role", role}, {"Apps", apps}};
  // Moves `form` away, so it can serve only once per request; each use is followed by a return.
  // The message is stored under the field's own key, which puts it next to that field's typed
  // value in the page data.
  auto refused = [&](const char* field, const std::string& text) {
    form[field] = text;
    usersPage(r, w, std::move(form), 400);
  };
  if (!validUsername(name)) {
    return refused("UsernameError",
                   "Identifiant invalide : une lettre, puis lettres, chiffres, « _ », « - » ou "
                   "« . » (64 au plus).");
  }
  if (!validEmail(email)) return refused("EmailError", "Adresse e-mail invalide.");
  // The role arrives as free text from the post, so it is compared with the two known roles before
  // it can reach the user list.
  if (role != users::kSuperAdmin && role != users::kAppAdmin) {
    return refused("RoleError", "Rôle inconnu.");
  }
  auto password = oneTimePassword();
  // A failure to make the password passes its status on into `hash`, so one test covers both
  // steps. Once hash is ok, password is ok too, and reading *password further down is valid.
  auto hash = password.ok() ? auth::HashPassword(*password) : password.status();
  if (!hash.ok()) {
    TLOG("[admin] create user error: {}", hash.status().message());
    Notify(w, "/admin/users", Tone::kError, "Erreur création utilisateur");
    return;
  }
  // The search for the same name runs on the very list that receives the new user, so the check
  // and the addition belong to one update. Returning a refusal leaves the list as it was, since
  // nothing is changed before push_back.
  absl::Status s = users_.UpdateUsers([&](std::vector<users::AdminUser>& all) {
    if (find(all, name) != nullptr) return refuse("Un utilisateur de ce nom existe déjà.");
    users::AdminUser u;
    u.Username = name;
    u.Email = email;
    u.Role = role;
    u.Apps = apps;
    u.PasswordHash = *hash;
    // Marks the password as one to be replaced; HandlePasswordChange clears the mark once the user
    // has chosen another.
    u.MustChangePassword = true;
    all.push_back(std::move(u));
    return absl::OkStatus();
  });
  // FailedPrecondition is the code that refuse() gives, so its text is meant for the person at the
  // form. Other failures are logged in full and shown only as a general message.
  if (absl::IsFailedPrecondition(s)) return refused("UsernameError", std::string(s.message()));
  if (!s.ok()) {
    TLOG("[admin] save admin config error: {}", s.message());
    Notify(w, "/admin/users", Tone::kError, "Erreur sauvegarde");
    return;
  }
  audit_.LogAction(who.User.Username, "user_create", name,
                   {{"ip", site_.ClientIP(r)}, {"target_user", name}, {"role", role}});
  TLOG("[admin] user {} created by {}", name, who.User.Username);
  // The page is rendered in this response instead of after a redirect, because only the hash goes
  // into the user's record and a later request could not find the password again.
  showOneTimePassword(r, w, name, *password, true);
}

void UserHandlers::showOneTimePassword(web::Request& r, web::Response& w,
                                       const std::string& username, const std::string& password,
                                       bool created) {
  // Serves both ways to a one-time password: `created` is true after a creation and false after a
  // reset, so that the page can tell them apart.
  PageData data = site_.Page(r, "Utilisateurs");
  data["Target"] = username;
  data["OneTimePassword"] = password;
  data["Created"] = created;
  // Shown once: never kept by a cache or the browser's history.
  w.SetHeader("Cache-Control", "no-store");
  site_.Render(w, "users_password.html", std::move(data));
}

void UserHandlers::HandleUserEditPage(web::Request& r, web::Response& w, const SignedIn&) {
  // Works on the user as stored now; an unknown name in the path gives a 404 page, not a notice,
  // as there is nothing to edit.
  auto u = users_.GetUser(r.PathValue("username"));
  if (!u) {
    web::Error(w, 404, "404 page not found");
    return;
  }
  editPage(r, w, *u, PageData::object(), 200);
}

// Every field prefers the value in `form` and falls back to the stored user. With an empty form
// the page shows the user as saved; after a refusal it shows what was typed, while the user itself
// is unchanged.
void UserHandlers::editPage(web::Request& r, web::Response& w, const users::AdminUser& u,
                            PageData form, int status) {
  PageData data = site_.Page(r, "Utilisateurs");
  AddNotice(r, data);
  const std::string role = form.value("Role", u.Role);
  data["Target"] = {{"Username", u.Username},
                    {"Email", form.value("Email", u.Email)},
                    {"TwoFAEnabled", u.TwoFAEnabled},
                    {"TwoFARequired", form.value("TwoFARequired", u.TwoFARequired)},
                    {"MustChangePassword", u.MustChangePassword}};
  // An Apps key with an empty list counts as an answer: a form posted with no box ticked comes
  // back unticked rather than with the stored apps.
  const std::vector<std::string> ticked =
      form.contains("Apps") ? form["Apps"].get<std::vector<std::string>>() : u.Apps;
  data["Access"] = accessFields("edit", role, form, registry_.Apps(), ticked);
  // RoleError is not in this list because accessFields already carries it to the role's own block.
  for (const char* key : {"EmailError", "Error"}) {
    if (form.contains(key)) data[key] = form[key];
  }
  site_.Render(w, "user_edit.html", std::move(data), status);
}

void UserHandlers::HandleUserUpdate(web::Request& r, web::Response& w, const SignedIn& who) {
  if (!ParsedForm(r, w)) return;
  const std::string name = r.PathValue("username");
  // Read ahead of the update to stop early on an unknown name and to fill the page if the form is
  // refused. The rules on roles do not rely on this copy; they look the user up again inside the
  // update.
  auto current = users_.GetUser(name);
  if (!current) {
    Notify(w, "/admin/users", Tone::kError, "Utilisateur non trouvé");
    return;
  }
  const std::string email = std::string(absl::StripAsciiWhitespace(r.PostFormValue("email")));
  const std::string role = r.PostFormValue("role");
  // A browser sends nothing for an unticked checkbox, so an absent field reads as false and lifts
  // the requirement.
  const bool required = r.PostFormValue("two_fa_required") == "on";
  const std::vector<std::string> apps =
      role == users::kAppAdmin ? tickedApps(r, registry_.Apps()) : std::vector<std::string>{};
  PageData form = {{"Email", email}, {"Role", role}, {"Apps", apps}, {"TwoFARequired", required}};
  auto refused = [&](const char* field, const std::string& text) {
    form[field] = text;
    editPage(r, w, *current, std::move(form), 400);
  };
  if (!validEmail(email)) return refused("EmailError", "Adresse e-mail invalide.");
  if (role != users::kSuperAdmin && role != users::kAppAdmin) {
    return refused("RoleError", "Rôle inconnu.");
  }
  // All checks come before the first assignment, so a refused update changes no field. The lookup
  // is repeated because the user may have been deleted since `current` was read, which then ends
  // as NotFound.
  absl::Status s = users_.UpdateUsers([&](std::vector<users::AdminUser>& all) {
    users::AdminUser* u = find(all, name);
    if (u == nullptr) return absl::NotFoundError("Utilisateur non trouvé");
    // Compares with the stored role, so admins may still edit their own email or requirement as
    // long as the role posted is the one they have.
    if (u->Role != role && name == who.User.Username) {
      return refuse("Vous ne pouvez pas changer votre propre rôle.");
    }
    // The count is taken before the change. With two super admins, demoting one sees 2 and passes;
    // with one left it sees 1 and is refused, since nobody could then administer the users. A
    // super admin who keeps the role is not concerned.
    if (u->IsSuperAdmin() && role != users::kSuperAdmin && superAdmins(all) == 1) {
      return refuse("Impossible : il doit rester au moins un super admin.");
    }
    u->Email = email;
    u->Role = role;
    u->Apps = apps;
    u->TwoFARequired = required;
    return absl::OkStatus();
  });
  // Both refusals of the callback are about the role, so the message goes to that field.
  if (absl::IsFailedPrecondition(s)) return refused("RoleError", std::string(s.message()));
  if (absl::IsNotFound(s)) {
    Notify(w, "/admin/users", Tone::kError, "Utilisateur non trouvé");
    return;
  }
  if (!s.ok()) {
    TLOG("[admin] save admin config error: {}", s.message());
    Notify(w, "/admin/users", Tone::kError, "Erreur sauvegarde");
    return;
  }
  audit_.LogAction(who.User.Username, "user_update", name,
                   {{"ip", site_.ClientIP(r)},
                    {"target_user", name},
                    {"role", role},
                    {"apps", apps},
                    {"two_fa_required", required}});
  Notify(w, "/admin/users", Tone::kSuccess, "Utilisateur " + name + " modifié");
}

// Needs no form: the name is in the path and the password is made here. The second factor stays as
// it was; HandleReset2FA is the way to clear that.
void UserHandlers::HandleUserResetPassword(web::Request& r, web::Response& w, const SignedIn& who) {
  const std::string name = r.PathValue("username");
  auto password = oneTimePassword();
  auto hash = password.ok() ? auth::HashPassword(*password) : password.status();
  if (!hash.ok()) {
    TLOG("[admin] reset password error: {}", hash.status().message());
    Notify(w, "/admin/users", Tone::kError, "Erreur sauvegarde");
    return;
  }
  // The new hash and the mark are set in one update, so the new password is never stored without
  // the duty to change it.
  users::UserFile::UpdateResult saved = users_.Update(name, [&](users::AdminUser& u) {
    u.PasswordHash = *hash;
    u.MustChangePassword = true;
    return true;
  });
  if (refusedUpdate(w, saved)) return;
  audit_.LogAction(who.User.Username, "user_password_reset", name,
                   {{"ip", site_.ClientIP(r)}, {"target_user", name}});
  showOneTimePassword(r, w, name, *password, false);
}

void UserHandlers::HandleUserDelete(web::Request& r, web::Response& w, const SignedIn& who) {
  const std::string name = r.PathValue("username");
  // The order of the checks decides the message: an unknown name, then one's own account, then the
  // last super admin. The iterator is used before erase and not after it.
  absl::Status s = users_.UpdateUsers([&](std::vector<users::AdminUser>& all) {
    auto it = std::find_if(all.begin(), all.end(),
                           [&](const users::AdminUser& u) { return u.Username == name; });
    if (it == all.end()) return absl::NotFoundError("Utilisateur non trouvé");
    if (name == who.User.Username)
      return refuse("Vous ne pouvez pas supprimer votre propre compte.");
    // Tests the role first, so removing an app_admin passes even when a single super admin is
    // left.
    if (it->IsSuperAdmin() && superAdmins(all) == 1) {
      return refuse("Impossible : il doit rester au moins un super admin.");
    }
    all.erase(it);
    return absl::OkStatus();
  });
  // Both codes carry a text written for the admin, so it is shown as it stands; a failed save is
  // logged and gets a general notice.
  if (absl::IsFailedPrecondition(s) || absl::IsNotFound(s)) {
    Notify(w, "/admin/users", Tone::kError, std::string(s.message()));
    return;
  }
  if (!s.ok()) {
    TLOG("[admin] save admin config error: {}", s.message());
    Notify(w, "/admin/users", Tone::kError, "Erreur sauvegarde");
    return;
  }
  // The user's sessions end at their next request, which finds no user.
  audit_.LogAction(who.User.Username, "user_delete", name,
                   {{"ip", site_.ClientIP(r)}, {"target_user", name}});
  TLOG("[admin] user {} deleted by {}", name, who.User.Username);
  Notify(w, "/admin/users", Tone::kSuccess, "Utilisateur " + name + " supprimé");
}

void UserHandlers::HandlePasswordPage(web::Request& r, web::Response& w, const SignedIn& who) {
  PageData data = site_.Page(r, "Changer le mot de passe");
  AddNotice(r, data);
  // Tells the page whether the change is imposed, as for a one-time password, or the user's own
  // choice.
  data["Required"] = who.User.MustChangePassword;
  data["MinLength"] = kMinPasswordLength;
  site_.Render(w, "password.html", std::move(data));
}

// The current password is checked before anything is said about the new one, then come length,
// confirmation and difference. Each refusal shows the page again with 400 and none of the typed
// passwords; only a saved change leads on to the security page.
void UserHandlers::HandlePasswordChange(web::Request& r, web::Response& w, const SignedIn& who) {
  if (!ParsedForm(r, w)) return;
  const std::string current = r.PostFormValue("current_password");
  const std::string next = r.PostFormValue("new_password");
  const std::string confirm = r.PostFormValue("confirm_password");
  auto again = [&](const std::string& text) {
    PageData data = site_.Page(r, "Changer le mot de passe");
    data["Required"] = who.User.MustChangePassword;
    data["MinLength"] = kMinPasswordLength;
    data["Error"] = text;
    site_.Render(w, "password.html", std::move(data), 400);
  };
  // A wrong current password is the one refusal written to the audit log; the others are plain
  // typing errors by someone who knew the password.
  if (!users::VerifyUserPassword(&who.User, current)) {
    audit_.LogAction(who.User.Username, "password_change_refused", "",
                     {{"ip", site_.ClientIP(r)}, {"reason", "wrong_password"}});
    return again("Mot de passe actuel incorrect.");
  }
  if (next.size() < kMinPasswordLength) {
    return again(absl::StrCat("Le nouveau mot de passe doit compter au moins ", kMinPasswordLength,
                              " caractères."));
  }
  // size() counts bytes, not letters: "é" takes two in UTF-8, so 36 of them reach the limit of 72
  // and 37 are refused.
  if (next.size() > 72) return again("Le nouveau mot de passe doit compter au plus 72 octets.");
  if (next != confirm) return again("Les deux saisies du nouveau mot de passe diffèrent.");
  // Both are plain text here and `current` has just been verified. Without this test a user could
  // type the one-time password again and have the mark cleared while keeping it.
  if (next == current) return again("Le nouveau mot de passe doit différer de l'actuel.");
  auto hash = auth::HashPassword(next);
  if (!hash.ok()) {
    TLOG("[admin] password change error: {}", hash.status().message());
    return again("Erreur sauvegarde");
  }
  // Clearing the mark together with the new hash is what ends the forced change; a failed hash
  // returns earlier and leaves both as they were.
  users::UserFile::UpdateResult saved = users_.Update(who.User.Username, [&](users::AdminUser& u) {
    u.PasswordHash = *hash;
    u.MustChangePassword = false;
    return true;
  });
  if (!saved.Found || !saved.Saved.ok()) {
    TLOG("[admin] save admin config error: {}", saved.Saved.message());
    return again("Erreur sauvegarde");
  }
  audit_.LogAction(who.User.Username, "password_change", "", {{"ip", site_.ClientIP(r)}});
  // A redirect rather than a page, so that reloading the browser does not post the passwords a
  // second time.
  Redirect(w, NoticeTarget("/admin/security", Tone::kSuccess, "Mot de passe changé"));
}

}  // namespace trevik::admin
