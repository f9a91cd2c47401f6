// The console's own pages: the dashboard and its three panels, the apps list and an app's
// page. They only read shared state: the registry, the request's user and session, the
// templates, and the services through their pools.
#include <map>
#include <utility>

#include "absl/strings/str_join.h"
#include "absl/time/time.h"
#include "cmd/trevik/admin/feedback.h"
#include "cmd/trevik/admin/handlers.h"
#include "internal/base/log.h"
#include "internal/config/queries.h"
#include "internal/config/schema.h"

namespace trevik::admin {
namespace {

// Records of the cron history read for the panel's last outcomes (the service keeps a week).
constexpr int kLastRunsRead = 10000;

// The cron service writes this instant for a job without a next run.
constexpr std::string_view kZeroTime = "0001-01-01T00:00:00Z";

// Serves both the apps list and an app's page. Schema and Queries may be null, which gives false
// and a count of 0 rather than a dereference. Of the database settings only host, port, user and
// name are copied, so the password file's path stays out of these values.
PageData appInfo(const config::AppConfig& app) {
  PageData info = {{"App", app.App},
                   {"ID", app.App},
                   {"Version", app.Version},
                   {"BasePath", app.BasePath},
                   {"Hosts", app.Hosts},
                   {"Database",
                    {{"Host", app.Database.Host},
                     {"Port", app.Database.Port},
                     {"User", app.Database.User},
                     {"Name", app.Database.Name}}},
                   {"Schema", app.Schema != nullptr},
                   {"SchemaTableCount", app.Schema ? app.Schema->Tables.size() : 0},
                   {"Queries", app.Queries != nullptr},
                   {"QueriesCount", app.Queries ? app.Queries->FileCount() : 0},
                   {"RoutesCount", app.Routes.size()}};
  return info;
}

// A key of several columns is joined, so Primary {"a", "b"} reads "a, b"; with one column or none,
// GetPrimaryKey supplies the text.
PageData tableInfo(const std::string& name, const config::Table& t) {
  std::string pk = t.Primary.size() > 1 ? absl::StrJoin(t.Primary, ", ") : t.GetPrimaryKey();
  std::vector<std::string> fks;
  for (const auto& [col, c] : t.Columns) {
    if (c.Foreign.empty()) continue;
    // Keeps what precedes the first dot: a column client_id with Foreign "clients.id" gives
    // "client_id → clients". Without a dot, find returns npos and substr keeps the whole text.
    fks.push_back(col + " → " + c.Foreign.substr(0, c.Foreign.find('.')));
  }
  return {{"Name", name},         {"ColumnCount", t.Columns.size()},
          {"PrimaryKey", pk},     {"SoftDelete", t.SoftDelete},
          {"Cascade", t.Cascade}, {"ForeignKeys", fks}};
}

}  // namespace

// Reads one field of a service's answer as display text. A missing key and a null both give "", a
// string comes back without its quotes, and another type is written as JSON, so the number 42
// gives "42".
std::string AnswerText(const protocol::Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return "";
  if (it->is_string()) return it->get<std::string>();
  std::string out;
  protocol::AppendJson(out, *it);
  return out;
}

// Empty or unparsable text gives nullopt and the parse error is dropped; the cron panel then shows
// the raw text instead.
std::optional<absl::Time> AnswerTime(const std::string& rfc3339) {
  absl::Time t;
  std::string err;
  if (rfc3339.empty() || !absl::ParseTime(absl::RFC3339_full, rfc3339, &t, &err)) {
    return std::nullopt;
  }
  return t;
}

// Uses the time zone of the server process, not the browser's.
std::string LocalTime(absl::Time t) {
  return absl::FormatTime("%Y-%m-%d %H:%M:%S", t, absl::LocalTimeZone());
}

PageHandlers::PageHandlers(const Site& site, const config::Registry& registry,
                           const users::PermissionChecker& perms, const ServicePool& services)
    : site_(site), registry_(registry), perms_(perms), services_(services) {}

void PageHandlers::HandleDashboard(web::Request& r, web::Response& w, const SignedIn& who) {
  PageData data = site_.Page(r, "Dashboard");
  std::vector<std::string> apps = perms_.GetAccessibleApps(who.User, registry_.Apps());
  data["Apps"] = apps;
  data["AppsCount"] = apps.size();
  data["Permissions"] = perms_.GetUserPermissions(who.User);
  AddNotice(r, data);
  site_.Render(w, "dashboard.html", std::move(data));
}

void PageHandlers::HandleAPIApps(web::Request&, web::Response& w, const SignedIn& who) {
  PageData apps = PageData::array();
  for (const std::string& id : perms_.GetAccessibleApps(who.User, registry_.Apps())) {
    apps.push_back({{"ID", id}, {"Name", id}});
  }
  site_.Render(w, "partials/apps_list.html", {{"Apps", apps}});
}

void PageHandlers::HandleAPIServicesHealth(web::Request& r, web::Response& w, const SignedIn&) {
  PageData rows = PageData::array();
  // The checks run under the request's stop context, not one of their own.
  for (const ServiceStatus& s : services_.HealthCheck(r.StopContext())) {
    rows.push_back({{"Name", s.Name}, {"Available", s.Available}, {"LatencyMs", s.LatencyMs}});
  }
  site_.Render(w, "partials/services_status.html", {{"Services", rows}});
}

// Only a failure to list the jobs is answered with 500. If the history can't be read, the jobs are
// still shown, each with an empty LastRun.
void PageHandlers::HandleAPICronJobs(web::Request& r, web::Response& w, const SignedIn&) {
  auto jobs = services_.GetCronJobs(r.StopContext());
  if (!jobs.ok()) {
    TLOG("[admin] cron jobs error: {}", jobs.status().message());
    web::Error(w, 500, "Internal Server Error");
    return;
  }
  // Each job's last outcome: the newest record of the service's history per job (the history
  // is bounded, so one call reads it all).
  std::map<std::pair<std::string, std::string>, const protocol::Json*> last;
  // The map above holds pointers into this result, so it must stay alive and unchanged until the
  // rows are built.
  auto history = services_.GetCronHistory(r.StopContext(), "", "", kLastRunsRead);
  if (history.ok()) {
    for (const protocol::Json& e : *history) {
      // emplace leaves an existing key alone, so the first record met for an app and job wins.
      // This relies on the history coming newest first: with records at 10:00 then 09:00, the
      // 10:00 one is kept.
      last.emplace(std::make_pair(AnswerText(e, "app_id"), AnswerText(e, "job_name")), &e);
    }
  }
  PageData rows = PageData::array();
  for (const protocol::Json& job : *jobs) {
    std::string next = AnswerText(job, "next_run");
    if (next.empty() || next == kZeroTime) next = "-";
    // A missing or non-boolean field counts as disabled; the type is tested before get, which
    // would throw on a mismatch.
    auto enabled = job.find("enabled");
    rows.push_back(
        {{"AppID", AnswerText(job, "app_id")},
         {"Name", AnswerText(job, "name")},
         {"Type", AnswerText(job, "type")},
         {"Schedule", AnswerText(job, "schedule")},
         {"NextRun", next},
         {"Enabled", enabled != job.end() && enabled->is_boolean() && enabled->get<bool>()}});
    // Set for every row, so a job without a record has an empty LastRun and no LastSuccess at all.
    rows.back()["LastRun"] = "";
    auto l = last.find({AnswerText(job, "app_id"), AnswerText(job, "name")});
    if (l != last.end()) {
      const protocol::Json& e = *l->second;
      const std::string startText = AnswerText(e, "start_time");
      const auto start = AnswerTime(startText);
      rows.back()["LastRun"] = start ? LocalTime(*start) : startText;
      auto ok = e.find("success");
      rows.back()["LastSuccess"] = ok != e.end() && ok->is_boolean() && ok->get<bool>();
    }
  }
  site_.Render(w, "partials/cron_jobs.html", {{"Jobs", rows}});
}

void PageHandlers::HandleAppsPage(web::Request& r, web::Response& w, const SignedIn& who) {
  PageData apps = PageData::array();
  for (const std::string& id : perms_.GetAccessibleApps(who.User, registry_.Apps())) {
    // The ids and the configurations come from separate registry calls, so an id that no longer
    // resolves is skipped.
    if (auto app = registry_.GetByApp(id)) apps.push_back(appInfo(*app));
  }
  PageData data = site_.Page(r, "Applications");
  data["Apps"] = apps;
  site_.Render(w, "apps.html", std::move(data));
}

// The route's access has checked that the user may see the app (routes.h).
void PageHandlers::HandleAppDetailPage(web::Request& r, web::Response& w, const SignedIn& who) {
  const std::string id = r.PathValue("appID");
  // AccessMiddleware lets an empty id through, so it is dealt with here, by going back to the
  // list.
  if (id.empty()) {
    Redirect(w, "/admin/apps");
    return;
  }
  auto app = registry_.GetByApp(id);
  if (!app) {
    web::Error(w, 404, "App not found");
    return;
  }
  PageData tables = PageData::array();
  // An app without a schema still gets its page, with an empty table list and Schema false.
  if (app->Schema) {
    for (const auto& [name, table] : app->Schema->Tables) tables.push_back(tableInfo(name, table));
  }
  PageData routes = PageData::array();
  for (const config::Route& route : app->Routes) {
    routes.push_back({{"Method", route.Method}, {"Path", route.Path}, {"Handler", route.Scenario}});
  }
  PageData data = site_.Page(r, id);
  // Must come before AddProvisionNotes, which adds its values inside this App object; assigning it
  // afterwards would wipe them.
  data["App"] = appInfo(*app);
  data["Schema"] = app->Schema != nullptr;
  data["Tables"] = tables;
  data["Routes"] = routes;
  // May also add a Set-Cookie header that expires the creation cookie, so it has to run before
  // Render writes the answer.
  AddProvisionNotes(r, w, *app, registry_.root(), who.User.IsSuperAdmin(), data);
  AddNotice(r, data);
  site_.Render(w, "app_detail.html", std::move(data));
}

}  // namespace trevik::admin
