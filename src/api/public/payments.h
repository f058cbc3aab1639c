#pragma once
// Calls from outside that prove themselves: the payment gateways' webhooks
// (signature of the gateway the path names), Patreon's OAuth callback (signed
// state plus the starting browser's nonce cookie) and Patreon's webhook
// (HMAC of the body).
#include <string>

#include "api/group.h"
#include "logging/logging.h"

namespace vostrel::store {
class Store;
}
namespace vostrel::billing {
class Service;
}
namespace vostrel::auth {
class JWTIssuer;
}
namespace vostrel::ratelimit {
class Limiter;
}
namespace vostrel::settingcache {
class TenantCache;
}
namespace vostrel::audit {
class Logger;
}

namespace vostrel::api {

class PaymentHooksGroup final : public RouteGroup {
 public:
  // limiter, caps and audit may be absent.
  PaymentHooksGroup(store::Store* store, billing::Service* billing, auth::JWTIssuer* jwt, ratelimit::Limiter* limiter,
                    settingcache::TenantCache* caps, const audit::Logger* audit, std::string app_base_url,
                    bool secure_cookies, std::string cookie_domain, logging::Logger log)
      : store_(store),
        billing_(billing),
        jwt_(jwt),
        limiter_(limiter),
        caps_(caps),
        audit_(audit),
        app_base_(std::move(app_base_url)),
        secure_(secure_cookies),
        domain_(std::move(cookie_domain)),
        log_(std::move(log)) {}
  void Mount(Routes& routes) override;

 private:
  void GatewayWebhook(http::ResponseWriter& w, http::Request& r);
  void PatreonCallback(http::ResponseWriter& w, http::Request& r);
  void PatreonWebhook(http::ResponseWriter& w, http::Request& r);
  // The callback's outcome word, the nonce cookie gone.
  void FinishCallback(http::ResponseWriter& w, const char* word);

  store::Store* store_;
  billing::Service* billing_;
  auth::JWTIssuer* jwt_;
  ratelimit::Limiter* limiter_;
  settingcache::TenantCache* caps_;
  const audit::Logger* audit_;
  std::string app_base_;
  bool secure_;
  std::string domain_;
  logging::Logger log_;
};

// GET /v1/public/plans: the plans marked public and not archived.
class PublicPlansGroup final : public RouteGroup {
 public:
  explicit PublicPlansGroup(store::Store* store) : store_(store) {}
  void Mount(Routes& routes) override;

 private:
  store::Store* store_;
};

}  // namespace vostrel::api
