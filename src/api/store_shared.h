#pragma once
// What the file store's tenant and public groups share: the capability
// check, the tenant's plan name and the download link of a file.
#include <string>

#include "base/context.h"
#include "base/uuid.h"

namespace vostrel::store {
class Queries;
class ReadQueries;
}  // namespace vostrel::store
namespace vostrel::settingcache {
class TenantCache;
}

namespace vostrel::api::storefiles {

// Where the download links of shared files point.
struct Links {
  bool through_edge = false;  // VOSTREL_STORE_EDGE_ENABLED with an edge base URL
  std::string edge_base_url;
  std::string Download(const Uuid& file) const;
  // The edge's origin when previews load from it, else "".
  std::string PreviewOrigin() const;
};

// The tenant's "store" capability; a missing cache or a failed lookup is off.
bool StoreEnabled(settingcache::TenantCache* caps, const Context& ctx, const Uuid& tenant);
// The tenant's plan name; "free" when it has no plan row. Other errors unchanged.
Result<std::string> PlanOf(const store::Queries& q, const Context& ctx, const Uuid& tenant);
Result<std::string> PlanOf(const store::ReadQueries& q, const Context& ctx, const Uuid& tenant);

}  // namespace vostrel::api::storefiles
