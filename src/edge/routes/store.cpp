// Shared files of the file store (GET /store/dl/{id}), behind the edge's gates.
#include <memory>
#include <string>

#include "edge/routes/routes.h"

namespace vostrel::edge {

namespace {

class StoreGroup : public RouteGroup {
 public:
  StoreGroup(const Kit& kit, std::shared_ptr<StoreSource> src, std::string cdn_secret)
      : downloads_(kit.gates, std::move(src), std::move(cdn_secret)) {}
  Status Mount(http::Mux& mux) override { return downloads_.Register(mux); }

 private:
  StoreDownloads downloads_;
};

}  // namespace

std::unique_ptr<RouteGroup> NewStoreGroup(const Kit& kit, std::shared_ptr<StoreSource> src, std::string cdn_secret) {
  return std::make_unique<StoreGroup>(kit, std::move(src), std::move(cdn_secret));
}

}  // namespace vostrel::edge
