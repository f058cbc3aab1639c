#pragma once
// The operator's session: sign-in with e-mail, password and (when switched on)
// a time-based code, sign-out, and the operator's own two-factor settings.
#include <chrono>
#include <string>

#include "api/group.h"
#include "api/server.h"
#include "api/signin_limits.h"
#include "logging/logging.h"

namespace vostrel::store {
class Store;
}
namespace vostrel::auth {
class JWTIssuer;
}
namespace vostrel::ratelimit {
class Limiter;
}
namespace vostrel::filestore {
class Gate;
}

namespace vostrel::api::platform {

class SessionGroup final : public RouteGroup {
 public:
  // limiter: absent, sign-in attempts are not limited (a program without
  // Redis); gate: absent, no challenges past the attempt limits.
  SessionGroup(store::Store* store, auth::JWTIssuer* jwt, const ratelimit::Limiter* limiter,
               const filestore::Gate* gate, CookieConfig cookie, std::chrono::nanoseconds access_ttl,
               logging::Logger log);
  void Mount(Routes& routes) override;

 private:
  void Login(http::ResponseWriter& w, http::Request& r);
  void Logout(http::ResponseWriter& w, http::Request& r);
  void TOTPStatus(http::ResponseWriter& w, http::Request& r);
  void TOTPEnroll(http::ResponseWriter& w, http::Request& r);
  void TOTPConfirm(http::ResponseWriter& w, http::Request& r);
  void TOTPDisable(http::ResponseWriter& w, http::Request& r);

  store::Store* store_;
  auth::JWTIssuer* jwt_;
  SignInLimits limits_;
  CookieConfig cookie_;
  std::chrono::nanoseconds access_ttl_;
  logging::Logger log_;
  std::string dummy_hash_;  // made at start: an unknown e-mail costs one hash check too
};

}  // namespace vostrel::api::platform
