#pragma once
// Sign-in, token refresh and sign-out of tenant users: "/v1/auth/login",
// "/v1/auth/refresh", "/v1/auth/logout". No guards: these make the session.
#include "api/group.h"
#include "api/server.h"
#include "api/signin_limits.h"
#include "logging/logging.h"

namespace vostrel::api {

class SignInGroup final : public RouteGroup {
 public:
  // limiter: absent, no attempt limits; gate: absent, no challenges past
  // the attempt limits; audit: absent, no audit rows.
  SignInGroup(store::Store* store, const auth::JWTIssuer* jwt, const auth::RefreshStore* refresh,
              const ratelimit::Limiter* limiter, const filestore::Gate* gate, const audit::Logger* audit,
              SessionCookies cookies, logging::Logger log)
      : store_(store),
        jwt_(jwt),
        refresh_(refresh),
        limits_("login", "vl_device", "/v1/auth", jwt, limiter, gate, cookies.cookie),
        audit_(audit),
        cookies_(std::move(cookies)),
        log_(std::move(log)) {}
  void Mount(Routes& routes) override;

 private:
  void Login(http::ResponseWriter& w, http::Request& r);
  void Refresh(http::ResponseWriter& w, http::Request& r);
  void Logout(http::ResponseWriter& w, http::Request& r);

  store::Store* store_;
  const auth::JWTIssuer* jwt_;
  const auth::RefreshStore* refresh_;
  SignInLimits limits_;
  const audit::Logger* audit_;
  SessionCookies cookies_;
  logging::Logger log_;
};

}  // namespace vostrel::api
