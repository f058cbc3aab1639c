#pragma once
// The operator's tenant registry: provisioning a tenant with its owner, the
// list of every tenant, one tenant's detail page, and its status and plan.
#include "api/group.h"
#include "logging/logging.h"

namespace vostrel::store {
class Store;
}
namespace vostrel::plans {
class Service;
}
namespace vostrel::settingcache {
class TenantCache;
}
namespace vostrel::playgate {
class Notifier;
}

namespace vostrel::api::platform {

class TenantsGroup final : public RouteGroup {
 public:
  // status_cache: the tenant guard's cache, dropped for a tenant whose status
  // changed; notices, when present, tells the edges of it.
  TenantsGroup(store::Store* store, plans::Service* plans, settingcache::TenantCache* status_cache,
               playgate::Notifier* notices, logging::Logger log)
      : store_(store), plans_(plans), status_cache_(status_cache), notices_(notices), log_(std::move(log)) {}
  void Mount(Routes& routes) override;

 private:
  void List(http::ResponseWriter& w, http::Request& r);
  void Provision(http::ResponseWriter& w, http::Request& r);
  void Detail(http::ResponseWriter& w, http::Request& r);
  void SetStatus(http::ResponseWriter& w, http::Request& r);
  void SetPlan(http::ResponseWriter& w, http::Request& r);

  store::Store* store_;
  plans::Service* plans_;
  settingcache::TenantCache* status_cache_;
  playgate::Notifier* notices_;
  logging::Logger log_;
};

}  // namespace vostrel::api::platform
