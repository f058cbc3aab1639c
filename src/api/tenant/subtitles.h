/*
 * Declares the route group for subtitle tracks; its three handlers combine the store, which holds
 * the rows, with the storage backend, which holds the files.
 */
#pragma once
// WebVTT subtitle tracks of stream assets.
#include "api/group.h"
#include "logging/logging.h"

namespace vostrel::store {
class Store;
}
namespace vostrel::storage {
class Backend;
}
namespace vostrel::plans {
class Service;
}
namespace vostrel::audit {
class Logger;
}

namespace vostrel::api {

class SubtitlesGroup final : public RouteGroup {
 public:
  // plans: absent, no storage quota is checked.
  SubtitlesGroup(store::Store* store, storage::Backend* backend, plans::Service* plans, const audit::Logger* audit,
                 logging::Logger log)
      : store_(store), backend_(backend), plans_(plans), audit_(audit), log_(std::move(log)) {}
  void Mount(Routes& routes) override;

 private:
  void Upload(http::ResponseWriter& w, http::Request& r);
  void List(http::ResponseWriter& w, http::Request& r);
  void Delete(http::ResponseWriter& w, http::Request& r);

  // These pointers are borrowed and must outlive the group. The handlers use store_ and backend_
  // without a null test, so both must be set.
  store::Store* store_;
  storage::Backend* backend_;
  plans::Service* plans_;
  const audit::Logger* audit_;
  logging::Logger log_;
};

}  // namespace vostrel::api
