#pragma once
// The tenant's file store: share settings, owner download links, the
// expired list, the overview and download analytics (StoreFilesGroup), and
// the two routes that move bytes, upload and grab (StoreTransfersGroup).
#include "api/group.h"
#include "api/limiters.h"
#include "api/store_shared.h"
#include "logging/logging.h"

namespace vostrel::store {
class Store;
}
namespace vostrel::storage {
class Backend;
}
namespace vostrel::storagerouter {
class Router;
}
namespace vostrel::audit {
class Logger;
}
namespace vostrel::plans {
class Service;
}
namespace vostrel::placement {
class Assigner;
}
namespace vostrel::usage {
class Recorder;
}
namespace vostrel::settingcache {
class TenantCache;
}
namespace vostrel::filestore {
class Gate;
}

namespace vostrel::api {

class StoreFilesGroup final : public RouteGroup {
 public:
  // caps absent: the share update answers 403 "store_not_enabled"; plans
  // absent: no plan limit in the overview; gate absent: no download links.
  StoreFilesGroup(store::Store* store, settingcache::TenantCache* caps, plans::Service* plans,
                  const filestore::Gate* gate, const audit::Logger* audit, storefiles::Links links, logging::Logger log)
      : store_(store),
        caps_(caps),
        plans_(plans),
        gate_(gate),
        audit_(audit),
        links_(std::move(links)),
        log_(std::move(log)) {}
  void Mount(Routes& routes) override;

 private:
  void GetShare(http::ResponseWriter& w, http::Request& r);
  void PutShare(http::ResponseWriter& w, http::Request& r);
  void DownloadURL(http::ResponseWriter& w, http::Request& r);
  void Expired(http::ResponseWriter& w, http::Request& r);
  void Overview(http::ResponseWriter& w, http::Request& r);
  void TenantAnalytics(http::ResponseWriter& w, http::Request& r);
  void FileAnalytics(http::ResponseWriter& w, http::Request& r);

  store::Store* store_;
  settingcache::TenantCache* caps_;
  plans::Service* plans_;
  const filestore::Gate* gate_;
  const audit::Logger* audit_;
  storefiles::Links links_;
  logging::Logger log_;
};

class StoreTransfersGroup final : public RouteGroup {
 public:
  struct Services {
    store::Store* store;
    storage::Backend* backend;        // the routing backend
    storagerouter::Router* router;    // absent: every object through backend
    settingcache::TenantCache* caps;  // absent: 403 "store_not_enabled"
    plans::Service* plans;            // absent: no size, quota or grab limits
    placement::Assigner* placement;   // absent: files get no storage node
    usage::Recorder* usage;           // absent: grab egress is not recorded
    const audit::Logger* audit;
  };
  StoreTransfersGroup(Services s, logging::Logger log) : s_(s), log_(std::move(log)) {}
  void Mount(Routes& routes) override;

 private:
  void Upload(http::ResponseWriter& w, http::Request& r);
  void Grab(http::ResponseWriter& w, http::Request& r);
  // Removes a half-made file: its object (when key is not empty) and its rows.
  void Cleanup(const Context& ctx, storage::Backend* be, const std::string& key, const Uuid& tenant, const Uuid& asset);

  Services s_;
  logging::Logger log_;
  // Password attempts on other tenants' files, per caller address: the
  // unlock route's rate, checked before any hashing.
  IPRateLimiter grab_passwords_{0.2, 5};
};

}  // namespace vostrel::api
