#pragma once
// System encoding profiles (no tenant; every tenant may use them unless its
// allow-list says otherwise): list, create, change, delete.
#include "api/group.h"
#include "logging/logging.h"

namespace vostrel::store {
class Store;
}

namespace vostrel::api::platform {

class ProfilesGroup final : public RouteGroup {
 public:
  ProfilesGroup(store::Store* store, logging::Logger log) : store_(store), log_(std::move(log)) {}
  void Mount(Routes& routes) override;

 private:
  void List(http::ResponseWriter& w, http::Request& r);
  void Create(http::ResponseWriter& w, http::Request& r);
  void Update(http::ResponseWriter& w, http::Request& r);
  void Delete(http::ResponseWriter& w, http::Request& r);

  store::Store* store_;
  logging::Logger log_;
};

}  // namespace vostrel::api::platform
