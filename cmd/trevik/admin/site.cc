#include "cmd/trevik/admin/site.h"

#include "absl/strings/str_join.h"
#include "internal/base/log.h"
#include "internal/base/time_format.h"
#include "internal/web/url.h"

namespace trevik::admin {
namespace {

// Private to the console: no other component can read or overwrite these values.
const web::ContextKey<auth::Session> kSessionKey;
const web::ContextKey<users::AdminUser> kUserKey;

// What pages may show of a user: never the password hash, the TOTP secret or backup codes.
PageData userData(const users::AdminUser& u) {
  return PageData{{"Username", u.Username},
                  {"Role", u.Role},
                  {"Email", u.Email},
                  {"Apps", u.Apps},
                  {"Permissions", u.Permissions},
                  {"TwoFAEnabled", u.TwoFAEnabled},
                  {"BackupCodesCount", u.BackupCodes.size()},
                  {"IsSuperAdmin", u.IsSuperAdmin()}};
}

// The session without its id, which is the secret half of the cookie.
PageData sessionData(const auth::Session& s) {
  return PageData{{"Username", s.Username},
                  {"Role", s.Role},
                  {"CreatedAt", base::FormatRFC3339(s.CreatedAt, absl::LocalTimeZone())},
                  {"ExpiresAt", base::FormatRFC3339(s.ExpiresAt, absl::LocalTimeZone())},
                  {"IP", s.IP},
                  {"UserAgent", s.UserAgent},
                  {"TwoFAVerified", s.TwoFAVerified}};
}

// How partials/flash.html shows the one message of a page (Notice, NoticeTone; pages that set
// only Error or Info get them as the notice): the dashboard and the app page (FlashType) as
// a toast, every other page as a box under its heading. A success or an information toast
// fades; an error stays until its close button is pressed. Errors are alerts, the rest status.
void noticeLook(PageData& data) {
  if (data.value("Notice", "").empty()) {
    if (!data.value("Error", "").empty()) {
      data["Notice"] = data.value("Error", "");
      data["NoticeTone"] = "error";
    } else if (!data.value("Info", "").empty()) {
      data["Notice"] = data.value("Info", "");
      data["NoticeTone"] = "info";
    } else {
      return;
    }
  }
  const std::string tone = data.value("NoticeTone", "");
  const bool styled = tone == "success" || tone == "info" || tone == "warning" || tone == "error";
  const bool gentle = tone == "success" || tone == "info";
  std::string look;
  if (data.contains("FlashType")) {
    look = styled ? "toast toast-" + tone : "toast";
    data["NoticeFades"] = gentle;
  } else if (tone == "success" || tone == "error") {
    look = "flash-box flash-box-" + tone;
  } else if (tone == "info") {
    look = "info-box";
  } else {
    look = "flash-box";
  }
  data["NoticeClass"] = look;
  data["NoticeRole"] = tone == "error" ? "alert" : "status";
  data["NoticeClose"] = !gentle;
}

}  // namespace

std::shared_ptr<const auth::Session> GetSessionFromContext(const web::Request& r) {
  return r.Value(kSessionKey);
}

std::shared_ptr<const users::AdminUser> GetUserFromContext(const web::Request& r) {
  return r.Value(kUserKey);
}

void SetAuthContext(web::Request& r, auth::Session session, users::AdminUser user) {
  r.SetValue(kSessionKey, std::make_shared<const auth::Session>(std::move(session)));
  r.SetValue(kUserKey, std::make_shared<const users::AdminUser>(std::move(user)));
}

std::string CookieHeader(const web::Request& r) { return absl::StrJoin(r.Headers("Cookie"), "; "); }

void Redirect(web::Response& w, std::string_view target) {
  web::Redirect(w, target, 303, "/admin");
}

Site::Site(const Templates& templates, std::string version, web::TrustedProxies proxies)
    : templates_(templates), version_(std::move(version)), proxies_(std::move(proxies)) {}

std::string Site::ClientIP(const web::Request& r) const { return web::ClientIP(r, proxies_); }

void Site::Render(web::Response& w, const std::string& name, PageData data, int status) const {
  if (!data.is_object()) data = PageData::object();
  data["TrevVersion"] = version_;
  // The layout's choices, made here because templates hold no comparisons.
  const std::string title = data.value("Title", "");
  data["NavDashboard"] = title == "Dashboard";
  data["NavApps"] = title == "Applications";
  data["NavInfra"] = title == "Infrastructure";
  data["NavUsers"] = title == "Utilisateurs";
  data["NavSecurity"] = title == "Sécurité";
  // A page below a section (an app, a server, a form) marks that section as where one is.
  data["NavAppsIn"] = name == "app_detail.html" || name == "apps_new.html";
  data["NavInfraIn"] = name == "server_detail.html" || name == "server_new.html";
  noticeLook(data);
  auto page = templates_.Render(name, data);
  if (!page.ok()) {
    TLOG("[admin] template error: {}", page.status().message());
    web::Error(w, 500, "Internal Server Error");
    return;
  }
  w.Send(status, "text/html; charset=utf-8", std::move(*page));
}

PageData Site::Page(const web::Request& r, const std::string& title) const {
  PageData data = PageData::object();
  data["Title"] = title;
  if (auto user = GetUserFromContext(r)) {
    data["User"] = userData(*user);
    data["IsSuperAdmin"] = user->IsSuperAdmin();
  } else {
    data["IsSuperAdmin"] = false;
  }
  if (auto session = GetSessionFromContext(r)) {
    data["Session"] = sessionData(*session);
    data["CSRFToken"] = session->CSRFToken;
  }
  return data;
}

namespace {

// What the error page says beside the refusal's own text: what happened and what to do.
std::string explanation(int status, std::string_view message) {
  if (message == "Invalid CSRF token" || message == "Invalid session") {
    return "Le formulaire a expiré ou ne vient pas de cette session. Rechargez la page, puis "
           "recommencez.";
  }
  switch (status) {
    case 400:
      return "La demande n’a pas pu être traitée : vérifiez les informations saisies, puis "
             "recommencez.";
    case 401:
      return "Cette session ne permet pas encore d’ouvrir cette page.";
    case 403:
      return "Votre compte n’a pas accès à cette page.";
    case 404:
      return "Cette page n’existe pas, ou l’élément demandé a été supprimé.";
    case 405:
      return "Cette adresse ne s’ouvre pas ainsi depuis le navigateur.";
    case 413:
      return "Les données envoyées sont trop volumineuses.";
    case 429:
      return "Trop de demandes en peu de temps : patientez un instant, puis recommencez.";
    case 502:
    case 503:
    case 504:
      return "Un service dont la console dépend ne répond pas. Réessayez dans un instant.";
    default:
      break;
  }
  if (status >= 500) {
    return "Une erreur interne est survenue. Réessayez dans un instant ; si elle persiste, les "
           "journaux de la console en donnent la cause.";
  }
  return "La demande n’a pas abouti.";
}

}  // namespace

void Site::RenderError(const web::Request& r, web::Response& w, const ErrorPage& page) const {
  PageData data = Page(r, "Erreur");
  const bool signedIn = GetUserFromContext(r) != nullptr;
  data["Status"] = page.Status;
  data["Message"] = page.Message;
  data["Explanation"] = explanation(page.Status, page.Message);
  data["BackURL"] = signedIn ? "/admin/" : "/admin/login";
  data["BackLabel"] = signedIn ? "Retour au tableau de bord" : "Retour à la connexion";
  data["TrevVersion"] = version_;
  auto html = templates_.Render("error.html", data);
  if (!html.ok()) {
    TLOG("[admin] template error: {}", html.status().message());
    web::PlainError(w, page.Status, page.Message);
    return;
  }
  w.SetHeader("X-Content-Type-Options", "nosniff");
  w.Send(page.Status, "text/html; charset=utf-8", std::move(*html));
}

}  // namespace trevik::admin
