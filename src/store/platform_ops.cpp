/*
 * Replaces a tenant's allowed profiles through one exec call, which reports success but no row
 * count.
 */
#include "store/queries.h"

namespace vostrel::store {

Status PlatformOpsQueries::ReplaceTenantAllowedProfilesKnown(const Context& ctx,
                                                             const ReplaceTenantAllowedProfilesKnownParams& arg) const {
  return exec(ctx, q::ReplaceTenantAllowedProfilesKnown, arg);
}

}  // namespace vostrel::store
