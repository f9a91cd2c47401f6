/*
 * Works out which apps a user may open and which permission names to show. Both list methods
 * return early for a super admin, so the record's own Apps and Permissions lists matter only for
 * ordinary users.
 */
#include "internal/users/permissions.h"

#include <algorithm>

namespace trevik::users {

const std::vector<Permission>& AllPermissions() {
  // Built on the first call and never destroyed, so the returned reference stays valid even while
  // other statics are torn down at exit.
  static const auto* all = new std::vector<Permission>{
      "schema:read",   "schema:write", "schema:upload", "queries:read",
      "queries:write", "emails:read",  "emails:write",  "cron:read",
      "cron:trigger",  "cron:write",   "logs:read",     "db:introspect"};
  return *all;
}

bool PermissionChecker::CanAccessApp(const AdminUser& user, std::string_view appID) const {
  if (user.IsSuperAdmin()) return true;
  return std::find(user.Apps.begin(), user.Apps.end(), appID) != user.Apps.end();
}

std::vector<std::string> PermissionChecker::GetAccessibleApps(
    const AdminUser& user, const std::vector<std::string>& allApps) const {
  if (user.IsSuperAdmin()) return allApps;
  std::vector<std::string> out;
  for (const auto& app : allApps) {
    if (CanAccessApp(user, app)) out.push_back(app);
  }
  return out;
}

std::vector<Permission> PermissionChecker::GetUserPermissions(const AdminUser& user) const {
  if (user.IsSuperAdmin()) return AllPermissions();
  return user.Permissions;
}

}  // namespace trevik::users
