/*
 * Stores and reads DMCA takedowns and the reports that are kept beside them, one named query per
 * call. Creating either returns the stored row, while reverting a takedown or marking a report
 * handled returns a count for the caller to check. No method here touches the asset itself or
 * links the two kinds of record.
 */
#include "store/queries.h"

namespace vostrel::store {

Result<DmcaTakedown> DmcaQueries::CreateDmcaTakedown(const Context& ctx, const CreateDmcaTakedownParams& arg) const {
  return one<DmcaTakedown>(ctx, q::CreateDmcaTakedown, arg);
}
Result<std::vector<DmcaTakedownRow>> DmcaQueries::ListDmcaTakedowns(const Context& ctx, int32_t limit,
                                                                    int32_t offset) const {
  // Loose arguments fill the placeholders in the order written, limit first and offset second.
  // Both are int32_t, so a swap would still compile.
  return many<DmcaTakedownRow>(ctx, q::ListDmcaTakedowns, limit, offset);
}
Result<std::vector<DmcaTenantTakedownRow>> DmcaQueries::ListDmcaTakedownsByTenant(
    const Context& ctx, const ListDmcaTakedownsByTenantParams& arg) const {
  return many<DmcaTenantTakedownRow>(ctx, q::ListDmcaTakedownsByTenant, arg);
}
Result<DmcaTakedown> DmcaQueries::GetDmcaTakedown(const Context& ctx, Uuid id) const {
  return one<DmcaTakedown>(ctx, q::GetDmcaTakedown, id);
}
Result<int64_t> DmcaQueries::CountActiveDmcaByAsset(const Context& ctx, Uuid asset_id) const {
  return one<int64_t>(ctx, q::CountActiveDmcaByAsset, asset_id);
}
Result<int64_t> DmcaQueries::RevertDmcaTakedown(const Context& ctx, Uuid id) const {
  // Passes the count on unjudged; an ok Result alone doesn't show that a takedown was reverted.
  return execrows(ctx, q::RevertDmcaTakedown, id);
}
Result<DmcaReport> DmcaQueries::CreateDmcaReport(const Context& ctx, const CreateDmcaReportParams& arg) const {
  return one<DmcaReport>(ctx, q::CreateDmcaReport, arg);
}
Result<std::vector<ListDmcaReportsRow>> DmcaQueries::ListDmcaReports(const Context& ctx,
                                                                     const ListDmcaReportsParams& arg) const {
  return many<ListDmcaReportsRow>(ctx, q::ListDmcaReports, arg);
}
Result<int64_t> DmcaQueries::MarkDmcaReportHandled(const Context& ctx, const MarkDmcaReportHandledParams& arg) const {
  return execrows(ctx, q::MarkDmcaReportHandled, arg);
}

}  // namespace vostrel::store
