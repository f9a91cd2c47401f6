// Handlers whose feature is still being built: routed and guarded already (routes.cc), they
// answer 501 "not implemented yet". A feature's file defines the real member and deletes its
// line here; see server.h.
#include "cmd/trevik/admin/server.h"

namespace trevik::admin {

#define TREVIK_NOT_IMPLEMENTED(name) \
  void AdminServer::name(web::Request&, web::Response& w) { notImplemented(w); }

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
