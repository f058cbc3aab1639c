/*
 * Small helpers around the file store: they build download links and the preview origin, tell
 * whether a tenant has the store capability, and find a tenant's plan name.
 */
#include "api/store_shared.h"

#include "capabilities/capabilities.h"
#include "filestore/download.h"
#include "filestore/landing.h"
#include "settingcache/settingcache.h"
#include "store/queries.h"
#include "store/reads.h"

namespace vostrel::api::storefiles {

std::string Links::Download(const Uuid& file) const {
  return filestore::DownloadBase(through_edge, edge_base_url, file.String());
}

std::string Links::PreviewOrigin() const {
  if (!through_edge || edge_base_url.empty()) return "";
  return filestore::OriginOf(edge_base_url);
}

bool StoreEnabled(settingcache::TenantCache* caps, const Context& ctx, const Uuid& tenant) {
  if (!caps) return false;
  auto text = caps->Status(ctx, tenant);
  // A failed status lookup is passed on as empty text; without a cache the store counts as off.
  return capabilities::Has(text ? *text : std::string(), capabilities::kStore);
}

namespace {
// One body for both query types. Only a missing row means "free"; other errors are returned, so a
// database failure is not mistaken for a plan.
template <class Q>
Result<std::string> TenantPlanOf(const Q& q, const Context& ctx, const Uuid& tenant) {
  auto p = q.GetTenantPlan(ctx, tenant);
  if (!p) {
    if (p.error().is(store::kNoRows)) return std::string("free");
    return Fail(p.error());
  }
  return p->plan;
}
}  // namespace

Result<std::string> PlanOf(const store::Queries& q, const Context& ctx, const Uuid& tenant) {
  return TenantPlanOf(q, ctx, tenant);
}
Result<std::string> PlanOf(const store::ReadQueries& q, const Context& ctx, const Uuid& tenant) {
  return TenantPlanOf(q, ctx, tenant);
}

}  // namespace vostrel::api::storefiles
