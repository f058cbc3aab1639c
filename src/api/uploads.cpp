#include "api/server.h"

namespace vostrel::api {

void Server::mount_uploads() {
  // Every method of the resumable-upload protocol; no CSRF guard (tus clients send none).
  if (!deps_.JWT || !deps_.TUS) return;
  Handler guarded =
      chain(deps_.TUS, {[this](Handler n) { return authMiddleware(std::move(n)); }, requireRole("member")});
  // OPTIONS (discovery and browsers' preflight) needs no credentials. Other
  // origins may read the guards' refusals too; the upload handler adds the
  // rest of its CORS answer itself.
  Handler h = [tus = deps_.TUS, guarded](ResponseWriter& w, Request& r) {
    if (r.Method() == "OPTIONS") return tus(w, r);
    if (std::string origin = r.Header().Get("Origin"); !origin.empty()) {
      w.Header().Set("Access-Control-Allow-Origin", origin);
      w.Header().Set("Vary", "Origin");
    }
    guarded(w, r);
  };
  // Without the slash as well: tus clients POST to the endpoint as configured,
  // and a redirect would lose the request.
  handle("/v1/uploads/", h);
  handle("/v1/uploads", h);
}

}  // namespace vostrel::api
