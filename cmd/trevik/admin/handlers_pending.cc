// Handlers whose feature is still being built: routed and guarded already (routes.cc), they
// answer 501 "not implemented yet". A feature's file defines the real member and deletes its
// line here; see server.h.
#include "cmd/trevik/admin/server.h"

namespace trevik::admin {

#define TREVIK_NOT_IMPLEMENTED(name) \
  void AdminServer::name(web::Request&, web::Response& w) { notImplemented(w); }

// Second factor, security page, users.
TREVIK_NOT_IMPLEMENTED(HandleTwoFAPage)
TREVIK_NOT_IMPLEMENTED(HandleTwoFAVerify)
TREVIK_NOT_IMPLEMENTED(HandleTwoFASetupPage)
TREVIK_NOT_IMPLEMENTED(HandleTwoFASetupConfirm)
TREVIK_NOT_IMPLEMENTED(HandleTwoFADisable)
TREVIK_NOT_IMPLEMENTED(HandleSecurityPage)
TREVIK_NOT_IMPLEMENTED(HandleUsersPage)
TREVIK_NOT_IMPLEMENTED(HandleReset2FA)

// Infrastructure.
TREVIK_NOT_IMPLEMENTED(HandleAPIInfraStatus)
TREVIK_NOT_IMPLEMENTED(HandleInfraPage)
TREVIK_NOT_IMPLEMENTED(HandleServerNewPage)
TREVIK_NOT_IMPLEMENTED(HandleServerCreate)
TREVIK_NOT_IMPLEMENTED(HandleServerDetailPage)
TREVIK_NOT_IMPLEMENTED(HandleServerDelete)
TREVIK_NOT_IMPLEMENTED(HandleServerTestSSH)
TREVIK_NOT_IMPLEMENTED(HandleServerSyncContainers)
TREVIK_NOT_IMPLEMENTED(HandleNginxSyncSites)
TREVIK_NOT_IMPLEMENTED(HandleNginxReload)
TREVIK_NOT_IMPLEMENTED(HandleContainerAction)

}  // namespace trevik::admin
