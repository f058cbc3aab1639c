#pragma once
// A tenant's custom domain ("/v1/account/domain", behind the "custom_domain"
// capability) and the operator's domain list and status changes
// ("/v1/platform/domains...").
#include <optional>
#include <string>
#include <string_view>

#include "api/group.h"
#include "api/server.h"
#include "logging/logging.h"

namespace vostrel::api {

// A custom domain as stored, or nullopt when it is not a valid host name.
std::optional<std::string> NormalizeCustomDomain(std::string_view sent);
// The host (and port) that CNAME records point to, from the app or edge base URL.
std::string CNAMETarget(std::string_view app_base_url, std::string_view edge_base_url);

class DomainsGroup final : public RouteGroup {
 public:
  // capabilities: absent, every tenant may connect a domain; audit: absent,
  // no tenant audit rows. The base URLs give the records' target.
  DomainsGroup(store::Store* store, settingcache::TenantCache* capabilities, const audit::Logger* audit,
               std::string_view app_base_url, std::string_view edge_base_url, logging::Logger log)
      : store_(store),
        capabilities_(capabilities),
        audit_(audit),
        target_(CNAMETarget(app_base_url, edge_base_url)),
        log_(std::move(log)) {}
  void Mount(Routes& routes) override;

 private:
  // The capability gate of the tenant routes.
  http::Handler RequireCustomDomain(http::Handler next);
  void Get(http::ResponseWriter& w, http::Request& r);
  void Set(http::ResponseWriter& w, http::Request& r);
  void Delete(http::ResponseWriter& w, http::Request& r);
  void ListAll(http::ResponseWriter& w, http::Request& r);
  void SetStatus(http::ResponseWriter& w, http::Request& r);

  store::Store* store_;
  settingcache::TenantCache* capabilities_;
  const audit::Logger* audit_;
  std::string target_;
  logging::Logger log_;
};

}  // namespace vostrel::api
