#pragma once
// An operator's switches on one tenant: its capabilities (one tenant, or one
// flag for many), the codecs and system profiles it may use, and its default
// profile.
#include "api/group.h"
#include "logging/logging.h"

namespace vostrel::store {
class Store;
}
namespace vostrel::settingcache {
class TenantCache;
}

namespace vostrel::api::platform {

class TenantControlsGroup final : public RouteGroup {
 public:
  // caps_cache: the per-tenant capability cache, dropped after a change here.
  TenantControlsGroup(store::Store* store, settingcache::TenantCache* caps_cache, logging::Logger log)
      : store_(store), caps_cache_(caps_cache), log_(std::move(log)) {}
  void Mount(Routes& routes) override;

 private:
  void GetCapabilities(http::ResponseWriter& w, http::Request& r);
  void SetCapabilities(http::ResponseWriter& w, http::Request& r);
  void BulkCapability(http::ResponseWriter& w, http::Request& r);
  void GetCodecs(http::ResponseWriter& w, http::Request& r);
  void SetCodecs(http::ResponseWriter& w, http::Request& r);
  void GetProfiles(http::ResponseWriter& w, http::Request& r);
  void SetProfiles(http::ResponseWriter& w, http::Request& r);
  void SetDefaultProfile(http::ResponseWriter& w, http::Request& r);

  store::Store* store_;
  settingcache::TenantCache* caps_cache_;
  logging::Logger log_;
};

}  // namespace vostrel::api::platform
