#pragma once
// The edge broker's file-store routes: a broker-mode edge asks whether a
// shared file may be downloaded (the access decision, with the client
// address it saw) and where it lies, and reports what it sent.
#include "api/group.h"
#include "logging/logging.h"

namespace vostrel::store {
class Store;
}
namespace vostrel::plans {
class Service;
}
namespace vostrel::filestore {
class Gate;
}
namespace vostrel::usage {
class Recorder;
}

namespace vostrel::api {

class EdgeStoreBrokerGroup final : public RouteGroup {
 public:
  // plans absent: no per-plan expiry on counted downloads; usage absent:
  // egress is not recorded.
  EdgeStoreBrokerGroup(store::Store* store, plans::Service* plans, const filestore::Gate* gate, usage::Recorder* usage,
                       logging::Logger log)
      : store_(store), plans_(plans), gate_(gate), usage_(usage), log_(std::move(log)) {}
  void Mount(Routes& routes) override;

 private:
  void Resolve(http::ResponseWriter& w, http::Request& r);
  void Egress(http::ResponseWriter& w, http::Request& r);

  store::Store* store_;
  plans::Service* plans_;
  const filestore::Gate* gate_;
  usage::Recorder* usage_;
  logging::Logger log_;
};

}  // namespace vostrel::api
