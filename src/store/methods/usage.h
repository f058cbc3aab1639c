#pragma once
// Usage records and usage sums.
#include "store/family.h"
#include "store/models/usage.h"

namespace vostrel::store {

class UsageQueries : public Family<UsageQueries> {
 public:
  Status InsertUsageRecord(const Context& ctx, const InsertUsageRecordParams& arg) const;
  Result<std::vector<SumUsageSinceRow>> SumUsageSince(const Context& ctx, const SumUsageSinceParams& arg) const;
  Result<std::vector<DailyUsageSinceRow>> DailyUsageSince(const Context& ctx, const DailyUsageSinceParams& arg) const;
  Result<std::vector<DailyUsageBetweenRow>> DailyUsageBetween(const Context& ctx,
                                                              const DailyUsageBetweenParams& arg) const;
};

}  // namespace vostrel::store
