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
namespace vostrel::playgate {
class Notifier;
}

namespace vostrel::api {

class FoldersGroup final : public RouteGroup {
 public:
  // notices: told when an asset is switched off or on, so edges follow at once.
  FoldersGroup(store::Store* store, const audit::Logger* audit, playgate::Notifier* notices, logging::Logger log)
      : store_(store), audit_(audit), notices_(notices), log_(std::move(log)) {}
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
  playgate::Notifier* notices_;
  logging::Logger log_;
};

}  // namespace vostrel::api
