#pragma once
// Folders, and each asset's folder, slug and enabled switch.
#include "api/group.h"
#include "logging/logging.h"

namespace vostrel::store {
class Store;
}
namespace vostrel::audit {
class Logger;
}

namespace vostrel::api {

class FoldersGroup final : public RouteGroup {
 public:
  FoldersGroup(store::Store* store, const audit::Logger* audit, logging::Logger log)
      : store_(store), audit_(audit), log_(std::move(log)) {}
  void Mount(Routes& routes) override;

 private:
  void List(http::ResponseWriter& w, http::Request& r);
  void Create(http::ResponseWriter& w, http::Request& r);
  void Update(http::ResponseWriter& w, http::Request& r);
  void Delete(http::ResponseWriter& w, http::Request& r);
  void SetAssetFolder(http::ResponseWriter& w, http::Request& r);
  void SetAssetSlug(http::ResponseWriter& w, http::Request& r);
  void SetAssetEnabled(http::ResponseWriter& w, http::Request& r);

  store::Store* store_;
  const audit::Logger* audit_;
  logging::Logger log_;
};

}  // namespace vostrel::api
