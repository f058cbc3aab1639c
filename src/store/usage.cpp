#include "store/queries.h"

namespace vostrel::store {

Status Queries::InsertUsageRecord(const Context& ctx, const InsertUsageRecordParams& arg) const {
  return exec(ctx, "InsertUsageRecord", arg);
}
Result<std::vector<SumUsageSinceRow>> Queries::SumUsageSince(const Context& ctx, const SumUsageSinceParams& arg) const {
  return many<SumUsageSinceRow>(ctx, "SumUsageSince", arg);
}
Result<std::vector<DailyUsageSinceRow>> Queries::DailyUsageSince(const Context& ctx, const DailyUsageSinceParams& arg) const {
  return many<DailyUsageSinceRow>(ctx, "DailyUsageSince", arg);
}
Result<std::vector<DailyUsageBetweenRow>> Queries::DailyUsageBetween(const Context& ctx, const DailyUsageBetweenParams& arg) const {
  return many<DailyUsageBetweenRow>(ctx, "DailyUsageBetween", arg);
}

}  // namespace vostrel::store
