#pragma once
// Putting a tenant on a catalogue plan in full: the plan's three quota limits
// into the tenant's plan row and its kind into the store/stream capabilities.
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/uuid.h"

namespace vostrel::store {
class Queries;
}

namespace vostrel::billing {

// REQUIRES: q belongs to a tenant transaction of tenant (WithTenantTx); the
// routine neither opens nor commits it and touches no cache. A plan missing
// from the catalogue fails with "plan %q not in catalog: ..." before any write.
Status ApplyCatalogPlan(const Context& ctx, const store::Queries& q, std::string_view plan, const Uuid& tenant);

// The plan row of a paid plan: the limits LimitsFor answers (the fixed free
// limits under "free" when the plan left the catalogue); capabilities untouched.
Status UpsertPlanTier(const Context& ctx, const store::Queries& q, std::string_view plan, const Uuid& tenant);

}  // namespace vostrel::billing
