#include "store/queries.h"

namespace vostrel::store {

Status Queries::ReplaceTenantAllowedProfilesKnown(const Context& ctx,
                                                  const ReplaceTenantAllowedProfilesKnownParams& arg) const {
  return exec(ctx, "ReplaceTenantAllowedProfilesKnown", arg);
}

}  // namespace vostrel::store
