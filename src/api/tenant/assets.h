#pragma once
// Stream and stored-file assets: list, read, rename, delete, delete the source.
#include "api/group.h"
#include "logging/logging.h"

namespace vostrel::store {
class Store;
}
namespace vostrel::storage {
class Backend;
}
namespace vostrel::audit {
class Logger;
}

namespace vostrel::api {

class AssetsGroup final : public RouteGroup {
 public:
  // backend: absent, deletes leave the stored objects (and say so in the log).
  AssetsGroup(store::Store* store, storage::Backend* backend, const audit::Logger* audit, logging::Logger log)
      : store_(store), backend_(backend), audit_(audit), log_(std::move(log)) {}
  void Mount(Routes& routes) override;

 private:
  void List(http::ResponseWriter& w, http::Request& r);
  void Get(http::ResponseWriter& w, http::Request& r);
  void Rename(http::ResponseWriter& w, http::Request& r);
  void Delete(http::ResponseWriter& w, http::Request& r);
  void DeleteSource(http::ResponseWriter& w, http::Request& r);

  store::Store* store_;
  storage::Backend* backend_;
  const audit::Logger* audit_;
  logging::Logger log_;
};

}  // namespace vostrel::api
