#pragma once
// Extra audio tracks (uploads queued as audio jobs) and rendition shares.
#include "api/group.h"
#include "base/context.h"
#include "base/error.h"
#include "base/uuid.h"
#include "logging/logging.h"

namespace vostrel::store {
class Store;
}
namespace vostrel::storage {
class Backend;
}
namespace vostrel::queue {
class Queue;
}
namespace vostrel::plans {
class Service;
}
namespace vostrel::settingcache {
class TenantCache;
}
namespace vostrel::audit {
class Logger;
}

namespace vostrel::api {

class TracksGroup final : public RouteGroup {
 public:
  // plans: absent, no storage quota; capabilities: absent, no rendition shares.
  TracksGroup(store::Store* store, storage::Backend* backend, queue::Queue* queue, plans::Service* plans,
              settingcache::TenantCache* capabilities, const audit::Logger* audit, logging::Logger log)
      : store_(store),
        backend_(backend),
        queue_(queue),
        plans_(plans),
        capabilities_(capabilities),
        audit_(audit),
        log_(std::move(log)) {}
  void Mount(Routes& routes) override;

 private:
  void UploadAudio(http::ResponseWriter& w, http::Request& r);
  void ListAudio(http::ResponseWriter& w, http::Request& r);
  void DeleteAudio(http::ResponseWriter& w, http::Request& r);
  void ListShared(http::ResponseWriter& w, http::Request& r);
  void Share(http::ResponseWriter& w, http::Request& r);
  void Unshare(http::ResponseWriter& w, http::Request& r);
  // Deletes a stored object; a failure is logged (the answer stands).
  void DropObject(const Context& ctx, const std::string& key);

  store::Store* store_;
  storage::Backend* backend_;
  queue::Queue* queue_;
  plans::Service* plans_;
  settingcache::TenantCache* capabilities_;
  const audit::Logger* audit_;
  logging::Logger log_;
};

}  // namespace vostrel::api
