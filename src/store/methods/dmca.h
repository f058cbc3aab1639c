/*
 * Declares the statements on takedowns and abuse reports. Creating one yields the stored record,
 * while reverting a takedown or marking a report handled yields a number to check for 0.
 */
#pragma once
// DMCA takedowns and abuse reports.
#include "store/family.h"
#include "store/models/dmca.h"

namespace vostrel::store {

class DmcaQueries : public Family<DmcaQueries> {
 public:
  Result<DmcaTakedown> CreateDmcaTakedown(const Context& ctx, const CreateDmcaTakedownParams& arg) const;
  Result<std::vector<DmcaTakedownRow>> ListDmcaTakedowns(const Context& ctx, int32_t limit, int32_t offset) const;
  Result<std::vector<DmcaTenantTakedownRow>> ListDmcaTakedownsByTenant(
      const Context& ctx, const ListDmcaTakedownsByTenantParams& arg) const;
  Result<DmcaTakedown> GetDmcaTakedown(const Context& ctx, Uuid id) const;
  // An asset can have several takedowns, so after one is reverted this count shows whether others
  // are still active.
  Result<int64_t> CountActiveDmcaByAsset(const Context& ctx, Uuid asset_id) const;
  Result<int64_t> RevertDmcaTakedown(const Context& ctx, Uuid id) const;
  Result<DmcaReport> CreateDmcaReport(const Context& ctx, const CreateDmcaReportParams& arg) const;
  Result<std::vector<ListDmcaReportsRow>> ListDmcaReports(const Context& ctx, const ListDmcaReportsParams& arg) const;
  Result<int64_t> MarkDmcaReportHandled(const Context& ctx, const MarkDmcaReportHandledParams& arg) const;
};

}  // namespace vostrel::store
