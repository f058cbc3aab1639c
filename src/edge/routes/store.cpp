// Shared files of the file store (GET /store/dl/{id}), behind the edge's gates.
#include <memory>
#include <string>

#include "edge/routes/routes.h"

namespace vostrel::edge {

namespace {

// Adapts StoreDownloads to the RouteGroup interface; gates, file source and CDN secret are all
// handed to it at construction, and Mount only registers its routes.
class StoreGroup : public RouteGroup {
 public:
  StoreGroup(const Kit& kit, std::shared_ptr<StoreSource> src, std::string cdn_secret)
      : downloads_(kit.gates, std::move(src), std::move(cdn_secret)) {}
  Status Mount(http::Mux& mux) override { return downloads_.Register(mux); }

 private:
  StoreDownloads downloads_;
};

// Stands in when there is no file source, so the path is still registered and answers.
class UnservedStoreGroup : public RouteGroup {
 public:
  explicit UnservedStoreGroup(const Kit& kit) : gates_(kit.gates) {}
  Status Mount(http::Mux& mux) override { return StoreDownloads::RegisterUnserved(mux, gates_); }

 private:
  // A reference, not a copy: the gates that kit names must outlive this group.
  const Gates& gates_;
};

}  // namespace

std::unique_ptr<RouteGroup> NewUnservedStoreGroup(const Kit& kit) { return std::make_unique<UnservedStoreGroup>(kit); }

std::unique_ptr<RouteGroup> NewStoreGroup(const Kit& kit, std::shared_ptr<StoreSource> src, std::string cdn_secret) {
  return std::make_unique<StoreGroup>(kit, std::move(src), std::move(cdn_secret));
}

}  // namespace vostrel::edge
