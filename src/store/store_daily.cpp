/*
 * Fetches daily rows for a tenant or for one asset. Both queries fill the same row type, so
 * results can share code, while separate parameter types keep the two scopes apart. Both methods
 * are also offered by ReadQueries.
 */
#include "store/queries.h"

namespace vostrel::store {

Result<std::vector<StoreDailyUTCRow>> StoreDailyQueries::StoreTenantDailyUTC(const Context& ctx,
                                                                             const StoreTenantDailyParams& arg) const {
  return many<StoreDailyUTCRow>(ctx, q::StoreTenantDailyUTC, arg);
}
Result<std::vector<StoreDailyUTCRow>> StoreDailyQueries::StoreAssetDailyUTC(const Context& ctx,
                                                                            const StoreAssetDailyParams& arg) const {
  return many<StoreDailyUTCRow>(ctx, q::StoreAssetDailyUTC, arg);
}

}  // namespace vostrel::store
