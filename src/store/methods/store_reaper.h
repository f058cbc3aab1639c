#pragma once
// The file-store expiry reaper (run inside the file's tenant transaction).
#include "store/family.h"
#include "store/models/store_reaper.h"

namespace vostrel::store {

class StoreReaperQueries : public Family<StoreReaperQueries> {
 public:
  Result<Uuid> LockExpiredStoreFile(const Context& ctx, Uuid asset_id) const;
  Result<int64_t> DeleteExpiredStoreAsset(const Context& ctx, const DeleteExpiredStoreAssetParams& arg) const;
};

}  // namespace vostrel::store
