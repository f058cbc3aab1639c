#pragma once
// Queries of platform_ops.
#include "store/family.h"
#include "store/models/platform_ops.h"

namespace vostrel::store {

class PlatformOpsQueries : public Family<PlatformOpsQueries> {
 public:
  // Operator writes in one statement.
  Status ReplaceTenantAllowedProfilesKnown(const Context& ctx,
                                           const ReplaceTenantAllowedProfilesKnownParams& arg) const;
};

}  // namespace vostrel::store
