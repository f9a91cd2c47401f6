#include "cmd/trevik/admin/services.h"

namespace trevik::admin {
namespace {

std::shared_ptr<protocol::Pool> poolFor(const std::string& socket) {
  if (socket.empty()) return nullptr;
  return protocol::NewPool(socket, kServicePoolSize);
}

}  // namespace

ServicePool NewServicePool(const std::string& dbSocket, const std::string& logsSocket,
                           const std::string& cronSocket) {
  return ServicePool{poolFor(dbSocket), poolFor(logsSocket), poolFor(cronSocket)};
}

}  // namespace trevik::admin
