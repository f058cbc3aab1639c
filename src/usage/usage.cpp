/*
 * Inserts one usage record in a transaction of the tenant's own. Without a store it reports
 * success; a failed insert is logged and also returned, so it shows even where callers drop the
 * result.
 */
#include "usage/usage.h"

#include "store/store.h"

namespace vostrel::usage {

Status Recorder::Record(const Context& ctx, const Uuid& tenant, const std::string& metric, int64_t quantity,
                        const std::string& ref) const {
  if (!store_ || quantity <= 0) return Ok();
  auto st = store_->WithTenantTx(ctx, tenant, [&](store::Queries& q) {
    return q.InsertUsageRecord(ctx, {tenant, metric, quantity, ref});
  });
  if (!st && logger_)
    logger_->Warn("usage record failed",
                  {{"metric", metric}, {"tenant", tenant.String()}, {"err", st.error().message()}});
  return st;
}

}  // namespace vostrel::usage
