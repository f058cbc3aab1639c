#pragma once
// The edge broker's file-store routes: a broker-mode edge asks whether a
// shared file may be downloaded (the access decision, with the client
// address it saw) and where it lies, and reports what it sent.
#include <chrono>
#include <optional>

#include "api/group.h"
#include "api/limiters.h"
#include "filestore/access.h"
#include "logging/logging.h"

namespace vostrel::store {
class Store;
}
namespace vostrel::plans {
class Service;
}
namespace vostrel::usage {
class Recorder;
}

namespace vostrel::api {

// The resolve is called once per visitor's download: it is limited per
// visitor address (the rate of the API's own download route), not per edge.
// Each tenant's transfer state and the abuse ratio are kept kTenantKeep: a
// broker-mode edge reports its egress only every 30 s anyway.
class EdgeStoreBrokerGroup final : public RouteGroup {
 public:
  static constexpr std::chrono::seconds kTenantKeep{5};
  // plans absent: no per-plan expiry on counted downloads; usage absent:
  // egress is not recorded.
  EdgeStoreBrokerGroup(store::Store* store, plans::Service* plans, const filestore::Gate* gate, usage::Recorder* usage,
                       logging::Logger log)
      : store_(store), plans_(plans), gate_(gate), usage_(usage), log_(std::move(log)) {
    // Listing the routes builds every group without services.
    if (store) env_.emplace(*store, plans, kTenantKeep);
  }
  void Mount(Routes& routes) override;

 private:
  void Resolve(http::ResponseWriter& w, http::Request& r);
  void Egress(http::ResponseWriter& w, http::Request& r);

  store::Store* store_;
  plans::Service* plans_;
  const filestore::Gate* gate_;
  usage::Recorder* usage_;
  std::optional<filestore::StoreAccessEnv> env_;
  IPRateLimiter visitors_{10, 30};  // per client address the edge names
  logging::Logger log_;
};

}  // namespace vostrel::api
