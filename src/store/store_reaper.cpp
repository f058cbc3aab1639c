#include "store/queries.h"

namespace vostrel::store {

Result<Uuid> Queries::LockExpiredStoreFile(const Context& ctx, Uuid asset_id) const {
  return one<Uuid>(ctx, "LockExpiredStoreFile", asset_id);
}
Result<int64_t> Queries::DeleteExpiredStoreAsset(const Context& ctx, const DeleteExpiredStoreAssetParams& arg) const {
  return execrows(ctx, "DeleteExpiredStoreAsset", arg);
}

}  // namespace vostrel::store
