#include "store/queries.h"

namespace vostrel::store {

Status UsageQueries::InsertUsageRecord(const Context& ctx, const InsertUsageRecordParams& arg) const {
  return exec(ctx, q::InsertUsageRecord, arg);
}
Result<std::vector<SumUsageSinceRow>> UsageQueries::SumUsageSince(const Context& ctx,
                                                                  const SumUsageSinceParams& arg) const {
  return many<SumUsageSinceRow>(ctx, q::SumUsageSince, arg);
}
Result<std::vector<DailyUsageSinceRow>> UsageQueries::DailyUsageSince(const Context& ctx,
                                                                      const DailyUsageSinceParams& arg) const {
  return many<DailyUsageSinceRow>(ctx, q::DailyUsageSince, arg);
}
Result<std::vector<DailyUsageBetweenRow>> UsageQueries::DailyUsageBetween(const Context& ctx,
                                                                          const DailyUsageBetweenParams& arg) const {
  return many<DailyUsageBetweenRow>(ctx, q::DailyUsageBetween, arg);
}

}  // namespace vostrel::store
