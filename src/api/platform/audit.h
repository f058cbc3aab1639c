#pragma once
// The two audit trails open to the operator: the tenant audit events of every
// tenant (listed, and purged when old) and the operators' own actions
// (listed only; nothing deletes them).
#include "api/group.h"
#include "logging/logging.h"

namespace vostrel::store {
class Store;
}

namespace vostrel::api::platform {

class AuditGroup final : public RouteGroup {
 public:
  AuditGroup(store::Store* store, logging::Logger log) : store_(store), log_(std::move(log)) {}
  void Mount(Routes& routes) override;

 private:
  void ListTenantEvents(http::ResponseWriter& w, http::Request& r);
  void ListOwn(http::ResponseWriter& w, http::Request& r);
  void Purge(http::ResponseWriter& w, http::Request& r);

  store::Store* store_;
  logging::Logger log_;
};

}  // namespace vostrel::api::platform
