#pragma once
// The user directory across tenants: search, one user's page, status and
// verification changes, clearing two-factor, a new verification mail, and
// signing in as the user (a short tenant session that names the operator).
#include "api/group.h"
#include "api/server.h"
#include "logging/logging.h"

namespace vostrel::store {
class Store;
}
namespace vostrel::auth {
class JWTIssuer;
}
namespace vostrel::plans {
class Service;
}
namespace vostrel::audit {
class Logger;
}
namespace vostrel::signup {
class Service;
}

namespace vostrel::api::platform {

class UsersGroup final : public RouteGroup {
 public:
  // plans: absent, the user page has no plan and usage. audit: absent, no
  // tenant audit rows (the platform rows are written regardless). signup:
  // absent, the verification route answers 503.
  UsersGroup(store::Store* store, auth::JWTIssuer* jwt, CookieConfig cookie, const plans::Service* plans,
             const audit::Logger* audit, const signup::Service* signup, logging::Logger log)
      : store_(store),
        jwt_(jwt),
        cookie_(std::move(cookie)),
        plans_(plans),
        audit_(audit),
        signup_(signup),
        log_(std::move(log)) {}
  void Mount(Routes& routes) override;

 private:
  void List(http::ResponseWriter& w, http::Request& r);
  void Get(http::ResponseWriter& w, http::Request& r);
  void Action(http::ResponseWriter& w, http::Request& r);
  void LoginAs(http::ResponseWriter& w, http::Request& r);
  void ResetTOTP(http::ResponseWriter& w, http::Request& r);
  void ResendVerification(http::ResponseWriter& w, http::Request& r);

  store::Store* store_;
  auth::JWTIssuer* jwt_;
  CookieConfig cookie_;
  const plans::Service* plans_;
  const audit::Logger* audit_;
  const signup::Service* signup_;
  logging::Logger log_;
};

}  // namespace vostrel::api::platform
