#pragma once
// Records of the operator's single-statement writes.
#include <vector>

#include "base/fields.h"
#include "base/uuid.h"

namespace vostrel::store {
struct ReplaceTenantAllowedProfilesKnownParams {
  Uuid tenant_id{};
  std::vector<Uuid> profile_ids{};
  VOSTREL_FIELDS(tenant_id, profile_ids)
};
}  // namespace vostrel::store
