// App provisioning in the console: the creation form, the creation itself and the database
// scan of an app. The work is done by the provisioning library (app_create, schema_scan,
// generators, gateway); these handlers check the app they are given, and report. Only super
// admins reach them (routes.h).
#include <sys/stat.h>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/strings/str_join.h"
#include "cmd/trevik/admin/feedback.h"
#include "cmd/trevik/admin/handlers.h"
#include "internal/base/context.h"
#include "internal/base/log.h"
#include "internal/provision/app_create.h"
#include "internal/provision/app_names.h"
#include "internal/provision/gateway.h"
#include "internal/provision/generators.h"
#include "internal/provision/schema_scan.h"

namespace trevik::admin {
namespace {

const char* const kFormFields[] = {"app_name", "version", "base_path", "hosts",       "db_host",
                                   "db_port",  "db_user", "db_name",   "db_password", "jwt_expiry"};

// A scan may wait for another scan of the same app, then takes at most the introspection's
// own limit and a few file writes.
const absl::Duration kScanTurnWait =
    absl::Milliseconds(provision::kIntrospectTimeoutMs) + absl::Seconds(30);

// Set on the answer to a creation, for the new app's page only, which shows once what was
// written and what comes next (the creation's redirect target stays the bare page).
constexpr const char* kCreatedCookie = "trevik_app_created";

bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

std::string plural(size_t n, const char* one, const char* many) {
  return absl::StrCat(n, " ", n == 1 ? one : many);
}

bool isDirectory(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

void AddProvisionNotes(const web::Request& r, web::Response& w, const config::AppConfig& app,
                       const std::string& configRoot, bool superAdmin, PageData& page) {
  // In the app's own values: the page reads them inside its App section.
  PageData& data = page["App"];
  data["CanScan"] = superAdmin;
  if (!superAdmin) return;
  const std::string dir = configRoot + "/apps/" + app.App;
  std::vector<std::string> replaced;
  if (exists(dir + "/schema.yaml")) replaced.push_back("schema.yaml");
  if (app.Queries && app.Queries->FileCount() > 0) {
    replaced.push_back(
        plural(app.Queries->FileCount(), "fichier de requêtes", "fichiers de requêtes"));
  }
  if (!app.Routes.empty()) replaced.push_back(plural(app.Routes.size(), "route", "routes"));
  std::string replacedText = replaced.empty() ? "" : replaced.back();
  if (replaced.size() > 1) {
    replaced.pop_back();
    replacedText = absl::StrCat(absl::StrJoin(replaced, ", "), " et ", replacedText);
  }
  data["ScanReplaces"] = replacedText;
  if (!r.Cookie(kCreatedCookie).has_value()) return;
  data["Created"] = true;
  data["CreatedFiles"] = std::vector<std::string>{dir + "/app.yaml", app.Database.PasswordFile,
                                                  app.Auth.JWTSecretFile};
  // Once: a later visit shows the page as usual.
  w.AddHeader("Set-Cookie", absl::StrCat(kCreatedCookie, "=; Path=/admin/apps/", app.App,
                                         "; Max-Age=0; HttpOnly; SameSite=Strict"));
}

ProvisionHandlers::ProvisionHandlers(const Site& site, config::Registry& registry,
                                     Settings settings, std::shared_ptr<protocol::Pool> db,
                                     users::AuditLogger& audit,
                                     std::function<void()> reloadRegistry)
    : site_(site),
      registry_(registry),
      settings_(std::move(settings)),
      db_(std::move(db)),
      audit_(audit),
      reloadRegistry_(std::move(reloadRegistry)) {}

void ProvisionHandlers::HandleAppNewPage(web::Request& r, web::Response& w, const SignedIn&) {
  PageData data = site_.Page(r, "Nouvelle Application");
  data["IsSuperAdmin"] = true;
  site_.Render(w, "apps_new.html", std::move(data));
}

void ProvisionHandlers::HandleAppCreate(web::Request& r, web::Response& w, const SignedIn& who) {
  if (!r.ParseForm().ok()) {
    web::Error(w, 400, "Bad Request");
    return;
  }
  std::map<std::string, std::string> form;
  // From the body only: the password never travels in a URL.
  for (const char* f : kFormFields) form[f] = r.PostFormValue(f);
  auto app = provision::NewAppFromForm(form);
  if (!app.ok()) {
    web::Error(w, 400, std::string(app.status().message()));
    return;
  }
  absl::Status s = provision::CreateApp(registry_.root(), settings_.SecretsDir, *app, &registry_);
  if (s.code() == absl::StatusCode::kAlreadyExists) {
    web::Error(w, 400, std::string(s.message()));
    return;
  }
  if (!s.ok()) {
    TLOG("[admin] create app error: {}", s.message());
    web::Error(w, 500, "Erreur création app: " + std::string(s.message()));
    return;
  }
  reloadRegistry_();
  if (absl::Status g = provision::ReloadGateway(
          base::Context::WithTimeout(absl::Seconds(5), r.stop_token()), settings_.TrevctlSocket);
      !g.ok()) {
    TLOG("[admin] reload gateway error: {}", g.message());
  }
  audit_.LogAction(who.User.Username, "create_app", app->Name, {{"ip", site_.ClientIP(r)}});
  w.AddHeader("Set-Cookie", absl::StrCat(kCreatedCookie, "=1; Path=/admin/apps/", app->Name,
                                         "; Max-Age=300; HttpOnly; SameSite=Strict"));
  Redirect(w, "/admin/apps/" + app->Name);
}

void ProvisionHandlers::HandleAppScanDB(web::Request& r, web::Response& w, const SignedIn& who) {
  const std::string appID = r.PathValue("appID");
  // The id becomes a path: only an app the registry knows, under its own directory.
  if (!provision::IsAppName(appID) || registry_.GetByApp(appID) == nullptr ||
      !isDirectory(registry_.root() + "/apps/" + appID)) {
    web::Error(w, 404, "App not found");
    return;
  }
  const std::string page = "/admin/apps/" + appID;
  const base::Context ctx = base::Context::WithTimeout(kScanTurnWait, r.stop_token());
  provision::AppLocks::Turn turn = scanLocks_.Acquire(appID, ctx.deadline());
  if (!turn.held()) {
    TLOG("[admin] scan db error: {}", "another scan of this app is still running");
    Notify(w, page, Tone::kError, "Erreur scan: un autre scan de cette application est en cours");
    return;
  }
  auto count = provision::ScanAndGenerateSchema(ctx, db_.get(), registry_.root(), appID);
  if (!count.ok()) {
    TLOG("[admin] scan db error: {}", count.status().message());
    std::string cause(count.status().message());
    // An app created since trevik-db last read its configuration: say what to do.
    if (absl::StrContains(cause, "unknown app: ")) {
      cause = absl::StrCat("le service trevik-db ne connaît pas encore l'application ", appID,
                           ". Rechargez-le (systemctl reload trevik-db), puis relancez le scan.");
    }
    Notify(w, page, Tone::kError, "Erreur scan: " + cause);
    return;
  }
  if (absl::Status s = provision::GenerateQueriesFromSchema(registry_.root(), appID); !s.ok()) {
    TLOG("[admin] generate queries error: {}", s.message());
  } else {
    TLOG("[admin] queries generated for app: {}", appID);
  }
  if (absl::Status s = provision::UpdateLoginData(registry_.root(), appID); !s.ok()) {
    TLOG("[admin] update login_data error: {}", s.message());
  } else {
    TLOG("[admin] login_data updated for app: {}", appID);
  }
  if (absl::Status s = provision::GenerateRoutesFromSchema(registry_.root(), appID); !s.ok()) {
    TLOG("[admin] generate routes error: {}", s.message());
  } else {
    TLOG("[admin] routes generated for app: {}", appID);
  }
  reloadRegistry_();
  if (absl::Status s =
          provision::ReloadGateway(ctx.Within(absl::Seconds(5)), settings_.TrevctlSocket);
      !s.ok()) {
    TLOG("[admin] reload gateway error: {}", s.message());
  } else {
    TLOG("[admin] gateway reloaded successfully");
  }
  audit_.LogAction(who.User.Username, "scan_db", appID,
                   {{"ip", site_.ClientIP(r)}, {"tables", *count}});
  Notify(w, page, Tone::kSuccess, absl::StrFormat("Scan terminé : %d tables détectées", *count));
}

}  // namespace trevik::admin
