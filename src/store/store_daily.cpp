#include "store/queries.h"

namespace vostrel::store {

Result<std::vector<StoreDailyUTCRow>> Queries::StoreTenantDailyUTC(const Context& ctx,
                                                                   const StoreTenantDailyParams& arg) const {
  return many<StoreDailyUTCRow>(ctx, "StoreTenantDailyUTC", arg);
}
Result<std::vector<StoreDailyUTCRow>> Queries::StoreAssetDailyUTC(const Context& ctx,
                                                                  const StoreAssetDailyParams& arg) const {
  return many<StoreDailyUTCRow>(ctx, "StoreAssetDailyUTC", arg);
}

}  // namespace vostrel::store
