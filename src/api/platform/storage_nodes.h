#pragma once
// Operator management of storage nodes: enrolment (certificates from the
// platform authority), write acceptance, serve mode, role, deletion, the
// placement strategy and tenant pins.
#include "api/group.h"
#include "logging/logging.h"

namespace vostrel::store {
class Store;
}

namespace vostrel::api {

class StorageNodesGroup final : public RouteGroup {
 public:
  // release_base: the release host an enrolment answer names for the node's installer.
  StorageNodesGroup(store::Store* store, std::string release_base, logging::Logger log)
      : store_(store), release_base_(std::move(release_base)), log_(std::move(log)) {}
  void Mount(Routes& routes) override;

 private:
  void List(http::ResponseWriter& w, http::Request& r);
  void Register(http::ResponseWriter& w, http::Request& r);
  void SetAcceptWrites(http::ResponseWriter& w, http::Request& r);
  void SetServeMode(http::ResponseWriter& w, http::Request& r);
  void SetRole(http::ResponseWriter& w, http::Request& r);
  void Delete(http::ResponseWriter& w, http::Request& r);
  void GetStrategy(http::ResponseWriter& w, http::Request& r);
  void SetStrategy(http::ResponseWriter& w, http::Request& r);
  void SetTenantPin(http::ResponseWriter& w, http::Request& r);
  // One platform audit row for a change that succeeded.
  void Audit(http::Request& r, const std::string& action, const std::string& target) const;

  store::Store* store_;
  std::string release_base_;
  logging::Logger log_;
};

}  // namespace vostrel::api
