// Who may see which app. A super admin sees every app; any other user sees the apps listed
// for them. Permission names are shown on the dashboard only and decide nothing.
// PermissionChecker decides from the user record alone (callers pass a record they looked up),
// so it holds no state and is safe to share.
#pragma once

#include <string>
#include <vector>

#include "internal/users/config.h"

namespace trevik::users {

using Permission = std::string;

// Every permission name the console knows, in display order.
const std::vector<Permission>& AllPermissions();

class PermissionChecker {
 public:
  bool CanAccessApp(const AdminUser& user, std::string_view appID) const;
  // The members of allApps the user may see, in the order of allApps.
  std::vector<std::string> GetAccessibleApps(const AdminUser& user,
                                             const std::vector<std::string>& allApps) const;
  std::vector<Permission> GetUserPermissions(const AdminUser& user) const;
};

inline PermissionChecker NewPermissionChecker() { return PermissionChecker(); }

}  // namespace trevik::users
