#include "api/tenant/uploads.h"

#include "api/guards.h"
#include "api/server.h"

namespace vostrel::api {

void UploadsGroup::Mount(Routes& routes) {
  const Guards& g = routes.guards();
  // Every method of the resumable-upload protocol; no CSRF guard (tus clients send none).
  http::Handler guarded = Chain(tus_, {g.User(), Guards::Role("member")});
  // OPTIONS (discovery and browsers' preflight) needs no credentials. Other
  // origins may read the guards' refusals too; the upload handler adds the
  // rest of its CORS answer itself.
  http::Handler h = [tus = tus_, guarded](http::ResponseWriter& w, http::Request& r) {
    if (r.Method() == "OPTIONS") return tus(w, r);
    if (std::string origin = r.Header().Get("Origin"); !origin.empty()) {
      w.Header().Set("Access-Control-Allow-Origin", origin);
      w.Header().Set("Vary", "Origin");
    }
    guarded(w, r);
  };
  // Without the slash as well: tus clients POST to the endpoint as configured,
  // and a redirect would lose the request.
  routes.Handle("/v1/uploads/", {}, h);
  routes.Handle("/v1/uploads", {}, h);
}

}  // namespace vostrel::api
