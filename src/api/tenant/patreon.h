#pragma once
// The tenant side of Patreon membership: status, starting the consent round
// trip (its state bound to a nonce cookie of this browser), and unlinking.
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
namespace vostrel::settingcache {
class TenantCache;
}
namespace vostrel::audit {
class Logger;
}

namespace vostrel::api {

// The cookie that ties a consent round trip to the browser that started it.
inline constexpr const char* kPatreonNonceCookie = "vl_patreon_nonce";
inline constexpr const char* kPatreonCallbackPath = "/v1/patreon/callback";
// The state's payload: the tenant id and the nonce's SHA-256, "<tenant>:<hex>" (no dots: the
// state text uses them as separators).
std::string PatreonStatePayload(const std::string& tenant, const std::string& nonce);

class PatreonGroup final : public RouteGroup {
 public:
  PatreonGroup(store::Store* store, billing::Service* billing, auth::JWTIssuer* jwt, settingcache::TenantCache* caps,
               const audit::Logger* audit, bool secure_cookies, std::string cookie_domain, logging::Logger log)
      : store_(store),
        billing_(billing),
        jwt_(jwt),
        caps_(caps),
        audit_(audit),
        secure_(secure_cookies),
        domain_(std::move(cookie_domain)),
        log_(std::move(log)) {}
  void Mount(Routes& routes) override;

 private:
  void Status(http::ResponseWriter& w, http::Request& r);
  void LinkStart(http::ResponseWriter& w, http::Request& r);
  void Unlink(http::ResponseWriter& w, http::Request& r);

  store::Store* store_;
  billing::Service* billing_;
  auth::JWTIssuer* jwt_;
  settingcache::TenantCache* caps_;
  const audit::Logger* audit_;
  bool secure_;
  std::string domain_;
  logging::Logger log_;
};

}  // namespace vostrel::api
