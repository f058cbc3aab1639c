/*
 * Answers tenant checks for route handlers, with capability flags read through the cache and
 * storage room asked of the plans service. RequireLive builds on TenantHasCap, which builds on
 * TenantCaps, so a failed cache read ends as a missing flag.
 */
#include "api/tenant/checks.h"

#include "api/kit/params.h"
#include "api/kit/reply.h"
#include "capabilities/capabilities.h"
#include "plans/plans.h"
#include "settingcache/settingcache.h"

namespace vostrel::api {

std::optional<std::string> TenantCaps(settingcache::TenantCache* caps, const Context& ctx, const Uuid& tenant) {
  if (!caps) return std::nullopt;
  auto c = caps->Status(ctx, tenant);
  if (!c) return std::nullopt;
  return *c;
}

bool TenantHasCap(settingcache::TenantCache* caps, const Context& ctx, const Uuid& tenant, std::string_view flag) {
  auto c = TenantCaps(caps, ctx, tenant);
  return c && capabilities::Has(*c, flag);
}

bool RequireLive(settingcache::TenantCache* caps, http::ResponseWriter& w, http::Request& r) {
  // This must come before the flag check: TenantHasCap says no without a cache, which would close
  // the gate here instead of leaving it open.
  if (!caps) return true;
  auto tenant = kit::TenantOf(r);
  if (!tenant) {
    kit::WriteError(w, 401, "unauthorized");
    return false;
  }
  if (TenantHasCap(caps, r.Context(), *tenant, capabilities::kLive)) return true;
  kit::WriteError(w, 403, "live_not_enabled");
  return false;
}

Status CheckStorageQuota(plans::Service* plans, const Context& ctx, const store::Queries& q, const Uuid& tenant,
                         int64_t add) {
  if (!plans) return Ok();
  return plans->CheckStorage(ctx, q, tenant, add);
}

}  // namespace vostrel::api
