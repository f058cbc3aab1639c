/*
 * Declares the operator's reports on invoices, revenue, egress, plays, signups and storage, with
 * the roll-up that feeds playback reports. Most of the methods take no tenant and report across
 * the platform. The roll-up has a call order to keep: open a transaction, take the lock named
 * below through LockForTx, then call RollupPlaybackEvents on that same handle.
 */
#pragma once
// Operator billing and dashboard figures (platform path).
#include "store/family.h"
#include "store/models/dashboard.h"

namespace vostrel::store {

// The lock is identified by this text, so every caller must pass this constant; a differently
// spelled name would be another lock and would not exclude the roll-up.
inline constexpr const char* kPlaybackRollupLock = "playback rollup";

class DashboardQueries : public Family<DashboardQueries> {
 public:
  Result<std::vector<ListAllInvoicesRow>> ListAllInvoices(const Context& ctx, const ListAllInvoicesParams& arg) const;
  // Counts in months, while EgressTotal and the timeseries count in days; both are int32_t, so a
  // mix-up compiles.
  Result<std::vector<RevenueByMonthRow>> RevenueByMonth(const Context& ctx, int32_t months) const;
  Result<std::vector<PayingTenantsByMonthRow>> PayingTenantsByMonth(const Context& ctx, int32_t months) const;
  Result<std::vector<InvoiceStatusCountsRow>> InvoiceStatusCounts(const Context& ctx) const;
  Result<std::vector<EstimatedEarningsByCurrencyRow>> EstimatedEarningsByCurrency(const Context& ctx) const;
  Result<std::vector<EgressByMonthRow>> EgressByMonth(const Context& ctx, int32_t months) const;
  Result<int64_t> EgressTotal(const Context& ctx, int32_t days) const;
  Result<int64_t> EgressThisMonth(const Context& ctx) const;
  Result<PlatformOverviewCountsRow> PlatformOverviewCounts(const Context& ctx) const;
  // The four counts by status or role share CountByStringRow, so their queries must all return the
  // same pair of text and count.
  Result<std::vector<CountByStringRow>> CountTenantsByStatus(const Context& ctx) const;
  Result<std::vector<CountByStringRow>> CountUsersByRole(const Context& ctx) const;
  Result<std::vector<CountByStringRow>> CountAssetsByStatus(const Context& ctx) const;
  Result<std::vector<CountByStringRow>> CountJobsByStatus(const Context& ctx) const;
  Result<std::vector<TimeseriesCountRow>> TenantSignupsTimeseries(const Context& ctx, int32_t days) const;
  Result<std::vector<PlaysTimeseriesRow>> PlaysTimeseries(const Context& ctx, int32_t days) const;
  Result<std::vector<TopTenantsByPlaysRow>> TopTenantsByPlays(const Context& ctx,
                                                              const TopTenantsByPlaysParams& arg) const;
  Result<std::vector<TopTenantsByStorageRow>> TopTenantsByStorage(const Context& ctx, int32_t limit) const;
  // Shares PlaysDimensionRow with PlaysByDevice, so the row itself does not say which breakdown it
  // came from.
  Result<std::vector<PlaysDimensionRow>> PlaysByCountry(const Context& ctx, int32_t days) const;
  Result<std::vector<PlaysDimensionRow>> PlaysByDevice(const Context& ctx, int32_t days) const;
  Result<std::vector<RevenueByCurrencyRow>> RevenueByCurrency(const Context& ctx, int32_t days) const;
  Result<int64_t> CountPendingInvoices(const Context& ctx) const;
  Result<int64_t> CountActiveSubscriptions(const Context& ctx) const;
  Result<std::vector<RecentSignupRow>> RecentSignups(const Context& ctx, int32_t limit) const;
  // Moves up to limit queued playback events into the report roll-ups; the
  // number moved. REQUIRES: a transaction holding LockForTx(kPlaybackRollupLock).
  Result<int64_t> RollupPlaybackEvents(const Context& ctx, int32_t limit) const;
  Status PrunePlaybackRollups(const Context& ctx) const;
};

}  // namespace vostrel::store
