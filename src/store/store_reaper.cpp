/*
 * Runs the two queries that remove an expired file: the first yields an id, the second the number
 * of rows it touched.
 */
#include "store/queries.h"

namespace vostrel::store {

Result<Uuid> StoreReaperQueries::LockExpiredStoreFile(const Context& ctx, Uuid asset_id) const {
  return one<Uuid>(ctx, q::LockExpiredStoreFile, asset_id);
}
Result<int64_t> StoreReaperQueries::DeleteExpiredStoreAsset(const Context& ctx,
                                                            const DeleteExpiredStoreAssetParams& arg) const {
  return execrows(ctx, q::DeleteExpiredStoreAsset, arg);
}

}  // namespace vostrel::store
