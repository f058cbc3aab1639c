#pragma once
// The platform changelog: the operator's CRUD ("/v1/platform/changelogs...")
// and the published list for tenant users ("/v1/changelogs").
#include "api/group.h"
#include "api/server.h"
#include "logging/logging.h"

namespace vostrel::api {

class ChangelogsGroup final : public RouteGroup {
 public:
  ChangelogsGroup(store::Store* store, logging::Logger log) : store_(store), log_(std::move(log)) {}
  void Mount(Routes& routes) override;

 private:
  void List(http::ResponseWriter& w, http::Request& r);
  void Create(http::ResponseWriter& w, http::Request& r);
  void Update(http::ResponseWriter& w, http::Request& r);
  void Delete(http::ResponseWriter& w, http::Request& r);
  void Published(http::ResponseWriter& w, http::Request& r);

  store::Store* store_;
  logging::Logger log_;
};

}  // namespace vostrel::api
