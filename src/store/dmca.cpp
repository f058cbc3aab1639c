#include "store/queries.h"

namespace vostrel::store {

Result<DmcaTakedown> Queries::CreateDmcaTakedown(const Context& ctx, const CreateDmcaTakedownParams& arg) const {
  return one<DmcaTakedown>(ctx, "CreateDmcaTakedown", arg);
}
Result<std::vector<DmcaTakedownRow>> Queries::ListDmcaTakedowns(const Context& ctx, int32_t limit, int32_t offset) const {
  return many<DmcaTakedownRow>(ctx, "ListDmcaTakedowns", limit, offset);
}
Result<std::vector<DmcaTenantTakedownRow>> Queries::ListDmcaTakedownsByTenant(const Context& ctx, const ListDmcaTakedownsByTenantParams& arg) const {
  return many<DmcaTenantTakedownRow>(ctx, "ListDmcaTakedownsByTenant", arg);
}
Result<DmcaTakedown> Queries::GetDmcaTakedown(const Context& ctx, Uuid id) const {
  return one<DmcaTakedown>(ctx, "GetDmcaTakedown", id);
}
Result<int64_t> Queries::CountActiveDmcaByAsset(const Context& ctx, Uuid asset_id) const {
  return one<int64_t>(ctx, "CountActiveDmcaByAsset", asset_id);
}
Result<int64_t> Queries::RevertDmcaTakedown(const Context& ctx, Uuid id) const {
  return execrows(ctx, "RevertDmcaTakedown", id);
}
Result<DmcaReport> Queries::CreateDmcaReport(const Context& ctx, const CreateDmcaReportParams& arg) const {
  return one<DmcaReport>(ctx, "CreateDmcaReport", arg);
}
Result<std::vector<ListDmcaReportsRow>> Queries::ListDmcaReports(const Context& ctx, const ListDmcaReportsParams& arg) const {
  return many<ListDmcaReportsRow>(ctx, "ListDmcaReports", arg);
}
Result<int64_t> Queries::MarkDmcaReportHandled(const Context& ctx, const MarkDmcaReportHandledParams& arg) const {
  return execrows(ctx, "MarkDmcaReportHandled", arg);
}

}  // namespace vostrel::store
