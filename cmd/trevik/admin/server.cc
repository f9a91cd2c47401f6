#include "cmd/trevik/admin/server.h"

#include "absl/strings/str_join.h"
#include "internal/base/log.h"
#include "internal/base/time_format.h"
#include "internal/web/url.h"

namespace trevik::admin {
namespace {

// Private to the console: no other component can read or overwrite these values.
const web::ContextKey<auth::Session> kSessionKey;
const web::ContextKey<AdminUser> kUserKey;

// What pages may show of a user: never the password hash, the TOTP secret or backup codes.
PageData userData(const AdminUser& u) {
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

}  // namespace

std::shared_ptr<const auth::Session> GetSessionFromContext(const web::Request& r) {
  return r.Value(kSessionKey);
}

std::shared_ptr<const AdminUser> GetUserFromContext(const web::Request& r) {
  return r.Value(kUserKey);
}

void SetAuthContext(web::Request& r, auth::Session session, AdminUser user) {
  r.SetValue(kSessionKey, std::make_shared<const auth::Session>(std::move(session)));
  r.SetValue(kUserKey, std::make_shared<const AdminUser>(std::move(user)));
}

std::string AdminServer::getClientIP(const web::Request& r) const {
  return web::ClientIP(r, trustedProxies);
}

std::string AdminServer::cookieHeader(const web::Request& r) {
  return absl::StrJoin(r.Headers("Cookie"), "; ");
}

void AdminServer::render(web::Response& w, const std::string& name, PageData data) const {
  if (!data.is_object()) data = PageData::object();
  data["TrevVersion"] = version;
  // The layout's choices, made here because templates hold no comparisons.
  const std::string title = data.value("Title", "");
  data["NavDashboard"] = title == "Dashboard";
  data["NavApps"] = title == "Applications";
  data["NavInfra"] = title == "Infrastructure";
  data["NavUsers"] = title == "Utilisateurs";
  data["NavSecurity"] = title == "Sécurité";
  const std::string type = data.value("FlashType", "");
  data["FlashClass"] =
      (type == "success" || type == "info" || type == "warning" || type == "error") ? type : "";
  auto page = templates->Render(name, data);
  if (!page.ok()) {
    TLOG("[admin] template error: {}", page.status().message());
    web::Error(w, 500, "Internal Server Error");
    return;
  }
  w.Send(200, "text/html; charset=utf-8", std::move(*page));
}

PageData AdminServer::pageData(const web::Request& r, const std::string& title) const {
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

AdminServer::SignedIn AdminServer::signedIn(const web::Request& r, web::Response& w) {
  SignedIn s{GetSessionFromContext(r), GetUserFromContext(r)};
  if (!s.session || !s.user) {
    web::Redirect(w, "/admin/login");
    return {};
  }
  return s;
}

AdminServer::SignedIn AdminServer::superAdmin(const web::Request& r, web::Response& w) {
  SignedIn s = signedIn(r, w);
  if (s.user && !s.user->IsSuperAdmin()) {
    web::Error(w, 403, "Forbidden");
    return {};
  }
  return s;
}

void AdminServer::addFlash(const web::Request& r, PageData& data, const std::string& typeKey) {
  std::string flash = r.Query("flash");
  if (flash.empty()) return;
  data[typeKey] = flash;
  data["FlashMessage"] = r.Query("msg");
  // Which box a page that keeps the message in sight shows for it.
  data["FlashSuccess"] = flash == "success";
  data["FlashError"] = flash == "error";
}

void AdminServer::redirectFlash(web::Response& w, const std::string& path, const std::string& type,
                                const std::string& msg) {
  web::Redirect(w, path + "?flash=" + web::QueryEscape(type) + "&msg=" + web::QueryEscape(msg));
}

void AdminServer::refreshRegistry() {
  registryReloads_.RunAhead([this] {
    if (absl::Status s = registry->Load(); !s.ok()) {
      TLOG("[admin] reload registry error: {}", s.message());
    }
  });
}

void AdminServer::reloadRegistry() { registryReloads_.Request(); }

void AdminServer::reloadRegistryNow() {
  TLOG("[admin] reloading configuration");
  if (absl::Status s = registry->Reload(); !s.ok()) {
    TLOG("[admin] reload failed, keeping the previous configuration: {}", s.message());
    return;
  }
  TLOG("[admin] loaded apps: [{}]", absl::StrJoin(registry->Apps(), " "));
}

}  // namespace trevik::admin
