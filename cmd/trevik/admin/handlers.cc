// The console's own pages: the dashboard and its panels, the apps list and an app's page.
#include "cmd/trevik/admin/server.h"

namespace trevik::admin {

void AdminServer::HandleDashboard(web::Request& r, web::Response& w) {
  auto user = GetUserFromContext(r);
  if (!user) {
    web::Redirect(w, "/admin/login");
    return;
  }
  PageData data = pageData(r, "Dashboard");
  std::vector<std::string> apps = perms->GetAccessibleApps(*user, registry->Apps());
  data["Apps"] = apps;
  data["AppsCount"] = apps.size();
  std::vector<std::string> permissions;
  for (const auto& p : perms->GetUserPermissions(*user)) permissions.push_back(std::string(p));
  data["Permissions"] = permissions;
  addFlash(r, data);
  render(w, "dashboard.html", std::move(data));
}

}  // namespace trevik::admin
