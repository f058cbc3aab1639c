#include "httpserver/server.h"

namespace vostrel::httpserver {

void Server::mount_uploads() {
  // Every method of the resumable-upload protocol; no CSRF guard (tus clients send none).
  if (!deps_.JWT || !deps_.TUS) return;
  handle("/v1/uploads/",
         chain(deps_.TUS, {[this](Handler n) { return authMiddleware(std::move(n)); }, requireRole("member")}));
}

}  // namespace vostrel::httpserver
