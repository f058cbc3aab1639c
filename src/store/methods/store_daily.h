#pragma once
// The file store's daily download series by UTC date.
#include "store/family.h"
#include "store/models/store_daily.h"
#include "store/models/store_files.h"

namespace vostrel::store {

class StoreDailyQueries : public Family<StoreDailyQueries> {
 public:
  Result<std::vector<StoreDailyUTCRow>> StoreTenantDailyUTC(const Context& ctx,
                                                            const StoreTenantDailyParams& arg) const;
  Result<std::vector<StoreDailyUTCRow>> StoreAssetDailyUTC(const Context& ctx, const StoreAssetDailyParams& arg) const;
};

}  // namespace vostrel::store
