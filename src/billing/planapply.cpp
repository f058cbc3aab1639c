/*
 * Writes a plan's quota limits into a tenant's plan row through the caller's queries object.
 * ApplyCatalogPlan insists on a catalogue row and also adjusts the tenant's capabilities, while
 * UpsertPlanTier takes whatever limits LimitsFor answers and writes nothing else.
 */
#include "billing/planapply.h"

#include "capabilities/capabilities.h"
#include "plans/plans.h"
#include "store/queries.h"
#include "wire/text.h"

namespace vostrel::billing {

Status ApplyCatalogPlan(const Context& ctx, const store::Queries& q, std::string_view plan, const Uuid& tenant) {
  auto row = q.GetPlanCatalog(ctx, std::string(plan));
  if (!row) return Fail(row.error().wrap("plan " + wire::Quote(plan) + " not in catalog"));
  VOSTREL_TRY(q.UpsertTenantPlan(ctx, {.tenant_id = tenant,
                                       .plan = std::string(plan),
                                       .transcode_seconds = row->transcode_seconds,
                                       .egress_bytes = row->egress_bytes,
                                       .storage_bytes = row->storage_bytes}));
  // A plan without a kind leaves the capabilities alone. Otherwise the stored JSON is read,
  // changed and written back, so it relies on the caller's transaction to keep both writes
  // together.
  if (!row->kind.empty()) {
    VOSTREL_ASSIGN(store::RawJSON caps, q.GetTenantCapabilities(ctx, tenant));
    std::string next = capabilities::ApplyPlanKind(caps.data, row->kind);
    VOSTREL_TRY(q.SetTenantCapabilities(ctx, {.id = tenant, .capabilities = store::RawJSON{next}}));
  }
  return Ok();
}

Status UpsertPlanTier(const Context& ctx, const store::Queries& q, std::string_view plan, const Uuid& tenant) {
  // The row is stored under l.plan, not the requested name, so that name and limits agree when the
  // free limits were answered instead.
  plans::Limits l = plans::LimitsFor(ctx, q, plan);
  VOSTREL_TRY(q.UpsertTenantPlan(ctx, {.tenant_id = tenant,
                                       .plan = l.plan,
                                       .transcode_seconds = l.transcode_seconds,
                                       .egress_bytes = l.egress_bytes,
                                       .storage_bytes = l.storage_bytes}));
  return Ok();
}

}  // namespace vostrel::billing
