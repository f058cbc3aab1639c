#pragma once
// Encoding profiles: the list a tenant may pick from (the view and the
// validation shared with the operator's profile routes: api/encodingprofiles.h).
#include "api/group.h"
#include "logging/logging.h"

namespace vostrel::store {
class Store;
}

namespace vostrel::api {

class EncodingProfilesGroup final : public RouteGroup {
 public:
  EncodingProfilesGroup(store::Store* store, logging::Logger log) : store_(store), log_(std::move(log)) {}
  void Mount(Routes& routes) override;

 private:
  void List(http::ResponseWriter& w, http::Request& r);

  store::Store* store_;
  logging::Logger log_;
};

}  // namespace vostrel::api
