#pragma once
// The signed-in principal's own identity, password and two-factor codes:
// "/v1/me", "/v1/me/password", "/v1/me/totp...".
#include "api/group.h"
#include "api/server.h"
#include "logging/logging.h"

namespace vostrel::api {

class ProfileGroup final : public RouteGroup {
 public:
  // refresh: absent, a password change leaves the sessions; capabilities:
  // absent, every flag is off; audit: absent, no audit rows.
  ProfileGroup(store::Store* store, const auth::JWTIssuer* jwt, const auth::RefreshStore* refresh,
               settingcache::TenantCache* capabilities, const audit::Logger* audit, SessionCookies cookies,
               logging::Logger log)
      : store_(store),
        jwt_(jwt),
        refresh_(refresh),
        capabilities_(capabilities),
        audit_(audit),
        cookies_(std::move(cookies)),
        log_(std::move(log)) {}
  void Mount(Routes& routes) override;

 private:
  void Me(http::ResponseWriter& w, http::Request& r);
  void ChangePassword(http::ResponseWriter& w, http::Request& r);
  void TOTPStatus(http::ResponseWriter& w, http::Request& r);
  void TOTPEnroll(http::ResponseWriter& w, http::Request& r);
  void TOTPConfirm(http::ResponseWriter& w, http::Request& r);
  void TOTPDisable(http::ResponseWriter& w, http::Request& r);

  store::Store* store_;
  const auth::JWTIssuer* jwt_;
  const auth::RefreshStore* refresh_;
  settingcache::TenantCache* capabilities_;
  const audit::Logger* audit_;
  SessionCookies cookies_;
  logging::Logger log_;
};

}  // namespace vostrel::api
