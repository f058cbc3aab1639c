#pragma once
// The links mailed to users: e-mail verification ("/v1/auth/verify") and the
// password reset ("/v1/auth/forgot-password", "/v1/auth/reset-password").
#include "api/group.h"
#include "api/server.h"
#include "logging/logging.h"

namespace vostrel::api {

class EmailLinksGroup final : public RouteGroup {
 public:
  // refresh: absent, a reset leaves the sessions; limiter: absent, no limits;
  // audit: absent, no audit rows.
  EmailLinksGroup(store::Store* store, const signup::Service* signup, const auth::RefreshStore* refresh,
                  const ratelimit::Limiter* limiter, const audit::Logger* audit, logging::Logger log)
      : store_(store), signup_(signup), refresh_(refresh), limiter_(limiter), audit_(audit), log_(std::move(log)) {}
  void Mount(Routes& routes) override;

 private:
  void Verify(http::ResponseWriter& w, http::Request& r);
  void RequestReset(http::ResponseWriter& w, http::Request& r);
  void Reset(http::ResponseWriter& w, http::Request& r);

  store::Store* store_;
  const signup::Service* signup_;
  const auth::RefreshStore* refresh_;
  const ratelimit::Limiter* limiter_;
  const audit::Logger* audit_;
  logging::Logger log_;
};

}  // namespace vostrel::api
