#pragma once
// Remote worker and edge nodes: registration, listing, switching and
// deletion by the operator, and the playback public key they verify with.
// The brokers' node guards are Guards::Worker() and Guards::Edge().
#include <string>

#include "api/group.h"
#include "logging/logging.h"

namespace vostrel::store {
class Store;
}

namespace vostrel::api {

// What a registration answers for the node's installer: the broker URL the
// node reaches the API at and the release host (either may be empty).
struct NodeInstallers {
  std::string broker_url;
  std::string release_base;
};

class NodesGroup final : public RouteGroup {
 public:
  NodesGroup(store::Store* store, std::string playback_pub_key, NodeInstallers installers, logging::Logger log)
      : store_(store),
        playback_pub_key_(std::move(playback_pub_key)),
        installers_(std::move(installers)),
        log_(std::move(log)) {}
  void Mount(Routes& routes) override;

 private:
  void ListWorkers(http::ResponseWriter& w, http::Request& r);
  void RegisterWorker(http::ResponseWriter& w, http::Request& r);
  void SetWorkerStatus(http::ResponseWriter& w, http::Request& r);
  void DeleteWorker(http::ResponseWriter& w, http::Request& r);
  void ListEdges(http::ResponseWriter& w, http::Request& r);
  void RegisterEdge(http::ResponseWriter& w, http::Request& r);
  void SetEdgeStatus(http::ResponseWriter& w, http::Request& r);
  void DeleteEdge(http::ResponseWriter& w, http::Request& r);
  void PlaybackPubKey(http::ResponseWriter& w, http::Request& r);

  store::Store* store_;
  std::string playback_pub_key_;
  NodeInstallers installers_;
  logging::Logger log_;
};

}  // namespace vostrel::api
