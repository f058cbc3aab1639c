#pragma once
// Records of the file-store expiry reaper's queries.
#include "base/fields.h"
#include "base/uuid.h"

namespace vostrel::store {

struct DeleteExpiredStoreAssetParams {
  Uuid id{};
  Uuid tenant_id{};
  VOSTREL_FIELDS(id, tenant_id)
};

}  // namespace vostrel::store
