// Sign-in and sign-out.
#include "cmd/trevik/admin/server.h"
#include "internal/auth/password.h"
#include "internal/base/log.h"

namespace trevik::admin {
namespace {

// A bcrypt hash (cost 10) of a password nobody has: an unknown user name costs the same
// comparison as a known one, so answer times do not tell which names exist.
constexpr std::string_view kDummyHash =
    "$2b$10$Yd3GWibcxrs7q8coiKFATOS1L.FNDkFjtAQ7I7w9G51TtLTzC/9HG";

}  // namespace

void AdminServer::HandleLoginPage(web::Request& r, web::Response& w) {
  if (sessions->GetSessionFromRequest(cookieHeader(r)).ok()) {
    web::Redirect(w, "/admin/");
    return;
  }
  PageData data = PageData::object();
  data["Title"] = "Connexion";
  // The login form's token is not checked (there is no session yet); the page carries one so
  // that every form of the console looks alike.
  auto token = auth::generateSecureToken(32);
  data["CSRFToken"] = token.ok() ? *token : "";
  data["Error"] = r.Query("error");
  render(w, "login.html", std::move(data));
}

void AdminServer::HandleLogin(web::Request& r, web::Response& w) {
  const std::string ip = getClientIP(r);
  const std::string userAgent = r.Header("User-Agent");
  if (!rateLimiter->Allow(ip)) {
    logins->Inc(kLoginRateLimited);
    audit->LogLogin(false, "", ip, userAgent, "rate_limited");
    web::Redirect(w, "/admin/login?error=Trop+de+tentatives");
    return;
  }
  if (!r.ParseForm().ok()) {
    logins->Inc(kLoginInvalidForm);
    web::Redirect(w, "/admin/login?error=Formulaire+invalide");
    return;
  }
  // From the body only: a password never travels in a URL.
  const std::string username = r.PostFormValue("username");
  const std::string password = r.PostFormValue("password");
  rateLimiter->Record(ip);

  std::optional<AdminUser> user = adminCfg->GetUser(username);
  if (!user) {
    auth::VerifyPassword(kDummyHash, password);
    logins->Inc(kLoginUnknownUser);
    audit->LogLogin(false, username, ip, userAgent, "user_not_found");
    web::Redirect(w, "/admin/login?error=Identifiants+incorrects");
    return;
  }
  if (!auth::VerifyPassword(user->PasswordHash, password)) {
    logins->Inc(kLoginWrongPassword);
    audit->LogLogin(false, username, ip, userAgent, "wrong_password");
    web::Redirect(w, "/admin/login?error=Identifiants+incorrects");
    return;
  }

  const bool needsTwoFA = user->NeedsTwoFA(adminCfg->twoFA());
  if (needsTwoFA && user->TwoFAEnabled) {
    auto pending = sessions->CreatePending(user->Username, user->Role, ip, userAgent);
    if (!pending.ok()) {
      TLOG("[admin] failed to create pending session: {}", pending.status().message());
      logins->Inc(kLoginError);
      web::Redirect(w, "/admin/login?error=Erreur+serveur");
      return;
    }
    w.AddHeader("Set-Cookie", sessions->SetCookie(*pending));
    logins->Inc(kLoginPending2FA);
    audit->LogLogin(true, username, ip, userAgent, "pending_2fa");
    web::Redirect(w, "/admin/2fa/verify");
    return;
  }

  auto session = sessions->Create(user->Username, user->Role, ip, userAgent);
  if (!session.ok()) {
    TLOG("[admin] failed to create session: {}", session.status().message());
    logins->Inc(kLoginError);
    web::Redirect(w, "/admin/login?error=Erreur+serveur");
    return;
  }
  w.AddHeader("Set-Cookie", sessions->SetCookie(*session));
  logins->Inc(kLoginSuccess);
  audit->LogLogin(true, username, ip, userAgent, "");
  // A role that requires two-factor without it set up: signed in, and invited to set it up.
  web::Redirect(w, needsTwoFA ? "/admin/2fa/setup?required=true" : "/admin/");
}

void AdminServer::HandleLogout(web::Request& r, web::Response& w, const SignedIn& who) {
  audit->LogLogout(who.Session.Username, getClientIP(r));
  sessions->Delete(who.Session.ID);
  w.AddHeader("Set-Cookie", sessions->ClearCookie());
  web::Redirect(w, "/admin/login");
}

}  // namespace trevik::admin
