#pragma once
// The tenant's library: stream and stored-file assets in one list.
#include "api/group.h"

namespace vostrel::store {
class Store;
}

namespace vostrel::api {

class LibraryGroup final : public RouteGroup {
 public:
  explicit LibraryGroup(store::Store* store) : store_(store) {}
  void Mount(Routes& routes) override;

 private:
  void List(http::ResponseWriter& w, http::Request& r);

  store::Store* store_;
};

}  // namespace vostrel::api
