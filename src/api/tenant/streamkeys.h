/*
 * Declares the route group for a tenant's stream keys; Mount registers the four private handlers,
 * which share the store, the cache behind the live gate and the audit logger.
 */
#pragma once
// Stream keys of live publishing.
#include "api/group.h"

namespace vostrel::store {
class Store;
}
namespace vostrel::settingcache {
class TenantCache;
}
namespace vostrel::audit {
class Logger;
}

namespace vostrel::api {

class StreamKeysGroup final : public RouteGroup {
 public:
  // capabilities: absent, the live gate is open.
  StreamKeysGroup(store::Store* store, settingcache::TenantCache* capabilities, const audit::Logger* audit)
      : store_(store), capabilities_(capabilities), audit_(audit) {}
  void Mount(Routes& routes) override;

 private:
  void Create(http::ResponseWriter& w, http::Request& r);
  void List(http::ResponseWriter& w, http::Request& r);
  void Patch(http::ResponseWriter& w, http::Request& r);
  void Revoke(http::ResponseWriter& w, http::Request& r);

  // All three pointers are borrowed: the group never frees them, so they must outlive it.
  store::Store* store_;
  settingcache::TenantCache* capabilities_;
  const audit::Logger* audit_;
};

}  // namespace vostrel::api
